// The lexer: the source text as tokens (names, literals, operators), comments and pragmas
// skipped, every token with its place and its spelling.
#include "compiler/lexer.h"

#include <cctype>
#include <cstdlib>

namespace stc {

// Works byte by byte. The cast to unsigned char matters because toupper is undefined for the
// negative values a plain char can hold.
std::string upper(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

namespace {

// Expects upper case: run() passes the name after upper(), so t#5s and T#5s are treated alike.
bool is_time_prefix(const std::string &u) {
  return u == "T" || u == "TIME" || u == "D" || u == "DATE" || u == "TOD" || u == "TIME_OF_DAY" ||
         u == "DT" || u == "DATE_AND_TIME" || u == "LT" || u == "LTIME";
}

// One pass over one text. run() chooses the token kind from the next character, and the helpers
// move i_, line_ and col_ together through advance(). Errors go to the Diagnostics and reading
// goes on after them.
class Lexer {
 public:
  Lexer(int file, const std::string &text, Diagnostics &diag)
      : file_(file), s_(text), diag_(diag) {}

  std::vector<Token> run() {
    std::vector<Token> out;
    for (;;) {
      if (!out.empty() && out.back().end.line == 0) {
        out.back().end = here();
        out.back().spelling = s_.substr(begin_, i_ - begin_);
      }
      skip_space();
      begin_ = i_;
      Token t;
      t.loc = here();
      // The End token closes the list even for an empty text.
      if (i_ >= s_.size()) {
        t.kind = T::End;
        out.push_back(t);
        return out;
      }
      char c = s_[i_];
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        size_t start = i_;
        while (i_ < s_.size() &&
               (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_'))
          advance();
        t.text = upper(s_.substr(start, i_ - start));
        // The '#' must follow the name directly. T#1s500ms becomes one Time token with the text
        // T#1s500ms, its value left at 0 here; INT#5 becomes a Prefix INT, and the 5 is read as
        // the next token.
        if (i_ < s_.size() && s_[i_] == '#') {
          advance();
          if (is_time_prefix(t.text)) {
            size_t b = i_;
            while (i_ < s_.size() &&
                   (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_' ||
                    s_[i_] == '.' || s_[i_] == ':' || s_[i_] == '-'))
              advance();
            t.kind = T::Time;
            t.rval = 0;
            t.ival = 0;
            t.text += "#" + s_.substr(b, i_ - b);
          } else {
            t.kind = T::Prefix;
          }
        } else {
          t.kind = T::Ident;
        }
        out.push_back(t);
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        out.push_back(number());
      } else if (c == '\'') {
        // Must be tested before the plain '%' case, which would take %X3 as a direct address. The
        // two steps pass '%' and 'X'; begin_ stays on the '%', so the spelling is still %X3.
        out.push_back(string_literal());
      } else if (bit_prefix(out)) {  // w.%X3: the bit's number alone
        advance();
        advance();
        out.push_back(number());
      } else if (c == '%') {
        // A direct address, %IX1.7: read whole, the parser takes it apart.
        advance();
        while (i_ < s_.size() &&
               (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.' || s_[i_] == '_'))
          advance();
        t.kind = T::Address;
        t.text = upper(s_.substr(begin_, i_ - begin_));
        out.push_back(t);
      } else {
        // The first match wins, so the two-character operators stand before their own first
        // characters; otherwise := would come out as : and =.
        static const char *ops[] = {":=", "=>", "<=", ">=", "<>", "**", "..", "(", ")",
                                    "[",  "]",  ",",  ";",  ":",  ".",  "+",  "-", "*",
                                    "/",  "=",  "<",  ">",  "&",  "^",  "#"};
        bool found = false;
        for (const char *op : ops) {
          size_t n = std::char_traits<char>::length(op);
          if (s_.compare(i_, n, op) == 0) {
            t.kind = T::Op;
            t.text = op;
            for (size_t k = 0; k < n; k++)
              advance();
            out.push_back(t);
            found = true;
            break;
          }
        }
        if (!found) {
          diag_.error(t.loc, std::string("unexpected character '") + c + "'");
          advance();
        }
      }
    }
  }

 private:
  int file_;
  // A reference, not a copy: the text must outlive the lexer.
  const std::string &s_;
  Diagnostics &diag_;
  size_t i_ = 0;
  size_t begin_ = 0;  // where the token being read starts
  int line_ = 1, col_ = 1;

  Loc here() const { return Loc{file_, line_, col_}; }
  // Reads s_[i_] unchecked, so the caller must not be at the end of the text. The preceding token
  // has to be exactly "."; after ".." the test fails.
  bool bit_prefix(const std::vector<Token> &out) const {
    return s_[i_] == '%' && i_ + 2 < s_.size() &&
           std::toupper(static_cast<unsigned char>(s_[i_ + 1])) == 'X' &&
           std::isdigit(static_cast<unsigned char>(s_[i_ + 2])) && !out.empty() &&
           out.back().kind == T::Op && out.back().text == ".";
  }
  // Needs i_ inside the text. Columns count bytes, a tab being one.
  void advance() {
    if (s_[i_] == '\n') {
      line_++;
      col_ = 1;
    } else {
      col_++;
    }
    i_++;
  }
  void skip_space() {
    for (;;) {
      while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_])))
        advance();
      if (s_.compare(i_, 2, "(*") == 0 || s_.compare(i_, 2, "/*") == 0) {
        Loc at = here();
        // A comment closes only with its own kind of mark, and the first one ends it: comments do
        // not nest. Both opening characters are passed first, so the star in (*) is not taken as
        // part of the close.
        std::string close = s_[i_] == '(' ? "*)" : "*/";
        advance();
        advance();
        while (i_ < s_.size() && s_.compare(i_, 2, close) != 0)
          advance();
        if (i_ >= s_.size()) {
          diag_.error(at, "comment is not closed");
          return;
        }
        advance();
        advance();
      } else if (s_.compare(i_, 2, "//") == 0) {
        while (i_ < s_.size() && s_[i_] != '\n')
          advance();
      } else if (i_ < s_.size() && s_[i_] == '{') {  // pragmas carry nothing for this compiler
        while (i_ < s_.size() && s_[i_] != '}')
          advance();
        // With no closing brace i_ is already at the end; one more step would make the next
        // compare() throw for a position beyond the size.
        if (i_ < s_.size())
          advance();
      } else {
        return;
      }
    }
  }

  Token number() {
    Token t;
    t.loc = here();
    size_t start = i_;
    while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_'))
      advance();
    std::string digits = s_.substr(start, i_ - start);
    auto strip = [](std::string d) {
      std::string r;
      for (char ch : d)
        if (ch != '_')
          r += ch;
      return r;
    };
    // For example 16#FF: base 16, then 15 * 16 + 15 = 255.
    if (i_ < s_.size() && s_[i_] == '#') {  // based integer
      int base = std::atoi(strip(digits).c_str());
      advance();
      size_t b = i_;
      // Hex digits are taken whatever the base, so 2#12 is read whole and its 2 reported, instead
      // of splitting into two tokens.
      while (i_ < s_.size() && (std::isxdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_'))
        advance();
      std::string body = strip(s_.substr(b, i_ - b));
      t.kind = T::Int;
      if ((base != 2 && base != 8 && base != 16) || body.empty()) {
        diag_.error(t.loc, "bad based number literal");
        return t;
      }
      for (char ch : body) {
        int d =
            std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : std::toupper(ch) - 'A' + 10;
        if (d >= base) {
          diag_.error(t.loc,
                      "digit '" + std::string(1, ch) + "' is not of base " + std::to_string(base));
          return t;
        }
        // Tested before multiplying, since the product itself would wrap unnoticed. In base 16
        // sixteen F digits still fit and a seventeenth sets the flag; no error is reported here.
        if (t.ival > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
          t.overflow = true;
        t.ival = t.ival * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      }
      return t;
    }
    bool real = false;
    // A digit must follow the dot, so 1..5 gives 1, .. and 5 rather than a real.
    if (i_ + 1 < s_.size() && s_[i_] == '.' &&
        std::isdigit(static_cast<unsigned char>(s_[i_ + 1]))) {
      real = true;
      advance();
      while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_'))
        advance();
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      size_t save = i_;
      int sl = line_, sc = col_;
      advance();
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-'))
        advance();
      if (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
        real = true;
        while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_])))
          advance();
      } else {
        // No digits after the E: go back to it, so that it starts the next token and the number
        // ends before it.
        i_ = save;
        line_ = sl;
        col_ = sc;
      }
    }
    std::string text = strip(s_.substr(start, i_ - start));
    if (real) {
      t.kind = T::Real;
      t.rval = std::strtod(text.c_str(), nullptr);
    } else {
      t.kind = T::Int;
      for (char ch : text) {
        uint64_t d = static_cast<uint64_t>(ch - '0');
        // The largest value that passes is 18446744073709551615; with a last digit of 6 the limit
        // drops to 1844674407370955160, one below the value so far, and the flag is set.
        if (t.ival > (UINT64_MAX - d) / 10)
          t.overflow = true;
        t.ival = t.ival * 10 + d;
      }
    }
    return t;
  }

  Token string_literal() {
    Token t;
    t.kind = T::Str;
    t.loc = here();
    advance();
    // A line break also stops the literal, so a missing quote spoils one line and not the rest of
    // the text.
    while (i_ < s_.size() && s_[i_] != '\'' && s_[i_] != '\n') {
      char c = s_[i_];
      if (c == '$' && i_ + 1 < s_.size()) {
        advance();
        char e = static_cast<char>(std::toupper(static_cast<unsigned char>(s_[i_])));
        // Two hex digits give one byte: $41 is 'A'. Trying them first hides no letter escape, as
        // L, N, P, R and T are not hex digits.
        if (std::isxdigit(static_cast<unsigned char>(e)) && i_ + 1 < s_.size() &&
            std::isxdigit(static_cast<unsigned char>(s_[i_ + 1]))) {
          t.text += static_cast<char>(std::strtol(s_.substr(i_, 2).c_str(), nullptr, 16));
          advance();
          advance();
          continue;
        }
        // e is in upper case, so $n and $N are the same. An unknown escape is reported and adds
        // nothing to the text.
        switch (e) {
          case '$': t.text += '$'; break;
          case '\'': t.text += '\''; break;
          case 'L':
          case 'N': t.text += '\n'; break;
          case 'P': t.text += '\f'; break;
          case 'R': t.text += '\r'; break;
          case 'T': t.text += '\t'; break;
          default: diag_.error(here(), std::string("unknown escape '$") + s_[i_] + "'");
        }
        advance();
        continue;
      }
      t.text += c;
      advance();
    }
    if (i_ >= s_.size() || s_[i_] != '\'') {
      diag_.error(t.loc, "string literal is not closed");
      return t;
    }
    advance();
    return t;
  }
};

}  // namespace

// file is the index stored in each token's Loc; compile() numbers the standard blocks 0 and the
// sources from 1.
std::vector<Token> tokenize(int file, const std::string &text, Diagnostics &diag) {
  Lexer lexer(file, text, diag);
  return lexer.run();
}

}  // namespace stc
