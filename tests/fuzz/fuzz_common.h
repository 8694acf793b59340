// Shared by the fuzz targets: how a target reports a broken property.
#ifndef KARVON_TESTS_FUZZ_FUZZ_COMMON_H
#define KARVON_TESTS_FUZZ_FUZZ_COMMON_H

#include <cstdio>
#include <cstdlib>

// A property the library broke: libFuzzer keeps the input as a crash.
#define FUZZ_CHECK(condition, ...)                                   \
  do {                                                               \
    if (!(condition)) {                                              \
      std::fprintf(stderr, "fuzz check failed: %s\n  ", #condition); \
      std::fprintf(stderr, __VA_ARGS__);                             \
      std::fprintf(stderr, "\n");                                    \
      std::abort();                                                  \
    }                                                                \
  } while (0)

#endif  // KARVON_TESTS_FUZZ_FUZZ_COMMON_H
