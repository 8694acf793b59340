// The variables file written by the build beside the library (include/karvon_vars.h): the
// program's identity, the enumerations' names, "row name type-code [type [inner]]" a line, and
// the seal.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "host/host.h"
#include "karvon_vars.h"

namespace host {

namespace {

// The whole text must be one decimal number: "12x", "-1", "" and "4294967296" all fail. After a
// failure out may already hold a leading part, such as 12 for "12x", so use it only when the
// result is true.
bool parse_u32(std::string_view s, uint32_t &out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// On success i stands just past the identifier, which may be the end of s, so callers test it
// before reading s[i]. On failure i has not moved.
bool identifier_at(std::string_view s, size_t &i) {
  if (i >= s.size() || !(std::isalpha(static_cast<unsigned char>(s[i])) || s[i] == '_'))
    return false;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_'))
    i++;
  return true;
}

// [3], [-2], [1,3]: the indices of one element, each a whole number.
bool indices_at(std::string_view s, size_t &i) {
  do {
    size_t digits = ++i;  // past the '[' or the ','
    if (i < s.size() && s[i] == '-')
      digits = ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
      i++;
    // No digit since `digits` means [], [-] or [1,]. The size test covers "[3" and keeps the reads
    // of s[i] below within the text.
    if (i == digits || i >= s.size())
      return false;
  } while (s[i] == ',');
  if (s[i] != ']')
    return false;
  i++;
  return true;
}

// A plain name (SET_WORD) or a path from the configuration as compiled programs name their
// rows: INSTANCE0.COUNT, RES0.SHARED, S0.V[-2], S0.POINTS[3].X, S0.M[1,3], S0.N[1][2].
bool valid_name(std::string_view s) {
  // S0.M[1,3] passes as identifier S0, a dot, identifier M, then one bracket group that ends the
  // text. "S0." fails because identifier_at finds nothing after the dot.
  size_t i = 0;
  for (;;) {
    if (!identifier_at(s, i))
      return false;
    while (i < s.size() && s[i] == '[')
      if (!indices_at(s, i))
        return false;
    if (i == s.size())
      return true;
    if (s[i] != '.')
      return false;
    i++;
  }
}

// The fields are views into the caller's text and last only as long as it does. A line of blanks
// gives an empty vector, which callers must rule out before they read f[0].
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
      i++;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
      i++;
    if (i > start)
      fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// The lines parse_identity reads.
bool is_identity_line(const std::vector<std::string_view> &f) {
  return f[0] == "id" || f[0] == "seal";
}

// Exactly 16 digits, leading zeros included, so a shortened seal is refused instead of being read
// as a smaller number.
bool parse_hex64(std::string_view s, uint64_t &out) {
  if (s.size() != 16)
    return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// Reads only the id and seal lines and passes over other lines that come before the seal;
// parse_variables reads those and skips these two. A text with neither line still succeeds, so
// callers look at out.sealed and out.id to know what was found.
bool parse_identity(std::string_view text, const std::string &source, VarsIdentity &out,
                    std::string &error) {
  out = VarsIdentity();
  size_t seal_at = karvon_vars_seal_start(text.data(), text.size());
  int line_no = 0;
  int seal_line = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    // Taken before take_line shortens rest: with 100 bytes of text and 40 left, the line starts at
    // byte 60. This offset is what ties a seal line to seal_at.
    size_t line_start = text.size() - rest.size();
    std::string_view line = take_line(rest);
    line_no++;
    if (size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    std::vector<std::string_view> f = fields_of(line);
    if (f.empty())
      continue;
    std::string where = source + ":" + std::to_string(line_no) + ": ";
    // After the first seal only further seals, blank lines and comments may follow, since the
    // digest stops at seal_at and would not notice a change to anything later.
    if (seal_line != 0 && f[0] != "seal") {
      error = where + "text after the seal line (line " + std::to_string(seal_line) +
              "), which the seal does not cover";
      return false;
    }
    if (f[0] == "id") {
      if (!out.id.empty()) {
        error = where + "a second id line";
        return false;
      }
      if (f.size() != 2 || !valid_build_id(f[1])) {
        error = where + "expected 'id HEX', the program's identifier in hexadecimal digits";
        return false;
      }
      out.id = f[1];
    } else if (f[0] == "seal" &&
               (line_start == seal_at || (seal_line != 0 && line.rfind("seal", 0) == 0))) {
      // "seal LIBRARY HEX" names the library file it was made for, so that a build for the
      // other target replaces only its own; "seal HEX" is an older build's single seal.
      uint64_t seal = 0;
      // The digits are the last field in both forms, so f.back() serves "seal HEX" and "seal
      // LIBRARY HEX" alike. The library name is not kept.
      if ((f.size() != 2 && f.size() != 3) || !parse_hex64(f.back(), seal)) {
        error = where + "expected 'seal [LIBRARY] HEX' with 16 hexadecimal digits";
        return false;
      }
      out.seals.push_back(seal);
      out.sealed = true;
      // The number of bytes before the first seal, which check_seal hashes. Further seal lines
      // store the same value, so all seals cover the same text.
      out.sealed_size = seal_at;
      if (seal_line == 0)
        seal_line = line_no;
    } else if (f[0] == "seal") {
      error = where + "'seal' does not start its line";
      return false;
    }
  }
  return true;
}

// Needs the same text that parse_identity read, because identity.sealed_size is an offset into it.
// One matching seal is enough; with no seals at all the check fails.
bool check_seal(const std::string &library, const std::string &vars_file, std::string_view text,
                const VarsIdentity &identity, std::string &error) {
  uint64_t digest = KARVON_FNV_OFFSET;
  if (!digest_file(library, digest, error)) {
    error =
        "cannot read the library " + library + " to check the seal of " + vars_file + ": " + error;
    return false;
  }
  // Continues the library's digest over the text instead of starting anew, so one number binds
  // both. The library must come first, and the seal lines stay out because a seal cannot cover
  // itself.
  digest = karvon_fnv1a64(digest, text.data(), identity.sealed_size);
  std::string want;
  for (uint64_t seal : identity.seals) {
    if (digest == seal)
      return true;
    char hex[17];
    karvon_hex64(seal, hex);
    want += (want.empty() ? "" : " or ") + std::string(hex);
  }
  char got[17];
  karvon_hex64(digest, got);
  error = "the variables file " + vars_file + " does not belong to the library " + library +
          ": it is sealed " + want + ", the library and the file give " + got +
          " (the file of another program or of another build of it, or changed by hand)";
  return false;
}

// Returns the first index whose name matches, ignoring case, or -1. parse_variables also uses it
// to find duplicates, so names that differ only in case cannot both be listed.
int find_variable(const std::vector<Variable> &vars, std::string_view name) {
  for (size_t i = 0; i < vars.size(); i++)
    if (iequals(vars[i].name, name))
      return static_cast<int>(i);
  return -1;
}

namespace {

bool valid_identifier(std::string_view s) {
  size_t i = 0;
  return identifier_at(s, i) && i == s.size();
}

// "enum NAME A B ...": an enumeration's names in the order of their values.
bool parse_enumeration(const std::vector<std::string_view> &f, std::vector<ValueType> &enums,
                       std::string &why) {
  if (f.size() < 3) {
    why = "expected 'enum NAME NAME...'";
    return false;
  }
  ValueType e{KARVON_TYPE_DINT, std::string(f[1]), {}};
  bool elementary = false;
  // An enumeration may not take an elementary type's name: parse_row_type searches the
  // enumerations first, so such a name would hide the elementary type.
  for (uint32_t slot = 0; slot < KARVON_TYPE_SLOTS; slot++)
    elementary = elementary || type_name(elementary_type(slot)) == f[1];
  if (!valid_identifier(f[1]) || elementary) {
    why = "'" + std::string(f[1]) + "' is not an enumeration's name";
    return false;
  }
  for (const ValueType &o : enums)
    if (o.enumeration == e.enumeration) {
      why = "enumeration " + e.enumeration + " is listed twice";
      return false;
    }
  // Field 2 becomes enumerator 0: "enum MODE OFF ON" stores OFF at index 0 and ON at index 1.
  // Names are compared ignoring case, so "OFF off" is refused.
  for (size_t i = 2; i < f.size(); i++) {
    if (!valid_identifier(f[i])) {
      why = "'" + std::string(f[i]) + "' is not a name";
      return false;
    }
    for (const std::string &n : e.enumerators)
      if (iequals(n, f[i])) {
        why = e.enumeration + " names " + n + " twice";
        return false;
      }
    e.enumerators.emplace_back(f[i]);
  }
  enums.push_back(std::move(e));
  return true;
}

// The type of a row: its code, and the enumeration its type name names.
bool parse_row_type(const std::vector<std::string_view> &f, const std::vector<ValueType> &enums,
                    Variable &v, std::string &why) {
  if (!parse_u32(f[2], v.type.code) || v.type.code > KARVON_TYPE_UNHANDLED) {
    why = "type code '" + std::string(f[2]) + "' is not 0 to 60";
    return false;
  }
  // The type name is optional. With the unhandled code it is accepted unchecked, as there is no
  // known type to compare it with.
  if (f.size() < 4 || v.type.code == KARVON_TYPE_UNHANDLED)
    return true;
  for (const ValueType &e : enums)
    if (e.enumeration == f[3]) {
      // Type codes repeat the elementary types in blocks of KARVON_TYPE_SLOTS, so the remainder
      // gives the elementary type whichever block the code is in.
      if (v.type.code % KARVON_TYPE_SLOTS != KARVON_TYPE_DINT) {
        why = "type code " + std::to_string(v.type.code) + " cannot hold the enumeration " +
              e.enumeration + " (a DINT)";
        return false;
      }
      // Copied into the variable, because the list of enumerations is local to parse_variables and
      // ends with it.
      v.type.enumeration = e.enumeration;
      v.type.enumerators = e.enumerators;
      return true;
    }
  if (type_name(v.type) != f[3]) {
    why = "type " + std::string(f[3]) + " is neither type code " + std::to_string(v.type.code) +
          "'s (" + type_name(v.type) + ") nor an enumeration listed before";
    return false;
  }
  return true;
}

// True when `name` lies below the path `path`: it starts with it, ignoring case, and goes on
// with a member or an element (S0.LEVELS[1] and S0.LEVELS.X are below S0.LEVELS, S0.LEVELS_MAX
// is not).
bool below_path(std::string_view name, std::string_view path) {
  // The length test comes first: it makes name[path.size()] a valid read, and it keeps a path from
  // lying below itself.
  if (path.empty() || name.size() <= path.size() ||
      (name[path.size()] != '.' && name[path.size()] != '['))
    return false;
  return iequals(name.substr(0, path.size()), path);
}

}  // namespace

// Turns a watched name into indices, in the order of vars: one for an exact name, or those of the
// handled variables below a path such as S0.
bool lookup_watch(const std::vector<Variable> &vars, std::string_view name, std::vector<int> &out,
                  std::string &error) {
  out.clear();
  // An exact match settles the matter: if its type is not handled the lookup fails, without trying
  // names below it.
  if (find_variable(vars, name) >= 0) {
    int index;
    if (!lookup_variable(vars, name, index, error))
      return false;
    out.push_back(index);
    return true;
  }
  bool any_below = false;
  for (size_t i = 0; i < vars.size(); i++)
    if (below_path(vars[i].name, name)) {
      any_below = true;
      // Variables of unhandled types are left out without an error as long as at least one other
      // remains.
      if (handled(vars[i].type))
        out.push_back(static_cast<int>(i));
    }
  if (!any_below)
    error = "unknown variable '" + std::string(name) + "'";
  else if (out.empty())
    error = "no variable below '" + std::string(name) + "' has a type the debugger handles";
  return !out.empty();
}

// A located variable's address as the compiler writes it: %IX1.7, %QW12, %MD4, %IL0.
static bool valid_address(std::string_view a) {
  auto digits = [](std::string_view d) {
    return !d.empty() &&
           std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (a.size() < 4 || a[0] != '%' || std::string_view("IQM").find(a[1]) == std::string_view::npos ||
      std::string_view("XBWDL").find(a[2]) == std::string_view::npos)
    return false;
  std::string_view number = a.substr(3);
  if (a[2] != 'X')
    return digits(number);
  size_t dot = number.find('.');
  // Only bit addresses have a dot, followed by exactly one digit from 0 to 7. In "1.7" the dot is
  // at 1 and the size is 3; "1.10" has size 4 and "1.8" is out of range, so both fail.
  return dot != std::string_view::npos && digits(number.substr(0, dot)) &&
         number.size() == dot + 2 && number[dot + 1] >= '0' && number[dot + 1] <= '7';
}

// Stops at the first bad line and names it in error; out may then hold the variables read before
// it.
bool parse_variables(std::string_view text, const std::string &source, std::vector<Variable> &out,
                     std::string &error) {
  out.clear();
  std::vector<ValueType> enums;
  int line_no = 0;
  while (!text.empty()) {
    std::string_view line = take_line(text);
    line_no++;
    if (size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    std::vector<std::string_view> f = fields_of(line);
    if (f.empty() || is_identity_line(f))
      continue;
    std::string where = source + ":" + std::to_string(line_no) + ": ";
    std::string why;
    if (f[0] == "enum") {
      // Enumerations come first so that each row's type name can be looked up in a list that is
      // already complete.
      if (!out.empty()) {
        error = where + "an enumeration must come before the variables";
        return false;
      }
      if (!parse_enumeration(f, enums, why)) {
        error = where + why;
        return false;
      }
      continue;
    }
    Variable v;
    v.line = line_no;
    // A located variable's line ends with its address ("at %QX0.0").
    if (f.size() >= 5 && f[f.size() - 2] == "at") {
      v.address = f.back();
      f.resize(f.size() - 2);
    }
    if (f.size() < 3 || f.size() > 5 || (f.size() == 5 && f[4] != "inner")) {
      error = where + "expected 'row name type-code [type [inner]]'";
      return false;
    }
    // The fifth field can only be "inner" here, so a row marked inner must also give its type
    // name.
    v.inner = f.size() == 5;
    if (!v.address.empty() && !valid_address(v.address)) {
      error = where + "'" + v.address + "' is not an address such as %IX0.0";
      return false;
    }
    if (!parse_u32(f[0], v.row)) {
      error = where + "row '" + std::string(f[0]) + "' is not a number";
      return false;
    }
    if (!valid_name(f[1])) {
      error = where + "'" + std::string(f[1]) + "' is not a variable name";
      return false;
    }
    if (!parse_row_type(f, enums, v, why)) {
      error = where + why;
      return false;
    }
    v.name = f[1];
    if (find_variable(out, v.name) >= 0) {
      error = where + "variable " + v.name + " is listed twice";
      return false;
    }
    for (const Variable &o : out)
      if (o.row == v.row) {
        error = where + "row " + std::to_string(v.row) + " is listed twice";
        return false;
      }
    out.push_back(v);
  }
  // A file with only enumerations or identity lines is an error too.
  if (out.empty()) {
    error = source + ": lists no variable";
    return false;
  }
  return true;
}

// index is -1 for an unknown name, but for an unhandled type it is the variable's real index
// although the result is false, so test the result and not index.
bool lookup_variable(const std::vector<Variable> &vars, std::string_view name, int &index,
                     std::string &error) {
  index = find_variable(vars, name);
  if (index < 0) {
    error = "unknown variable '" + std::string(name) + "'";
    return false;
  }
  const Variable &v = vars[static_cast<size_t>(index)];
  if (!handled(v.type)) {
    error = "variable " + v.name + " has type code " + std::to_string(v.type.code) +
            ", which the debugger does not handle";
    return false;
  }
  return true;
}

}  // namespace host
