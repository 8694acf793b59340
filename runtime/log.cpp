// The four log rings, one per level. A writer reserves its span with one compare-exchange on
// the level's cursor word and then copies without further coordination; a reader takes no
// lock and trusts only a chain of trailers whose indices follow one another down from the
// newest.
//
// Ordering. The cursor word tells a reader where the newest record ends, not that it is
// complete: its writer may still be copying. A record is published by the four bytes of its
// trailer's message_index, which the writer stores last, each with release, after the message
// bytes and the rest of the trailer; a reader loads them first, with acquire, and reads the
// rest only when they carry the index it expects. So a trailer that passes the chain check was
// written whole, together with its message, before the reader looked. Bytes that a newer,
// wrapping record overwrites while a reader copies them are the one race the design accepts:
// the reader may come back with mixed bytes. Only the reader's side of it is suppressed for
// ThreadSanitizer, by the name stem log_ring_read.
#include "runtime/log.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "runtime/plc_main.h"

static_assert(std::endian::native == std::endian::little,
              "the cursor halves and the trailers are laid out little-endian");
static_assert(sizeof(LogTrailer) == 20, "a trailer is 20 bytes without gaps");

namespace {

constexpr uint32_t kRingMask = LOG_BUFFER_SIZE - 1;
constexpr uint32_t kTrailerSize = 20;

// Writers replace `word` as a whole; readers load the halves one by one, so a reader's pair
// may mix two words, which the chain check then rejects.
union CursorWord {
  int64_t word;
  uint32_t half[2];  // [0] write_offset, [1] message_count
};

struct Cursor {
  uint32_t write_offset;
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

namespace {

bool valid_level(uint8_t level) { return level < LOG_LEVELS; }

Cursor load_cursor(uint8_t level) {
  CursorWord &cursor = LogCursor[level];
  return {std::atomic_ref<uint32_t>(cursor.half[0]).load(std::memory_order_acquire),
          std::atomic_ref<uint32_t>(cursor.half[1]).load(std::memory_order_acquire)};
}

int64_t pack(Cursor c) {
  return static_cast<int64_t>((static_cast<uint64_t>(c.message_count) << 32) | c.write_offset);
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

Cursor reserve(uint8_t level, uint32_t record_size) {
  int64_t *word = &LogCursor[level].word;
  Cursor seen = load_cursor(level);
  for (;;) {
    Cursor next{(seen.write_offset + record_size) & kRingMask, seen.message_count + 1};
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

// False when the trailer at `offset` does not carry `expected_index`: the chain is broken.
bool read_trailer(uint8_t *ring, uint32_t offset, uint32_t expected_index, Trailer *out) {
  if (log_ring_read_index(ring, offset) != expected_index)
    return false;
  uint8_t rest[kTrailerSize - 4];
  log_ring_read_bytes(ring, offset + 4, rest, sizeof rest);
  out->message_index = expected_index;
  out->message_size = get_u32(rest);
  out->tick = get_u32(rest + 4);
  out->seconds = static_cast<int32_t>(get_u32(rest + 8));
  out->nanoseconds = static_cast<int32_t>(get_u32(rest + 12));
  // Only bytes left from before a reset can carry a size no writer stores.
  return out->message_size <= LOG_MAX_MESSAGE_SIZE;
}

// Walks back from the newest trailer to the one of `index`. Every trailer trusted on the way
// lies, with all the records newer than it, within one ring's length of the write offset:
// further back its bytes have been overwritten, whatever the chain seems to say.
bool find_trailer(uint8_t level, uint32_t index, uint32_t *trailer_offset, Trailer *found) {
  Cursor cursor = load_cursor(level);
  if (cursor.write_offset == 0 && cursor.message_count == 0)
    return false;
  uint8_t *ring = LogBuff[level];
  uint32_t offset = (cursor.write_offset - kTrailerSize) & kRingMask;
  uint32_t expected = cursor.message_count - 1;
  uint32_t span = kTrailerSize;  // bytes from this trailer's start up to the write offset
  Trailer trailer;
  for (;;) {
    if (!read_trailer(ring, offset, expected, &trailer))
      return false;
    if (trailer.message_index <= index)
      break;
    span += trailer.message_size + kTrailerSize;
    if (span > LOG_BUFFER_SIZE)
      return false;
    offset = (offset - trailer.message_size - kTrailerSize) & kRingMask;
    expected = trailer.message_index - 1;
  }
  if (trailer.message_index != index)
    return false;  // the wanted index has not been written yet
  *trailer_offset = offset;
  *found = trailer;
  return true;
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

  Cursor at = reserve(level, size + kTrailerSize);
  uint8_t *ring = LogBuff[level];
  uint32_t trailer_offset = (at.write_offset + size) & kRingMask;
  log_ring_write_bytes(ring, at.write_offset, reinterpret_cast<const uint8_t *>(buf), size);
  log_ring_write_bytes(ring, trailer_offset + 4, trailer + 4, kTrailerSize - 4);
  log_ring_publish_index(ring, trailer_offset, at.message_count);
  return 1;
}

KARVON_API uint32_t GetLogCount(uint8_t level) {
  return valid_level(level) ? load_cursor(level).message_count : 0;
}

KARVON_API uint32_t GetLogMessage(uint8_t level, uint32_t index, char *buf, uint32_t max_size,
                                  uint32_t *tick, int32_t *tv_sec, int32_t *tv_nsec) {
  uint32_t trailer_offset;
  Trailer trailer;
  if (!valid_level(level) || !find_trailer(level, index, &trailer_offset, &trailer))
    return 0;
  if (tick != nullptr)
    *tick = trailer.tick;
  if (tv_sec != nullptr)
    *tv_sec = trailer.seconds;
  if (tv_nsec != nullptr)
    *tv_nsec = trailer.nanoseconds;
  uint32_t n = std::min(max_size, trailer.message_size);
  if (buf != nullptr)
    log_ring_read_bytes(LogBuff[level], trailer_offset - trailer.message_size,
                        reinterpret_cast<uint8_t *>(buf), n);
  return trailer.message_size;
}

// Through the compare-exchange, so that a reservation running at the same moment cannot put
// back the count the reset cleared.
KARVON_API void ResetLogCount(void) {
  for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
    int64_t *word = &LogCursor[level].word;
    int64_t seen = std::atomic_ref<int64_t>(*word).load(std::memory_order_relaxed);
    int64_t previous;
    while ((previous = AtomicCompareExchange64(word, seen, 0)) != seen)
      seen = previous;
  }
}

}  // extern "C"
