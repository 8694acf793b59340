// The four log rings: record layout across the ring's end, limits, the walk back through the
// trailers, retention, and writers and a reader at once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "karvon.h"
#include "runtime/internal.h"
#include "tests/fixtures.h"

namespace {

constexpr uint32_t kRing = LOG_BUFFER_SIZE;
constexpr uint32_t kMask = LOG_BUFFER_SIZE - 1;
constexpr uint32_t kTrailer = 20;
constexpr size_t kGuard = 16;
constexpr uint8_t kGuardByte = 0xA5;
constexpr uint32_t kUntouched = 0xDEADBEEF;

// The cursor's low half is the write position, whose low 14 bits are the ring offset.
uint32_t write_offset(uint8_t level) {
  return static_cast<uint32_t>(log_cursor_word(level)) & kMask;
}

std::vector<char> pattern(uint32_t size, uint32_t seed) {
  std::vector<char> bytes(size);
  for (uint32_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 31 + seed * 17 + (i >> 8)) & 0xFF);
  return bytes;
}

int log_bytes(uint8_t level, std::vector<char> bytes) {
  return LogMessage(level, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// One GetLogMessage into a buffer with guard bytes on both sides and outputs preset to a
// marker, so that any write the call should not make shows.
struct Fetched {
  uint32_t result = 0;
  std::vector<char> bytes;  // the max_size bytes handed to the library
  uint32_t tick = kUntouched;
  int32_t seconds = static_cast<int32_t>(kUntouched);
  int32_t nanoseconds = static_cast<int32_t>(kUntouched);
  bool guards_intact = true;

  bool outputs_untouched() const {
    return tick == kUntouched && seconds == static_cast<int32_t>(kUntouched) &&
           nanoseconds == static_cast<int32_t>(kUntouched);
  }
  bool buffer_untouched() const {
    for (char c : bytes)
      if (static_cast<uint8_t>(c) != kGuardByte)
        return false;
    return true;
  }
};

Fetched fetch(uint8_t level, uint32_t index, uint32_t max_size) {
  std::vector<char> area(max_size + 2 * kGuard, static_cast<char>(kGuardByte));
  Fetched f;
  f.result = GetLogMessage(level, index, area.data() + kGuard, max_size, &f.tick, &f.seconds,
                           &f.nanoseconds);
  for (size_t i = 0; i < kGuard; ++i)
    if (static_cast<uint8_t>(area[i]) != kGuardByte ||
        static_cast<uint8_t>(area[kGuard + max_size + i]) != kGuardByte)
      f.guards_intact = false;
  f.bytes.assign(area.begin() + kGuard, area.begin() + kGuard + max_size);
  return f;
}

std::vector<uint8_t> snapshot(uint8_t level) {
  const uint8_t *ring = log_ring_bytes(level);
  return std::vector<uint8_t>(ring, ring + kRing);
}

// Writes fillers until the level's next record begins at `target`.
void advance_to(uint8_t level, uint32_t target) {
  for (uint32_t gap; (gap = (target - write_offset(level)) & kMask) != 0;) {
    uint32_t filler = gap >= kTrailer ? gap - kTrailer : 8000;
    ASSERT_EQ(log_bytes(level, pattern(filler, 99)), 1);
  }
}

bool time_between(int32_t s, int32_t ns, const PLC_Timespec &from, const PLC_Timespec &to) {
  auto ms = [](int64_t sec, int64_t nsec) { return sec * 1000 + nsec / 1000000; };
  int64_t t = ms(s, ns);
  return ns % 1000000 == 0 && t >= ms(from.seconds, from.nanoseconds) &&
         t <= ms(to.seconds, to.nanoseconds);
}

class LogRing : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_tick_ = __tick;
    ResetLogCount();
  }
  void TearDown() override {
    __tick = saved_tick_;
    ResetLogCount();
  }

 private:
  uint32_t saved_tick_ = 0;
};

// ---- record layout ------------------------------------------------------------------------

struct Placement {
  uint32_t offset;
  uint32_t size;
};

std::vector<Placement> placements() {
  std::vector<Placement> cases = {
      {0, 10},
      {kRing - 10, 10},       // the message ends exactly at the end: trailer at offset 0
      {kRing - kTrailer, 0},  // an empty message whose trailer ends exactly at the end
      {kRing - 3, 10},        // the message crosses the end
      {kRing - 1, 1},
      {1, LOG_MAX_MESSAGE_SIZE},     // the largest message, its trailer ending at the end
      {5000, LOG_MAX_MESSAGE_SIZE},  // the largest message across the end
  };
  // The trailer split after every one of its bytes: inside and between all of its fields.
  for (uint32_t k = 1; k < kTrailer; ++k) {
    cases.push_back({kRing - k - 7, 7});
    cases.push_back({kRing - k, 0});
  }
  return cases;
}

TEST_F(LogRing, RecordsAreLaidOutAndReadBackAcrossTheRingEnd) {
  const uint8_t level = 1;
  for (const Placement &p : placements()) {
    SCOPED_TRACE(testing::Message() << "offset " << p.offset << " size " << p.size);
    ResetLogCount();
    advance_to(level, p.offset);
    uint32_t index = GetLogCount(level);
    uint32_t filler_size =
        index > 0 ? GetLogMessage(level, index - 1, nullptr, 0, nullptr, nullptr, nullptr) : 0;
    uint32_t tick = 0xA1B2C3D4u + p.offset;
    __tick = tick;
    std::vector<char> message = pattern(p.size, p.offset);
    PLC_Timespec before, after;
    PLC_GetTime(&before);
    ASSERT_EQ(log_bytes(level, message), 1);
    PLC_GetTime(&after);
    ASSERT_EQ(GetLogCount(level), index + 1);
    EXPECT_EQ(write_offset(level), (p.offset + p.size + kTrailer) & kMask);

    Fetched f = fetch(level, index, p.size + 3);
    EXPECT_EQ(f.result, p.size);
    EXPECT_TRUE(f.guards_intact);
    EXPECT_EQ(f.tick, tick);
    EXPECT_TRUE(time_between(f.seconds, f.nanoseconds, before, after));
    EXPECT_TRUE(std::equal(message.begin(), message.end(), f.bytes.begin()));
    for (size_t i = p.size; i < f.bytes.size(); ++i)
      EXPECT_EQ(static_cast<uint8_t>(f.bytes[i]), kGuardByte) << "past the message at " << i;

    // The raw record: the bytes, then index, size, tick, seconds, nanoseconds, little-endian.
    std::vector<uint8_t> record(message.begin(), message.end());
    append_le(record, index);
    append_le(record, p.size);
    append_le(record, tick);
    append_le(record, static_cast<uint32_t>(f.seconds));
    append_le(record, static_cast<uint32_t>(f.nanoseconds));
    const uint8_t *ring = log_ring_bytes(level);
    for (uint32_t i = 0; i < record.size(); ++i)
      ASSERT_EQ(ring[(p.offset + i) & kMask], record[i]) << "record byte " << i;

    // The filler before it is still held, whole, while the two records fit in the ring; once
    // the record has wrapped over any of its bytes it is not held at all.
    if (index > 0) {
      Fetched filler = fetch(level, index - 1, filler_size);
      if (filler_size + p.size + 2 * kTrailer <= kRing) {
        EXPECT_EQ(filler.result, filler_size);
        EXPECT_EQ(filler.bytes, pattern(filler_size, 99));
      } else {
        EXPECT_EQ(filler.result, 0u);
        EXPECT_TRUE(filler.outputs_untouched());
      }
    }
  }
}

// ---- limits -------------------------------------------------------------------------------

TEST_F(LogRing, TheLargestMessageIsStoredWhole) {
  std::vector<char> message = pattern(LOG_MAX_MESSAGE_SIZE, 3);
  ASSERT_EQ(log_bytes(2, message), 1);
  Fetched f = fetch(2, 0, LOG_MAX_MESSAGE_SIZE);
  EXPECT_EQ(f.result, LOG_MAX_MESSAGE_SIZE);
  EXPECT_TRUE(f.guards_intact);
  EXPECT_EQ(f.bytes, message);
}

TEST_F(LogRing, ATooBigMessageIsRefusedAndReportedAtLevelZero) {
  static const char report[] = "Logging error : message too big";
  static_assert(sizeof report == 32);
  struct Case {
    uint8_t level;
    uint32_t size;
  } cases[] = {{2, LOG_MAX_MESSAGE_SIZE + 1}, {0, LOG_MAX_MESSAGE_SIZE + 1}, {3, 0xFFFFFFFFu}};
  std::vector<char> big = pattern(LOG_MAX_MESSAGE_SIZE + 1, 5);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << int(c.level) << " size " << c.size);
    ResetLogCount();
    ASSERT_EQ(log_bytes(c.level, pattern(40, 1)), 1);  // something the refusal must not touch
    std::vector<uint8_t> asked_before = snapshot(c.level);
    uint32_t count_before = GetLogCount(c.level);
    uint32_t zero_count = GetLogCount(0);
    uint32_t zero_offset = write_offset(0);

    EXPECT_EQ(LogMessage(c.level, big.data(), c.size), 0);

    ASSERT_EQ(GetLogCount(0), zero_count + 1);
    EXPECT_EQ(write_offset(0), zero_offset + sizeof report + kTrailer);
    Fetched f = fetch(0, zero_count, 64);
    EXPECT_EQ(f.result, sizeof report);
    EXPECT_EQ(std::memcmp(f.bytes.data(), report, sizeof report), 0);
    if (c.level != 0) {
      EXPECT_EQ(GetLogCount(c.level), count_before);
      EXPECT_EQ(snapshot(c.level), asked_before);
    }
  }
}

TEST_F(LogRing, AnEmptyMessageTakesItsTrailerAloneAndSetsOnlyTheOutputs) {
  ASSERT_EQ(log_bytes(3, pattern(12, 1)), 1);
  __tick = 77;
  ASSERT_EQ(LogMessage(3, nullptr, 0), 1);
  EXPECT_EQ(GetLogCount(3), 2u);
  EXPECT_EQ(write_offset(3), 12 + 2 * kTrailer);
  Fetched f = fetch(3, 1, 8);
  EXPECT_EQ(f.result, 0u);
  EXPECT_EQ(f.tick, 77u);
  EXPECT_NE(f.seconds, static_cast<int32_t>(kUntouched));
  EXPECT_EQ(f.nanoseconds % 1000000, 0);
  EXPECT_TRUE(f.buffer_untouched());
  EXPECT_TRUE(f.guards_intact);
  EXPECT_EQ(fetch(3, 0, 12).result, 12u);  // the walk steps over the empty record
}

TEST_F(LogRing, AnIndexAtOrAboveTheCountIsNotFound) {
  for (uint32_t i = 0; i < 3; ++i)
    ASSERT_EQ(log_bytes(0, pattern(10 + i, i)), 1);
  for (uint32_t index : {3u, 4u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(index);
    Fetched f = fetch(0, index, 32);
    EXPECT_EQ(f.result, 0u);
    EXPECT_TRUE(f.outputs_untouched());
    EXPECT_TRUE(f.buffer_untouched());
  }
  for (uint32_t i = 0; i < 3; ++i)
    EXPECT_EQ(fetch(0, i, 32).result, 10 + i);
}

TEST_F(LogRing, AShortCapacityGetsTheBeginningAndTheFullSize) {
  std::vector<char> message = pattern(100, 8);
  ASSERT_EQ(log_bytes(1, message), 1);
  for (uint32_t capacity : {0u, 1u, 99u, 100u, 101u}) {
    SCOPED_TRACE(capacity);
    Fetched f = fetch(1, 0, capacity);
    EXPECT_EQ(f.result, 100u);
    EXPECT_TRUE(f.guards_intact);
    uint32_t copied = std::min(capacity, 100u);
    EXPECT_TRUE(std::equal(message.begin(), message.begin() + copied, f.bytes.begin()));
    for (size_t i = copied; i < f.bytes.size(); ++i)
      EXPECT_EQ(static_cast<uint8_t>(f.bytes[i]), kGuardByte);
  }
}

// ---- reset, levels, retention -------------------------------------------------------------

TEST_F(LogRing, ResetEmptiesEveryLevel) {
  for (uint8_t level = 0; level < LOG_LEVELS; ++level)
    for (uint32_t i = 0; i < 5; ++i)
      ASSERT_EQ(log_bytes(level, pattern(30, i)), 1);
  ResetLogCount();
  for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
    SCOPED_TRACE(int(level));
    EXPECT_EQ(GetLogCount(level), 0u);
    EXPECT_EQ(write_offset(level), 0u);
    for (uint32_t index : {0u, 4u, 0xFFFFFFFFu})
      EXPECT_TRUE(fetch(level, index, 32).outputs_untouched());
  }
  std::vector<char> message = pattern(9, 4);
  ASSERT_EQ(log_bytes(2, message), 1);
  EXPECT_EQ(GetLogCount(2), 1u);
  EXPECT_EQ(write_offset(2), 9 + kTrailer);
  EXPECT_EQ(std::memcmp(log_ring_bytes(2), message.data(), 9), 0);
  EXPECT_EQ(log_ring_bytes(2)[9], 0);  // message_index 0
  Fetched f = fetch(2, 0, 9);
  EXPECT_EQ(f.result, 9u);
  EXPECT_EQ(f.bytes, message);
}

TEST_F(LogRing, FillingOneLevelLeavesTheOthersAlone) {
  for (uint8_t level : {0, 1, 3})
    ASSERT_EQ(log_bytes(level, pattern(50, level)), 1);
  std::vector<uint8_t> before[LOG_LEVELS];
  uint64_t cursors[LOG_LEVELS];
  for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
    before[level] = snapshot(level);
    cursors[level] = log_cursor_word(level);
  }
  for (uint32_t i = 0; i < 1000; ++i)  // about six times round the ring
    ASSERT_EQ(log_bytes(2, pattern(80, i)), 1);
  for (uint8_t level : {0, 1, 3}) {
    SCOPED_TRACE(int(level));
    EXPECT_EQ(log_cursor_word(level), cursors[level]);
    EXPECT_EQ(snapshot(level), before[level]);
    Fetched f = fetch(level, 0, 50);
    EXPECT_EQ(f.result, 50u);
    EXPECT_EQ(f.bytes, pattern(50, level));
  }
  EXPECT_EQ(GetLogCount(2), 1000u);
  EXPECT_EQ(fetch(2, 999, 80).bytes, pattern(80, 999));
}

// A message is held, and comes back whole, while it and the records after it fit in the ring:
// while the newer records total at most 16364 bytes minus its size. One more byte and its first
// byte is gone, and then it is not held at all, rather than handed back damaged.
TEST_F(LogRing, AMessageIsHeldWholeOrNotAtAll) {
  const uint32_t limit = kRing - kTrailer;  // 16364
  struct Case {
    uint32_t size;
    uint32_t newer_total;  // bytes of the records written after it, trailers included
    uint32_t newer_records;
    bool held;
  } cases[] = {
      {100, limit - 100, 1, true},
      {100, limit - 100, 3, true},
      {100, limit - 100 + 1, 1, false},  // its first byte overwritten
      {100, limit - 100 + 1, 2, false},
      {100, limit - 50, 1, false},  // half of it overwritten
      {100, limit, 1, false},       // all of it, the trailer left
      {100, limit + 1, 1, false},
      {100, limit + 1, 4, false},
      {0, limit, 2, true},  // an empty message is its trailer alone
      {0, limit + 1, 2, false},
      {LOG_MAX_MESSAGE_SIZE, 0, 0, true},
      {LOG_MAX_MESSAGE_SIZE, kTrailer, 1, false},
  };
  for (uint32_t start : {700u, kRing - 30}) {  // the message inside the ring, and across its end
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "at " << start << ", size " << c.size << ", then "
                                      << c.newer_total << " bytes in " << c.newer_records);
      ResetLogCount();
      advance_to(0, start);
      uint32_t index = GetLogCount(0);
      __tick = 4321;
      std::vector<char> message = pattern(c.size, 7);
      ASSERT_EQ(log_bytes(0, message), 1);
      uint32_t remaining = c.newer_total;
      for (uint32_t r = c.newer_records; r > 0; --r) {
        uint32_t record = r == 1 ? remaining : remaining / r;
        ASSERT_EQ(log_bytes(0, std::vector<char>(record - kTrailer, '\x5A')), 1);
        remaining -= record;
      }
      ASSERT_EQ(GetLogCount(0), index + 1 + c.newer_records);
      Fetched f = fetch(0, index, c.size);
      EXPECT_TRUE(f.guards_intact);
      if (c.held) {
        EXPECT_EQ(f.result, c.size);
        EXPECT_EQ(f.bytes, message);
        EXPECT_EQ(f.tick, 4321u);
      } else {
        EXPECT_EQ(f.result, 0u);
        EXPECT_TRUE(f.outputs_untouched());
        EXPECT_TRUE(f.buffer_untouched());
      }
    }
  }
}

TEST_F(LogRing, LevelsAboveThreeAreRefusedAndTouchNothing) {
  for (uint8_t level = 0; level < LOG_LEVELS; ++level)
    ASSERT_EQ(log_bytes(level, pattern(20, level)), 1);
  std::vector<uint8_t> before[LOG_LEVELS];
  uint64_t cursors[LOG_LEVELS];
  for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
    before[level] = snapshot(level);
    cursors[level] = log_cursor_word(level);
  }
  std::vector<char> message = pattern(20, 0);
  for (int level : {4, 5, 128, 255}) {
    SCOPED_TRACE(level);
    uint8_t l = static_cast<uint8_t>(level);
    EXPECT_EQ(LogMessage(l, message.data(), 20), 0);
    EXPECT_EQ(LogMessage(l, message.data(), LOG_MAX_MESSAGE_SIZE + 1), 0);
    EXPECT_EQ(GetLogCount(l), 0u);
    Fetched f = fetch(l, 0, 20);
    EXPECT_EQ(f.result, 0u);
    EXPECT_TRUE(f.outputs_untouched());
    EXPECT_TRUE(f.buffer_untouched());
  }
  for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
    EXPECT_EQ(log_cursor_word(level), cursors[level]);
    EXPECT_EQ(snapshot(level), before[level]);
  }
}

// ---- writers and a reader at once ---------------------------------------------------------

// Writers log in rounds that each fill less than half the ring, so no writer's span can be
// overwritten while its copy runs; the reader keeps reading at the same time, over records
// being written and over records being wrapped.
// Writers meet here after each round; the last to arrive checks the round first. Blocking on a
// condition variable rather than std::barrier, whose waits spin on some C++ runtimes and starve
// under load (the Windows build under Wine).
class RoundBarrier {
 public:
  RoundBarrier(int parties, std::function<void()> on_round)
      : parties_(parties), on_round_(std::move(on_round)) {}
  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t generation = generation_;
    if (++arrived_ == parties_) {
      on_round_();
      arrived_ = 0;
      ++generation_;
      lock.unlock();
      all_arrived_.notify_all();
      return;
    }
    all_arrived_.wait(lock, [&] { return generation_ != generation; });
  }

 private:
  const int parties_;
  std::function<void()> on_round_;
  std::mutex mutex_;
  std::condition_variable all_arrived_;
  int arrived_ = 0;
  uint64_t generation_ = 0;
};

class ConcurrentLog : public LogRing {
 protected:
  static constexpr int kWriters = 4;
  static constexpr int kRounds = 300;
  static constexpr int kPerRound = 10;
  static constexpr uint32_t kMinSize = 3;
  static constexpr uint32_t kMaxSize = 180;
  static constexpr uint8_t kLevel = 3;
  static_assert(kWriters * kPerRound * (kMaxSize + kTrailer) < kRing / 2);

  uint32_t sizes_[kWriters][kRounds * kPerRound];

  // A message names its writer and sequence number in its first three bytes; the rest follows
  // from them.
  std::vector<char> message(int writer, int seq) const {
    std::vector<char> bytes(sizes_[writer][seq]);
    bytes[0] = static_cast<char>(writer);
    bytes[1] = static_cast<char>(seq & 0xFF);
    bytes[2] = static_cast<char>(seq >> 8);
    for (size_t i = 3; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>((writer * 131 + seq * 31 + i * 7) & 0xFF);
    return bytes;
  }

  // Empty when `bytes` is exactly a message some writer logs; else what is wrong with it.
  std::string identify(const char *bytes, uint32_t size, int *writer, int *seq) const {
    if (size < kMinSize || size > kMaxSize)
      return "size " + std::to_string(size);
    *writer = static_cast<uint8_t>(bytes[0]);
    *seq = static_cast<int>(read_le(reinterpret_cast<const uint8_t *>(bytes) + 1, 2));
    if (*writer >= kWriters || *seq >= kRounds * kPerRound)
      return "unknown writer " + std::to_string(*writer) + " seq " + std::to_string(*seq);
    std::vector<char> expected = message(*writer, *seq);
    if (expected.size() != size || std::memcmp(expected.data(), bytes, size) != 0)
      return "bytes of writer " + std::to_string(*writer) + " seq " + std::to_string(*seq);
    return "";
  }

  std::mutex failures_lock_;
  std::vector<std::string> failures_;
  void fail(const std::string &what) {
    std::lock_guard<std::mutex> hold(failures_lock_);
    if (failures_.size() < 20)
      failures_.push_back(what);
  }

  // Run while no writer writes: the round's records must all be there, one per index, each
  // exactly one of the round's messages.
  void check_round(int round) {
    uint32_t count = GetLogCount(kLevel);
    uint32_t expected_count = static_cast<uint32_t>((round + 1) * kWriters * kPerRound);
    if (count != expected_count)
      return fail("count " + std::to_string(count) + " after round " + std::to_string(round));
    std::vector<bool> seen(kWriters * kPerRound, false);
    std::vector<char> buf(kMaxSize);
    for (uint32_t index = count - kWriters * kPerRound; index < count; ++index) {
      uint32_t size = GetLogMessage(kLevel, index, buf.data(), kMaxSize, nullptr, nullptr, nullptr);
      int writer, seq;
      std::string wrong = identify(buf.data(), size, &writer, &seq);
      if (!wrong.empty())
        return fail("index " + std::to_string(index) + ": " + wrong);
      int slot = writer * kPerRound + seq - round * kPerRound;
      if (seq / kPerRound != round || seen[slot])
        return fail("index " + std::to_string(index) + " repeats or misplaces a message");
      seen[slot] = true;
    }
  }

  // Reads the newest records over and over. Every message handed back, including one that
  // newer records were wrapping over while it was read, must be exactly what its writer wrote.
  uint64_t read_while(const std::atomic<bool> &writing) {
    uint64_t verified = 0;
    std::vector<char> area(kMaxSize + 2 * kGuard, static_cast<char>(kGuardByte));
    char *buf = area.data() + kGuard;
    for (uint32_t pass = 0; writing.load(); ++pass) {
      // Mostly the newest records, which are the ones still being written; now and then
      // deeper, where newer records wrap over older ones.
      uint32_t depth = pass % 16 == 0 ? 64 : 2;
      uint32_t count = GetLogCount(kLevel);
      for (uint32_t back = 1; back <= depth && back <= count; ++back) {
        uint32_t index = count - back;
        uint32_t size = GetLogMessage(kLevel, index, buf, kMaxSize, nullptr, nullptr, nullptr);
        for (size_t i = 0; i < kGuard; ++i)
          if (static_cast<uint8_t>(area[i]) != kGuardByte ||
              static_cast<uint8_t>(area[kGuard + kMaxSize + i]) != kGuardByte) {
            fail("guard bytes overwritten");
            return verified;
          }
        if (size == 0)
          continue;  // not held: being written, or wrapped over
        int writer, seq;
        std::string wrong = identify(buf, size, &writer, &seq);
        if (!wrong.empty()) {
          fail("reader, index " + std::to_string(index) + ": " + wrong);
          return verified;
        }
        ++verified;
      }
    }
    return verified;
  }
};

TEST_F(ConcurrentLog, EveryIndexOnceAndEveryWholeMessageExact) {
  uint32_t seed = std::random_device{}();
  if (const char *given = std::getenv("KARVON_TEST_SEED"))
    seed = static_cast<uint32_t>(std::strtoul(given, nullptr, 0));
  std::printf("seed %u (set KARVON_TEST_SEED to replay)\n", seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<uint32_t> size_of(kMinSize, kMaxSize);
  for (auto &writer : sizes_)
    for (uint32_t &size : writer)
      size = size_of(random);

  int round = 0;
  RoundBarrier rounds(kWriters, [&] { check_round(round++); });
  std::atomic<bool> writing{true};
  uint64_t verified = 0;
  std::thread reader([&] { verified = read_while(writing); });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        for (int k = 0; k < kPerRound; ++k)
          if (log_bytes(kLevel, message(w, r * kPerRound + k)) != 1)
            fail("LogMessage refused a message");
        rounds.arrive_and_wait();
      }
    });
  for (std::thread &t : writers)
    t.join();
  writing.store(false);
  reader.join();
  std::printf("reader verified %llu messages while the writers wrote\n",
              static_cast<unsigned long long>(verified));
  EXPECT_EQ(round, kRounds);
  EXPECT_EQ(GetLogCount(kLevel), static_cast<uint32_t>(kWriters * kRounds * kPerRound));
  for (const std::string &f : failures_)
    ADD_FAILURE() << f;
}

// One writer against one reader: the writer's messages are large and of sizes that repeat,
// so that it wraps the ring every few messages, keeps overwriting what the reader copies, and
// after a reset puts its records exactly where the ones before the reset were. A message
// names its index and the writer's round in its first eight bytes; the rest follows from them.
class LogUnderOneWriter : public LogRing {
 protected:
  static constexpr uint8_t kLevel = 1;
  static constexpr uint32_t kSizes[] = {16000, 8, 9000, 3000, LOG_MAX_MESSAGE_SIZE, 700};

  static uint32_t size_of(uint32_t index) { return kSizes[index % std::size(kSizes)]; }

  static std::vector<char> message(uint32_t round, uint32_t index) {
    std::vector<char> bytes = pattern(size_of(index), index * 7 + round);
    for (int i = 0; i < 4; ++i) {
      bytes[i] = static_cast<char>(index >> (8 * i));
      bytes[4 + i] = static_cast<char>(round >> (8 * i));
    }
    return bytes;
  }

  // Empty when `bytes` is exactly message `index` of some round, which it stores in *round.
  static std::string check(const std::vector<char> &buf, uint32_t size, uint32_t index,
                           uint32_t *round) {
    if (size != size_of(index))
      return "size " + std::to_string(size) + " for index " + std::to_string(index);
    uint32_t named = 0;
    *round = 0;
    for (int i = 0; i < 4; ++i) {
      named |= static_cast<uint32_t>(static_cast<uint8_t>(buf[i])) << (8 * i);
      *round |= static_cast<uint32_t>(static_cast<uint8_t>(buf[4 + i])) << (8 * i);
    }
    if (named != index)
      return "index " + std::to_string(index) + " holds message " + std::to_string(named);
    std::vector<char> expected = message(*round, index);
    if (!std::equal(expected.begin(), expected.end(), buf.begin()))
      return "damaged message " + std::to_string(index) + " of round " + std::to_string(*round);
    return "";
  }

  // Reads the newest and the one before it until the writer is done; every message handed
  // back must be whole, be the one of the index asked for, and come from a round in
  // [round before the read, round after it + 1] (the writer announces a round just after its
  // reset). Returns the number of messages it checked.
  uint64_t read_while(const std::atomic<bool> &writing, const std::atomic<uint32_t> &round,
                      std::string *wrong) {
    uint64_t checked = 0;
    std::vector<char> buf(LOG_MAX_MESSAGE_SIZE);
    while (writing.load()) {
      uint32_t before = round.load(std::memory_order_acquire);
      uint32_t count = GetLogCount(kLevel);
      for (uint32_t back = 1; back <= 2 && back <= count; ++back) {
        uint32_t index = count - back;
        uint32_t size = GetLogMessage(kLevel, index, buf.data(), LOG_MAX_MESSAGE_SIZE, nullptr,
                                      nullptr, nullptr);
        uint32_t after = round.load(std::memory_order_acquire);
        if (size == 0)
          continue;
        uint32_t got_round;
        *wrong = check(buf, size, index, &got_round);
        if (wrong->empty() && (got_round < before || got_round > after + 1))
          *wrong = "message " + std::to_string(index) + " of round " + std::to_string(got_round) +
                   " read in rounds " + std::to_string(before) + " to " + std::to_string(after);
        if (!wrong->empty())
          return checked;
        ++checked;
      }
    }
    return checked;
  }

  void expect_newest(uint32_t round) {
    uint32_t count = GetLogCount(kLevel);
    ASSERT_GT(count, 0u);
    std::vector<char> buf(LOG_MAX_MESSAGE_SIZE);
    uint32_t size = GetLogMessage(kLevel, count - 1, buf.data(), LOG_MAX_MESSAGE_SIZE, nullptr,
                                  nullptr, nullptr);
    uint32_t got_round;
    EXPECT_EQ(check(buf, size, count - 1, &got_round), "");
    EXPECT_EQ(got_round, round);
  }
};

TEST_F(LogUnderOneWriter, AReaderOfTheNewestGetsWholeMessagesWhileTheRingWraps) {
  constexpr uint32_t kMessages = 6000;
  std::atomic<bool> writing{true};
  std::atomic<uint32_t> round{0};
  std::string wrong;
  uint64_t checked = 0;
  std::thread reader([&] { checked = read_while(writing, round, &wrong); });
  for (uint32_t index = 0; index < kMessages; ++index)
    ASSERT_EQ(log_bytes(kLevel, message(0, index)), 1);
  writing.store(false);
  reader.join();
  std::printf("reader checked %llu messages while the ring wrapped\n",
              static_cast<unsigned long long>(checked));
  EXPECT_EQ(wrong, "");
  EXPECT_EQ(GetLogCount(kLevel), kMessages);
  expect_newest(0);
}

TEST_F(LogUnderOneWriter, AfterAResetNoMessageFromBeforeItIsHandedBack) {
  constexpr uint32_t kRounds = 2000;
  constexpr uint32_t kPerRound = 3;  // 16000, 8 and 9000 bytes: the same places every round
  std::atomic<bool> writing{true};
  std::atomic<uint32_t> round{0};
  std::string wrong;
  uint64_t checked = 0;
  std::thread reader([&] { checked = read_while(writing, round, &wrong); });
  for (uint32_t r = 1; r <= kRounds; ++r) {
    ResetLogCount();
    round.store(r, std::memory_order_release);
    for (uint32_t index = 0; index < kPerRound; ++index)
      ASSERT_EQ(log_bytes(kLevel, message(r, index)), 1);
  }
  writing.store(false);
  reader.join();
  std::printf("reader checked %llu messages across %u resets\n",
              static_cast<unsigned long long>(checked), kRounds);
  EXPECT_EQ(wrong, "");
  EXPECT_EQ(GetLogCount(kLevel), kPerRound);
  expect_newest(kRounds);
}

}  // namespace
