// Values as the host shows and reads them: every value in the IEC form of its type, by the
// registry of type codes in include/karvon.h. The one place that formats and parses a value; the
// console, the commands, the scenario, the recordings and the web API all come here.
#ifndef KARVON_HOST_VALUES_H
#define KARVON_HOST_VALUES_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "karvon.h"

namespace host {

// A value in the form the trace buffer carries it: the width's bytes, little-endian; a STRING
// as its length byte followed by that many characters.
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kStringChars = 126;
constexpr uint32_t kStringWidth = 127;

// The type of a variable: its type code, and for an enumeration (held as a DINT) the
// enumeration's name and its names by value, as the variables file gives them.
struct ValueType {
  uint32_t code = KARVON_TYPE_UNHANDLED;
  std::string enumeration;               // empty: the code's elementary type
  std::vector<std::string> enumerators;  // the enumeration's names, index 0 first
};

inline ValueType elementary_type(uint32_t code) { return {code, {}, {}}; }
// The debugger handles variables of codes 0-59 only.
inline bool handled(const ValueType &t) { return karvon_type_of(t.code) != nullptr; }
inline bool is_enumeration(const ValueType &t) { return !t.enumeration.empty(); }
// The IEC name: the registry's, or the enumeration's own; "?" for a code without a type.
std::string type_name(const ValueType &t);
// The family of the API: "bool", "signed", "unsigned", "bits", "real", "time", "date", "tod",
// "dt", "string" or "enum"; "" for a code without a type.
const char *kind_name(const ValueType &t);
// Whether a JSON number is a value of the type (its value in JSON is one): integers, bit
// strings, REAL, LREAL; an enumeration takes its index.
bool takes_json_number(const ValueType &t);

// The IEC text typed for a value, into the bytes a trace carries. On failure `error` says why
// and `out` is unchanged: "out of range -128..127", "not a TIME (T#1h2m3s4ms, T#-1.5s, ...)".
// Every form of the text is accepted that the variable's type has: BOOL TRUE, FALSE, 1 or 0;
// integers in decimal, 16#, 8# or 2#, '_' between digits; REAL and LREAL in decimal or
// exponent form (NaN and infinities refused); T#, D#, TOD#, DT# literals; a STRING quoted
// with $ escapes, or plain; an enumeration's name or index. A prefix naming the type
// (INT#-5, MODE#LOW) is allowed.
bool parse_value(const ValueType &t, std::string_view text, Bytes &out, std::string &error);
// The IEC text of a value: TRUE, -5, 12.5, T#1h2m3s4ms, D#2024-01-31, TOD#12:30:00.5,
// DT#2024-01-31-12:30:00, 'it$'s', FILLING. "?" for bytes that are not a value of the type.
std::string format_value(const ValueType &t, const Bytes &value);
// The value as JSON: a number for integers, bit strings, REAL and LREAL (integers beyond 2^53
// and non-finite reals as their text in a string), every other type as its IEC text in a
// string.
std::string json_value(const ValueType &t, const Bytes &value);
// The value as a JSON number a trend can plot, or null: BOOL 0 or 1, TIME, DATE, TIME_OF_DAY
// and DATE_AND_TIME in milliseconds, an enumeration its index, a STRING null.
std::string plot_value(const ValueType &t, const Bytes &value);
// Equality as the type holds its values: REALs as floats, LREALs as doubles (so -0.0 is 0.0
// and NaN is nothing), BOOLs by truth, the rest by their bytes.
bool same_value(const ValueType &t, const Bytes &a, const Bytes &b);

// The bytes RegisterDebugVariable reads for a forced value: a STRING becomes a whole
// 127-byte IecString.
Bytes force_bytes(uint32_t code, const Bytes &value);
// Walks a trace buffer holding one value per code, in order. Values that the buffer does not
// hold completely (left out by the library, or a STRING length byte above 126, after which the
// layout cannot be trusted) and every value after them come back empty.
// `used` receives the bytes the decoded values take: a buffer that holds more, or leaves out a
// value that would have fitted, was packed for other variables than the host registered.
std::vector<std::optional<Bytes>> decode_trace(const std::vector<uint32_t> &codes,
                                               const uint8_t *buffer, size_t size,
                                               size_t *used = nullptr);
// True when a trace buffer of `size` bytes, decoded into `values` with `used` bytes, is not the
// packing of those registrations: the library lists other rows than the variables file.
bool trace_mismatch(const std::vector<uint32_t> &codes,
                    const std::vector<std::optional<Bytes>> &values, size_t size, size_t used);

}  // namespace host

#endif  // KARVON_HOST_VALUES_H
