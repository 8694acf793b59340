// Shared by the fuzz targets: how a target reports a broken property, and the switch for the
// faults that are known and being mended elsewhere.
#ifndef KARVON_TESTS_FUZZ_FUZZ_COMMON_H
#define KARVON_TESTS_FUZZ_FUZZ_COMMON_H

#include <cstdio>
#include <cstdlib>

// A property the library broke: libFuzzer keeps the input as a crash.
#define FUZZ_CHECK(condition, ...)                                      \
  do {                                                                  \
    if (!(condition)) {                                                 \
      std::fprintf(stderr, "fuzz check failed: %s\n  ", #condition);    \
      std::fprintf(stderr, __VA_ARGS__);                                \
      std::fprintf(stderr, "\n");                                       \
      std::abort();                                                     \
    }                                                                   \
  } while (0)

// Some outcomes are faults of today's library that are known and have a fix under way; the
// targets let exactly those pass, so that a run finds new faults instead of the same one again.
// KARVON_FUZZ_STRICT=1 in the environment turns the allowance off, to confirm a fix.
inline bool fuzz_strict() {
  static const bool strict = [] {
    const char *value = std::getenv("KARVON_FUZZ_STRICT");
    return value != nullptr && value[0] == '1';
  }();
  return strict;
}

inline bool known_fault_allowed() { return !fuzz_strict(); }

#endif  // KARVON_TESTS_FUZZ_FUZZ_COMMON_H
