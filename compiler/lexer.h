// The lexer's tokens: IEC keywords and names are case-insensitive and kept in upper case.
#ifndef KARVON_COMPILER_LEXER_H
#define KARVON_COMPILER_LEXER_H

#include <cstdint>
#include <string>
#include <vector>

#include "compiler/stc.h"

namespace stc {

enum class T { Ident, Int, Real, Str, Time, Prefix, Op, Address, End };

struct Token {
  T kind;
  std::string text;  // upper-cased name, operator, literal body
  Loc loc;
  uint64_t ival = 0;
  double rval = 0;
  bool overflow = false;
  std::string spelling;  // as the source writes it
  Loc end;               // just after its last character
};

// The tokens of one source file, the last one T::End; errors go to `diag`.
std::vector<Token> tokenize(int file, const std::string &text, Diagnostics &diag);

std::string upper(std::string s);

}  // namespace stc

#endif  // KARVON_COMPILER_LEXER_H
