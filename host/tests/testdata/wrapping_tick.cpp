// Linked into a compiled program to make it the library an older karvon-stc built: one that
// wraps __tick at the least common multiple of its task ratios (2 for tasks of 10 and 20 ms).
// Set as the library is loaded, before a host reads it.
#include <cstdint>

#include "karvon.h"

namespace {
const bool wraps = (greatest_tick_count__ = 2, true);
}
