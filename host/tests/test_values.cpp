// Values in the IEC form of their type: every elementary type and an enumeration, typed, shown,
// as JSON and as a plotted number, the refusals with their reasons, and the trace buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "host/host.h"

using namespace host;

namespace {

// Gives the low `width` bytes of `v`, least significant first, which is the order `store_bits`
// writes. The cast to unsigned before the shift keeps a negative number's two's complement bits,
// so `le(-5, 1)` is {0xFB} and `le(-1, 8)` is eight 0xFF bytes, the largest ULINT. Keep `width` at
// 8 or less, because a shift by 64 bits or more is undefined.
Bytes le(int64_t v, size_t width) {
  Bytes b(width);
  for (size_t i = 0; i < width; i++)
    b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  return b;
}
// Copies the float's own bytes rather than converting it, so the sign of -0.0 and the bits of a
// NaN reach the functions under test unchanged.
Bytes f32(float x) {
  Bytes b(4);
  std::memcpy(b.data(), &x, 4);
  return b;
}
// The 8-byte counterpart for LREAL. The size matters as much as the bits, since the code under
// test tells a REAL from an LREAL by the number of bytes.
Bytes f64(double x) {
  Bytes b(8);
  std::memcpy(b.data(), &x, 8);
  return b;
}
// Builds a STRING as the debugger holds it: one length byte, then the characters, with no
// terminator. The vector is first filled with the length and then overwritten from index 1, so
// "ab" gives {2, 'a', 'b'} and "" gives {0}. The length must fit in one byte.
Bytes str(const std::string &s) {
  Bytes b(s.size() + 1, static_cast<uint8_t>(s.size()));
  std::copy(s.begin(), s.end(), b.begin() + 1);
  return b;
}

// The position of a name is its value, so OFF is 0, LOW is 1 and HIGH is 2, held in the 4 bytes of
// a DINT. Reordering the names changes the expected bytes in the tests below.
const ValueType kMode = {KARVON_TYPE_DINT, "MODE", {"OFF", "LOW", "HIGH"}};

ValueType type_of(uint32_t code) { return elementary_type(code); }

// One row of the round trip. `text` has to be input that `parse_value` accepts, because the loop
// feeds it back in, while `typed` may be another spelling of the same value, such as 16#7F for
// 127.
struct Shown {
  ValueType type;
  const char *typed;
  Bytes held;  // what the PLC gets
  const char *text, *json, *plot;
};

// What is typed, what the PLC holds, and how it comes back: as text, as JSON, as a plotted
// number. The text parses back to the same value.
TEST(HostValues, EveryTypeIsShownAndReadInItsIecForm) {
  // Nanoseconds in a day. Dates are held as nanoseconds since 1970-01-01, so 2024-01-31, which is
  // day 19753, is written as 19753 * kDay.
  constexpr int64_t kDay = 86400000000000;
  // The rows favour the edges of each type and spellings that differ from the shown text. The
  // plotted number of a date or time is in milliseconds, so T#250us plots as 0.25, and a STRING
  // has no number and plots as null.
  const Shown cases[] = {
      {type_of(KARVON_TYPE_BOOL), "TRUE", {1}, "TRUE", "\"TRUE\"", "1"},
      {type_of(KARVON_TYPE_BOOL), "false", {0}, "FALSE", "\"FALSE\"", "0"},
      {type_of(KARVON_TYPE_BOOL), "BOOL#1", {1}, "TRUE", "\"TRUE\"", "1"},
      {type_of(KARVON_TYPE_SINT), "-5", le(-5, 1), "-5", "-5", "-5"},
      {type_of(KARVON_TYPE_SINT), "SINT#-128", le(-128, 1), "-128", "-128", "-128"},
      {type_of(KARVON_TYPE_SINT), "16#7F", le(127, 1), "127", "127", "127"},
      {type_of(KARVON_TYPE_INT), "-1", le(-1, 2), "-1", "-1", "-1"},
      {type_of(KARVON_TYPE_INT), "+32_767", le(32767, 2), "32767", "32767", "32767"},
      {type_of(KARVON_TYPE_DINT), "-2147483648", le(INT32_MIN, 4), "-2147483648", "-2147483648",
       "-2147483648"},
      {type_of(KARVON_TYPE_LINT), "9007199254740992", le(9007199254740992, 8), "9007199254740992",
       "9007199254740992", "9007199254740992"},
      // Beyond 2^53 a JSON reader would round it: the JSON value is its text.
      {type_of(KARVON_TYPE_LINT), "-9007199254740993", le(-9007199254740993, 8),
       "-9007199254740993", "\"-9007199254740993\"", "-9007199254740993"},
      {type_of(KARVON_TYPE_USINT), "255", {0xFF}, "255", "255", "255"},
      {type_of(KARVON_TYPE_UINT), "65535", le(65535, 2), "65535", "65535", "65535"},
      {type_of(KARVON_TYPE_UDINT), "4294967295", le(4294967295, 4), "4294967295", "4294967295",
       "4294967295"},
      {type_of(KARVON_TYPE_ULINT), "18446744073709551615", le(-1, 8), "18446744073709551615",
       "\"18446744073709551615\"", "18446744073709551615"},
      {type_of(KARVON_TYPE_BYTE), "16#A5", {0xA5}, "165", "165", "165"},
      {type_of(KARVON_TYPE_WORD), "8#17", le(15, 2), "15", "15", "15"},
      {type_of(KARVON_TYPE_WORD), "0x1234", le(0x1234, 2), "4660", "4660", "4660"},
      {type_of(KARVON_TYPE_DWORD), "16#DEAD_BEEF", le(0xDEADBEEF, 4), "3735928559", "3735928559",
       "3735928559"},
      {type_of(KARVON_TYPE_LWORD), "2#1010", le(10, 8), "10", "10", "10"},
      {type_of(KARVON_TYPE_REAL), "12.5", f32(12.5f), "12.5", "12.5", "12.5"},
      {type_of(KARVON_TYPE_REAL), "1", f32(1.0f), "1.0", "1.0", "1.0"},
      // The shortest text that reads back to the same float, not the double beside it.
      {type_of(KARVON_TYPE_REAL), "0.1", f32(0.1f), "0.1", "0.1", "0.1"},
      {type_of(KARVON_TYPE_REAL), "-2.5E3", f32(-2500.0f), "-2500.0", "-2500.0", "-2500.0"},
      {type_of(KARVON_TYPE_REAL), "REAL#1_000.5", f32(1000.5f), "1000.5", "1000.5", "1000.5"},
      {type_of(KARVON_TYPE_REAL), "1e20", f32(1e20f), "1e+20", "1e+20", "1e+20"},
      {type_of(KARVON_TYPE_LREAL), "0.1", f64(0.1), "0.1", "0.1", "0.1"},
      {type_of(KARVON_TYPE_LREAL), "-2e-300", f64(-2e-300), "-2e-300", "-2e-300", "-2e-300"},
      {type_of(KARVON_TYPE_TIME), "T#1h2m3s4ms", le(3723004000000, 8), "T#1h2m3s4ms",
       "\"T#1h2m3s4ms\"", "3723004"},
      {type_of(KARVON_TYPE_TIME), "t#-1.5s", le(-1500000000, 8), "T#-1s500ms", "\"T#-1s500ms\"",
       "-1500"},
      {type_of(KARVON_TYPE_TIME), "TIME#250us", le(250000, 8), "T#250us", "\"T#250us\"", "0.25"},
      {type_of(KARVON_TYPE_TIME), "T#90m", le(5400000000000, 8), "T#1h30m", "\"T#1h30m\"",
       "5400000"},
      {type_of(KARVON_TYPE_TIME), "LTIME#1d_1ns", le(kDay + 1, 8), "T#1d1ns", "\"T#1d1ns\"",
       "86400000.000001"},
      {type_of(KARVON_TYPE_TIME), "T#0ms", le(0, 8), "T#0s", "\"T#0s\"", "0"},
      {type_of(KARVON_TYPE_DATE), "D#2024-01-31", le(19753 * kDay, 8), "D#2024-01-31",
       "\"D#2024-01-31\"", "1706659200000"},
      {type_of(KARVON_TYPE_DATE), "date#1969-12-31", le(-kDay, 8), "D#1969-12-31",
       "\"D#1969-12-31\"", "-86400000"},
      {type_of(KARVON_TYPE_TIME_OF_DAY), "TOD#12:30:00.5", le(45000500000000, 8), "TOD#12:30:00.5",
       "\"TOD#12:30:00.5\"", "45000500"},
      {type_of(KARVON_TYPE_TIME_OF_DAY), "TIME_OF_DAY#0:0:0", le(0, 8), "TOD#00:00:00",
       "\"TOD#00:00:00\"", "0"},
      {type_of(KARVON_TYPE_DATE_AND_TIME), "DT#2024-01-31-12:30:00.5", le(1706704200500000000, 8),
       "DT#2024-01-31-12:30:00.5", "\"DT#2024-01-31-12:30:00.5\"", "1706704200500"},
      {type_of(KARVON_TYPE_DATE_AND_TIME), "DATE_AND_TIME#1969-12-31-23:59:59", le(-1000000000, 8),
       "DT#1969-12-31-23:59:59", "\"DT#1969-12-31-23:59:59\"", "-1000"},
      {type_of(KARVON_TYPE_STRING), "'a$'b $$'", str("a'b $"), "'a$'b $$'", "\"'a$'b $$'\"",
       "null"},
      {type_of(KARVON_TYPE_STRING), "plain text", str("plain text"), "'plain text'",
       "\"'plain text'\"", "null"},
      {type_of(KARVON_TYPE_STRING), "'$41$N$t'", str("A\n\t"), "'A$0A$09'", "\"'A$0A$09'\"",
       "null"},
      {type_of(KARVON_TYPE_STRING), "''", str(""), "''", "\"''\"", "null"},
      {kMode, "LOW", le(1, 4), "LOW", "\"LOW\"", "1"},
      {kMode, "mode#high", le(2, 4), "HIGH", "\"HIGH\"", "2"},
      {kMode, "0", le(0, 4), "OFF", "\"OFF\"", "0"},
  };
  for (const Shown &c : cases) {
    // Adds the type and the typed text to a failure message; without it a failing row could not be
    // told from its neighbours.
    SCOPED_TRACE(type_name(c.type) + " '" + c.typed + "'");
    Bytes held, again;
    std::string error;
    // An assertion rather than an expectation, because the checks below need the parsed bytes. It
    // leaves the whole test, so the rows after a refused one are not run.
    ASSERT_TRUE(parse_value(c.type, c.typed, held, error)) << error;
    EXPECT_EQ(held, c.held);
    EXPECT_EQ(format_value(c.type, held), c.text);
    EXPECT_EQ(json_value(c.type, held), c.json);
    EXPECT_EQ(plot_value(c.type, held), c.plot);
    // Closes the circle: the shown text must give the same bytes as the typed one. 16#A5 is shown
    // as 165, and 165 has to read back as {0xA5}.
    ASSERT_TRUE(parse_value(c.type, c.text, again, error)) << error;
    EXPECT_EQ(again, held);
  }
}

// What a program can make that nobody can type, and bytes that are no value of the type.
TEST(HostValues, ShowsWhatOnlyAProgramMakes) {
  // There is no typed column because these bytes are handed straight to the formatters. The last
  // three rows are malformed or unhandled: a WORD of one byte, a STRING that claims 3 characters
  // and has 1, and a type without a value. They must give "?" and null instead of reading past the
  // bytes.
  const struct {
    ValueType type;
    Bytes held;
    const char *text, *json, *plot;
  } cases[] = {
      {type_of(KARVON_TYPE_BOOL), {0x10}, "TRUE", "\"TRUE\"", "1"},
      {type_of(KARVON_TYPE_REAL), f32(std::numeric_limits<float>::quiet_NaN()), "nan", "\"nan\"",
       "null"},
      {type_of(KARVON_TYPE_LREAL), f64(-HUGE_VAL), "-inf", "\"-inf\"", "null"},
      {type_of(KARVON_TYPE_REAL), f32(-0.0f), "-0.0", "-0.0", "-0.0"},
      {type_of(KARVON_TYPE_TIME), le(INT64_MIN, 8), "T#-106751d23h47m16s854ms775us808ns",
       "\"T#-106751d23h47m16s854ms775us808ns\"", "-9223372036854.775"},
      {type_of(KARVON_TYPE_TIME_OF_DAY), le(90000000000000, 8), "TOD#25:00:00", "\"TOD#25:00:00\"",
       "9e+07"},
      {type_of(KARVON_TYPE_DATE), le(86400000000000 + 1, 8), "D#1970-01-02", "\"D#1970-01-02\"",
       "86400000.000001"},
      {type_of(KARVON_TYPE_DATE_AND_TIME), le(INT64_MIN, 8), "DT#1677-09-21-00:12:43.145224192",
       "\"DT#1677-09-21-00:12:43.145224192\"", "-9223372036854.775"},
      {kMode, le(7, 4), "7", "\"7\"", "7"},
      {type_of(KARVON_TYPE_WORD), {1}, "?", "null", "null"},
      {type_of(KARVON_TYPE_STRING), {3, 'a'}, "?", "null", "null"},
      {type_of(KARVON_TYPE_UNHANDLED), {1}, "?", "null", "null"},
  };
  // A value may lose detail in one form and keep it in another. The DATE one nanosecond past
  // midnight shows just its day as text, yet plots as 86400000.000001.
  for (const auto &c : cases) {
    SCOPED_TRACE(type_name(c.type) + " " + c.text);
    EXPECT_EQ(format_value(c.type, c.held), c.text);
    EXPECT_EQ(json_value(c.type, c.held), c.json);
    EXPECT_EQ(plot_value(c.type, c.held), c.plot);
  }
  // An instant before the earliest midnight a DATE holds reads back as a DATE_AND_TIME.
  Bytes back;
  // Midnight of 1677-09-21 lies below the smallest 64-bit count of nanoseconds, but
  // 00:12:43.145224192 on that day is exactly INT64_MIN. The parser must therefore not compute the
  // midnight on its way to the instant.
  std::string error;
  ASSERT_TRUE(parse_value(type_of(KARVON_TYPE_DATE_AND_TIME), "DT#1677-09-21-00:12:43.145224192",
                          back, error))
      << error;
  EXPECT_EQ(back, le(INT64_MIN, 8));
}

// `why` is a part of the expected message, not the whole of it, so a row can check just the piece
// that matters. `typed` is a std::string because one row builds its 127 characters at run time.
TEST(HostValues, RefusesWhatDoesNotFitWithTheReason) {
  const struct {
    ValueType type;
    std::string typed;
    const char *why;
  } cases[] = {
      {type_of(KARVON_TYPE_BOOL), "maybe", "not a BOOL (TRUE, FALSE, 1 or 0)"},
      {type_of(KARVON_TYPE_BOOL), "2", "not a BOOL"},
      {type_of(KARVON_TYPE_SINT), "128", "out of range -128..127"},
      {type_of(KARVON_TYPE_SINT), "-129", "out of range -128..127"},
      {type_of(KARVON_TYPE_SINT), "16#FF", "out of range -128..127"},
      {type_of(KARVON_TYPE_USINT), "-1", "out of range 0..255"},
      {type_of(KARVON_TYPE_WORD), "65536", "out of range 0..65535"},
      {type_of(KARVON_TYPE_WORD), "-1", "out of range 0..65535"},
      {type_of(KARVON_TYPE_LINT), "9223372036854775808",
       "out of range -9223372036854775808..9223372036854775807"},
      {type_of(KARVON_TYPE_ULINT), "18446744073709551616", "out of range 0..18446744073709551615"},
      {type_of(KARVON_TYPE_INT), "12a", "not a number (decimal, 16#hex, 8#octal or 2#binary)"},
      {type_of(KARVON_TYPE_INT), "", "not a number"},
      {type_of(KARVON_TYPE_INT), "1__0", "not a number"},
      {type_of(KARVON_TYPE_INT), "16#", "not a number"},
      {type_of(KARVON_TYPE_INT), "3#12", "not a number"},
      {type_of(KARVON_TYPE_INT), "1.5", "not a number"},
      {type_of(KARVON_TYPE_INT), "DINT#5", "not a number"},
      {type_of(KARVON_TYPE_REAL), "nan", "not a number (decimal or exponent form"},
      {type_of(KARVON_TYPE_REAL), "inf", "not a number"},
      {type_of(KARVON_TYPE_LREAL), "-Infinity", "not a number"},
      {type_of(KARVON_TYPE_LREAL), "0x1p3", "not a number"},
      {type_of(KARVON_TYPE_REAL), "1.5x", "not a number"},
      {type_of(KARVON_TYPE_REAL), "+-1", "not a number"},
      {type_of(KARVON_TYPE_REAL), "", "not a number"},
      {type_of(KARVON_TYPE_REAL), "1e39", "out of range for a REAL"},
      {type_of(KARVON_TYPE_REAL), "1e-50", "out of range for a REAL"},
      {type_of(KARVON_TYPE_LREAL), "1e400", "out of range for an LREAL"},
      {type_of(KARVON_TYPE_TIME), "1500", "not a TIME (T#1h2m3s4ms, T#-1.5s or T#250us)"},
      {type_of(KARVON_TYPE_TIME), "T#", "not a TIME"},
      {type_of(KARVON_TYPE_TIME), "T#1s2h", "not a TIME"},
      {type_of(KARVON_TYPE_TIME), "T#1s1s", "not a TIME"},
      {type_of(KARVON_TYPE_TIME), "T#1.5s200ms", "not a TIME"},
      {type_of(KARVON_TYPE_TIME), "T#1x", "not a TIME"},
      {type_of(KARVON_TYPE_TIME), "D#2024-01-31", "not a TIME"},
      {type_of(KARVON_TYPE_TIME), "T#0.5ns", "finer than a nanosecond"},
      {type_of(KARVON_TYPE_TIME), "T#106752d", "out of range"},
      {type_of(KARVON_TYPE_DATE), "2024-01-31", "not a DATE (D#2024-01-31)"},
      {type_of(KARVON_TYPE_DATE), "D#2023-02-29", "no such day"},
      {type_of(KARVON_TYPE_DATE), "D#2024-13-01", "no such day"},
      {type_of(KARVON_TYPE_DATE), "D#2024-01-31-12:00:00", "not a DATE"},
      {type_of(KARVON_TYPE_DATE), "D#1600-01-01", "out of range D#1677-09-22..D#2262-04-11"},
      {type_of(KARVON_TYPE_TIME_OF_DAY), "TOD#24:00:00", "no such time of day"},
      {type_of(KARVON_TYPE_TIME_OF_DAY), "TOD#12:30",
       "not a TIME_OF_DAY (TOD#12:30:00 or TOD#12:30:00.5)"},
      {type_of(KARVON_TYPE_TIME_OF_DAY), "TOD#12:30:00.0000000001", "finer than a nanosecond"},
      {type_of(KARVON_TYPE_DATE_AND_TIME), "DT#2024-01-31", "not a DATE_AND_TIME"},
      {type_of(KARVON_TYPE_DATE_AND_TIME), "DT#2262-04-12-00:00:00", "out of range DT#1677-09-21"},
      {type_of(KARVON_TYPE_STRING), "'a$'", "lone $"},
      {type_of(KARVON_TYPE_STRING), "'a'b'", "must be written $'"},
      {type_of(KARVON_TYPE_STRING), "'$G'", "unknown escape $G"},
      {type_of(KARVON_TYPE_STRING), "'abc", "quoted text must end in a quote"},
      {type_of(KARVON_TYPE_STRING), std::string(127, 'x'), "127 characters, at most 126"},
      {kMode, "MEDIUM", "not a MODE (OFF, LOW, HIGH, or its index 0..2)"},
      {kMode, "3", "not a MODE"},
      {kMode, "-1", "not a MODE"},
      {type_of(KARVON_TYPE_UNHANDLED), "1", "type code 60 has no value the debugger handles"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(type_name(c.type) + " '" + c.typed + "'");
    // A marker byte that no parse is expected to leave by chance. It shows below that a refusal
    // did not touch the output, which lets callers keep their old value on failure.
    Bytes out = {0xEE};
    std::string error;
    EXPECT_FALSE(parse_value(c.type, c.typed, out, error));
    // The real message is printed on a mismatch, because a failed search alone would not show what
    // the parser said.
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
    EXPECT_EQ(out, Bytes{0xEE}) << "a refusal writes nothing";
  }
  // The longest text that fits: 126 characters, one less than the refused row above. With its
  // length byte it fills the 127-byte cell of a STRING.
  std::string longest(126, 'x');
  Bytes out;
  std::string error;
  EXPECT_TRUE(parse_value(type_of(KARVON_TYPE_STRING), longest, out, error)) << error;
}

// Expectations compare values as the type holds them.
TEST(HostValues, SameValueAsTheTypeHoldsIt) {
  // Equality follows the type and not just the bytes. 0.0 and -0.0 differ in their sign bit and
  // are the same REAL, a NaN differs even from itself, and BOOL bytes 1 and 0x10 are both TRUE.
  // The INT row with -1 and 65535 passes because both are {0xFF, 0xFF} in two bytes.
  const struct {
    ValueType type;
    Bytes a, b;
    bool same;
  } cases[] = {
      {type_of(KARVON_TYPE_REAL), f32(0.0f), f32(-0.0f), true},
      {type_of(KARVON_TYPE_REAL), f32(NAN), f32(NAN), false},
      {type_of(KARVON_TYPE_LREAL), f64(0.1), f64(0.1), true},
      {type_of(KARVON_TYPE_BOOL), {1}, {0x10}, true},
      {type_of(KARVON_TYPE_BOOL), {1}, {0}, false},
      {type_of(KARVON_TYPE_STRING), str("ab"), str("ab"), true},
      {type_of(KARVON_TYPE_STRING), str("ab"), str("abc"), false},
      {type_of(KARVON_TYPE_INT), le(-1, 2), le(65535, 2), true},
      {type_of(KARVON_TYPE_INT), le(-1, 2), le(1, 2), false},
      {kMode, le(1, 4), le(2, 4), false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(same_value(c.type, c.a, c.b), c.same) << type_name(c.type);
}

// The registry's families and names as the API gives them.
TEST(HostValues, KindsAndNamesOfTheApi) {
  // Two rows add a form offset to the type code and expect the plain type's name and kind, so the
  // form must not show in either. `number` says whether a JSON number is taken as input: it is
  // true for the enumeration, but false for BOOL and the date and time types.
  const struct {
    ValueType type;
    const char *name, *kind;
    bool number;
  } cases[] = {
      {type_of(KARVON_TYPE_BOOL), "BOOL", "bool", false},
      {type_of(KARVON_FORM_REFERENCE + KARVON_TYPE_SINT), "SINT", "signed", true},
      {type_of(KARVON_FORM_WRITE_BACK + KARVON_TYPE_UDINT), "UDINT", "unsigned", true},
      {type_of(KARVON_TYPE_LWORD), "LWORD", "bits", true},
      {type_of(KARVON_TYPE_REAL), "REAL", "real", true},
      {type_of(KARVON_TYPE_TIME), "TIME", "time", false},
      {type_of(KARVON_TYPE_DATE), "DATE", "date", false},
      {type_of(KARVON_TYPE_TIME_OF_DAY), "TIME_OF_DAY", "tod", false},
      {type_of(KARVON_TYPE_DATE_AND_TIME), "DATE_AND_TIME", "dt", false},
      {type_of(KARVON_TYPE_STRING), "STRING", "string", false},
      {kMode, "MODE", "enum", true},
      {type_of(KARVON_TYPE_UNHANDLED), "?", "", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(type_name(c.type), c.name);
    EXPECT_STREQ(kind_name(c.type), c.kind) << c.name;
    EXPECT_EQ(takes_json_number(c.type), c.number) << c.name;
  }
}

// A STRING being forced is padded to its full cell of 127 bytes, a length byte plus room for 126
// characters. "abc" uses 4 bytes and leaves 123 zeros. The form offset must make no difference,
// and other types pass through with their own size.
TEST(HostValues, ForcedStringIsAWhole127ByteCell) {
  Bytes cell = force_bytes(KARVON_TYPE_STRING, str("abc"));
  ASSERT_EQ(cell.size(), 127u);
  EXPECT_EQ(cell[0], 3);
  EXPECT_EQ(std::string(cell.begin() + 1, cell.begin() + 4), "abc");
  EXPECT_EQ(std::count(cell.begin() + 4, cell.end(), 0), 123);
  EXPECT_EQ(force_bytes(KARVON_FORM_REFERENCE + KARVON_TYPE_STRING, str("")).size(), 127u);
  EXPECT_EQ(force_bytes(KARVON_TYPE_WORD, {1, 2}), (Bytes{1, 2}));
}

TEST(HostValues, DecodesATraceBufferByTheRegisteredCodes) {
  // WORD 0x1234, BOOL TRUE, STRING "hi", empty STRING, LREAL 2.5, BYTE 9.
  Bytes buf = {0x34, 0x12, 1, 2, 'h', 'i', 0};
  // The values lie back to back with no padding, and a STRING takes just its length byte and
  // characters. The sizes are 2, 1, 3, 1, 8 and 1, so the buffer has 16 bytes.
  Bytes real = f64(2.5);
  buf.insert(buf.end(), real.begin(), real.end());
  buf.push_back(9);
  // The codes must be in the order the values were written, since the buffer itself holds no type
  // or position. A STRING is registered here under two codes, 36 and 16, and both must decode
  // alike.
  std::vector<uint32_t> codes = {3, 15, 36, 16, 41, 11};
  size_t used = 0;
  auto values = decode_trace(codes, buf.data(), buf.size(), &used);
  ASSERT_EQ(values.size(), 6u);
  EXPECT_EQ(used, buf.size());
  // With each value present and `used` equal to the buffer's size, the registrations and the
  // buffer agree.
  EXPECT_FALSE(trace_mismatch(codes, values, buf.size(), used));
  EXPECT_EQ(values[0], (Bytes{0x34, 0x12}));
  EXPECT_EQ(values[1], (Bytes{1}));
  // The decoded STRING keeps its length byte, so it can go straight to the formatting and
  // comparing functions.
  EXPECT_EQ(values[2], str("hi"));
  EXPECT_EQ(values[3], str(""));
  EXPECT_EQ(values[4], real);
  EXPECT_EQ(values[5], (Bytes{9}));

  // Cut inside the LREAL: it and everything after it are missing, not misread; the library
  // would not have left it out so early, so the registrations do not match the buffer.
  auto cut = decode_trace(codes, buf.data(), 10, &used);
  // The empty STRING at offset 6 is the last value that fits. The LREAL starts at offset 7 and
  // needs 8 bytes, but 3 remain, so `used` stays at 7 of 10.
  EXPECT_TRUE(cut[3].has_value());
  EXPECT_FALSE(cut[4].has_value());
  // The BYTE would fit in the 3 bytes left, but it must not be read there: its place is after the
  // LREAL, and those bytes belong to the LREAL.
  EXPECT_FALSE(cut[5].has_value());
  EXPECT_TRUE(trace_mismatch(codes, cut, 10, used));
  // More bytes than the registrations take: a row the library does not have was skipped.
  auto more = decode_trace({3}, buf.data(), buf.size(), &used);
  // One WORD takes 2 of the 16 bytes. Nothing is missing from the values here, so the leftover
  // bytes alone have to reveal the mismatch.
  EXPECT_TRUE(trace_mismatch({3}, more, buf.size(), used));
  // A value left out near the end of the 4096-byte buffer is the library's own doing.
  std::vector<uint8_t> full(4090, 0);
  // 2045 WORDs of 2 bytes use up the 4090 bytes exactly, leaving none for the code appended next.
  std::vector<uint32_t> words(2045, 3);
  words.push_back(9);
  auto near_end = decode_trace(words, full.data(), full.size(), &used);
  EXPECT_FALSE(near_end.back().has_value());
  // Here `used` equals the size, and 4090 plus the width of the missing value reaches the 4096
  // limit. The gap is therefore the expected kind, unlike the cut above.
  EXPECT_FALSE(trace_mismatch(words, near_end, full.size(), used));

  // A STRING whose length byte runs past the buffer, or above 126, ends the walk.
  Bytes bad = {5, 'a', 'b'};
  // The length byte asks for 5 characters and 2 follow. The walk must stop at the STRING, as the
  // start of the next value depends on its length.
  EXPECT_FALSE(decode_trace({16, 2}, bad.data(), bad.size())[0].has_value());
  Bytes long_len = {127, 0};
  EXPECT_FALSE(decode_trace({16}, long_len.data(), long_len.size())[0].has_value());
  // With no bytes at all the decoder has to stop before it touches the null pointer.
  EXPECT_FALSE(decode_trace({3}, nullptr, 0)[0].has_value());
}

}  // namespace
