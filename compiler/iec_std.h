// What the code generated from Structured Text calls: wrapping arithmetic, the standard
// functions, strings, conversions and the run-time fault sites. Header-only, so that a PLC
// library carries exactly what its program uses.
#ifndef KARVON_COMPILER_IEC_STD_H
#define KARVON_COMPILER_IEC_STD_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

#include "blocks/iec_cells.h"

// ---- the time of the cycle ------------------------------------------------------------------
// Timers measure against a monotonic clock sampled once at the start of each cycle, never the
// wall clock: setting the wall clock back, or a cycle that the timer skipped, changes nothing
// but the time that has really passed. Nanoseconds; the generated configuration samples it.
inline int64_t iec_cycle_ns = 0;

// ---- run-time faults ----------------------------------------------------------------------------
// One site per place in the program that can fault (a division, an array index). Each logs
// its message once per start of the runtime: the generated configuration clears the sites.
struct IecFaultSite {
  const char *message;
  uint8_t logged;
};

inline void iec_fault(IecFaultSite &site) {
  if (site.logged)
    return;
  site.logged = 1;
  LogMessage(0, const_cast<char *>(site.message), static_cast<uint32_t>(std::strlen(site.message)));
}

// ---- integers: wrap at the width ---------------------------------------------------------------
template <typename T>
using iec_unsigned = std::make_unsigned_t<T>;

template <typename T>
inline T iec_add(T a, T b) {
  if constexpr (std::is_integral_v<T>)
    return static_cast<T>(static_cast<iec_unsigned<T>>(a) + static_cast<iec_unsigned<T>>(b));
  else
    return a + b;
}
template <typename T>
inline T iec_sub(T a, T b) {
  if constexpr (std::is_integral_v<T>)
    return static_cast<T>(static_cast<iec_unsigned<T>>(a) - static_cast<iec_unsigned<T>>(b));
  else
    return a - b;
}
template <typename T>
inline T iec_mul(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    // Widened to at least unsigned int so that two unsigned shorts do not multiply as int.
    using U = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, iec_unsigned<T>>;
    return static_cast<T>(static_cast<U>(static_cast<iec_unsigned<T>>(a)) *
                          static_cast<U>(static_cast<iec_unsigned<T>>(b)));
  } else {
    return a * b;
  }
}
template <typename T>
inline T iec_neg(T a) {
  if constexpr (std::is_integral_v<T>)
    return static_cast<T>(iec_unsigned<T>(0) - static_cast<iec_unsigned<T>>(a));
  else
    return -a;
}
// Division by zero gives 0 and reports the site; the most negative value divided by -1 wraps.
template <typename T>
inline T iec_div(T a, T b, IecFaultSite &site) {
  if constexpr (std::is_integral_v<T>) {
    if (b == 0) {
      iec_fault(site);
      return 0;
    }
    if constexpr (std::is_signed_v<T>)
      if (b == -1)
        return iec_neg(a);
    return static_cast<T>(a / b);
  } else {
    (void)site;
    return a / b;
  }
}
template <typename T>
inline T iec_mod(T a, T b, IecFaultSite &site) {
  if (b == 0) {
    iec_fault(site);
    return 0;
  }
  if constexpr (std::is_signed_v<T>)
    if (b == -1)
      return 0;
  return static_cast<T>(a % b);
}

// Shifts and rotations by the width or more: a shift gives 0, a rotation goes round.
template <typename T>
inline T iec_shl(T a, int64_t n) {
  return n < 0 || n >= static_cast<int64_t>(8 * sizeof(T)) ? T(0) : static_cast<T>(a << n);
}
template <typename T>
inline T iec_shr(T a, int64_t n) {
  return n < 0 || n >= static_cast<int64_t>(8 * sizeof(T)) ? T(0) : static_cast<T>(a >> n);
}
template <typename T>
inline T iec_rol(T a, int64_t n) {
  const int w = 8 * sizeof(T);
  int s = static_cast<int>(((n % w) + w) % w);
  return s == 0 ? a : static_cast<T>((a << s) | (a >> (w - s)));
}
template <typename T>
inline T iec_ror(T a, int64_t n) {
  const int w = 8 * sizeof(T);
  return iec_rol(a, w - ((n % w) + w) % w);
}

template <typename T>
inline T iec_expt(T a, double b) {
  return static_cast<T>(std::pow(static_cast<double>(a), b));
}

template <typename T>
inline T iec_abs(T a) {
  if constexpr (std::is_floating_point_v<T>)
    return std::fabs(a);
  else if constexpr (std::is_signed_v<T>)
    return a < 0 ? iec_neg(a) : a;
  else
    return a;
}

template <typename T>
inline T iec_limit(T mn, T in, T mx) {
  return in < mn ? mn : (in > mx ? mx : in);
}

// ---- conversions -----------------------------------------------------------------------------
// A real becomes an integer by rounding to the nearest, ties to even (TRUNC: towards zero);
// NaN gives 0, and values beyond the 64-bit range stop at its ends before wrapping to the width.
template <typename To>
inline To iec_real_to_int(double v) {
  if (std::isnan(v))
    return 0;
  if constexpr (std::is_unsigned_v<To>) {
    if (v <= -9.2233720368547758e18)
      return static_cast<To>(std::numeric_limits<int64_t>::min());
    if (v >= 1.8446744073709552e19)
      return static_cast<To>(std::numeric_limits<uint64_t>::max());
    if (v < 0)
      return static_cast<To>(static_cast<int64_t>(v));
    return static_cast<To>(static_cast<uint64_t>(v));
  } else {
    if (v <= -9.2233720368547758e18)
      return static_cast<To>(std::numeric_limits<int64_t>::min());
    if (v >= 9.2233720368547758e18)
      return static_cast<To>(std::numeric_limits<int64_t>::max());
    return static_cast<To>(static_cast<int64_t>(v));
  }
}

template <typename To, typename From>
inline To iec_convert(From v) {
  if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>)
    return iec_real_to_int<To>(std::nearbyint(static_cast<double>(v)));
  else
    return static_cast<To>(v);
}

// A real converted to an integer it does not fit (or NaN) is an error: the result stops at the
// end of the type's range (NaN gives 0) and the site is reported, as for a division by zero.
template <typename To>
inline To iec_real_to_int_in_range(double v, IecFaultSite &site) {
  using limits = std::numeric_limits<To>;
  constexpr double low = static_cast<double>(limits::min());
  constexpr double high = static_cast<double>(limits::max());  // 2^63 or 2^64 for 64 bits
  if (std::isnan(v)) {
    iec_fault(site);
    return 0;
  }
  if (v < low) {
    iec_fault(site);
    return limits::min();
  }
  if (limits::digits < 53 ? v > high : v >= high) {
    iec_fault(site);
    return limits::max();
  }
  return static_cast<To>(v);
}

template <typename To, typename From>
inline To iec_real_convert(From v, IecFaultSite &site) {
  return iec_real_to_int_in_range<To>(std::nearbyint(static_cast<double>(v)), site);
}

template <typename To, typename From>
inline To iec_trunc(From v, IecFaultSite &site) {
  return iec_real_to_int_in_range<To>(std::trunc(static_cast<double>(v)), site);
}

inline IEC_BOOL iec_to_bool(double v) { return v != 0 ? 1 : 0; }

// ---- strings ---------------------------------------------------------------------------------
constexpr int kIecStringMax = 126;

inline IecString iec_str(const char *chars, int length) {
  IecString s{};
  s.length = static_cast<int8_t>(length);
  std::memcpy(s.chars, chars, static_cast<size_t>(length));
  return s;
}

// The characters in use: a length outside 0..126 counts as what fits.
inline int iec_len(const IecString &s) {
  return s.length < 0 ? 0 : (s.length > kIecStringMax ? kIecStringMax : s.length);
}

inline IecString iec_sub_string(const IecString &s, int64_t from, int64_t count) {
  IecString r{};
  int64_t n = iec_len(s);
  if (from < 0)
    from = 0;
  if (from > n)
    from = n;
  if (count < 0)
    count = 0;
  if (count > n - from)
    count = n - from;
  r.length = static_cast<int8_t>(count);
  std::memcpy(r.chars, s.chars + from, static_cast<size_t>(count));
  return r;
}

inline IecString iec_concat(const IecString &a, const IecString &b) {
  IecString r = iec_sub_string(a, 0, kIecStringMax);
  int la = iec_len(a), lb = iec_len(b);
  int take = lb < kIecStringMax - la ? lb : kIecStringMax - la;
  std::memcpy(r.chars + la, b.chars, static_cast<size_t>(take));
  r.length = static_cast<int8_t>(la + take);
  return r;
}

inline IecString iec_left(const IecString &s, int64_t l) { return iec_sub_string(s, 0, l); }
inline IecString iec_right(const IecString &s, int64_t l) {
  int64_t n = iec_len(s);
  if (l > n)
    l = n;
  return iec_sub_string(s, n - (l < 0 ? 0 : l), l);
}
// P counts from 1, as everywhere in the string functions.
inline IecString iec_mid(const IecString &s, int64_t l, int64_t p) {
  return p < 1 ? IecString{} : iec_sub_string(s, p - 1, l);
}
inline IecString iec_insert(const IecString &a, const IecString &b, int64_t p) {
  return iec_concat(iec_concat(iec_left(a, p), b), iec_sub_string(a, p, kIecStringMax));
}
inline IecString iec_delete(const IecString &s, int64_t l, int64_t p) {
  if (p < 1)
    return iec_sub_string(s, 0, kIecStringMax);
  return iec_concat(iec_left(s, p - 1), iec_sub_string(s, p - 1 + (l < 0 ? 0 : l), kIecStringMax));
}
inline IecString iec_replace(const IecString &a, const IecString &b, int64_t l, int64_t p) {
  return iec_insert(iec_delete(a, l, p), b, p < 1 ? 0 : p - 1);
}
// Position (from 1) of the first occurrence of b in a, 0 when there is none.
inline int64_t iec_find(const IecString &a, const IecString &b) {
  int la = iec_len(a), lb = iec_len(b);
  if (lb == 0)
    return 0;
  for (int i = 0; i + lb <= la; i++)
    if (std::memcmp(a.chars + i, b.chars, static_cast<size_t>(lb)) == 0)
      return i + 1;
  return 0;
}
inline int iec_compare(const IecString &a, const IecString &b) {
  int la = iec_len(a), lb = iec_len(b);
  int c = std::memcmp(a.chars, b.chars, static_cast<size_t>(la < lb ? la : lb));
  return c != 0 ? c : la - lb;
}

// Integers are written digit by digit: a program that shows a counter in a text does it every
// cycle, and the formatted printing of the C library costs many times the rest of such a body.
template <typename T>
inline IecString iec_to_string(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%.*g", sizeof(T) == 4 ? 9 : 17, static_cast<double>(v));
    return iec_str(buf, n < 0 ? 0 : n);
  } else {
    IecString s{};  // the unused characters stay zero, as in every other STRING
    // Magnitude in unsigned arithmetic, so that the most negative value has one too.
    uint64_t m = static_cast<uint64_t>(v);
    bool negative = false;
    if constexpr (std::is_signed_v<T>) {
      negative = v < 0;
      if (negative)
        m = 0 - m;
    }
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + m % 10);
      m /= 10;
    } while (m != 0);
    int length = 0;
    if (negative)
      s.chars[length++] = '-';
    while (n > 0)
      s.chars[length++] = digits[--n];
    s.length = static_cast<int8_t>(length);
    return s;
  }
}

// A text that is not a number gives 0.
template <typename T>
inline T iec_from_string(const IecString &s) {
  char buf[kIecStringMax + 1];
  int n = iec_len(s);
  std::memcpy(buf, s.chars, static_cast<size_t>(n));
  buf[n] = 0;
  if constexpr (std::is_floating_point_v<T>) {
    double v = 0;
    return std::sscanf(buf, "%lf", &v) == 1 ? static_cast<T>(v) : T(0);
  } else {
    long long v = 0;
    return std::sscanf(buf, "%lld", &v) == 1 ? static_cast<T>(v) : T(0);
  }
}

// ---- BCD ---------------------------------------------------------------------------------------
// Two decimal digits a byte, the lowest digit in the lowest nibble. A nibble above 9, or a
// number with more digits than the bit string holds, has no right answer: the result is 0 and
// the site is reported, as for a division by zero, and the cycle goes on.
template <typename U, typename B>
inline U iec_bcd_to(B v, IecFaultSite &site) {
  uint64_t bits = v, r = 0, scale = 1;
  for (unsigned i = 0; i < 2 * sizeof(B); i++, bits >>= 4, scale *= 10) {
    uint64_t digit = bits & 0xF;
    if (digit > 9) {
      iec_fault(site);
      return 0;
    }
    r += digit * scale;
  }
  return static_cast<U>(r);
}

template <typename B, typename U>
inline B iec_to_bcd(U v, IecFaultSite &site) {
  uint64_t n = v, r = 0;
  for (unsigned i = 0; i < 2 * sizeof(B); i++, n /= 10)
    r |= (n % 10) << (4 * i);
  if (n != 0) {
    iec_fault(site);
    return 0;
  }
  return static_cast<B>(r);
}

// ---- array elements ----------------------------------------------------------------------------
// An index out of range reads the element type's zero and reports the site.
template <typename E, size_t N>
inline const E &iec_element(const E (&array)[N], int64_t index, int64_t low, IecFaultSite &site) {
  static const E zero{};
  int64_t i = index - low;
  if (i < 0 || i >= static_cast<int64_t>(N)) {
    iec_fault(site);
    return zero;
  }
  return array[i];
}

// A scratch cell, record or array of them back to zero.
template <typename T>
inline void iec_clear(T &cells) {
  if constexpr (std::is_array_v<T>)
    std::memset(&cells, 0, sizeof cells);
  else
    cells = T{};
}

// The same for a cell handed to a VAR_IN_OUT: an index out of range gives a scratch cell,
// cleared to the type's zero at each use, so that stores through it write nothing of the
// program's. The PLC thread is the only one that runs program code.
template <typename E, size_t N>
inline E *iec_element_ref(E (&array)[N], int64_t index, int64_t low, IecFaultSite &site) {
  static E scratch;
  int64_t i = index - low;
  if (i < 0 || i >= static_cast<int64_t>(N)) {
    iec_fault(site);
    iec_clear(scratch);
    return &scratch;
  }
  return &array[i];
}

// ---- the bits of a word -------------------------------------------------------------------------
// w.3 reads bit 3 (0 the lowest); a store of one bit stores the whole word, so that a forced
// word keeps its value.
template <typename T>
inline IEC_BOOL iec_bit(T word, int n) {
  return static_cast<IEC_BOOL>((static_cast<std::make_unsigned_t<T>>(word) >> n) & 1u);
}
template <typename T>
inline T iec_set_bit(T word, int n, bool on) {
  using U = std::make_unsigned_t<T>;
  const U mask = static_cast<U>(U{1} << n);
  const U w = static_cast<U>(word);
  return static_cast<T>(on ? static_cast<U>(w | mask) : static_cast<U>(w & ~mask));
}

// ---- the places a store reaches through a reference or several indices
// --------------------------- Each gives the cell's address, or null where an index is out of range
// (reported at its site) or a reference is null; a store through null writes nothing.
template <typename E, size_t N>
inline E *iec_at(E (*array)[N], int64_t index, int64_t low, IecFaultSite *site) {
  int64_t i = index - low;
  if (!array)
    return nullptr;
  if (i < 0 || i >= static_cast<int64_t>(N)) {
    if (site)
      iec_fault(*site);
    return nullptr;
  }
  return &(*array)[i];
}
template <typename S, typename F>
inline F *iec_field(S *record, F S::*field) {
  return record ? &(record->*field) : nullptr;
}

// r^: what a reference refers to; a null one reports its site.
template <typename T>
inline T *iec_target(T *target, IecFaultSite &site) {
  if (!target)
    iec_fault(site);
  return target;
}
// For reading: a null target reads as the type's zero.
template <typename T>
inline const T &iec_or_zero(const T *target) {
  static const T zero{};
  return target ? *target : zero;
}
// For a VAR_IN_OUT or a block's call: a null target is a scratch cleared at each use, so that
// nothing of the program's is written (the PLC thread is the only one that runs program code).
template <typename T>
inline T *iec_or_scratch(T *target) {
  static T scratch;
  if (target)
    return target;
  iec_clear(scratch);
  return &scratch;
}

#endif  // KARVON_COMPILER_IEC_STD_H
