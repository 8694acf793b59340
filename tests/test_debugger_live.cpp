// The debugger with the PLC thread running: a host on the test thread registers, forces and
// reads buffers as cycles hand them over, and the retained variables live through a stop.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "karvon_app.h"
#include "runtime/internal.h"
#include "tests/debug_table.h"
#include "tests/fixtures.h"

#ifndef _WIN32
#include "platform/test_hooks.h"
#endif

namespace {

// The 15 rows of STEP1 as one buffer holds them.
constexpr uint32_t kStep1Width[15] = {2, 2, 2, 1, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1};
enum Step1Row {
  SET_WORD,
  GATE_WORD,
  CLOCK_WORD,
  LATCH_OUT,
  HOLD_OUT,
  TOGGLE_WORD,
  ONES_WORD,
  SET_ACTIVE,
  GATE_ACTIVE,
  CLOCK_ACTIVE,
  LATCH_STATE,
  HOLD_STATE,
  CLOCK_EDGE,
  CLOCK_MEMORY,
  TOGGLE_STATE
};
using Step1Values = std::array<uint32_t, 15>;

Step1Values decode_step1(const std::vector<uint8_t> &data) {
  Step1Values v{};
  size_t at = 0;
  for (size_t row = 0; row < 15 && at + kStep1Width[row] <= data.size(); ++row) {
    v[row] = static_cast<uint32_t>(read_le(&data[at], kStep1Width[row]));
    at += kStep1Width[row];
  }
  return v;
}

// A host at a 1 ms period, on the test thread.
class LiveDebug : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ticktime_ = common_ticktime__;
    saved_plc_id_ = PLC_ID;
    common_ticktime__ = 1000000;
    PLC_ID = nullptr;
    plc_store(__DEBUG, uint8_t{0});
  }
  void TearDown() override {
    stopPLC();
    common_ticktime__ = saved_ticktime_;
    PLC_ID = saved_plc_id_;
    debug_use_table(nullptr, 0);
    retain_use_table(nullptr, 0, nullptr, 0);
    plc_store(__DEBUG, uint8_t{0});
  }
  static void start() { ASSERT_EQ(startPLC(0, nullptr), 0); }

  // Replaces the registrations under the debug section, as a host does.
  template <typename F>
  static void registered(F &&register_all) {
    suspendDebug(0);
    ResetDebugVariables();
    register_all();
    resumeDebug();
  }

  struct Buffer {
    uint32_t tick = 0;
    std::vector<uint8_t> data;
  };
  // The next buffer a cycle hands over; released unless `keep`.
  static Buffer next(bool keep = false) {
    Buffer b;
    uint32_t size = 0;
    void *data = nullptr;
    EXPECT_EQ(GetDebugData(&b.tick, &size, &data), 0);
    if (data != nullptr)
      b.data = bytes_of(data, size);
    if (!keep) {
      EXPECT_EQ(FreeDebugData(), 1);
    }
    return b;
  }
  static void wait_ticks_after(uint32_t tick, uint32_t n) {
    while (plc_current_tick() < tick + n)
      std::this_thread::yield();
  }

  // Outlive TearDown, which stops the PLC and releases the forces over the table.
  std::optional<ScopedTempDir> dir;
  TestTable t;
  uint64_t saved_ticktime_ = 0;
  const char *saved_plc_id_ = nullptr;
};

void trace_step1() {
  for (uint32_t row = 0; row < 15; ++row)
    ASSERT_EQ(RegisterDebugVariable(row, nullptr), 0);
}

TEST_F(LiveDebug, EveryBufferHoldsTheFifteenRowsAtTheEndOfItsCycle) {
  start();
  registered(trace_step1);
  uint32_t last = 0;
  for (int i = 0; i < 50; ++i) {
    Buffer b = next();
    ASSERT_EQ(b.data.size(), 20u);
    if (i > 0) {
      EXPECT_GT(b.tick, last);
    }
    last = b.tick;
    Step1Values v = decode_step1(b.data);
    EXPECT_EQ(v[ONES_WORD], 0xFFFFu);
    EXPECT_EQ(v[LATCH_OUT], v[LATCH_STATE] ? 0u : 1u);
    EXPECT_EQ(v[HOLD_OUT], v[HOLD_STATE] ? 0u : 1u);
    EXPECT_EQ(v[TOGGLE_WORD], v[TOGGLE_STATE] ? 0u : 0xFFFFu);
    EXPECT_EQ(v[SET_ACTIVE], v[SET_WORD] == 0 ? 1u : 0u);
    EXPECT_EQ(v[CLOCK_MEMORY], v[CLOCK_ACTIVE]);
  }
}

TEST_F(LiveDebug, ForcedInputsDriveTheOutputs) {
  start();
  auto force_inputs = [](uint16_t set, uint16_t gate, uint16_t clock) {
    registered([&] {
      trace_step1();
      ASSERT_EQ(RegisterDebugVariable(SET_WORD, &set), 0);
      ASSERT_EQ(RegisterDebugVariable(GATE_WORD, &gate), 0);
      ASSERT_EQ(RegisterDebugVariable(CLOCK_WORD, &clock), 0);
    });
  };
  // The program needs up to two executions to follow; the bound only ends a failing test.
  auto settle = [](auto &&done) {
    for (int i = 0; i < 1000; ++i) {
      Step1Values v = decode_step1(next().data);
      if (done(v))
        return v;
    }
    ADD_FAILURE() << "the outputs never followed";
    return Step1Values{};
  };
  auto stays = [](auto &&holds) {
    for (int i = 0; i < 5; ++i)
      EXPECT_TRUE(holds(decode_step1(next().data))) << i;
  };

  uint16_t zero = 0;
  registered([&] {  // an output held against the program's stores, then released
    trace_step1();
    ASSERT_EQ(RegisterDebugVariable(ONES_WORD, &zero), 0);
  });
  stays([](const Step1Values &v) { return v[ONES_WORD] == 0; });
  force_inputs(0, 1, 0);  // set with the gate closed: the latch sets
  settle([](const Step1Values &v) { return v[ONES_WORD] == 0xFFFF; });
  // Seen set in a cycle that ran with the gate closed, it holds from then on.
  settle([](const Step1Values &v) { return v[GATE_ACTIVE] == 0 && v[LATCH_STATE] == 1; });
  force_inputs(1, 1, 0);  // set released: the latch holds
  stays([](const Step1Values &v) { return v[LATCH_STATE] == 1 && v[LATCH_OUT] == 0; });
  force_inputs(1, 0, 0);  // the gate opens: the latch resets, the hold follows the set
  Step1Values v = settle([](const Step1Values &v) { return v[LATCH_OUT] == 1; });
  EXPECT_EQ(v[HOLD_OUT], 1u);

  uint32_t toggle = v[TOGGLE_WORD];
  force_inputs(1, 0, 9);  // the clock leaves zero: no toggle
  v = settle([](const Step1Values &v) { return v[CLOCK_ACTIVE] == 0; });
  EXPECT_EQ(v[TOGGLE_WORD], toggle);
  force_inputs(1, 0, 0);  // and returns to zero: one toggle
  settle([](const Step1Values &v) { return v[CLOCK_ACTIVE] == 1; });
  stays([&](const Step1Values &v) { return v[TOGGLE_WORD] == (toggle ^ 0xFFFFu); });
}

TEST_F(LiveDebug, NoNewBufferUntilTheHostFreesIt) {
  start();
  IEC_BOOL on = 1;
  registered([&] {
    ASSERT_EQ(RegisterDebugVariable(CLOCK_EDGE, &on), 0);  // TOGGLE_STATE flips every cycle
    ASSERT_EQ(RegisterDebugVariable(TOGGLE_STATE, nullptr), 0);
  });
  Buffer held = next(/*keep=*/true);
  wait_ticks_after(held.tick, 5);
  EXPECT_EQ(WaitForSingleObject(debug_wait_sem, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "a buffer was signalled";
  EXPECT_EQ(bytes_of(trace_buffer, held.data.size()), held.data);
  EXPECT_EQ(FreeDebugData(), 1);
  EXPECT_GE(next().tick, held.tick + 5) << "only a cycle after the release hands over";
}

TEST_F(LiveDebug, ReferenceAndWriteBackForcesOverATableOfTheirOwn) {
  t.fill(16, 0x30, 0);    // an empty STRING takes one byte
  t.fill(36, 0x31, 126);  // a full one 127
  t.install();
  start();
  uint32_t wb = 0xC0FFEE00;
  uint16_t ref = 0x4242;
  std::vector<uint8_t> s = TestTable::pattern(56, 5, 9);
  registered([&] {
    ASSERT_EQ(RegisterDebugVariable(40, &wb), 0);
    ASSERT_EQ(RegisterDebugVariable(23, &ref), 0);
    ASSERT_EQ(RegisterDebugVariable(56, s.data()), 0);
    ASSERT_EQ(RegisterDebugVariable(16, nullptr), 0);
    ASSERT_EQ(RegisterDebugVariable(36, nullptr), 0);
  });
  std::vector<uint8_t> expected = bytes_of(&wb, 4);
  for (const auto &part :
       {bytes_of(&ref, 2), TestTable::encode(56, s), TestTable::encode(16, t.own_bytes(16)),
        TestTable::encode(36, t.own_bytes(36))})
    expected.insert(expected.end(), part.begin(), part.end());
  ASSERT_EQ(expected.size(), 4u + 2u + 10u + 1u + 127u);

  Buffer held = next(/*keep=*/true);  // the variables are the host's until it frees the buffer
  EXPECT_EQ(held.data, expected);
  EXPECT_EQ(t.vars.s0.wb_own, wb);
  EXPECT_EQ(t.own_bytes(56), s);
  EXPECT_EQ(t.vars.s3.ref_own, 0u) << "a reference force never reaches the variable";
  t.vars.s0.wb_own = 1;
  wait_ticks_after(held.tick, 3);
  EXPECT_EQ(t.vars.s0.wb_own, 1u) << "no write-back while the host holds the buffer";
  EXPECT_EQ(FreeDebugData(), 1);
  held = next(/*keep=*/true);
  EXPECT_EQ(held.data, expected);
  EXPECT_EQ(t.vars.s0.wb_own, wb);
  EXPECT_EQ(FreeDebugData(), 1);
}

TEST_F(LiveDebug, FiveHundredTwelveEightByteValuesHandOver4088Bytes) {
  t.install();
  start();
  registered([] {
    for (int i = 0; i < 512; ++i)
      ASSERT_EQ(RegisterDebugVariable(9, nullptr), 0);
  });
  EXPECT_EQ(next().data.size(), 4088u);
  EXPECT_EQ(next().data.size(), 4088u);
}

TEST_F(LiveDebug, StopReleasesAHostThreadWaitingWithAnEmptyBuffer) {
#ifdef _WIN32
  GTEST_SKIP() << "needs the platform layer's seam to see the host thread wait";
#else
  start();  // debugging off: no cycle hands over a buffer
  std::atomic<int> result{-1};
  std::atomic<uint32_t> size{99}, tick{0};
  std::thread host([&] {
    uint32_t t = 0, n = 99;
    void *data = nullptr;
    result = GetDebugData(&t, &n, &data);
    size = n;
    tick = t;
  });
  ASSERT_TRUE(seam_wait_for_waiters(debug_wait_sem, 1));
  stopPLC();
  host.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(size.load(), 0u);
  EXPECT_EQ(tick.load(), plc_current_tick()) << "the tick of the final cycle";
#endif
}

TEST_F(LiveDebug, ARetainedVariableIsKeptAcrossStopAndStart) {
  dir.emplace();
  for (uint32_t code : {0u, 16u, 23u})
    *t.var[code].flags |= CELL_RETAIN;
  for (uint32_t code : {0u, 16u, 23u})
    t.fill(code, 1);
  t.install();
  uint32_t warnings = GetLogCount(1);
  start();
  EXPECT_EQ(GetLogCount(1), warnings + 1) << "no file at the first start";
  stopPLC();  // the final cycle saves
  EXPECT_EQ(read_file("retain_buffer_file").size(), 8u + 4u + 127u + 2u + 4u);
  for (uint32_t code : {0u, 16u, 23u})
    t.fill(code, 2);
  start();
  EXPECT_EQ(GetLogCount(1), warnings + 1);
  for (uint32_t code : {0u, 16u, 23u})
    EXPECT_EQ(t.own_bytes(code), TestTable::pattern(code, 1)) << code;
  stopPLC();
}

}  // namespace
