// Values in the IEC form of their type: what the user types into the bytes the debugger takes,
// and what the PLC traces into the text, the JSON and the plotted number the host shows.
#include "host/values.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "host/console.h"
#include "host/host.h"

namespace host {

namespace {

// The API's name of each karvon_type_kind.
const char *const kKindNames[] = {"bool", "signed", "unsigned", "bits", "real",
                                  "time", "date",   "tod",      "dt",   "string"};

// The constant is unsigned, so signed code must cast it first. Dividing a negative instant by it
// directly would convert the instant to a huge positive number.
constexpr uint64_t kNsPerDay = 86400000000000ull;

// The units of a duration, largest first: what T# literals are written in and read from.
struct Unit {
  const char *name;
  // Nanoseconds in one unit.
  uint64_t ns;
};
// The order carries meaning. `duration_text` takes units off greedily from the top, and
// `parse_duration` uses the index to insist on falling units. The last unit is 1 ns, so a duration
// is always written without a remainder.
const Unit kUnits[] = {{"d", kNsPerDay},  {"h", 3600000000000ull}, {"m", 60000000000ull},
                       {"s", 1000000000}, {"ms", 1000000},         {"us", 1000},
                       {"ns", 1}};

// The date and time kinds: the prefixes that open a literal of each (a TIME also takes
// LTIME's), and its forms for a message.
struct TimeLiteral {
  karvon_type_kind kind;
  // Unused places are nullptr, which the search in `parse_time_value` skips. The first two entries
  // are the short and the long prefix.
  const char *prefixes[4];
  const char *forms;
};
// Each kind that `parse_value` sends to `parse_time_value` needs a row here, because the search
// there runs until it finds its kind and has no check for the end of the table.
const TimeLiteral kTimeLiterals[] = {
    {KARVON_KIND_TIME, {"T", "TIME", "LT", "LTIME"}, "T#1h2m3s4ms, T#-1.5s or T#250us"},
    {KARVON_KIND_DATE, {"D", "DATE", nullptr, nullptr}, "D#2024-01-31"},
    {KARVON_KIND_TOD, {"TOD", "TIME_OF_DAY", nullptr, nullptr}, "TOD#12:30:00 or TOD#12:30:00.5"},
    {KARVON_KIND_DT,
     {"DT", "DATE_AND_TIME", nullptr, nullptr},
     "DT#2024-01-31-12:30:00 or DT#2024-01-31-12:30:00.5"},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns 99 for a character that is no hex digit. That is above any base used here, so one
// comparison by the caller rejects both a foreign character and a digit too large for the base,
// such as 9 in 8#9.
int digit_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return 99;
}

// The lookup can give null for an unknown code, and this dereferences it. Call it, and `kind_of`,
// only after `handled` has accepted the type.
const karvon_type &registry(const ValueType &t) { return *karvon_type_of(t.code); }
// An enumeration reports the kind of the integer type that holds it. Code that must treat it by
// name has to ask `is_enumeration` before it switches on the kind.
karvon_type_kind kind_of(const ValueType &t) {
  return static_cast<karvon_type_kind>(registry(t).kind);
}

// `text` without a leading "NAME#" when NAME is `name` (any case).
std::string_view without_prefix(std::string_view text, std::string_view name) {
  // Only the first '#' counts and just one prefix goes, so INT#16#FF becomes 16#FF. A prefix that
  // does not match stays in place: the 16 of 16#FF is left for `parse_magnitude` to read as a
  // base, and DINT#5 typed for an INT is refused there.
  size_t hash = text.find('#');
  if (hash != std::string_view::npos && iequals(text.substr(0, hash), name))
    text.remove_prefix(hash + 1);
  return text;
}

// ---- integers ------------------------------------------------------------------------------

uint64_t load_bits(const Bytes &value) {
  // Reads the bytes least significant first and fills the rest with zeros: {0x34, 0x12} gives
  // 0x1234. A negative value is not negative yet; `sign_extended` does that. Bytes past the eighth
  // are ignored to keep the shift below 64.
  uint64_t v = 0;
  for (size_t i = 0; i < value.size() && i < 8; i++)
    v |= uint64_t{value[i]} << (8 * i);
  return v;
}

// The inverse of `load_bits`. Bits above `width` are dropped without a check, so the range must
// have been tested first. A 64-bit -5 stored in one byte is 0xFB.
Bytes store_bits(uint64_t bits, uint32_t width) {
  Bytes out(width);
  for (uint32_t i = 0; i < width; i++)
    out[i] = static_cast<uint8_t>(bits >> (8 * i));
  return out;
}

// A signed value of `width` bytes from its bits.
int64_t sign_extended(uint64_t bits, uint32_t width) {
  // Flipping the sign bit and subtracting it spreads it upward. For 0xFB in one byte, 0xFB ^ 0x80
  // is 0x7B, and 0x7B - 0x80 is -5. The bits above the width must be zero, as `load_bits` leaves
  // them. Eight bytes already fill the integer and need no change.
  if (width < 8) {
    uint64_t sign = uint64_t{1} << (8 * width - 1);
    bits = (bits ^ sign) - sign;
  }
  return static_cast<int64_t>(bits);
}

// Magnitude of an unsigned number: decimal, 16#FF / 0xFF, 8#17, 2#1010, '_' between digits.
// A well-formed number beyond 64 bits sets `overflow`.
bool parse_magnitude(std::string_view s, uint64_t &out, bool &overflow) {
  overflow = false;
  unsigned base = 10;
  // A bare "0x" is not taken as a base. It goes on as decimal text and fails at the 'x'.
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
  // Refuses an empty number, such as what is left of "16#", and an underscore at either end. The
  // loop relies on the latter: an underscore it meets is never at index 0, so looking at `s[i -
  // 1]` stays inside the text.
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
    // Tests before the multiplication whether `value * base + d` would pass 64 bits. For
    // 18446744073709551616 the last step has value 1844674407370955161 against a limit of
    // 1844674407370955160. The loop continues after an overflow so that a bad character further on
    // still makes the text malformed rather than too large.
    if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / base)
      overflow = true;
    value = value * base + static_cast<uint64_t>(d);
  }
  out = value;
  return true;
}

// Both limits are unsigned magnitudes, since no single 64-bit integer type holds both the lowest
// LINT and the highest ULINT.
struct Range {
  bool is_signed;
  uint64_t max;       // largest magnitude of a positive value
  uint64_t negative;  // largest magnitude of a negative value (0: none)
};

// One byte gives 0..255 unsigned, and a largest magnitude of 127 above zero and 128 below it when
// signed. Eight bytes are handled apart because shifting by 64 is undefined.
Range range_of(uint32_t width, bool is_signed) {
  uint64_t all = width == 8 ? UINT64_MAX : (uint64_t{1} << (8 * width)) - 1;
  if (!is_signed)
    return {false, all, 0};
  return {true, all >> 1, (all >> 1) + 1};
}

std::string range_text(const Range &r) {
  if (!r.is_signed)
    return "0.." + std::to_string(r.max);
  return "-" + std::to_string(r.negative) + ".." + std::to_string(r.max);
}

// A signed or unsigned integer within `r` as its magnitude and sign.
bool parse_integer(std::string_view text, const Range &r, bool &negative, uint64_t &magnitude,
                   std::string &error) {
  // The sign stands before a base, so -16#10 is -16 while 16#-1 is malformed. One sign at most is
  // removed; a second one reaches `parse_magnitude`, which does not know it as a digit.
  negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+'))
    text.remove_prefix(1);
  bool overflow = false;
  if (!parse_magnitude(text, magnitude, overflow)) {
    error = "not a number (decimal, 16#hex, 8#octal or 2#binary)";
    return false;
  }
  if (overflow || magnitude > (negative ? r.negative : r.max)) {
    if (negative && magnitude == 0)
      return true;  // -0
    error = "out of range " + range_text(r);
    return false;
  }
  return true;
}

bool parse_int_value(const ValueType &t, std::string_view text, Bytes &out, std::string &error) {
  const karvon_type &k = registry(t);
  bool negative;
  uint64_t magnitude;
  // The limits come from the registry's width and signedness, so a hex literal is held to the same
  // range as a decimal one: 16#FF is 255 and does not fit a SINT.
  if (!parse_integer(without_prefix(text, k.name), range_of(k.width, k.is_signed), negative,
                     magnitude, error))
    return false;
  // Negates in unsigned arithmetic, which is defined even for the lowest LINT, whose magnitude no
  // signed integer can hold. A magnitude of 128 becomes ...FF80, and its low byte 0x80 is SINT
  // -128.
  out = store_bits(negative ? 0 - magnitude : magnitude, k.width);
  return true;
}

// BYTE, WORD and the other bit types are shown in decimal too, so {0xA5} is 165 however it was
// typed.
std::string int_text(const ValueType &t, const Bytes &value) {
  const karvon_type &k = registry(t);
  uint64_t bits = load_bits(value);
  return k.is_signed ? std::to_string(sign_extended(bits, k.width)) : std::to_string(bits);
}

// ---- REAL and LREAL ------------------------------------------------------------------------

// The shortest decimal that reads back to the same value, always with a point or an exponent.
template <typename F>
std::string real_text(F x) {
  // NaN and the infinities leave early, because "inf" has neither a point nor an 'e' and would
  // otherwise get a ".0" below.
  if (std::isnan(x))
    return "nan";
  if (std::isinf(x))
    return x < 0 ? "-inf" : "inf";
  char buf[48];
  // The overload for F is what keeps the text short. A float 0.1 gives "0.1" here, whereas the
  // same value widened to double would need many more digits.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
  std::string s(buf, ec == std::errc() ? end : buf);
  // A whole number gets ".0" to mark it as a real, so 1 becomes 1.0. Text with an exponent, such
  // as 1e+20, stays as it is.
  if (s.find_first_of(".e") == std::string::npos)
    s += ".0";
  return s;
}

// Digits with '_' only between two digits; `out` gets them without it.
bool plain_digits(std::string_view s, std::string &out) {
  // Only underscores are judged here. Other characters, points and letters included, are copied
  // through for the caller to check. The result is appended, so `out` should start empty.
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '_') {
      if (i == 0 || i + 1 == s.size() || !is_digit(s[i - 1]) || !is_digit(s[i + 1]))
        return false;
      continue;
    }
    out += s[i];
  }
  return true;
}

template <typename F>
bool parse_real(std::string_view text, F &out, std::string &error) {
  // from_chars takes no leading '+', so it is removed here. It stays when a '-' follows, otherwise
  // "+-1" would be read as -1.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-')
    text.remove_prefix(1);
  // Decimal or exponent form only: from_chars alone would also take nan, inf and hex floats.
  std::string digits;
  bool form = !text.empty() && plain_digits(text, digits);
  for (char c : digits)
    form = form && (is_digit(c) || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+');
  F value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Form is tested before range. The whole text must be used up, so "1-2", which has only allowed
  // characters, still fails because parsing stops after the 1. A range error passes this test and
  // gets its own message below.
  if (!form || end != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    error = "not a number (decimal or exponent form: 1.5, -2.0e3)";
    return false;
  }
  // Covers both ends: for a REAL, 1e39 is too large and 1e-50 too small. The message builds its
  // limits from F, so they match the type being parsed.
  if (ec == std::errc::result_out_of_range) {
    error = std::string("out of range for ") + (sizeof(F) == 4 ? "a REAL" : "an LREAL") +
            " (magnitudes " + real_text(std::numeric_limits<F>::denorm_min()) + " to " +
            real_text(std::numeric_limits<F>::max()) + ", or 0.0)";
    return false;
  }
  out = value;
  return true;
}

bool parse_real_value(const ValueType &t, std::string_view text, Bytes &out, std::string &error) {
  const karvon_type &k = registry(t);
  text = without_prefix(text, k.name);
  // A REAL is parsed directly as a float. Going through a double would round twice and could end
  // on a neighbouring float.
  if (k.width == 4) {
    float f;
    if (!parse_real(text, f, error))
      return false;
    out.resize(4);
    std::memcpy(out.data(), &f, 4);
  } else {
    double d;
    if (!parse_real(text, d, error))
      return false;
    out.resize(8);
    std::memcpy(out.data(), &d, 8);
  }
  return true;
}

// The value of a REAL or LREAL variable as a double (exact for both).
double real_of(const Bytes &value) {
  // The size alone decides the type, and anything that is not 4 bytes is read as 8. Callers check
  // `well_formed` first, which guarantees one of the two.
  if (value.size() == 4) {
    float f;
    std::memcpy(&f, value.data(), 4);
    return f;
  }
  double d;
  std::memcpy(&d, value.data(), 8);
  return d;
}

// Keeps a REAL as a float up to the text. Passing it through `real_of` would make `real_text`
// print the digits of the double, such as 0.10000000149011612 for 0.1.
std::string real_value_text(const Bytes &value) {
  if (value.size() == 4) {
    float f;
    std::memcpy(&f, value.data(), 4);
    return real_text(f);
  }
  return real_text(real_of(value));
}

// ---- TIME, DATE, TIME_OF_DAY, DATE_AND_TIME --------------------------------------------------

int64_t load_i64(const Bytes &value) { return static_cast<int64_t>(load_bits(value)); }

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so a leap day falls at the end of its year and January and February
  // belong to the year before. 2024-01-31 is thus in year 2023, and the steps below give day 336
  // of that year and day 19753 since 1970.
  y -= m <= 2;
  // Rounds down to a 400-year era. C++ division rounds toward zero, so negative years are moved by
  // 399 first.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Turns the month into days before it, with March as month 0. Month lengths from March repeat in
  // groups of five months with 153 days, which the integer division reproduces: January is month
  // 10 and gives (1530 + 2) / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t &y, unsigned &m, unsigned &d) {
  // Moves the origin back to 0000-03-01 and then undoes the steps of `days_from_civil`. The two
  // functions must keep the same constants and the same March-based year.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. Without these corrections, the last days of a
  // four-year cycle, a century or an era would fall into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Back from months counted from March: 0 to 9 are March to December, 10 and 11 are January and
  // February. Those two also need the year raised by one, as the next line does.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// `m` must be 1 to 12, because it indexes the table. Century years are leap years only when
// divisible by 400: 2000 is one, 1900 is not.
unsigned days_in_month(int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

// Splits an instant into its day (since 1970-01-01) and the nanoseconds since its midnight.
void split_day(int64_t ns, int64_t &day, int64_t &in_day) {
  day = ns / static_cast<int64_t>(kNsPerDay);
  in_day = ns % static_cast<int64_t>(kNsPerDay);
  // Division rounds toward zero, so an instant before 1970 leaves a negative remainder. One
  // nanosecond before 1970 gives day 0 and -1, which becomes day -1 and 86399999999999, the last
  // nanosecond of 1969-12-31.
  if (in_day < 0) {
    in_day += static_cast<int64_t>(kNsPerDay);
    day--;
  }
}

// A run of 1 to `most` decimal digits at `s[i]`.
bool take_number(std::string_view s, size_t &i, size_t most, uint64_t &out) {
  // Stops after `most` digits and leaves the rest in place, so a fifth digit of a year fails at
  // the caller's check for '-'. Fewer digits are accepted, as in TOD#0:0:0. The small limits also
  // keep the sum from overflowing.
  size_t start = i;
  out = 0;
  while (i < s.size() && is_digit(s[i]) && i - start < most)
    out = out * 10 + static_cast<uint64_t>(s[i++] - '0');
  return i > start;
}

// The nanoseconds of a fraction of `unit_ns` written as the digits after a point: exact, or
// false when it is not a whole number of nanoseconds.
bool fraction_ns(std::string_view digits, uint64_t unit_ns, uint64_t &out) {
  // Zeros at the end do not change the value, and dropping them keeps them from counting toward
  // the digit limit. No digits at all is valid and gives 0, which `parse_duration` uses for a part
  // without a point.
  while (!digits.empty() && digits.back() == '0')
    digits.remove_suffix(1);
  if (digits.size() > 9)
    return false;
  uint64_t f = 0, scale = 1;
  for (char c : digits) {
    f = f * 10 + static_cast<uint64_t>(c - '0');
    scale *= 10;
  }
  // Computes f * unit_ns / scale in two pieces, since the full product can pass 64 bits for the
  // larger units. Half a second has f 5 and scale 10, so q is 100000000 and the result 500000000.
  // Half a nanosecond leaves 5 % 10, which is not zero, and is refused.
  uint64_t q = unit_ns / scale, r = unit_ns % scale;
  if (f * r % scale != 0)
    return false;
  out = f * q + f * r / scale;
  return true;
}

std::string date_text(int64_t day) {
  int64_t y;
  unsigned m, d;
  civil_from_days(day, y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buf;
}

// hh:mm:ss, with the fraction of a second as far as it goes. Hours go past 23 for a value that
// is not a time of day (a TIME_OF_DAY a program pushed past midnight).
std::string daytime_text(int64_t ns) {
  std::string sign = ns < 0 ? "-" : "";
  // Takes the magnitude in unsigned arithmetic, because negating INT64_MIN as a signed number
  // would overflow.
  uint64_t m = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  uint64_t s = m / 1000000000, frac = m % 1000000000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                static_cast<unsigned long long>(s / 60 % 60),
                static_cast<unsigned long long>(s % 60));
  std::string out = sign + buf;
  if (frac != 0) {
    // Nine digits with leading zeros keep each digit at its decimal place; then zeros at the end
    // go, so 500000000 becomes ".5". The trimming stops before the point because `frac` is not
    // zero here.
    std::snprintf(buf, sizeof buf, ".%09llu", static_cast<unsigned long long>(frac));
    std::string f = buf;
    while (f.back() == '0')
      f.pop_back();
    out += f;
  }
  return out;
}

std::string duration_text(int64_t ns) {
  // The loop below writes no unit that is zero, so a zero duration would end up as a bare "T#",
  // which does not parse.
  if (ns == 0)
    return "T#0s";
  uint64_t m = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string s = ns < 0 ? "T#-" : "T#";
  // Each unit takes as much as it can and passes on the remainder, so 90 minutes becomes 1h30m.
  // The largest unit is the day, and its count is not limited.
  for (const Unit &u : kUnits)
    if (m >= u.ns) {
      s += std::to_string(m / u.ns) + u.name;
      m %= u.ns;
    }
  return s;
}

// The parts of a duration, largest unit first, each at most once; only the last may have a
// fraction. `why` is set for a well-formed duration that does not fit.
bool parse_duration(std::string_view body, int64_t &out, std::string &why) {
  // A sign holds for the whole duration: T#-1s500ms is -1.5 s.
  bool negative = !body.empty() && body.front() == '-';
  if (!body.empty() && (body.front() == '-' || body.front() == '+'))
    body.remove_prefix(1);
  uint64_t total = 0;
  size_t next_unit = 0, i = 0;
  bool fraction = false, any = false;
  while (i < body.size()) {
    // Skips an underscore between parts, as in 1d_1ns. It needs a part before it and something
    // after it; otherwise it is left for the number scan, which refuses it.
    if (body[i] == '_' && any && i + 1 < body.size()) {
      i++;
      continue;
    }
    // Something follows a part that had a fraction, as in 1.5s200ms.
    if (fraction)
      return false;
    size_t start = i;
    while (i < body.size() && (is_digit(body[i]) || body[i] == '_'))
      i++;
    std::string whole;
    if (i == start || !plain_digits(body.substr(start, i - start), whole))
      return false;
    std::string_view frac;
    if (i < body.size() && body[i] == '.') {
      size_t f = ++i;
      while (i < body.size() && is_digit(body[i]))
        i++;
      frac = body.substr(f, i - f);
      if (frac.empty())
        return false;
      fraction = true;
    }
    size_t u = i;
    while (i < body.size() && std::isalpha(static_cast<unsigned char>(body[i])))
      i++;
    std::string_view unit = body.substr(u, i - u);
    // The search starts behind the last unit used, which enforces both order and uniqueness. After
    // "1s", neither an 'h' nor another 's' can be found, so 1s2h and 1s1s are malformed.
    size_t k = next_unit;
    while (k < std::size(kUnits) && !iequals(unit, kUnits[k].name))
      k++;
    if (k == std::size(kUnits))
      return false;  // no such unit, or one out of order
    next_unit = k + 1;
    any = true;
    uint64_t n = 0, part = 0, frac_part = 0;
    bool fits = std::from_chars(whole.data(), whole.data() + whole.size(), n).ec == std::errc();
    // True with `why` set means the literal was recognised but cannot be held. The parser stops at
    // once here and does not look at the parts that follow.
    if (!fraction_ns(frac, kUnits[k].ns, frac_part)) {
      why = "finer than a nanosecond";
      return true;
    }
    // Each step is checked by itself, since a total that wrapped around would look like a small
    // duration and pass the limit below.
    if (!fits || __builtin_mul_overflow(n, kUnits[k].ns, &part) ||
        __builtin_add_overflow(total, part, &total) ||
        __builtin_add_overflow(total, frac_part, &total)) {
      why = "out of range";
      return true;
    }
  }
  if (!any)
    return false;
  // The negative side reaches one nanosecond further, to 2^63. For that total, `0 - total` below
  // gives INT64_MIN. 106752 days still fit an unsigned total, so they are refused here.
  uint64_t limit = uint64_t{INT64_MAX} + (negative ? 1 : 0);
  if (total > limit) {
    why = "out of range";
    return true;
  }
  out = negative ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return true;
}

// YYYY-MM-DD at the start of `s`, advancing `i`.
bool parse_date_at(std::string_view s, size_t &i, int64_t &day, std::string &why) {
  uint64_t y, m, d;
  // Each separator test also steps past the separator, so the order of these conditions is the
  // order of the text. The bounds test must stay ahead of each access.
  if (!take_number(s, i, 4, y) || i >= s.size() || s[i++] != '-' || !take_number(s, i, 2, m) ||
      i >= s.size() || s[i++] != '-' || !take_number(s, i, 2, d))
    return false;
  // The month is checked first because `days_in_month` uses it as an index. `day` is left as it
  // was when the date does not exist.
  if (m < 1 || m > 12 || d < 1 || d > days_in_month(static_cast<int64_t>(y), unsigned(m))) {
    why = "no such day";
    return true;
  }
  day = days_from_civil(static_cast<int64_t>(y), unsigned(m), unsigned(d));
  return true;
}

// hh:mm:ss with an optional fraction, at `s[i]` to the end of `s`.
bool parse_daytime_at(std::string_view s, size_t i, int64_t &ns, std::string &why) {
  uint64_t h, m, sec, frac = 0;
  if (!take_number(s, i, 2, h) || i >= s.size() || s[i++] != ':' || !take_number(s, i, 2, m) ||
      i >= s.size() || s[i++] != ':' || !take_number(s, i, 2, sec))
    return false;
  if (i < s.size() && s[i] == '.') {
    size_t f = ++i;
    while (i < s.size() && is_digit(s[i]))
      i++;
    if (i == f)
      return false;
    // Records the reason but goes on, so that stray text after the fraction still makes the
    // literal malformed instead of too fine.
    if (!fraction_ns(s.substr(f, i - f), 1000000000, frac))
      why = "finer than a nanosecond";
  }
  if (i != s.size())
    return false;
  // Leaves an earlier reason in place, such as "no such day" from the date in front. A second of
  // 60 is refused.
  if (why.empty() && (h > 23 || m > 59 || sec > 59))
    why = "no such time of day";
  ns = static_cast<int64_t>((h * 3600 + m * 60 + sec) * 1000000000 + frac);
  return true;
}

// A date and time literal's body into nanoseconds; false when it is not of the kind's form,
// true with `why` set when it is but does not fit.
bool parse_time_body(karvon_type_kind kind, std::string_view body, int64_t &out, std::string &why) {
  if (kind == KARVON_KIND_TIME)
    return parse_duration(body, out, why);
  if (kind == KARVON_KIND_TOD)
    return parse_daytime_at(body, 0, out, why);
  size_t i = 0;
  int64_t day = 0, in_day = 0;
  if (!parse_date_at(body, i, day, why))
    return false;
  // A DATE must end after its day, while a DATE_AND_TIME must go on with '-' and a time. These
  // checks run even when the day does not exist, so a wrong form is reported as such.
  if (kind == KARVON_KIND_DATE) {
    if (i != body.size())
      return false;
  } else if (i >= body.size() || body[i] != '-' || !parse_daytime_at(body, i + 1, in_day, why)) {
    return false;
  }
  // Before 1970 counted from the next midnight back, so that the earliest instants, whose day
  // alone would not fit, still do.
  const int64_t per_day = static_cast<int64_t>(kNsPerDay);
  // 1677-09-21 is day -106752, whose midnight does not fit 64 bits. Counting -106751 whole days
  // and adding the time minus one day stays in range, and for 00:12:43.145224192 ends exactly at
  // INT64_MIN. A plain DATE of that day still overflows, so the first DATE is the 22nd.
  int64_t whole_days = day < 0 ? day + 1 : day, rest = day < 0 ? in_day - per_day : in_day;
  if (why.empty() && (__builtin_mul_overflow(whole_days, per_day, &out) ||
                      __builtin_add_overflow(out, rest, &out)))
    why = kind == KARVON_KIND_DATE ? "out of range D#1677-09-22..D#2262-04-11"
                                   : "out of range DT#1677-09-21-00:12:43.145224192.."
                                     "DT#2262-04-11-23:47:16.854775807";
  return true;
}

bool parse_time_value(const ValueType &t, std::string_view text, Bytes &out, std::string &error) {
  karvon_type_kind kind = kind_of(t);
  const TimeLiteral *literal = kTimeLiterals;
  // Ends only on a match, so it depends on the table having a row for this kind.
  while (literal->kind != kind)
    literal++;
  std::string_view body;
  bool prefixed = false;
  size_t hash = text.find('#');
  // The prefix is required. A plain 1500 has no unit and a bare 2024-01-31 no type, so both are
  // refused with the accepted forms in the message.
  if (hash != std::string_view::npos)
    for (const char *p : literal->prefixes)
      if (p != nullptr && iequals(text.substr(0, hash), p)) {
        prefixed = true;
        body = text.substr(hash + 1);
      }
  int64_t ns = 0;
  std::string why;
  // Two kinds of failure: false means the text has the wrong form and gets the general message,
  // while a filled `why` means the form was right and the value was not.
  if (!prefixed || !parse_time_body(kind, body, ns, why)) {
    error = std::string("not a ") + registry(t).name + " (" + literal->forms + ")";
    return false;
  }
  if (!why.empty()) {
    error = why;
    return false;
  }
  out = store_bits(static_cast<uint64_t>(ns), 8);
  return true;
}

// A TIME_OF_DAY is not split into days, so 25 hours shows as TOD#25:00:00. A DATE is split, and
// any time within its day is not shown.
std::string time_text(const ValueType &t, const Bytes &value) {
  int64_t ns = load_i64(value), day, in_day;
  switch (kind_of(t)) {
    case KARVON_KIND_TIME: return duration_text(ns);
    case KARVON_KIND_TOD: return "TOD#" + daytime_text(ns);
    case KARVON_KIND_DATE: split_day(ns, day, in_day); return "D#" + date_text(day);
    default: split_day(ns, day, in_day); return "DT#" + date_text(day) + "-" + daytime_text(in_day);
  }
}

// ---- STRING ----------------------------------------------------------------------------------

// Plain text is taken as it is; text that opens with a quote is read the IEC way, 'like this',
// with $$, $', $L, $N, $P, $R, $T and $hh escapes inside.
bool parse_string(std::string_view text, Bytes &out, std::string &error) {
  // The type prefix is taken off only when a quote follows it. Unquoted text such as STRING#abc is
  // kept whole, as its characters may be meant literally. The size test comes first so that
  // `text[7]` exists.
  if (text.size() > 7 && iequals(text.substr(0, 7), "STRING#") && text[7] == '\'')
    text.remove_prefix(7);
  std::string chars;
  if (!text.empty() && text.front() == '\'') {
    // A lone quote is both the first and the last character, so the length has to be tested as
    // well.
    if (text.size() < 2 || text.back() != '\'') {
      error = "quoted text must end in a quote";
      return false;
    }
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
      // Moves on to the character after the '$'. In 'a$' the closing quote has already been cut
      // off, so nothing follows and the text is refused.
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
        // Anything else must be two hex digits, so $41 is 'A'. At the end of the text the missing
        // digit counts as 99 and fails. The extra `i++` steps over the second digit.
        default: {
          int hi = digit_value(body[i]);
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
  // Counts the characters after the escapes are resolved, so $41 counts as one. The limit also
  // makes sure the length fits its single byte.
  if (chars.size() > kStringChars) {
    error = "text of " + std::to_string(chars.size()) + " characters, at most " +
            std::to_string(kStringChars);
    return false;
  }
  out.assign(1, static_cast<uint8_t>(chars.size()));
  out.insert(out.end(), chars.begin(), chars.end());
  return true;
}

std::string string_text(const Bytes &value) {
  std::string s = "'";
  static const char hex[] = "0123456789ABCDEF";
  // Starts at 1 to skip the length byte, and trusts the vector's size, which `well_formed` has
  // matched to that byte.
  for (size_t i = 1; i < value.size(); i++) {
    uint8_t c = value[i];
    if (c == '$' || c == '\'') {
      s += '$';
      s += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      s += static_cast<char>(c);
    } else {
      // Bytes outside printable ASCII are written as two hex digits. A line feed typed as $N
      // therefore comes back as $0A, which `parse_string` reads as the same byte.
      s += '$';
      s += hex[c >> 4];
      s += hex[c & 15];
    }
  }
  return s + "'";
}

// ---- enumerations ----------------------------------------------------------------------------

bool parse_enum_value(const ValueType &t, std::string_view text, Bytes &out, std::string &error) {
  text = without_prefix(text, t.enumeration);
  // Names are tried before numbers and without regard to case. The position found is the value
  // that is stored.
  for (size_t i = 0; i < t.enumerators.size(); i++)
    if (iequals(text, t.enumerators[i])) {
      out = store_bits(i, 4);
      return true;
    }
  bool negative;
  uint64_t index;
  std::string why;
  // An index may be written like any integer, so 16#1 works as well as 1. The reason from
  // `parse_integer` is dropped, because the message below lists the names and the index range
  // instead.
  if (!text.empty() && parse_integer(text, range_of(4, true), negative, index, why) && !negative &&
      index < t.enumerators.size()) {
    out = store_bits(index, 4);
    return true;
  }
  std::string names;
  for (const std::string &n : t.enumerators)
    names += (names.empty() ? "" : ", ") + n;
  error = "not a " + t.enumeration + " (" + names + ", or its index 0.." +
          std::to_string(t.enumerators.size() - 1) + ")";
  return false;
}

// Its index, when the value names one of the enumeration's names.
std::optional<size_t> enum_index(const ValueType &t, const Bytes &value) {
  // Reads the value as signed, so a negative one is rejected rather than taken for a large index.
  // With no name found, `format_value` falls back to the number.
  int64_t v = sign_extended(load_bits(value), 4);
  if (v < 0 || static_cast<uint64_t>(v) >= t.enumerators.size())
    return std::nullopt;
  return static_cast<size_t>(v);
}

// ---- the bytes of a value ------------------------------------------------------------------

// Whether `value` holds a value of the type: its width, a STRING its length byte's characters.
bool well_formed(const ValueType &t, const Bytes &value) {
  // Must come first, since the registry may be read only for a handled type. The functions that
  // show or compare values call this check before they touch the bytes.
  if (!handled(t))
    return false;
  // A STRING has no fixed size here: {2, 'h', 'i'} and {0} are valid, while {3, 'a'} is not.
  if (kind_of(t) == KARVON_KIND_STRING)
    return !value.empty() && value[0] <= kStringChars && value.size() == size_t{value[0]} + 1;
  return value.size() == registry(t).width;
}

// Unlike `real_text` it adds no ".0", so a duration of 3723004 ms plots as a plain whole number.
std::string number_text(double x) {
  char buf[48];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
  return ec == std::errc() ? std::string(buf, end) : "null";
}

}  // namespace

std::string type_name(const ValueType &t) {
  if (is_enumeration(t))
    return t.enumeration;
  return handled(t) ? registry(t).name : "?";
}

const char *kind_name(const ValueType &t) {
  if (!handled(t))
    return "";
  // The kind is used as an index, so the order of `kKindNames` has to follow `karvon_type_kind`.
  return is_enumeration(t) ? "enum" : kKindNames[registry(t).kind];
}

// An enumeration counts as a number because it can be set by its index, although `json_value`
// writes its name.
bool takes_json_number(const ValueType &t) {
  if (!handled(t))
    return false;
  karvon_type_kind k = kind_of(t);
  return is_enumeration(t) || k == KARVON_KIND_SIGNED || k == KARVON_KIND_UNSIGNED ||
         k == KARVON_KIND_BITS || k == KARVON_KIND_REAL;
}

// Writes `out` only on success and `error` only on failure. The parsers it calls keep to this too,
// converting into locals first; a new one has to do the same.
bool parse_value(const ValueType &t, std::string_view text, Bytes &out, std::string &error) {
  if (!handled(t)) {
    error = "type code " + std::to_string(t.code) + " has no value the debugger handles";
    return false;
  }
  karvon_type_kind kind = kind_of(t);
  // Spaces around a STRING may belong to its text, so it is the one kind that is not trimmed.
  if (kind != KARVON_KIND_STRING)
    text = trim(text);
  // Has to come before the switch, where the enumeration would be taken for the integer that holds
  // it and its names refused.
  if (is_enumeration(t))
    return parse_enum_value(t, text, out, error);
  switch (kind) {
    case KARVON_KIND_BOOL:
      text = without_prefix(text, "BOOL");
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
    case KARVON_KIND_SIGNED:
    case KARVON_KIND_UNSIGNED:
    case KARVON_KIND_BITS: return parse_int_value(t, text, out, error);
    case KARVON_KIND_REAL: return parse_real_value(t, text, out, error);
    case KARVON_KIND_STRING: return parse_string(text, out, error);
    default: return parse_time_value(t, text, out, error);
  }
}

std::string format_value(const ValueType &t, const Bytes &value) {
  if (!well_formed(t, value))
    return "?";
  // A value without a name is shown as its number, so 7 in an enumeration of three names gives
  // "7".
  if (is_enumeration(t)) {
    std::optional<size_t> i = enum_index(t, value);
    return i ? t.enumerators[*i] : int_text(t, value);
  }
  switch (kind_of(t)) {
    case KARVON_KIND_BOOL: return value[0] ? "TRUE" : "FALSE";
    case KARVON_KIND_SIGNED:
    case KARVON_KIND_UNSIGNED:
    case KARVON_KIND_BITS: return int_text(t, value);
    case KARVON_KIND_REAL: return real_value_text(value);
    case KARVON_KIND_STRING: return string_text(value);
    default: return time_text(t, value);
  }
}

std::string json_value(const ValueType &t, const Bytes &value) {
  if (!well_formed(t, value))
    return "null";
  std::string text = format_value(t, value);
  // An enumeration takes numbers but is shown by name, so its text needs quotes like those of
  // BOOL, STRING and the date and time types.
  if (!takes_json_number(t) || is_enumeration(t))
    return json_string(text);
  // JSON has no number for NaN or the infinities, so these go as quoted text.
  if (kind_of(t) == KARVON_KIND_REAL)
    return std::isfinite(real_of(value)) ? text : json_string(text);
  // A JSON reader keeps 53 bits of an integer exactly; one beyond them goes as text.
  constexpr uint64_t kExact = uint64_t{1} << 53;
  const karvon_type &k = registry(t);
  uint64_t bits = load_bits(value);
  uint64_t magnitude = bits;
  // The limit applies to the distance from zero, so a negative value is measured by its magnitude.
  // The unsigned negation also covers the lowest LINT.
  if (k.is_signed) {
    int64_t v = sign_extended(bits, k.width);
    magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  }
  // 9007199254740992, which is 2^53, still goes as a number; 9007199254740993 goes as text.
  return magnitude > kExact ? json_string(text) : text;
}

std::string plot_value(const ValueType &t, const Bytes &value) {
  if (!well_formed(t, value))
    return "null";
  if (is_enumeration(t))
    return int_text(t, value);
  switch (kind_of(t)) {
    case KARVON_KIND_BOOL: return value[0] ? "1" : "0";
    case KARVON_KIND_SIGNED:
    case KARVON_KIND_UNSIGNED:
    case KARVON_KIND_BITS: return int_text(t, value);
    case KARVON_KIND_REAL: return std::isfinite(real_of(value)) ? real_value_text(value) : "null";
    case KARVON_KIND_STRING: return "null";
    // Nanoseconds to milliseconds: 250000 plots as 0.25. A double rounds very large counts, so the
    // lowest TIME plots as -9223372036854.775 and loses its last digits.
    default: return number_text(static_cast<double>(load_i64(value)) / 1e6);
  }
}

bool same_value(const ValueType &t, const Bytes &a, const Bytes &b) {
  // Malformed bytes equal nothing, not even an identical copy, so a broken value cannot meet an
  // expectation.
  if (!well_formed(t, a) || !well_formed(t, b))
    return false;
  switch (kind_of(t)) {
    // Compares as numbers: 0.0 equals -0.0 although the bytes differ, and a NaN equals nothing.
    case KARVON_KIND_REAL: return real_of(a) == real_of(b);
    case KARVON_KIND_BOOL: return (a[0] != 0) == (b[0] != 0);
    default: return a == b;
  }
}

Bytes force_bytes(uint32_t code, const Bytes &value) {
  // The remainder strips the form from the code, so a STRING is recognised in each form. Other
  // types already have their fixed width and are returned as they are.
  if (code % KARVON_TYPE_SLOTS != KARVON_TYPE_STRING || code >= KARVON_TYPE_UNHANDLED)
    return value;
  // Starts from zeros so that the bytes after the text are defined. The copy is limited to the
  // cell's size.
  Bytes cell(kStringWidth, 0);
  std::memcpy(cell.data(), value.data(), std::min<size_t>(value.size(), kStringWidth));
  return cell;
}

std::vector<std::optional<Bytes>> decode_trace(const std::vector<uint32_t> &codes,
                                               const uint8_t *buffer, size_t size, size_t *used) {
  // Each entry starts out empty. The walk stops at the first value it cannot read and leaves the
  // rest empty, because the position of a value follows from the sizes of those before it.
  std::vector<std::optional<Bytes>> values(codes.size());
  size_t at = 0;
  for (size_t i = 0; i < codes.size(); i++) {
    const karvon_type *t = karvon_type_of(codes[i]);
    if (t == nullptr)
      break;
    size_t need = t->width;
    if (t->kind == KARVON_KIND_STRING) {
      // The bounds test must precede the read of the length byte. A length above the limit cannot
      // belong to a STRING, so the walk has lost its place or the bytes are not what was
      // registered.
      if (at >= size || buffer[at] > kStringChars)
        break;
      need = size_t{buffer[at]} + 1;
    }
    // `at` never passes `size`, so the subtraction cannot wrap around.
    if (need > size - at)
      break;
    values[i] = Bytes(buffer + at, buffer + at + need);
    at += need;
  }
  if (used != nullptr)
    *used = at;
  return values;
}

bool trace_mismatch(const std::vector<uint32_t> &codes,
                    const std::vector<std::optional<Bytes>> &values, size_t size, size_t used) {
  // Bytes left over mean that the walk stopped early or that fewer values were registered than
  // were written.
  if (used != size)
    return true;
  // The library leaves out a value only when it would reach byte 4096 of its buffer.
  for (size_t i = 0; i < values.size(); i++)
    if (!values[i]) {
      const karvon_type *t = karvon_type_of(codes[i]);
      if (t == nullptr)
        return true;
      // The length of a missing STRING is unknown, so it counts with its length byte alone, the
      // least it can take.
      size_t least = t->kind == KARVON_KIND_STRING ? 1 : t->width;
      // Judges the first missing value only, as those after it are missing because of it. With
      // 4090 bytes used, a value of 8 bytes would reach 4098 and was rightly left out; with 100
      // used it would have fitted, so the registrations are wrong.
      return used + least < 4096;
    }
  return false;
}

bool resolve_assignment(const std::vector<Variable> &vars, std::string_view name,
                        std::string_view value, int &index, Bytes &out, std::string &error) {
  // The name is settled before the value, because the variable's type decides how the value is
  // read. `index` may therefore already be set when the value is then refused, so use it only
  // after a true result.
  if (!lookup_variable(vars, name, index, error))
    return false;
  const Variable &v = vars[static_cast<size_t>(index)];
  std::string why;
  if (!parse_value(v.type, value, out, why)) {
    // Puts the text, the variable and its type in front of the parser's reason, which names none
    // of the variables. For a SINT given 128 the message ends in "(SINT): out of range -128..127".
    error = "bad value '" + std::string(value) + "' for " + v.name + " (" + type_name(v.type) +
            "): " + why;
    return false;
  }
  return true;
}

}  // namespace host
