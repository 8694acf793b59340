// The 32-bit and 64-bit compare-exchange.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "karvon.h"

namespace {

TEST(AtomicCompareExchange, StoresOnlyOverTheComparedValue) {
  int32_t word = 5;
  EXPECT_EQ(AtomicCompareExchange(&word, 4, 9), 5);
  EXPECT_EQ(word, 5);
  EXPECT_EQ(AtomicCompareExchange(&word, 5, 9), 5);
  EXPECT_EQ(word, 9);
}

TEST(AtomicCompareExchange64, ComparesBothHalves) {
  const int64_t start = 0x0000000100000005;
  struct Case {
    int64_t compared;
    bool replaced;
  } cases[] = {
      {0x0000000200000005, false},  // differs only in the upper half
      {0x0000000100000006, false},  // differs only in the lower half
      {0x0000000000000005, false},
      {start, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.compared);
    int64_t word = start;
    EXPECT_EQ(AtomicCompareExchange64(&word, c.compared, -7), start);
    EXPECT_EQ(word, c.replaced ? -7 : start);
  }
}

// A 64-bit member of a struct is only 4-aligned on 32-bit Windows; the exchange must work there
// too (and takes the aligned path elsewhere).
TEST(AtomicCompareExchange64, WorksOnAStructMember) {
  struct {
    int32_t before;
    int64_t word;
  } record = {1, -1};
  EXPECT_EQ(AtomicCompareExchange64(&record.word, -1, INT64_MIN), -1);
  EXPECT_EQ(record.word, INT64_MIN);
  EXPECT_EQ(record.before, 1);
}

// Threads count up through retried exchanges; a lost update shows as a short total. The 64-bit
// count starts just below a carry into the upper half, so carries are among the exchanges.
TEST(CompareExchange, ConcurrentIncrementsAreNeverLost) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  int32_t word32 = 0;
  const int64_t start64 = 0x00000000FFFFF000;
  int64_t word64 = start64;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        int32_t seen32 = AtomicCompareExchange(&word32, 0, 0);
        int32_t previous32;
        while ((previous32 = AtomicCompareExchange(&word32, seen32, seen32 + 1)) != seen32)
          seen32 = previous32;
        int64_t seen64 = AtomicCompareExchange64(&word64, 0, 0);
        int64_t previous64;
        while ((previous64 = AtomicCompareExchange64(&word64, seen64, seen64 + 1)) != seen64)
          seen64 = previous64;
      }
    });
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(word32, kThreads * kEach);
  EXPECT_EQ(word64, start64 + kThreads * kEach);
}

}  // namespace
