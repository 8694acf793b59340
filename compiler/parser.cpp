// The recursive-descent parser: the tokens of compiler/lexer.cpp as the tree of stc.h. Each
// construct is parsed by a function of its own.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "compiler/lexer.h"

namespace stc {

namespace {

// ---- time and date literals
// ------------------------------------------------------------------------

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Shifting the year's start to March puts the leap day last, so January and February count as
  // months 10 and 11 of the year before. 1970-01-01 becomes year 1969, month index 10: era 4, yoe
  // 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0, the day the count starts from.
  y -= m <= 2;
  // Integer division truncates towards zero, so a negative year is first lowered by 399 to round
  // down: year -1 gives era -1, and yoe stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * month + 2) / 5 is the number of days before a month counted from March: 0, 31, 61, 92
  // for March to June.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 Gregorian years; 719468 is the distance from 0000-03-01 to
  // 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// T#1h2m3s4ms, T#1.5s, T#-2s: a duration in nanoseconds.
bool parse_duration(std::string body, int64_t &ns) {
  bool negative = false;
  // The sign is taken off once and put back at the end, so it covers the whole sum: -1m30s is
  // minus 90 seconds.
  if (!body.empty() && body[0] == '-') {
    negative = true;
    body = body.substr(1);
  }
  body = upper(body);
  size_t i = 0;
  double total = 0;
  bool any = false;
  while (i < body.size()) {
    // An underscore may separate the parts, as in 1h_30m.
    if (body[i] == '_') {
      i++;
      continue;
    }
    size_t b = i;
    while (i < body.size() && (std::isdigit(static_cast<unsigned char>(body[i])) || body[i] == '.'))
      i++;
    if (i == b)
      return false;
    double value = std::strtod(body.substr(b, i - b).c_str(), nullptr);
    size_t u = i;
    while (i < body.size() && std::isalpha(static_cast<unsigned char>(body[i])))
      i++;
    // The unit is the whole run of letters, so that MS is not read as M followed by S.
    std::string unit = body.substr(u, i - u);
    double scale;
    if (unit == "D")
      scale = 86400e9;
    else if (unit == "H")
      scale = 3600e9;
    else if (unit == "M")
      scale = 60e9;
    else if (unit == "S")
      scale = 1e9;
    else if (unit == "MS")
      scale = 1e6;
    else if (unit == "US")
      scale = 1e3;
    else if (unit == "NS")
      scale = 1;
    else
      return false;
    // Parts add up in whatever order they come. 1h2m3s4ms is 3600e9 + 120e9 + 3e9 + 4e6 =
    // 3723004000000 ns.
    total += value * scale;
    any = true;
  }
  // The limit lies just below the int64_t maximum of about 9.223e18, so neither the rounding nor
  // the negation below can overflow. A body without a single part is rejected too.
  if (!any || total > 9.2e18)
    return false;
  // Fractions of a nanosecond are rounded, halves away from zero: 1.5ns gives 2. ns is written on
  // success alone, so a caller's initial value survives a failure.
  ns = static_cast<int64_t>(std::llround(total));
  if (negative)
    ns = -ns;
  return true;
}

bool parse_date(const std::string &s, int64_t &days) {
  int y, m, d;
  char extra;
  // The trailing %c catches text after the day: with such text sscanf reports 4 conversions
  // instead of 3, and the date is rejected.
  if (std::sscanf(s.c_str(), "%d-%d-%d%c", &y, &m, &d, &extra) != 3 || m < 1 || m > 12 || d < 1 ||
      d > 31)
    return false;
  days = days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  return true;
}

bool parse_daytime(const std::string &s, int64_t &ns) {
  int h, m;
  double sec = 0;
  // Two conversions are enough, as the seconds may be left out and then stay 0.
  if (std::sscanf(s.c_str(), "%d:%d:%lf", &h, &m, &sec) < 2 || h < 0 || h > 23 || m < 0 || m > 59 ||
      sec < 0 || sec >= 60)
    return false;
  // The hours are widened before multiplying, since a day in nanoseconds does not fit in 32 bits.
  // 12:30:00.5 gives 45000 * 1000000000 + 500000000.
  ns = (static_cast<int64_t>(h) * 3600 + m * 60) * 1000000000LL + std::llround(sec * 1e9);
  return true;
}

// ---- the parser
// --------------------------------------------------------------------------------------

struct Bail {};  // one declaration could not be parsed: skip to where the next one begins

// %IX1.7, %QW12, %MD4: the area (I, Q or M), the size (X, B, W, D or L; none is X), the
// number of the bit's byte or of the byte, word, double or long word, and for a bit its place
// in the byte after a dot. False with the reason when the text is none of these.
bool parse_address(const std::string &text, Address &a, std::string &why) {
  // Position 0 holds the '%', so reading starts after it. The fields of `a` are filled along the
  // way, so after a false return some may already be set; address() clears the area for that
  // reason.
  size_t i = 1;
  if (text.size() < 2 || std::string("IQM").find(text[1]) == std::string::npos) {
    why = "expected %I, %Q or %M";
    return false;
  }
  a.area = text[i++];
  // The bit is the default size, so %I1.7 and %IX1.7 give the same place.
  a.size = 'X';
  if (i < text.size() && std::string("XBWDL").find(text[i]) != std::string::npos)
    a.size = text[i++];
  else if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) {
    why = std::string("expected X, B, W, D or L after %") + a.area;
    return false;
  }
  uint64_t number = 0;
  size_t digits = i;
  // Clamping at every digit keeps a very long number from wrapping around to a small one. A
  // clamped number still fails the range test below, because kAreaBytes + 1 items of at least one
  // byte exceed the area.
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
    number = std::min<uint64_t>(number * 10 + static_cast<uint64_t>(text[i++] - '0'), kAreaBytes);
  if (i == digits) {
    why = "expected a number after %" + text.substr(1, i - 1);
    return false;
  }
  if (a.size == 'X') {
    if (i >= text.size() || text[i] != '.') {
      why = "a bit address names its bit, as in %" + text.substr(1, i - 1) + ".0";
      return false;
    }
    ++i;
    // The bit digit must also be the last character, so that 1.10 is refused rather than read as
    // bit 1.
    if (i + 1 != text.size() || text[i] < '0' || text[i] > '7') {
      why = "a bit of a byte is 0 to 7";
      return false;
    }
    a.bit = static_cast<uint8_t>(text[i++] - '0');
  }
  if (i != text.size()) {
    why = text[i] == '.' ? "only a bit address has a dot, as in %" + std::string(1, a.area) + "X0.0"
                         : "unexpected '" + text.substr(i) + "'";
    return false;
  }
  // The number counts items of the address's size, not bytes: with a width of 4, number 4 starts
  // at byte 16.
  uint64_t width = address_width(a.size);
  // Testing number + 1 makes the whole item fit into the area, not just its first byte.
  if ((number + 1) * width > kAreaBytes) {
    why = "beyond the " + std::to_string(kAreaBytes) + " bytes of an area";
    return false;
  }
  a.offset = static_cast<uint32_t>(number * width);
  return true;
}

// Walks one token list with a single position, p_, and builds nodes in the arena; finished
// declarations are entered in the Program. A syntax error is reported first and then thrown as
// Bail, which is caught at the nearest point that can resume: a variable declaration, a statement,
// or the top level. TooManyErrors is caught by none of these handlers and ends the parse.
class Parser {
 public:
  Parser(std::vector<Token> tokens, Diagnostics &diag, Arena &arena, Program &program)
      : t_(std::move(tokens)), diag_(diag), arena_(arena), prog_(program) {}

  // One round reads one top-level declaration. The loop ends even on garbage: when top_level()
  // fails without consuming a token, recover_top() moves at least one token on unless the file is
  // at its end.
  void run() {
    while (peek().kind != T::End) {
      try {
        top_level();
      } catch (Bail &) {
        recover_top();
      }
      if (diag_.full())
        throw TooManyErrors{};
    }
  }

 private:
  // The list must end with T::End, since peek() and next() stop at the last token. It is not
  // changed after construction, so a reference from either of them stays valid while p_ moves on;
  // primary() and power() rely on this.
  std::vector<Token> t_;
  size_t p_ = 0;
  Diagnostics &diag_;
  Arena &arena_;
  Program &prog_;
  // A second result of type_spec(), whose STRING type does not carry the length. Whoever needs it
  // sets 126 before the call and reads it afterwards; without the reset a plain STRING would take
  // over the length of an earlier STRING[20].
  int string_max_ = 126;  // of the last STRING[n] that type_spec read

  // Statements and expressions nest at most kMaxNesting deep (every expression inside
  // parentheses, a sign, NOT, a call's argument or an index is one level deeper, as is every
  // statement inside a compound one): deeper input is one diagnostic at the place, and the run
  // stops there, so that neither this parser nor the passes after it recurse without bound.
  // A flat chain of operators is a loop, not nesting.
  int depth_ = 0;
  // Counts a level for as long as the object lives. Bail unwinds through the destructor, so the
  // depth is right again when parsing resumes. If the constructor itself throws, the destructor
  // does not run and the count stays one too high, which does not matter because that exception
  // ends the parse.
  struct Nest {
    Parser &parser;
    Nest(Parser &p, Loc at) : parser(p) {
      if (++parser.depth_ > kMaxNesting) {
        parser.diag_.error(at, "nested deeper than " + std::to_string(kMaxNesting) + " levels");
        throw TooManyErrors{};
      }
    }
    ~Nest() { parser.depth_--; }
  };

  // Looking past the end yields the last token, T::End, so lookahead needs no bounds test by its
  // callers.
  const Token &peek(size_t ahead = 0) const { return t_[std::min(p_ + ahead, t_.size() - 1)]; }
  const Token &next() {
    // At the last token the position stays put and T::End is returned again. A loop that skips
    // tokens must therefore test for T::End itself or it would not finish.
    const Token &t = t_[p_];
    if (p_ + 1 < t_.size())
      p_++;
    return t;
  }
  // Keywords reach the parser as T::Ident with upper-case text, so `kw` must be given in upper
  // case.
  bool is_kw(const char *kw, size_t ahead = 0) const {
    return peek(ahead).kind == T::Ident && peek(ahead).text == kw;
  }
  bool is_op(const char *op, size_t ahead = 0) const {
    return peek(ahead).kind == T::Op && peek(ahead).text == op;
  }
  bool accept_kw(const char *kw) {
    if (!is_kw(kw))
      return false;
    next();
    return true;
  }
  bool accept_op(const char *op) {
    if (!is_op(op))
      return false;
    next();
    return true;
  }
  static std::string describe(const Token &t) {
    switch (t.kind) {
      case T::End: return "end of file";
      case T::Str: return "string literal";
      case T::Int:
      case T::Real: return "number";
      case T::Time: return "'" + t.text + "'";
      case T::Prefix: return "'" + t.text + "#'";
      default: return "'" + t.text + "'";
    }
  }
  // The offending token is left unconsumed, so recovery starts at it. Being noreturn, a call can
  // end a function that has a result, as in statement() and primary().
  [[noreturn]] void fail(const std::string &what) {
    diag_.error(peek().loc, "expected " + what + ", found " + describe(peek()));
    throw Bail{};
  }
  void expect_kw(const char *kw) {
    if (!accept_kw(kw))
      fail(std::string("'") + kw + "'");
  }
  void expect_op(const char *op) {
    if (accept_op(op))
      return;
    // A missing ';' belongs after the token it should follow, not at the next line's start.
    if (std::string(op) == ";" && p_ > 0) {
      // With "x := 1" on one line and "y := 2;" on the next, the error stands right after the 1,
      // not at y.
      const Token &before = t_[p_ - 1];
      diag_.error(before.end, "expected ';' after '" + before.spelling + "'");
      throw Bail{};
    }
    fail(std::string("'") + op + "'");
  }
  // The keyword that closes a compound statement: where a block's end comes first (the POU's
  // own END_PROGRAM, an END_IF of an outer IF), the diagnostic points at what is not closed.
  void close(const char *kw, const char *opener, Loc at) {
    if (accept_kw(kw))
      return;
    // Take a FOR without END_FOR inside an IF. The body stops at END_IF and the FOR is reported.
    // The Bail reaches the IF's statements(), where recover_statement() stops at that same END_IF,
    // so the IF still closes normally and no further error follows from it.
    if (block_end()) {
      diag_.error(at, std::string("missing '") + kw + "' for this " + opener + " (found " +
                          describe(peek()) + " at line " + std::to_string(peek().loc.line) + ")");
      throw Bail{};
    }
    // Reached when the condition after UNTIL is followed by something that closes no block; the
    // other callers arrive here with a block end as the current token.
    fail(std::string("'") + kw + "'");
  }
  std::string ident(const char *what = "a name") {
    // Reserved words are refused so that a missing name is reported at its place, instead of the
    // next keyword being swallowed as the name.
    if (peek().kind != T::Ident || reserved(peek().text))
      fail(what);
    return next().text;
  }
  // Words that may not serve as names. AT, INTERVAL, PRIORITY and METHOD are left out: they are
  // recognised by their position and stay usable as names. Besides ident(), the start of a
  // statement, primary() and case_label_ahead() depend on this list.
  static bool reserved(const std::string &s) {
    static const char *words[] = {"IF",
                                  "THEN",
                                  "ELSIF",
                                  "ELSE",
                                  "END_IF",
                                  "CASE",
                                  "OF",
                                  "END_CASE",
                                  "FOR",
                                  "TO",
                                  "BY",
                                  "DO",
                                  "END_FOR",
                                  "WHILE",
                                  "END_WHILE",
                                  "REPEAT",
                                  "UNTIL",
                                  "END_REPEAT",
                                  "EXIT",
                                  "CONTINUE",
                                  "REF_TO",
                                  "RETURN",
                                  "VAR",
                                  "END_VAR",
                                  "AND",
                                  "OR",
                                  "XOR",
                                  "NOT",
                                  "MOD",
                                  "TRUE",
                                  "FALSE",
                                  "VAR_INPUT",
                                  "VAR_OUTPUT",
                                  "VAR_IN_OUT",
                                  "VAR_TEMP",
                                  "VAR_EXTERNAL",
                                  "VAR_GLOBAL",
                                  "END_PROGRAM",
                                  "END_FUNCTION_BLOCK",
                                  "END_FUNCTION",
                                  "ARRAY",
                                  "STRUCT",
                                  "END_STRUCT",
                                  "END_TYPE",
                                  "PROGRAM",
                                  "FUNCTION_BLOCK",
                                  "FUNCTION",
                                  "TYPE",
                                  "CONFIGURATION",
                                  "END_CONFIGURATION",
                                  "RESOURCE",
                                  "END_RESOURCE",
                                  "TASK",
                                  "WITH",
                                  "ON",
                                  "RETAIN",
                                  "CONSTANT"};
    for (const char *w : words)
      if (s == w)
        return true;
    return false;
  }

  // The closing keyword is consumed, so the next round of run() begins at a new declaration.
  // Whichever of these keywords comes first is taken, even if it does not match the declaration
  // that failed.
  void recover_top() {
    static const char *ends[] = {"END_PROGRAM", "END_FUNCTION_BLOCK", "END_FUNCTION", "END_TYPE",
                                 "END_CONFIGURATION"};
    while (peek().kind != T::End) {
      for (const char *e : ends)
        if (is_kw(e)) {
          next();
          return;
        }
      next();
    }
  }

  // Statement-level recovery: on to the next ';' (or a keyword that closes the block).
  void recover_statement() {
    // The ';' is consumed but a closing keyword is left in place, because the enclosing statement
    // or POU still has to match it. After a missing ';' this also skips the statement that
    // follows, up to its own ';'.
    while (peek().kind != T::End) {
      if (accept_op(";"))
        return;
      if (block_end())
        return;
      next();
    }
  }

  // The opening keyword is consumed here, so the functions called start at the name.
  void top_level() {
    if (accept_kw("PROGRAM"))
      pou(PouKind::Program, "END_PROGRAM");
    else if (accept_kw("FUNCTION_BLOCK"))
      pou(PouKind::Block, "END_FUNCTION_BLOCK");
    else if (accept_kw("FUNCTION"))
      pou(PouKind::Function, "END_FUNCTION");
    else if (accept_kw("TYPE"))
      type_section();
    else if (accept_kw("CONFIGURATION"))
      configuration();
    else
      fail("PROGRAM, FUNCTION_BLOCK, FUNCTION, TYPE or CONFIGURATION");
  }

  // ---- types ----
  Type *type_spec() {
    Loc at = peek().loc;
    if (accept_kw("ARRAY"))
      return array_spec(at);
    if (accept_kw("REF_TO")) {
      Type *r = arena_.type(TK::Ref);
      r->loc = at;
      r->element = type_spec();
      return r;
    }
    std::string name = ident("a type");
    // POINTER is not a reserved word, so the following TO decides; a type that is merely named
    // POINTER still passes.
    if (name == "POINTER" && is_kw("TO")) {
      diag_.error(at, "POINTER TO is not supported: use REF_TO");
      throw Bail{};
    }
    if (name == "STRING" && accept_op("[")) {
      Loc nl = peek().loc;
      int64_t n = signed_int();
      expect_op("]");
      // A bad length is reported without giving up the declaration: string_max_ keeps its earlier
      // value and parsing goes on.
      if (n < 1 || n > 126)
        diag_.error(nl, "STRING length must be 1 to 126");
      else
        string_max_ = static_cast<int>(n);
      return elementary(TK::String);
    }
    if (Type *e = elementary_named(name))
      return e;
    // A named type or a block: resolved by the checker through a placeholder.
    Type *ref = arena_.type(TK::Void);
    // No lookup is made here, so a type may be used before its declaration has been read.
    ref->name = name;
    ref->loc = at;
    return ref;
  }

  // ARRAY[1..3, 0..9] OF T: one array type a dimension, each but the last marked `multi`.
  Type *array_spec(Loc at) {
    expect_op("[");
    std::vector<std::pair<int64_t, int64_t>> dims;
    int64_t elements = 1;
    do {
      int64_t lo = signed_int();
      expect_op("..");
      int64_t hi = signed_int();
      // Wrong bounds are replaced by one element so that the rest of the declaration can still be
      // read. In the next branch the width is tested before the product, so at most 65536 * 65536
      // is computed. [1..300, 1..300] has 90000 elements and is refused.
      if (hi < lo) {
        diag_.error(
            at, "array bounds " + std::to_string(lo) + ".." + std::to_string(hi) + " are empty");
        hi = lo;
      } else if (hi - lo >= 65536 || (elements *= hi - lo + 1) > 65536) {
        diag_.error(at, "array of more than 65536 elements");
        hi = lo;
        // Starting over at 1 keeps one oversized dimension from making the later ones fail as
        // well.
        elements = 1;
      }
      dims.push_back({lo, hi});
    } while (accept_op(","));
    expect_op("]");
    expect_kw("OF");
    Type *t = type_spec();
    // Built from the last dimension outwards. ARRAY[1..3, 0..9] OF INT becomes an array 1..3,
    // marked multi, of an array 0..9, not marked, of INT. With ARRAY[1..3] OF ARRAY[0..9] neither
    // is marked, which keeps the two spellings apart.
    for (size_t i = dims.size(); i-- > 0;) {
      Type *a = arena_.type(TK::Array);
      a->loc = at;
      a->low = dims[i].first;
      a->high = dims[i].second;
      a->element = t;
      a->multi = i + 1 < dims.size();
      t = a;
    }
    return t;
  }

  int64_t signed_int() {
    // The minus sign is a token of its own. Just a literal is taken here, so array bounds and
    // string lengths cannot be constant names or expressions.
    bool neg = accept_op("-");
    if (peek().kind != T::Int)
      fail("an integer");
    uint64_t v = next().ival;
    return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  }

  void type_section() {
    // There is no recovery inside the section: an error in one type leaves through Bail, and
    // recover_top() skips the rest up to a closing keyword.
    while (!accept_kw("END_TYPE")) {
      Loc at = peek().loc;
      std::string name = ident("a type name");
      expect_op(":");
      Type *t;
      if (is_op("(")) {
        next();
        t = arena_.type(TK::Enum);
        do {
          t->enumerators.push_back(ident("an enumerator"));
        } while (accept_op(","));
        expect_op(")");
        if (accept_op(":="))
          t->enum_init = expression();
      } else if (accept_kw("STRUCT")) {
        t = arena_.type(TK::Struct);
        while (!accept_kw("END_STRUCT")) {
          Field f;
          f.loc = peek().loc;
          f.name = ident("a field name");
          expect_op(":");
          // Reset for each field, or a plain STRING would take the length of the field before it.
          string_max_ = 126;
          f.type = type_spec();
          f.string_max = string_max_;
          if (accept_op(":="))
            f.init = is_op("[") ? array_init() : struct_init_ahead() ? struct_init() : expression();
          expect_op(";");
          t->fields.push_back(f);
        }
      } else {
        // An alias of another type: kept as the type it names.
        t = type_spec();
        expect_op(";");
        if (prog_.types.count(name) || elementary_named(name))
          diag_.error(at, "duplicate type '" + name + "'");
        else
          prog_.types[name] = t;
        // Skips the naming below. For an alias of a named type, t is the placeholder whose name
        // says which type is meant, and overwriting that name would lose the target. Aliases do
        // not enter type_order either.
        continue;
      }
      t->name = name;
      // The ';' after an enumeration or END_STRUCT is optional.
      accept_op(";");
      // On a duplicate the first declaration stays and the new one is dropped after the report.
      if (prog_.types.count(name) || elementary_named(name) || prog_.find_pou(name))
        diag_.error(at, "duplicate type '" + name + "'");
      else {
        prog_.types[name] = t;
        // The map serves lookup by name; this list keeps the order of declaration.
        prog_.type_order.push_back(t);
      }
    }
  }

  // ---- variables ----
  bool section_start(Section &s) {
    // Consumes the section's keyword. On a false return s is left untouched, so callers may read
    // it after a true one.
    if (accept_kw("VAR"))
      s = Section::Var;
    else if (accept_kw("VAR_INPUT"))
      s = Section::Input;
    else if (accept_kw("VAR_OUTPUT"))
      s = Section::Output;
    else if (accept_kw("VAR_IN_OUT"))
      s = Section::InOut;
    else if (accept_kw("VAR_TEMP"))
      s = Section::Temp;
    else if (accept_kw("VAR_EXTERNAL"))
      s = Section::External;
    else if (accept_kw("VAR_GLOBAL"))
      s = Section::Global;
    else
      return false;
    return true;
  }

  void var_section(Section s, std::vector<Var *> &into) {
    // The qualifiers may come in any order, and of RETAIN and NON_RETAIN the last one written
    // counts.
    bool retain = false, constant = false;
    for (;;) {
      if (accept_kw("RETAIN"))
        retain = true;
      else if (accept_kw("NON_RETAIN"))
        retain = false;
      else if (accept_kw("CONSTANT"))
        constant = true;
      else
        break;
    }
    while (!accept_kw("END_VAR")) {
      // Recovery works per declaration, so one faulty line does not hide the variables or the
      // errors after it.
      try {
        std::vector<std::pair<std::string, Loc>> names;
        do {
          Loc at = peek().loc;
          names.push_back({ident("a variable name"), at});
        } while (accept_op(","));
        Address place;
        if (accept_kw("AT")) {
          place = address();
          // Reported without Bail, so the variables still exist and their uses cause no further
          // errors.
          if (names.size() > 1)
            diag_.error(place.loc, "a located variable is declared alone: one name before AT");
        }
        expect_op(":");
        string_max_ = 126;
        Type *t = type_spec();
        int string_max = string_max_;
        Expr *init = nullptr;
        if (accept_op(":="))
          init = is_op("[") ? array_init() : struct_init_ahead() ? struct_init() : expression();
        expect_op(";");
        // "a, b : INT := 5" makes two variables that share one Type and one initial-value node. A
        // pass that changes such a node changes it for both.
        for (auto &[n, at] : names) {
          Var *v = arena_.var();
          v->name = n;
          v->type = t;
          v->section = s;
          v->retain = retain;
          v->constant = constant;
          v->init = init;
          v->loc = at;
          v->string_max = string_max;
          v->at = place;
          into.push_back(v);
        }
      } catch (Bail &) {
        // END_VAR is left for the loop's condition to consume; a ';' is consumed here so that the
        // next declaration starts after it.
        while (peek().kind != T::End && !is_op(";") && !is_kw("END_VAR"))
          next();
        accept_op(";");
      }
      // At the end of the file no token can be consumed any more, so without this test the loop
      // would go round forever. It stands outside the try block so that its Bail leaves the
      // section.
      if (peek().kind == T::End)
        fail("'END_VAR'");
    }
  }

  // AT %IX1.7: the place of a located variable, taken apart; a malformed one is reported here
  // and the declaration goes on without it.
  Address address() {
    if (peek().kind != T::Address)
      fail("a direct address such as %IX0.0");
    const Token &t = next();
    Address a;
    a.loc = t.loc;
    a.text = t.text;
    std::string why;
    if (!parse_address(t.text, a, why)) {
      diag_.error(t.loc, "bad address '" + t.text + "': " + why);
      // parse_address() may have set the area before it found the fault. An area of 0 means "not
      // located", which is how has_located() in compiler/main.cpp reads it too.
      a.area = 0;
    }
    return a;
  }

  bool struct_init_ahead() const {
    // A '(' alone may open an ordinary expression: (1 + 2) * 3 is one, while (X := 1) is a
    // structure's value. Three tokens settle it without consuming anything.
    return is_op("(") && peek(1).kind == T::Ident && is_op(":=", 2);
  }

  // (X := 1, Y := 2.5): a structure's initial values by field; kept as a call node "(".
  Expr *struct_init() {
    Expr *e = arena_.expr(EK::Call, peek().loc);
    e->text = "(";
    expect_op("(");
    do {
      // arg_locs, arg_names, arg_out and args grow together, one entry for each field, so that one
      // index fits all four.
      e->arg_locs.push_back(peek().loc);
      e->arg_names.push_back(ident("a field name"));
      e->arg_out.push_back(false);
      expect_op(":=");
      e->args.push_back(is_op("[")            ? array_init()
                        : struct_init_ahead() ? struct_init()
                                              : expression());
    } while (accept_op(","));
    expect_op(")");
    return e;
  }

  // [1, 2, 3(0)]: an array's initial values, with repeat counts; kept as a call node "[".
  Expr *array_init() {
    Expr *e = arena_.expr(EK::Call, peek().loc);
    e->text = "[";
    expect_op("[");
    do {
      // A number directly before '(' is a repeat count, so [1, 2, 3(0)] yields five entries, the
      // last three being the same node. A change to a repeated node thus shows in all its places.
      if (peek().kind == T::Int && is_op("(", 1)) {
        uint64_t n = next().ival;
        next();
        Expr *v = expression();
        expect_op(")");
        // The cap equals the largest number of elements array_spec() accepts, so a huge count
        // cannot fill the memory.
        for (uint64_t k = 0; k < n && k < 65536; k++)
          e->args.push_back(v);
      } else {
        e->args.push_back(struct_init_ahead() ? struct_init() : expression());
      }
    } while (accept_op(","));
    expect_op("]");
    return e;
  }

  // ---- POUs ----
  void pou(PouKind kind, const char *end) {
    Pou *p = arena_.pou();
    p->kind = kind;
    p->loc = peek().loc;
    p->name = ident("a name");
    if (kind == PouKind::Function) {
      expect_op(":");
      p->result = type_spec();
    }
    // A duplicate is still parsed to the end, so that errors in it are reported, but it does not
    // enter the program. A new POU is entered before its body is read and stays entered even if
    // the body then fails.
    if (prog_.find_pou(p->name) || prog_.types.count(p->name))
      diag_.error(p->loc, "duplicate POU '" + p->name + "'");
    else
      prog_.pous.push_back(p);
    Section s;
    while (section_start(s)) {
      if (s == Section::Global) {
        // p_ already stands after the section's keyword, so the token before it is the VAR_GLOBAL
        // to point at.
        diag_.error(t_[p_ - 1].loc, "VAR_GLOBAL belongs in a CONFIGURATION or RESOURCE");
        throw Bail{};
      }
      var_section(s, p->vars);
    }
    // Neither word is reserved, so a name must follow for this message: a variable called METHOD
    // can still be assigned to.
    if ((is_kw("METHOD") || is_kw("PROPERTY")) && peek(1).kind == T::Ident) {
      diag_.error(peek().loc, peek().text + " is not supported: blocks have their body only");
      throw Bail{};
    }
    // statements() stops at whatever closes a block, and the next line insists on this POU's own
    // keyword: a stray END_IF is reported there.
    p->body = statements();
    expect_kw(end);
  }

  // ---- configuration ----
  int64_t time_value(Loc &at) {
    // `at` is handed back as the position of the literal, so that the caller's complaint about the
    // value points at the value and not at the parameter's name.
    at = peek().loc;
    if (peek().kind != T::Time)
      fail("a duration such as T#100ms");
    std::string text = next().text;
    int64_t ns = 0;
    if (!parse_duration(text.substr(text.find('#') + 1), ns))
      diag_.error(at, "bad duration '" + text + "'");
    return ns;
  }

  void configuration() {
    // Held locally and moved into the program after END_CONFIGURATION has been read; a
    // configuration that fails halfway is freed and does not appear in it.
    auto c = std::make_unique<Configuration>();
    c->loc = peek().loc;
    c->name = ident("a configuration name");
    Section s;
    while (section_start(s)) {
      if (s != Section::Global)
        fail("VAR_GLOBAL");
      var_section(s, c->globals);
    }
    while (accept_kw("RESOURCE")) {
      Resource r;
      r.loc = peek().loc;
      r.name = ident("a resource name");
      expect_kw("ON");
      // The processor's name is required by the syntax but not kept.
      ident("a processor name");
      while (section_start(s)) {
        if (s != Section::Global)
          fail("VAR_GLOBAL");
        var_section(s, r.globals);
      }
      // Tasks and program instances may alternate, so an instance can name a task that is declared
      // after it; no check of the name is made here.
      while (is_kw("TASK") || is_kw("PROGRAM")) {
        if (accept_kw("TASK")) {
          Task t;
          t.loc = peek().loc;
          t.name = ident("a task name");
          expect_op("(");
          do {
            Loc at = peek().loc;
            std::string k = ident("INTERVAL or PRIORITY");
            expect_op(":=");
            if (k == "INTERVAL") {
              t.interval_ns = time_value(at);
              if (t.interval_ns <= 0)
                diag_.error(at, "a task's interval must be above zero");
            } else if (k == "PRIORITY") {
              t.priority = signed_int();
            } else if (k == "SINGLE") {
              // SINGLE is read so that the syntax is accepted, but its value is dropped.
              expression();
            } else {
              diag_.error(at, "unknown task parameter '" + k + "'");
            }
          } while (accept_op(","));
          expect_op(")");
          expect_op(";");
          r.tasks.push_back(t);
        } else {
          next();
          Instance in;
          in.loc = peek().loc;
          in.name = ident("a program instance name");
          // "PROGRAM INSTANCE0 WITH TASK0 : MAIN;" gives name INSTANCE0, task TASK0 and type MAIN.
          // Without WITH the task's name stays empty.
          if (accept_kw("WITH"))
            in.task = ident("a task name");
          expect_op(":");
          in.type = ident("a program name");
          expect_op(";");
          r.instances.push_back(in);
        }
      }
      expect_kw("END_RESOURCE");
      c->resources.push_back(std::move(r));
    }
    expect_kw("END_CONFIGURATION");
    prog_.configs.push_back(std::move(c));
  }

  // ---- statements ----
  bool block_end() const {
    // The ends of POUs belong here as well: an IF that is not closed then stops at END_PROGRAM,
    // where close() can report it, instead of running on into the next POU.
    static const char *ends[] = {
        "END_IF", "ELSIF",      "ELSE",        "END_CASE",           "END_FOR",     "END_WHILE",
        "UNTIL",  "END_REPEAT", "END_PROGRAM", "END_FUNCTION_BLOCK", "END_FUNCTION"};
    // The end of the file counts as a block end, otherwise the loops built on this test would not
    // finish.
    if (peek().kind == T::End)
      return true;
    for (const char *e : ends)
      if (is_kw(e))
        return true;
    return false;
  }

  // A CASE branch ends where the next label list starts: a value or range followed by ':'.
  bool case_label_ahead() const {
    // Looks ahead without consuming. "2, 5..7:" reaches the ':' and is a label; "x := 1;" and "f(a
    // := 1);" stop at ':=', "f(x);" at ';', and a statement starting with IF at its first token.
    // The scan ends at the latest at T::End.
    size_t k = 0;
    for (;; k++) {
      const Token &t = peek(k);
      if (t.kind == T::End || (t.kind == T::Op && t.text == ";"))
        return false;
      if (t.kind == T::Op && t.text == ":=")
        return false;
      if (t.kind == T::Op && t.text == ":")
        return k > 0;
      if (t.kind == T::Ident && reserved(t.text))
        return false;
    }
  }

  Block statements(bool in_case = false) {
    Block b;
    while (!block_end()) {
      // Applies to the direct statements of a CASE branch. The body of a FOR or IF inside the
      // branch is parsed with in_case false, since its own closing keyword ends it.
      if (in_case && case_label_ahead())
        break;
      if (accept_op(";"))
        continue;
      try {
        b.push_back(statement());
      } catch (Bail &) {
        // After recovery the loop either continues behind a ';' or finds a block end and stops, so
        // it does not meet the same fault twice.
        recover_statement();
      }
      if (diag_.full())
        throw TooManyErrors{};
    }
    return b;
  }

  Stmt *statement() {
    Loc at = peek().loc;
    // Lives until the function returns, so statements in a body are counted one level deeper than
    // the statement that holds them.
    Nest nest(*this, at);
    if (accept_kw("IF")) {
      Stmt *s = arena_.stmt(SK::If, at);
      // conditions[i] guards branches[i], so both must grow together; the ELSE part is kept apart
      // in `otherwise`.
      s->conditions.push_back(expression());
      expect_kw("THEN");
      s->branches.push_back(statements());
      while (accept_kw("ELSIF")) {
        s->conditions.push_back(expression());
        expect_kw("THEN");
        s->branches.push_back(statements());
      }
      if (accept_kw("ELSE")) {
        // Tells an empty ELSE from an absent one, as `otherwise` is empty in both cases.
        s->has_else = true;
        s->otherwise = statements();
      }
      close("END_IF", "IF", at);
      accept_op(";");
      return s;
    }
    if (accept_kw("CASE")) {
      Stmt *s = arena_.stmt(SK::Case, at);
      s->value = expression();
      expect_kw("OF");
      // ELSE and END_CASE count as block ends, so they finish the list of branches.
      while (!block_end()) {
        std::vector<CaseLabel> labels;
        do {
          // A single value leaves `high` null; "5..7" fills both ends of the range.
          CaseLabel l{expression(), nullptr};
          if (accept_op(".."))
            l.high = expression();
          labels.push_back(l);
        } while (accept_op(","));
        expect_op(":");
        s->labels.push_back(labels);
        // labels[i] belongs to branches[i]. Passing true lets the branch end where the next label
        // list begins, as no keyword separates the two.
        s->branches.push_back(statements(true));
      }
      if (accept_kw("ELSE")) {
        s->has_else = true;
        s->otherwise = statements();
      }
      close("END_CASE", "CASE", at);
      accept_op(";");
      return s;
    }
    if (accept_kw("FOR")) {
      Stmt *s = arena_.stmt(SK::For, at);
      Loc vl = peek().loc;
      // The control variable is a plain name; an element or a field such as a[1] fails at the ':='
      // that must follow.
      s->target = arena_.expr(EK::Name, vl);
      s->target->text = ident("the control variable");
      expect_op(":=");
      s->value = expression();
      expect_kw("TO");
      s->to = expression();
      if (accept_kw("BY"))
        s->by = expression();
      expect_kw("DO");
      s->body = statements();
      close("END_FOR", "FOR", at);
      accept_op(";");
      return s;
    }
    if (accept_kw("WHILE")) {
      Stmt *s = arena_.stmt(SK::While, at);
      s->value = expression();
      expect_kw("DO");
      s->body = statements();
      close("END_WHILE", "WHILE", at);
      accept_op(";");
      return s;
    }
    if (accept_kw("REPEAT")) {
      Stmt *s = arena_.stmt(SK::Repeat, at);
      s->body = statements();
      // UNTIL is a block end, so the body stops there, and a missing UNTIL is reported at REPEAT
      // like a missing closing keyword.
      close("UNTIL", "REPEAT", at);
      s->value = expression();
      close("END_REPEAT", "REPEAT", at);
      accept_op(";");
      return s;
    }
    if (accept_kw("EXIT")) {
      expect_op(";");
      return arena_.stmt(SK::Exit, at);
    }
    if (accept_kw("CONTINUE")) {
      expect_op(";");
      return arena_.stmt(SK::Continue, at);
    }
    if (accept_kw("RETURN")) {
      expect_op(";");
      return arena_.stmt(SK::Return, at);
    }
    if (peek().kind != T::Ident || reserved(peek().text))
      fail("a statement");
    // The left side is read before the kind of statement is known: ":=" after it makes an
    // assignment, as in a[i].b := 1, while fb(x := 1) has been consumed whole as a call, its inner
    // ":=" included.
    Expr *lhs = postfix();
    if (accept_op(":=")) {
      Stmt *s = arena_.stmt(SK::Assign, at);
      s->target = lhs;
      s->value = expression();
      expect_op(";");
      return s;
    }
    if (lhs->kind == EK::Call) {
      Stmt *s = arena_.stmt(SK::Call, at);
      s->value = lhs;
      expect_op(";");
      return s;
    }
    fail("':=' or a call");
  }

  // ---- expressions, lowest precedence first ----
  Expr *binary(Expr *l, Op op, const std::string &spelling, Loc at, Expr *r) {
    Expr *e = arena_.expr(EK::Binary, at);
    e->op = op;
    e->text = spelling;
    e->args = {l, r};
    return e;
  }

  // The binary operators below '**' and their priorities, lowest first: one row each.
  struct BinaryOp {
    const char *token;
    // Chooses the test in binary_op(): a word is matched as an identifier token, a sign as an
    // operator token.
    bool keyword;
    Op op;
    // The name kept in the tree: '&' and AND both become "AND", so later passes meet one spelling.
    const char *spelling;
    // A larger number binds tighter. '**' is missing here because power() handles it, below the
    // sign and NOT.
    int priority;
  };
  static constexpr BinaryOp kBinaryOps[] = {
      {"OR", true, Op::Or, "OR", 1},    {"XOR", true, Op::Xor, "XOR", 2},
      {"AND", true, Op::And, "AND", 3}, {"&", false, Op::And, "AND", 3},
      {"=", false, Op::Eq, "=", 4},     {"<>", false, Op::Ne, "<>", 4},
      {"<", false, Op::Lt, "<", 5},     {">", false, Op::Gt, ">", 5},
      {"<=", false, Op::Le, "<=", 5},   {">=", false, Op::Ge, ">=", 5},
      {"+", false, Op::Add, "+", 6},    {"-", false, Op::Sub, "-", 6},
      {"*", false, Op::Mul, "*", 7},    {"/", false, Op::Div, "/", 7},
      {"MOD", true, Op::Mod, "MOD", 7},
  };
  const BinaryOp *binary_op() const {
    // A null result ends the expression. The pointer leads into a static table, so it remains
    // valid after the operator token has been consumed.
    for (const BinaryOp &b : kBinaryOps)
      if (b.keyword ? is_kw(b.token) : is_op(b.token))
        return &b;
    return nullptr;
  }

  // expression = unary { binary-operator unary }, by priority (precedence climbing): a chain
  // of one priority is a loop, so that only real nesting recurses, and each priority applies
  // from left to right.
  Expr *expression(int above = 0) {
    // Takes just the operators that bind tighter than `above`. In 1 - 2 - 3 * 4 the first '-'
    // reads its right side with above = 6, gets the 2 and stops at the second '-'; that one gets 3
    // * 4, as 7 > 6. The result is (1 - 2) - (3 * 4) = -13. With >= in place of > the chain would
    // group from the right.
    Expr *l = unary();
    for (const BinaryOp *b = binary_op(); b && b->priority > above; b = binary_op()) {
      Loc at = next().loc;
      Expr *r = expression(b->priority);
      l = binary(l, b->op, b->spelling, at, r);
    }
    return l;
  }
  // power = postfix { "**" (postfix | unary) }: left to right, as IEC applies operators of
  // equal precedence; an exponent may still carry its sign (2.0 ** -1).
  Expr *power() {
    Expr *l = postfix();
    // 2 ** 3 ** 2 is (2 ** 3) ** 2 = 64. A signed exponent goes through unary(), which calls
    // power() again, so a ** -b ** c is a ** (-(b ** c)).
    while (is_op("**")) {
      const Token &t = next();
      bool sign = is_op("-") || is_op("+") || is_kw("NOT");
      l = binary(l, Op::Pow, "**", t.loc, sign ? unary() : postfix());
    }
    return l;
  }
  Expr *unary() {
    Loc at = peek().loc;
    Nest nest(*this, at);
    // '**' binds tighter than the sign, so -2 ** 2 is not folded into a literal but becomes -(2 **
    // 2), that is -4.
    if (accept_op("-")) {
      // A negative literal is one literal, so that -128 is a SINT.
      if ((peek().kind == T::Int || peek().kind == T::Real) && !is_op("**", 1)) {
        Expr *e = primary();
        // An integer keeps its magnitude in ival and its sign as "-" in text, so whoever reads the
        // value must look at both. A real number carries its sign in rval.
        if (e->kind == EK::Int)
          e->text = "-";
        else
          e->rval = -e->rval;
        e->loc = at;
        return e;
      }
      Expr *e = arena_.expr(EK::Unary, at);
      e->op = Op::Neg;
      e->text = "-";
      e->args = {unary()};
      return e;
    }
    // A plus sign leaves no node in the tree.
    if (accept_op("+"))
      return unary();
    // A call such as NOT(IN := x) is left to power(), where primary() takes NOT as a name and
    // postfix() reads the arguments.
    if (is_kw("NOT") && !named_call_ahead()) {
      next();
      Expr *e = arena_.expr(EK::Unary, at);
      e->op = Op::Not;
      e->text = "NOT";
      // The operand is a unary, not a full expression, so NOT a AND b means (NOT a) AND b.
      e->args = {unary()};
      return e;
    }
    return power();
  }

  Expr *postfix() {
    // Every suffix wraps what has been read so far, so a.b[i] becomes the index i applied to
    // member B of A.
    Expr *e = primary();
    for (;;) {
      if (is_op(".") && peek(1).kind == T::Ident) {
        next();
        Expr *m = arena_.expr(EK::Member, peek().loc);
        m->text = next().text;
        m->args = {e};
        e = m;
      } else if (is_op(".") && peek(1).kind == T::Int) {  // w.3, w.%X3
        next();
        Expr *b = arena_.expr(EK::Bit, peek().loc);
        b->ival = next().ival;
        b->args = {e};
        e = b;
      } else if (is_op("^")) {
        Expr *d = arena_.expr(EK::Deref, next().loc);
        d->args = {e};
        e = d;
      } else if (is_op("[")) {
        // a[i, j] is a[i][j], the first element of the bracket counting its indices
        Loc at = next().loc;
        std::vector<Expr *> indices;
        do {
          indices.push_back(expression());
        } while (accept_op(","));
        expect_op("]");
        // For a[i, j] the inner node, with i, gets dims 2 and the outer one, with j, gets 0;
        // a[i][j] gives 1 and 1. This lets later passes see how many indices one bracket held.
        for (size_t i = 0; i < indices.size(); i++) {
          Expr *ix = arena_.expr(EK::Index, i ? indices[i]->loc : at);
          ix->args = {e, indices[i]};
          ix->dims = i ? 0 : static_cast<int>(indices.size());
          e = ix;
        }
      } else if (is_op("(") && (e->kind == EK::Name || e->kind == EK::Index ||
                                e->kind == EK::Member || e->kind == EK::Deref)) {
        next();
        Expr *c = arena_.expr(EK::Call, e->loc);
        c->text = e->text;
        // A plain name is kept in text alone. Something longer, such as an array element or a
        // field holding a block, is kept as the expression to call.
        if (e->kind != EK::Name)
          c->instance = e;
        if (!is_op(")")) {
          do {
            c->arg_locs.push_back(peek().loc);
            // "Q => x" is stored as name Q, arg_out true and value x. The first next() consumes
            // the name and the second the sign, so these two lines must keep their order.
            if (peek().kind == T::Ident && (is_op(":=", 1) || is_op("=>", 1))) {
              c->arg_names.push_back(next().text);
              c->arg_out.push_back(next().text == "=>");
            } else {
              // A positional argument gets an empty name so that the lists stay equally long.
              c->arg_names.push_back("");
              c->arg_out.push_back(false);
            }
            c->args.push_back(expression());
          } while (accept_op(","));
        }
        expect_op(")");
        e = c;
      } else {
        return e;
      }
    }
  }

  Expr *primary() {
    const Token &t = peek();
    Loc at = t.loc;
    switch (t.kind) {
      case T::Int: {
        next();
        Expr *e = arena_.expr(EK::Int, at);
        e->ival = t.ival;
        if (t.overflow)
          diag_.error(at, "integer literal is too large");
        return e;
      }
      case T::Real: {
        next();
        Expr *e = arena_.expr(EK::Real, at);
        e->rval = t.rval;
        if (std::isinf(t.rval))
          diag_.error(at, "real literal is out of range for LREAL");
        return e;
      }
      case T::Str: {
        next();
        Expr *e = arena_.expr(EK::Str, at);
        e->sval = t.text;
        // The same limit of 126 that type_spec() sets for STRING[n]. The node is still returned,
        // so parsing continues after the report.
        if (t.text.size() > 126)
          diag_.error(at, "string literal longer than 126 characters");
        return e;
      }
      case T::Time: return time_literal();
      case T::Prefix: return prefixed();
      case T::Ident: {
        if (t.text == "TRUE" || t.text == "FALSE") {
          next();
          Expr *e = arena_.expr(EK::Bool, at);
          e->ival = t.text == "TRUE";
          return e;
        }
        // An operator word is let through when '(' follows and becomes a name, which postfix()
        // then turns into a call, as for MOD(7, 3).
        if (reserved(t.text) && !(functional_operator(t.text) && is_op("(", 1)))
          fail("an expression");
        next();
        Expr *e = arena_.expr(EK::Name, at);
        e->text = t.text;
        return e;
      }
      case T::Op:
        if (accept_op("(")) {
          // Parentheses leave no node of their own; the shape of the tree expresses them. The
          // priority starts again from 0 inside.
          Expr *e = expression();
          expect_op(")");
          return e;
        }
        break;
      default: break;
    }
    fail("an expression");
  }

  // MOD(7, 3), AND(A, B, C): the operators written as keywords are functions too.
  static bool functional_operator(const std::string &s) {
    return s == "MOD" || s == "AND" || s == "OR" || s == "XOR" || s == "NOT";
  }
  // NOT(IN := x) calls the function; NOT (x) negates the parenthesised x.
  bool named_call_ahead() const {
    // Tokens counted from NOT: the parenthesis is 1, the name 2 and the ':=' 3.
    return is_op("(", 1) && peek(2).kind == T::Ident && is_op(":=", 3);
  }

  Expr *time_literal() {
    const Token &t = next();
    std::string prefix = t.text.substr(0, t.text.find('#'));
    std::string body = t.text.substr(t.text.find('#') + 1);
    Expr *e = arena_.expr(EK::Time, t.loc);
    int64_t v = 0, ns = 0;
    bool ok = true;
    if (prefix == "T" || prefix == "TIME" || prefix == "LT" || prefix == "LTIME") {
      e->lit_type = elementary(TK::Time);
      ok = parse_duration(body, v);
    } else if (prefix == "D" || prefix == "DATE") {
      e->lit_type = elementary(TK::Date);
      ok = parse_date(body, v);
      // parse_date() gives days, while the node holds nanoseconds: 1970-01-02 is one day,
      // 86400000000000.
      v *= 86400LL * 1000000000LL;
    } else if (prefix == "TOD" || prefix == "TIME_OF_DAY") {
      e->lit_type = elementary(TK::Tod);
      ok = parse_daytime(body, v);
    } else {
      e->lit_type = elementary(TK::Dt);
      // 2024-01-02-12:30:00: the date, a dash, the time of day
      size_t dash = body.size() >= 11 ? 10 : std::string::npos;
      // The date must fill exactly ten characters, as the dash before the time is looked for at
      // index 10. Its own dashes rule out a search for the first one.
      ok = dash != std::string::npos && body[dash] == '-' && parse_date(body.substr(0, dash), v) &&
           parse_daytime(body.substr(dash + 1), ns);
      v = v * 86400LL * 1000000000LL + ns;
    }
    // The node is returned with its type even for a bad literal, so that parsing can go on after
    // the report.
    if (!ok)
      diag_.error(t.loc, "bad " + type_name(e->lit_type) + " literal '" + t.text + "'");
    // The signed count is stored as its two's complement bits: T#-2s becomes 2^64 - 2000000000,
    // and a reader must convert it back to a signed value.
    e->ival = static_cast<uint64_t>(v);
    return e;
  }

  // INT#5, WORD#16#FF, BOOL#1, REAL#1.5, Color#Red
  Expr *prefixed() {
    const Token &t = next();
    Loc at = t.loc;
    // A prefix that names no elementary type is taken as an enumeration's name, without checking
    // here that such a type exists.
    if (Type *et = elementary_named(t.text)) {
      Expr *e;
      if (peek().kind == T::Ident && (peek().text == "TRUE" || peek().text == "FALSE")) {
        e = arena_.expr(EK::Bool, at);
        e->ival = next().text == "TRUE";
      } else {
        // The sign is stored as in unary(): in text for an integer, in the value for a real
        // number.
        bool neg = accept_op("-");
        if (peek().kind == T::Int) {
          e = arena_.expr(EK::Int, at);
          e->ival = peek().ival;
          if (peek().overflow)
            diag_.error(at, "integer literal is too large");
          if (neg)
            e->text = "-";
        } else if (peek().kind == T::Real) {
          e = arena_.expr(EK::Real, at);
          e->rval = neg ? -peek().rval : peek().rval;
          if (std::isinf(e->rval))
            diag_.error(at, "real literal is out of range for LREAL");
        } else if (peek().kind == T::Str) {
          e = arena_.expr(EK::Str, at);
          e->sval = peek().text;
        } else {
          fail("a literal after '" + t.text + "#'");
        }
        // Consumes the literal for all the branches above, which merely peeked at it.
        next();
      }
      // The prefix sets the type while the kind follows the literal's form: BOOL#1 remains an
      // EK::Int node with BOOL as its lit_type.
      e->lit_type = et;
      return e;
    }
    Expr *e = arena_.expr(EK::Enumerator, at);
    // Color#Red gives arg_names[0] = "COLOR" and text = "RED", both in the lexer's upper case.
    e->arg_names.push_back(t.text);  // the enumeration's name
    e->text = ident("an enumerator");
    return e;
  }
};

}  // namespace

void parse_file(int file, Diagnostics &diag, Arena &arena, Program &program) {
  // The program is added to, not replaced, so parsing several files into one Program also finds
  // duplicates between them. Lexical errors go to the same list, so the limit may be reached
  // before parsing starts. TooManyErrors leaves this function, while Bail is caught in run().
  std::vector<Token> tokens = tokenize(file, diag.files[file].text, diag);
  if (diag.full())
    throw TooManyErrors{};
  Parser parser(std::move(tokens), diag, arena, program);
  parser.run();
}

}  // namespace stc
