// Tick alignment: calibration by counting calls and the re-arming of the periodic timer.
// The wall clock and the record of the timer's arming come from the POSIX layer's seams, so
// these tests run natively only. No PLC thread runs: each test owns a real timer in PLC_timer
// and plays the cycles itself by setting __tick and __CURRENT_TIME.
#include <gtest/gtest.h>

#include "runtime/internal.h"

#ifndef _WIN32

#include <initializer_list>

#include "platform/posix/seams.h"

namespace {

constexpr int64_t kEpochMs = 1700000000000;  // 2023-11-14, wall clock at test time 0
constexpr uint64_t kMs = 1000000;

class TickAlign : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ticktime_ = common_ticktime__;
    saved_timer_ = PLC_timer;
    PLC_timer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
    ASSERT_NE(PLC_timer, nullptr);
    plc_timer_live.store(true);
    common_ticktime__ = 100 * kMs;
    // Back to idle whatever an earlier test left: a calibration that measured no time.
    at(0);
    align_tick(-1);
    align_tick(0);
  }

  void TearDown() override {
    plc_timer_live.store(false);
    if (PLC_timer != nullptr)
      CloseHandle(PLC_timer);
    PLC_timer = saved_timer_;
    common_ticktime__ = saved_ticktime_;
    seam_use_real_wall_clock();
  }

  static void at(int64_t ms) { seam_set_wall_clock_ms(kEpochMs + ms); }

  // What the PLC thread does at the start of a cycle.
  static void new_cycle_stamped_at(int64_t ms) {
    int64_t wall = kEpochMs + ms;
    __CURRENT_TIME.seconds = static_cast<int32_t>(wall / 1000);
    __CURRENT_TIME.nanoseconds = static_cast<int32_t>(wall % 1000) * 1000000;
    __tick = __tick + 1;
  }

  static void calibrate_at(std::initializer_list<int64_t> call_ms) {
    for (int64_t ms : call_ms) {
      at(ms);
      align_tick(-1);
    }
  }

  static uint64_t armings() { return seam_last_timer_arming().count; }

  static void expect_armed(uint64_t before, int64_t due_100ns, LONG period_ms) {
    seam_timer_arming last = seam_last_timer_arming();
    EXPECT_EQ(last.count, before + 1);
    EXPECT_EQ(last.due_100ns, due_100ns);
    EXPECT_EQ(last.period_ms, period_ms);
  }

 private:
  uint64_t saved_ticktime_ = 0;
  HANDLE saved_timer_ = nullptr;
};

struct AlignCase {
  const char *what;
  uint64_t tick_ns;
  std::initializer_list<int64_t> calibration_ms;
  int64_t align_ms;  // the non-negative call that ends the calibration
  int64_t stamp_ms;  // when the running cycle was stamped
  int phase_percent;
  int64_t due_100ns;  // negative: relative; 0 or positive fires at once
  LONG period_ms;
};

const AlignCase kAlignCases[] = {
    // Tsync 250 ms, Nticks 2, FreqCorr 50 ms: P 125 ms, Q 12.5 ms, corrected 133.75 ms.
    {"outside 250 ms, phase 10", 100 * kMs, {0, 250, 500, 750}, 1000, 970, 10, -1037500, 133},
    // Nticks 1: the period is P = Tsync, corrected 160 ms only for the first expiry.
    {"outside 150 ms, phase 20", 100 * kMs, {0, 150}, 300, 260, 20, -1200000, 150},
    // Nticks 0, FreqCorr 20 ms: Q' 15 ms, corrected 112 ms.
    {"outside 30 ms, phase 50", 100 * kMs, {0}, 30, 23, 50, -1050000, 112},
    // TT an exact multiple of Tsync: the next tick goes four outside periods on, not three.
    {"TT 90 ms, outside 30 ms", 90 * kMs, {0}, 30, 30, 0, -1200000, 120},
    // The running cycle has lasted past the corrected period (268.75 ms): fire at once.
    {"cycle overran", 100 * kMs, {0, 250}, 500, 200, 10, 312500, 268},
    // A stamp older than 2^32 ns: elapsed is 5 s mod 2^32 = 705.032704 ms.
    {"stamp 5 s old", 100 * kMs, {0}, 30, 30 - 5000, 50, -1050000, 810},
    // corrected -485 ms: the shortest period, not a negative one read as unsigned.
    {"phase 1000", 100 * kMs, {0, 250, 500, 750}, 1000, 970, 1000, 5150000, 1},
};

TEST_F(TickAlign, WorkedExamplesArmTheTimer) {
  for (const AlignCase &c : kAlignCases) {
    SCOPED_TRACE(c.what);
    common_ticktime__ = c.tick_ns;
    calibrate_at(c.calibration_ms);
    new_cycle_stamped_at(c.stamp_ms);
    at(c.align_ms);
    uint64_t before = armings();
    align_tick(c.phase_percent);
    expect_armed(before, c.due_100ns, c.period_ms);
  }
}

TEST_F(TickAlign, CalibrationCountsCallsAndRestarts) {
  // Idle: a non-negative call does nothing.
  uint64_t before = armings();
  at(50);
  align_tick(10);
  EXPECT_EQ(armings(), before);

  // Three calls, 100 ms apart, ended at 300 ms: Tsync = 300 / 3 = 100 ms (Nticks 1).
  calibrate_at({0, 100, 200});
  new_cycle_stamped_at(300);
  at(300);
  before = armings();
  align_tick(0);
  expect_armed(before, -1000000, 100);

  // Calibrated: each further call aligns with the same measurement. Q 20 ms, elapsed 10 ms.
  new_cycle_stamped_at(390);
  at(400);
  before = armings();
  align_tick(20);
  expect_armed(before, -800000, 100);

  // A calibration call drops the measurement and starts over from its own instant.
  calibrate_at({1000, 1250});
  new_cycle_stamped_at(1470);
  at(1500);
  before = armings();
  align_tick(10);
  expect_armed(before, -1037500, 133);
}

TEST_F(TickAlign, NoMeasuredTimeEndsInIdle) {
  struct {
    const char *what;
    int64_t end_ms;
  } cases[] = {{"same millisecond", 0}, {"clock stepped back", -40}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    calibrate_at({0});
    new_cycle_stamped_at(c.end_ms);
    at(c.end_ms);
    uint64_t before = armings();
    align_tick(10);
    EXPECT_EQ(armings(), before);
    // Idle, not still calibrating: a later call would otherwise measure 250 ms and re-arm.
    at(250);
    align_tick(10);
    EXPECT_EQ(armings(), before);
  }
}

TEST_F(TickAlign, ShortOutsidePeriodRearmsOncePerTick) {
  calibrate_at({0});  // ended at 30 ms: Tsync 30 ms
  new_cycle_stamped_at(23);
  at(30);
  uint64_t before = armings();
  align_tick(50);
  expect_armed(before, -1050000, 112);

  at(60);  // the next sync instant, still in the same tick
  align_tick(50);
  EXPECT_EQ(armings(), before + 1);

  new_cycle_stamped_at(83);
  at(90);
  align_tick(50);
  expect_armed(before + 1, -1050000, 112);
}

TEST_F(TickAlign, ShortOutsidePeriodKeepsAligningAcrossTickWrap) {
  calibrate_at({0});
  __tick = 0xFFFFFFFEu;
  new_cycle_stamped_at(23);  // tick 4294967295
  at(30);
  uint64_t before = armings();
  align_tick(50);
  expect_armed(before, -1050000, 112);

  new_cycle_stamped_at(123);  // tick 0, below last_tick: a new tick all the same
  at(130);
  align_tick(50);
  expect_armed(before + 1, -1050000, 112);

  at(160);
  align_tick(50);
  EXPECT_EQ(armings(), before + 2);
}

TEST_F(TickAlign, WithoutRunningTimerCalibratesButArmsNothing) {
  plc_timer_live.store(false);
  calibrate_at({0, 250, 500, 750});
  at(1000);
  uint64_t before = armings();
  align_tick(10);  // ends the calibration: Tsync 250 ms
  EXPECT_EQ(armings(), before);

  plc_timer_live.store(true);
  new_cycle_stamped_at(1220);
  at(1250);
  align_tick(10);
  expect_armed(before, -1037500, 133);
}

TEST_F(TickAlign, ZeroTickPeriodBeforeStartDividesNothing) {
  plc_timer_live.store(false);
  common_ticktime__ = 0;
  calibrate_at({0});
  at(30);
  align_tick(10);  // no tick period yet: the calibration goes on

  plc_timer_live.store(true);
  common_ticktime__ = 100 * kMs;
  new_cycle_stamped_at(50);
  at(60);  // Tsync 60 ms: Nticks 0, FreqCorr 20 ms, corrected 130 ms
  uint64_t before = armings();
  align_tick(0);
  expect_armed(before, -1200000, 130);
}

}  // namespace

#else

TEST(TickAlign, NeedsThePosixSeams) { GTEST_SKIP() << "clock and timer seams are POSIX-only"; }

#endif
