// The log rings under arbitrary sequences of writes (any level, any size), reads (any level,
// index and buffer size, outputs given or not) and resets, on one thread. The target keeps its
// own list of what was written under each index since the last reset, and holds the library
// to it: the count is right; a message whose record and every newer one fit in the ring comes
// back whole, with its tick; one overwritten even in part is not held and leaves the buffer and
// the outputs alone; nothing is written past the buffer the reader gave.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "karvon.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kTrailer = 20;
constexpr char kTooBig[] = "Logging error : message too big";

struct Written {
  Bytes bytes;
  uint32_t tick;
};

struct Model {
  std::vector<Written> levels[LOG_LEVELS];

  void reset() {
    for (auto &level : levels)
      level.clear();
  }
  // Bytes of the records written after message `index` of `level`.
  uint64_t newer_bytes(uint8_t level, uint32_t index) const {
    uint64_t total = 0;
    for (size_t i = index + 1; i < levels[level].size(); ++i)
      total += levels[level][i].bytes.size() + kTrailer;
    return total;
  }
};

Model model;
uint32_t serial = 0;  // makes every message's bytes its own

Bytes message_bytes(uint32_t size, uint8_t seed) {
  Bytes b(size);
  uint32_t mix = ++serial * 2654435761u + seed;
  for (uint32_t i = 0; i < size; ++i)
    b[i] = static_cast<uint8_t>((mix >> ((i & 3) * 8)) + i * 7 + (i >> 8));
  return b;
}

uint32_t take_size(FuzzedDataProvider &in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return in.ConsumeIntegralInRange<uint32_t>(0, 64);
    case 1: return in.ConsumeIntegralInRange<uint32_t>(0, LOG_BUFFER_SIZE + 64);
    case 2: return LOG_MAX_MESSAGE_SIZE - in.ConsumeIntegralInRange<uint32_t>(0, 40) + 20;
    default: return in.ConsumeIntegral<uint32_t>();
  }
}

void write_one(FuzzedDataProvider &in) {
  uint8_t level = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint8_t>(0, LOG_LEVELS - 1)
                                   : in.ConsumeIntegral<uint8_t>();
  uint32_t size = take_size(in);
  // Sizes above the ring are refused before the bytes are looked at: no need to hold them.
  Bytes bytes =
      message_bytes(size <= LOG_BUFFER_SIZE + 64 ? size : 0, in.ConsumeIntegral<uint8_t>());
  char *buf = bytes.empty() ? nullptr : reinterpret_cast<char *>(bytes.data());
  uint32_t tick = __tick;
  int stored = LogMessage(level, buf, size);
  if (level >= LOG_LEVELS) {
    FUZZ_CHECK(stored == 0, "level %u accepted", level);
  } else if (size > LOG_MAX_MESSAGE_SIZE) {
    FUZZ_CHECK(stored == 0, "a message of %u bytes accepted", size);
    model.levels[0].push_back({Bytes(kTooBig, kTooBig + sizeof kTooBig), tick});
  } else {
    FUZZ_CHECK(stored == 1, "a message of %u bytes at level %u refused", size, level);
    model.levels[level].push_back({bytes, tick});
  }
}

void read_one(FuzzedDataProvider &in) {
  uint8_t level = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint8_t>(0, LOG_LEVELS - 1)
                                   : in.ConsumeIntegral<uint8_t>();
  uint32_t count = GetLogCount(level);
  FUZZ_CHECK(count == (level < LOG_LEVELS ? model.levels[level].size() : 0),
             "level %u counts %u messages", level, count);
  uint32_t index = in.ConsumeBool() ? count - 1 - in.ConsumeIntegralInRange<uint32_t>(0, 40)
                                    : in.ConsumeIntegral<uint32_t>();
  uint32_t max_size = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 80)
                                       : in.ConsumeIntegralInRange<uint32_t>(0, LOG_BUFFER_SIZE);
  bool with_buf = in.ConsumeBool(), with_outputs = in.ConsumeBool();
  // Exactly max_size bytes, so that AddressSanitizer sees a byte written past them.
  std::vector<char> buf(max_size, '\x5A');
  uint32_t tick = 0xDEADBEEF;
  int32_t sec = -7, nsec = -7;
  uint32_t got = GetLogMessage(level, index, with_buf && max_size ? buf.data() : nullptr, max_size,
                               with_outputs ? &tick : nullptr, with_outputs ? &sec : nullptr,
                               with_outputs ? &nsec : nullptr);
  // Nothing written: neither the outputs nor the buffer.
  bool untouched = tick == 0xDEADBEEF && sec == -7 && nsec == -7;
  for (uint32_t i = 0; with_buf && i < max_size; ++i)
    untouched = untouched && buf[i] == '\x5A';
  if (level >= LOG_LEVELS || index >= count) {
    FUZZ_CHECK(got == 0 && untouched, "message %u of level %u is not there", index, level);
    return;
  }
  const Written &w = model.levels[level][index];
  uint32_t size = static_cast<uint32_t>(w.bytes.size());
  uint64_t newer = model.newer_bytes(level, index);
  uint32_t n = max_size < size ? max_size : size;
  if (newer + size + kTrailer > LOG_BUFFER_SIZE) {
    // Overwritten, wholly or only its first bytes: not held.
    FUZZ_CHECK(got == 0 && untouched, "message %u of level %u, overwritten, came back with %u",
               index, level, got);
    return;
  }
  bool bytes_right = !with_buf || n == 0 || std::memcmp(buf.data(), w.bytes.data(), n) == 0;
  FUZZ_CHECK(got == size, "message %u of level %u: size %u, not %u", index, level, got, size);
  FUZZ_CHECK(bytes_right, "message %u of level %u: wrong bytes", index, level);
  FUZZ_CHECK(
      !with_outputs || (tick == w.tick && nsec >= 0 && nsec < 1000000000 && nsec % 1000000 == 0),
      "message %u of level %u: tick %u, not %u", index, level, tick, w.tick);
  for (uint32_t i = n; with_buf && i < max_size; ++i)
    FUZZ_CHECK(buf[i] == '\x5A', "byte %u written behind the message", i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  ResetLogCount();
  model.reset();
  for (int op = 0; op < 200 && in.remaining_bytes() > 0; ++op) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 0:
      case 1:
      case 2:
      case 3: write_one(in); break;
      case 4:
      case 5:
      case 6:
      case 7: read_one(in); break;
      case 8:
        ResetLogCount();
        model.reset();
        break;
      default: __tick = in.ConsumeIntegral<uint32_t>(); break;
    }
  }
  return 0;
}
