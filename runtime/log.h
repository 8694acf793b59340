// Internals of the log unit, for its tests: raw views of a ring and of its cursor word.
#ifndef KARVON_RUNTIME_LOG_H
#define KARVON_RUNTIME_LOG_H

#include <cstdint>

// `level` must be below LOG_LEVELS.
const uint8_t *log_ring_bytes(uint8_t level);
// The write position in the low 32 bits (its low 14 bits are the ring offset at which the next
// message begins), message_count in the high 32 bits.
uint64_t log_cursor_word(uint8_t level);

#endif  // KARVON_RUNTIME_LOG_H
