// The four log rings, one per level. A writer reserves its span with one compare-exchange on
// the level's cursor word and then copies without further coordination; a reader takes no
// lock, finds a record through a table of where each recent index ended, and trusts what it
// copied only when the record's whole span was still within one ring's length of the write
// position both before and after the copy.
//
// The cursor's low half is the write position: a count of the bytes reserved, modulo 2^32,
// whose low 14 bits are the ring offset. A ring offset alone cannot tell a record one lap
// back from one a ring's length further back; the position can, so a reader sees whether a
// newer reservation has reached any byte of the record it copies. A reset moves the position
// on by at least a full lap to the next ring start, so that no record from before it ever
// seems to lie within the ring after it, even where the sizes written since repeat the old.
//
// Ordering. A record is published by the four bytes of its trailer's message_index and then
// by its entry in the end table, which the writer stores last, with release, after the message
// bytes and the rest of the trailer; a reader loads the entry first, with acquire, and reads
// the rest only when the entry and the trailer both carry the index it wants. A writer stores
// into a span only after its reservation is in the cursor word, and a reader loads the
// position again after its copy, behind an acquire fence: a copy that met any byte of a newer
// record sees that record's reservation and is thrown away. The copies themselves still race
// with a wrapping writer by design (the reader discards what they read then); only that race is
// suppressed for ThreadSanitizer, by the ring's name LogBuff.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "runtime/internal.h"

static_assert(std::endian::native == std::endian::little,
              "the cursor halves and the trailers are laid out little-endian");
static_assert(sizeof(LogTrailer) == 20, "a trailer is 20 bytes without gaps");

namespace {

constexpr uint32_t kRingMask = LOG_BUFFER_SIZE - 1;
constexpr uint32_t kTrailerSize = 20;
// A record takes 20 bytes at least, so a ring holds fewer than 1024 of them: the end table
// keeps one entry per index for the last 1024 indices of a level.
constexpr uint32_t kEndSlots = 1024;
static_assert(kEndSlots * kTrailerSize > LOG_BUFFER_SIZE);

// Writers replace `word` as a whole; readers load the halves one by one, so a reader's pair
// may mix two words. A position older than the count can only fail the span check, and a
// newer one is what the check after the copy looks at anyway.
union CursorWord {
  int64_t word;
  uint32_t half[2];  // [0] write position, [1] message_count
};

struct Cursor {
  uint32_t write_position;  // the ring offset is its low 14 bits
  uint32_t message_count;
};

struct Trailer {
  uint32_t message_index;
  uint32_t message_size;
  uint32_t tick;
  int32_t seconds;
  int32_t nanoseconds;
};

}  // namespace

static uint8_t LogBuff[LOG_LEVELS][LOG_BUFFER_SIZE];
alignas(8) static CursorWord LogCursor[LOG_LEVELS];
// The write position just past the record of index i, at [level][i % kEndSlots], stored by
// the record's writer once the record is complete.
static uint32_t LogRecordEnd[LOG_LEVELS][kEndSlots];

namespace {

bool valid_level(uint8_t level) { return level < LOG_LEVELS; }

// Orders the ring's plain copies against the cursor word: a writer's stores after its
// reservation, a reader's loads before its second look at the position. GCC refuses fences
// under ThreadSanitizer, which does not model them; the copies they order are the race
// suppressed for it anyway.
void ring_fence(std::memory_order order) {
#ifdef __SANITIZE_THREAD__
  (void)order;
#else
  std::atomic_thread_fence(order);
#endif
}

uint32_t load_count(uint8_t level) {
  return std::atomic_ref<uint32_t>(LogCursor[level].half[1]).load(std::memory_order_acquire);
}

uint32_t load_position(uint8_t level) {
  return std::atomic_ref<uint32_t>(LogCursor[level].half[0]).load(std::memory_order_acquire);
}

// The count first: a reader that sees a count from after a reset then sees a position from
// after it too.
Cursor load_cursor(uint8_t level) {
  uint32_t count = load_count(level);
  return {load_position(level), count};
}

int64_t pack(Cursor c) {
  return static_cast<int64_t>((static_cast<uint64_t>(c.message_count) << 32) | c.write_position);
}

Cursor unpack(int64_t word) {
  uint64_t bits = static_cast<uint64_t>(word);
  return {static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32)};
}

void put_u32(uint8_t *at, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t get_u32(const uint8_t *at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// ---- the writer's side ----------------------------------------------------------------------

// n is at most the ring's size; the part past the end continues at offset 0.
void log_ring_write_bytes(uint8_t *ring, uint32_t offset, const uint8_t *from, uint32_t n) {
  if (n == 0)
    return;
  offset &= kRingMask;
  uint32_t first = std::min(n, LOG_BUFFER_SIZE - offset);
  std::memcpy(ring + offset, from, first);
  std::memcpy(ring, from + first, n - first);
}

void log_ring_publish_index(uint8_t *ring, uint32_t offset, uint32_t index) {
  for (uint32_t i = 0; i < 4; ++i)
    std::atomic_ref<uint8_t>(ring[(offset + i) & kRingMask])
        .store(static_cast<uint8_t>(index >> (8 * i)), std::memory_order_release);
}

std::atomic_ref<uint32_t> record_end(uint8_t level, uint32_t index) {
  return std::atomic_ref<uint32_t>(LogRecordEnd[level][index % kEndSlots]);
}

Cursor reserve(uint8_t level, uint32_t record_size) {
  int64_t *word = &LogCursor[level].word;
  Cursor seen = load_cursor(level);
  for (;;) {
    Cursor next{seen.write_position + record_size, seen.message_count + 1};
    int64_t previous = AtomicCompareExchange64(word, pack(seen), pack(next));
    if (previous == pack(seen))
      return seen;
    seen = unpack(previous);  // another writer came first: the word as it is now
  }
}

// ---- the reader's side ----------------------------------------------------------------------

[[gnu::noinline]] void log_ring_read_bytes(const uint8_t *ring, uint32_t offset, uint8_t *to,
                                           uint32_t n) {
  if (n == 0)
    return;
  offset &= kRingMask;
  uint32_t first = std::min(n, LOG_BUFFER_SIZE - offset);
  std::memcpy(to, ring + offset, first);
  std::memcpy(to + first, ring, n - first);
}

[[gnu::noinline]] uint32_t log_ring_read_index(uint8_t *ring, uint32_t offset) {
  uint32_t index = 0;
  for (uint32_t i = 0; i < 4; ++i)
    index |= static_cast<uint32_t>(std::atomic_ref<uint8_t>(ring[(offset + i) & kRingMask])
                                       .load(std::memory_order_acquire))
             << (8 * i);
  return index;
}

// A record as a reader found it: where it begins, in write positions, and its trailer.
struct Found {
  uint32_t start;
  Trailer trailer;
};

// True while no reservation made after the record has reached any of its bytes: its whole
// span, from its first byte up to `position`, fits in the ring. In modular arithmetic, so a
// record that ends past `position` (a cursor read older than the record) fails as well.
bool still_held(uint32_t start, uint32_t record_size, uint32_t position) {
  uint32_t span = position - start;
  return span >= record_size && span <= LOG_BUFFER_SIZE;
}

// The record of `index` if it is complete, is the one written under that index since the last
// reset, and lies wholly within the ring as `cursor` has it. Constant time: the end table
// says where the record ended, and its trailer must agree.
bool find_record(uint8_t level, uint32_t index, Cursor cursor, Found *found) {
  uint32_t newer = cursor.message_count - 1 - index;
  if (newer >= kEndSlots)
    return false;  // not written yet, or too far back for the ring to hold it
  uint32_t end = record_end(level, index).load(std::memory_order_acquire);
  uint8_t *ring = LogBuff[level];
  uint32_t trailer_offset = end - kTrailerSize;
  if (log_ring_read_index(ring, trailer_offset) != index)
    return false;  // the entry is an older record's: this one is still being written
  uint8_t rest[kTrailerSize - 4];
  log_ring_read_bytes(ring, trailer_offset + 4, rest, sizeof rest);
  Trailer &t = found->trailer;
  t.message_index = index;
  t.message_size = get_u32(rest);
  t.tick = get_u32(rest + 4);
  t.seconds = static_cast<int32_t>(get_u32(rest + 8));
  t.nanoseconds = static_cast<int32_t>(get_u32(rest + 12));
  if (t.message_size > LOG_MAX_MESSAGE_SIZE)
    return false;  // bytes no writer stores: the trailer was overwritten under us
  found->start = end - kTrailerSize - t.message_size;
  return still_held(found->start, t.message_size + kTrailerSize, cursor.write_position);
}

// Copies the record's first n bytes, then looks at the write position again: only a copy that
// no newer reservation can have reached is kept.
bool copy_record(uint8_t level, const Found &found, uint8_t *to, uint32_t n) {
  log_ring_read_bytes(LogBuff[level], found.start, to, n);
  ring_fence(std::memory_order_acquire);
  return still_held(found.start, found.trailer.message_size + kTrailerSize, load_position(level));
}

}  // namespace

const uint8_t *log_ring_bytes(uint8_t level) { return LogBuff[level]; }

uint64_t log_cursor_word(uint8_t level) {
  return static_cast<uint64_t>(
      std::atomic_ref<int64_t>(LogCursor[level].word).load(std::memory_order_acquire));
}

extern "C" {

KARVON_API int LogMessage(uint8_t level, char *buf, uint32_t size) {
  if (!valid_level(level))
    return 0;
  if (size > LOG_MAX_MESSAGE_SIZE) {
    static char too_big[] = "Logging error : message too big";
    LogMessage(0, too_big, sizeof too_big);
    return 0;
  }
  // Stamped before the reservation, so that the copies are all that follow it.
  PLC_Timespec now;
  PLC_GetTime(&now);
  uint8_t trailer[kTrailerSize];
  put_u32(trailer + 4, size);
  put_u32(trailer + 8, plc_current_tick());
  put_u32(trailer + 12, static_cast<uint32_t>(now.seconds));
  put_u32(trailer + 16, static_cast<uint32_t>(now.nanoseconds));

  uint32_t record_size = size + kTrailerSize;
  Cursor at = reserve(level, record_size);
  // The reservation is in the cursor word before any byte of the span changes: a reader that
  // copies one of those bytes then sees the new position in its check after the copy.
  ring_fence(std::memory_order_release);
  uint8_t *ring = LogBuff[level];
  uint32_t trailer_offset = at.write_position + size;
  log_ring_write_bytes(ring, at.write_position, reinterpret_cast<const uint8_t *>(buf), size);
  log_ring_write_bytes(ring, trailer_offset + 4, trailer + 4, kTrailerSize - 4);
  log_ring_publish_index(ring, trailer_offset, at.message_count);
  record_end(level, at.message_count)
      .store(at.write_position + record_size, std::memory_order_release);
  return 1;
}

KARVON_API uint32_t GetLogCount(uint8_t level) {
  return valid_level(level) ? load_count(level) : 0;
}

// The message goes through a staging copy, so that the caller's buffer and outputs are written
// only with a message known to be whole.
KARVON_API uint32_t GetLogMessage(uint8_t level, uint32_t index, char *buf, uint32_t max_size,
                                  uint32_t *tick, int32_t *tv_sec, int32_t *tv_nsec) {
  if (!valid_level(level))
    return 0;
  Found found;
  if (!find_record(level, index, load_cursor(level), &found))
    return 0;
  uint32_t n = buf != nullptr ? std::min(max_size, found.trailer.message_size) : 0;
  uint8_t staged[LOG_MAX_MESSAGE_SIZE];
  if (!copy_record(level, found, staged, n))
    return 0;
  if (tick != nullptr)
    *tick = found.trailer.tick;
  if (tv_sec != nullptr)
    *tv_sec = found.trailer.seconds;
  if (tv_nsec != nullptr)
    *tv_nsec = found.trailer.nanoseconds;
  if (n > 0)
    std::memcpy(buf, staged, n);
  return found.trailer.message_size;
}

// Through the compare-exchange, so that a reservation running at the same moment cannot put
// back the count the reset cleared. The position moves on by a full lap at least, to the next
// ring start: the next message begins at offset 0, and every record from before the reset is
// more than a ring's length behind it.
KARVON_API void ResetLogCount(void) {
  for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
    int64_t *word = &LogCursor[level].word;
    int64_t seen = std::atomic_ref<int64_t>(*word).load(std::memory_order_relaxed);
    for (;;) {
      uint32_t lap_ahead = (unpack(seen).write_position + 2 * LOG_BUFFER_SIZE - 1) & ~kRingMask;
      int64_t previous = AtomicCompareExchange64(word, seen, pack({lap_ahead, 0}));
      if (previous == seen)
        break;
      seen = previous;
    }
  }
}

}  // extern "C"
