// Values by type code: widths, parsing what the user types, formatting what the PLC traces.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "host/host.h"

namespace host {

namespace {

// The base slots (code modulo 20) that are not integers.
constexpr uint32_t kSlotLreal = 1;
constexpr uint32_t kSlotBool = 15;
constexpr uint32_t kSlotString = 16;

// The name follows from the width alone, so types that share a width share a name. type_info
// passes 1, 2, 4 or 8, which leaves 8 for the default branch.
const char *integer_name(uint32_t width) {
  switch (width) {
    case 1: return "BYTE";
    case 2: return "WORD";
    case 4: return "DWORD";
    default: return "LWORD";
  }
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  // The casts matter: tolower on a negative char, as bytes above 0x7F are where char is signed, is
  // undefined.
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Gives 99 for anything that is not a hex digit. That is above every base in use, so one
// comparison in the caller rejects both a foreign character and a digit too large for the base,
// such as the 9 in 8#19.
int digit_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return 99;
}

// Magnitude of an unsigned number: decimal, 16#FF / 0xFF, 8#17, 2#1010, '_' between digits.
// A well-formed number beyond 64 bits sets `overflow`.
bool parse_magnitude(std::string_view s, uint64_t &out, bool &overflow) {
  overflow = false;
  unsigned base = 10;
  // A bare "0x" is too short for this branch; it is then read as decimal and fails on the x.
  if (s.size() > 2 && (s.substr(0, 2) == "0x" || s.substr(0, 2) == "0X")) {
    base = 16;
    s.remove_prefix(2);
  } else if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    std::string_view b = s.substr(0, hash);
    if (b == "16")
      base = 16;
    else if (b == "8")
      base = 8;
    else if (b == "2")
      base = 2;
    else
      return false;
    s.remove_prefix(hash + 1);
  }
  // Refusing an underscore at either end also guarantees that s[i - 1] exists when the loop meets
  // one.
  if (s.empty() || s.front() == '_' || s.back() == '_')
    return false;
  uint64_t value = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '_') {
      if (s[i - 1] == '_')
        return false;
      continue;
    }
    int d = digit_value(s[i]);
    if (d >= static_cast<int>(base))
      return false;
    // Tests value * base + d > UINT64_MAX without computing it. For 18446744073709551616 the last
    // step has value 1844674407370955161 and d 6; the limit is 1844674407370955160, so it
    // overflows, while a last digit of 5 still fits. The loop goes on, so that a bad character
    // later in the text is still reported as malformed.
    if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / base)
      overflow = true;
    value = value * base + static_cast<uint64_t>(d);
  }
  out = value;
  return true;
}

// Width 1 gives "0..255 (or -128..-1)". Width 8 is spelled out because shifting a 64-bit value by
// 64 is undefined.
std::string range_text(uint32_t width) {
  if (width == 8)
    return "0..18446744073709551615 (or -9223372036854775808..-1)";
  uint64_t max = (uint64_t{1} << (8 * width)) - 1;
  uint64_t half = uint64_t{1} << (8 * width - 1);
  return "0.." + std::to_string(max) + " (or -" + std::to_string(half) + "..-1)";
}

// Accepts the signed and the unsigned range of the width together, since the type's signedness is
// not known here. For width 1, -1 becomes (0 - 1) & 255 = 255 and -128 becomes 128, while -129 and
// 256 are refused.
bool parse_integer(uint32_t width, std::string_view text, Bytes &out, std::string &error) {
  bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+'))
    text.remove_prefix(1);
  uint64_t magnitude = 0;
  bool overflow = false;
  if (!parse_magnitude(text, magnitude, overflow)) {
    error = "not a number (decimal, 16#hex, 8#octal or 2#binary)";
    return false;
  }
  if (overflow) {
    error = "out of range " + range_text(width);
    return false;
  }
  uint64_t max = width == 8 ? UINT64_MAX : (uint64_t{1} << (8 * width)) - 1;
  uint64_t half = uint64_t{1} << (8 * width - 1);
  uint64_t bits;
  if (negative) {
    if (magnitude > half) {
      error = "out of range " + range_text(width);
      return false;
    }
    bits = (0 - magnitude) & max;  // two's complement within the width
  } else {
    if (magnitude > max) {
      error = "out of range " + range_text(width);
      return false;
    }
    bits = magnitude;
  }
  out.resize(width);
  // Least significant byte first, the order in which the PLC's memory holds the value;
  // format_value reads it back the same way.
  for (uint32_t i = 0; i < width; i++)
    out[i] = static_cast<uint8_t>(bits >> (8 * i));
  return true;
}

bool parse_real(std::string_view text, Bytes &out, std::string &error) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "1.5x" fails. from_chars also takes no leading plus sign,
  // unlike parse_integer, and does not depend on the locale.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    error = "not a number (for example 1.5 or -2e3)";
    return false;
  }
  out.resize(8);
  std::memcpy(out.data(), &value, 8);
  return true;
}

// A STRING is typed either as plain text, taken as it is, or quoted the IEC way, 'like this',
// with $$, $', $L, $N, $P, $R, $T and $hh escapes inside.
bool parse_string(std::string_view text, Bytes &out, std::string &error) {
  std::string chars;
  // Both quotes are needed for the quoted reading; text with only an opening quote is kept
  // literally, quote included.
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    std::string_view body = text.substr(1, text.size() - 2);
    for (size_t i = 0; i < body.size(); i++) {
      char c = body[i];
      if (c == '\'') {
        error = "a quote inside quoted text must be written $'";
        return false;
      }
      if (c != '$') {
        chars += c;
        continue;
      }
      // The closing quote is already cut off, so 'abc$' arrives here as abc$ and fails.
      if (++i == body.size()) {
        error = "text ends in a lone $";
        return false;
      }
      switch (std::toupper(static_cast<unsigned char>(body[i]))) {
        case '$': chars += '$'; break;
        case '\'': chars += '\''; break;
        case 'L':
        case 'N': chars += '\n'; break;
        case 'P': chars += '\f'; break;
        case 'R': chars += '\r'; break;
        case 'T': chars += '\t'; break;
        default: {
          int hi = digit_value(body[i]);
          // A missing second digit counts as 99 and is refused like a wrong one. $41 gives 4 * 16
          // + 1 = 65, the letter A.
          int lo = i + 1 < body.size() ? digit_value(body[i + 1]) : 99;
          if (hi > 15 || lo > 15) {
            error = "unknown escape $" + std::string(1, body[i]);
            return false;
          }
          chars += static_cast<char>(hi * 16 + lo);
          i++;
        }
      }
    }
  } else {
    chars = std::string(text);
  }
  // Checked after the escapes are resolved, so $0A counts as one character.
  if (chars.size() > kStringChars) {
    error = "text of " + std::to_string(chars.size()) + " characters, at most " +
            std::to_string(kStringChars);
    return false;
  }
  // The result is a length byte and then the characters, without padding, which is also how a
  // trace packs a STRING. force_bytes pads it to the full cell.
  out.assign(1, static_cast<uint8_t>(chars.size()));
  out.insert(out.end(), chars.begin(), chars.end());
  return true;
}

// Skips the length byte at index 0 and writes text that parse_string reads back to the same bytes:
// a newline becomes $0A, and $ and the quote get a $ in front. An empty STRING gives ''.
std::string format_string(const Bytes &value) {
  std::string s = "'";
  static const char hex[] = "0123456789ABCDEF";
  for (size_t i = 1; i < value.size(); i++) {
    uint8_t c = value[i];
    if (c == '$' || c == '\'') {
      s += '$';
      s += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      s += static_cast<char>(c);
    } else {
      s += '$';
      s += hex[c >> 4];
      s += hex[c & 15];
    }
  }
  return s + "'";
}

}  // namespace

TypeInfo type_info(uint32_t code) {
  if (code > 59)
    return {Kind::None, 0, "?"};
  // The remainder drops the form (direct, reference or write-back), which does not change the
  // value: codes 15, 35 and 55 are all BOOL.
  uint32_t slot = code % 20;
  uint32_t width = karvon_type_width(code);
  if (slot == kSlotString)
    return {Kind::String, width, "STRING"};
  if (slot == kSlotLreal)
    return {Kind::Real, width, "LREAL"};
  if (slot == kSlotBool)
    return {Kind::Bool, width, "BOOL"};
  return {Kind::Integer, width, integer_name(width)};
}

// On failure `error` is set and `out` keeps its earlier contents, because each parser fills `out`
// only after its last check.
bool parse_value(uint32_t code, std::string_view text, Bytes &out, std::string &error) {
  TypeInfo t = type_info(code);
  switch (t.kind) {
    case Kind::Bool:
      if (iequals(text, "TRUE") || text == "1") {
        out.assign(1, 1);
        return true;
      }
      if (iequals(text, "FALSE") || text == "0") {
        out.assign(1, 0);
        return true;
      }
      error = "not a BOOL (TRUE, FALSE, 1 or 0)";
      return false;
    case Kind::Integer: return parse_integer(t.width, text, out, error);
    case Kind::Real: return parse_real(text, out, error);
    case Kind::String: return parse_string(text, out, error);
    case Kind::None: break;
  }
  error = "type code " + std::to_string(code) + " has no value the debugger handles";
  return false;
}

std::string format_value(uint32_t code, const Bytes &value) {
  TypeInfo t = type_info(code);
  switch (t.kind) {
    case Kind::Bool: return value.empty() ? "?" : value[0] ? "TRUE" : "FALSE";
    case Kind::Integer: {
      uint64_t v = 0;
      // The bound of 8 keeps the shift below 64. The result is printed unsigned, so a BYTE entered
      // as -1 reads back as 255.
      for (size_t i = 0; i < value.size() && i < 8; i++)
        v |= uint64_t{value[i]} << (8 * i);
      return std::to_string(v);
    }
    case Kind::Real: {
      if (value.size() != 8)
        return "?";
      double d;
      std::memcpy(&d, value.data(), 8);
      char buf[32];
      // Without a format or precision, to_chars writes the shortest text that parses back to the
      // same double; 32 bytes are enough for it.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
      return ec == std::errc() ? std::string(buf, end) : "?";
    }
    case Kind::String: return format_string(value);
    case Kind::None: break;
  }
  return "?";
}

// The library reads a forced STRING as a whole cell of fixed width. Handing it the shorter form
// from parse_string would let it read past the end of the vector, so the rest is filled with
// zeros.
Bytes force_bytes(uint32_t code, const Bytes &value) {
  if (type_info(code).kind != Kind::String)
    return value;
  Bytes cell(kStringWidth, 0);
  std::memcpy(cell.data(), value.data(), std::min<size_t>(value.size(), kStringWidth));
  return cell;
}

// Walks the buffer in the order of `codes`, as the values lie back to back with no markers. For
// codes 3 and 16 and the bytes 34 12 02 4F 4B, the WORD takes two bytes, the STRING three, and
// `used` is 5. The first value that cannot be read ends the walk, since the start of the next one
// is then unknown; it and all later entries stay empty.
std::vector<std::optional<Bytes>> decode_trace(const std::vector<uint32_t> &codes,
                                               const uint8_t *buffer, size_t size, size_t *used) {
  std::vector<std::optional<Bytes>> values(codes.size());
  size_t at = 0;
  for (size_t i = 0; i < codes.size(); i++) {
    TypeInfo t = type_info(codes[i]);
    size_t need = t.width;
    if (t.kind == Kind::None)
      break;
    if (t.kind == Kind::String) {
      // The length byte must lie inside the buffer before it is read.
      if (at >= size || buffer[at] > kStringChars)
        break;
      need = size_t{buffer[at]} + 1;
    }
    // `at` never exceeds `size`, so this subtraction cannot wrap, whereas at + need could.
    if (need > size - at)
      break;
    values[i] = Bytes(buffer + at, buffer + at + need);
    at += need;
  }
  if (used != nullptr)
    *used = at;
  return values;
}

// Takes the results of decode_trace for the same codes and buffer. Bytes left over mean that codes
// and data do not belong together.
bool trace_mismatch(const std::vector<uint32_t> &codes,
                    const std::vector<std::optional<Bytes>> &values, size_t size, size_t used) {
  if (used != size)
    return true;
  // The library leaves out a value only when it would reach byte 4096 of its buffer.
  for (size_t i = 0; i < values.size(); i++)
    if (!values[i]) {
      // Only the first empty entry is judged, since decode_trace leaves all later ones empty too.
      // An LREAL missing at 4090 would have reached 4098, which explains its absence; one missing
      // at 4000 would have fitted, so that is a mismatch.
      TypeInfo t = type_info(codes[i]);
      size_t least = t.kind == Kind::String ? 1 : t.width;
      return t.kind == Kind::None || used + least < 4096;
    }
  return false;
}

}  // namespace host
