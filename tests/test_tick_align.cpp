// Tick alignment: calibration by counting calls and the re-arming of the periodic timer.
// The wall clock and the record of the timer's arming come from the POSIX layer's seams, so
// most of these tests run natively only; the last one runs on both targets, on the real clock
// and the real timer. No PLC thread runs: each test owns a real timer in PLC_timer and plays
// the cycles itself by setting __tick and __CURRENT_TIME.
#include <gtest/gtest.h>

#include "karvon_app.h"
#include "runtime/internal.h"

#ifndef _WIN32

#include <initializer_list>

#include "platform/test_hooks.h"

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
    // Back to idle whatever an earlier test left: whatever the first pair ends in, the second
    // starts a calibration now and ends it after no measured time.
    at(0);
    for (int pair = 0; pair < 2; ++pair) {
      align_tick(-1);
      align_tick(0);
    }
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
  static void new_cycle_stamped_at(int64_t ms) { new_cycle_stamped_wall(kEpochMs + ms); }

  static void new_cycle_stamped_wall(int64_t wall) {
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
    // A stamp older than 2^32 ns is still 5 s old: corrected 100 + 20 + 5000 - 15 ms.
    {"stamp 5 s old", 100 * kMs, {0}, 30, 30 - 5000, 50, -1050000, 5105},
    // Tick 3 s, outside 6 s (Nticks 2, FreqCorr 0), stamp 2.5 s old: corrected 4250 ms.
    {"3 s tick, stamp 2.5 s old", 3000 * kMs, {0}, 6000, 3500, 0, -17500000, 4250},
    // The stamp lies 30 ms after the call (clock stepped back): corrected 103.75 ms, and the
    // first expiry comes one corrected period from now, not 133.75 ms.
    {"stamp ahead of the call", 100 * kMs, {0, 250, 500, 750}, 1000, 1030, 10, -1037500, 103},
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

// A calibration whose span holds a step of the wall clock measures no outside clock's period:
// nothing is armed, and the call starts a new calibration, so the next call, one outside
// period later, aligns with the true period.
TEST_F(TickAlign, CalibrationAcrossAClockStepStartsOver) {
  constexpr int64_t kYear2000Ms = 946684800000;
  constexpr int64_t kDayMs = 86400000;
  struct Case {
    const char *what;
    uint64_t tick_ns;
    std::initializer_list<int64_t> calibration_ms;  // absolute wall clock, ms since 1970
    int64_t stepped_ms;                             // the call that ends the calibration
    int64_t outside_ms;                             // the true outside period
    int64_t elapsed_ms;  // since the running cycle's stamp, at the call that aligns
    int64_t due_100ns;
    LONG period_ms;
  } cases[] = {
      // Tsync would be 7.5 years and Nticks wrap to a negative count: first tick in 6.7 years.
      {"100 ms tick, clock stepped from 1970 to 2000",
       100 * kMs,
       {0, 250, 500, 750},
       kYear2000Ms + 1000,
       250,
       30,
       -1037500,
       133},
      // Nticks would wrap the 32-bit count: first tick 22.5 days away. Then Tsync 10 ms,
      // Nticks 10: corrected 1 ms - 0.1 ms / 10.
      {"1 ms tick, clock stepped 100 days",
       kMs,
       {kEpochMs},
       kEpochMs + 100 * kDayMs,
       10,
       0,
       -9900,
       1},
      // 12 hours are below a day but hold 4.32e9 ticks of 10 us. Then Tsync 20 ms, Nticks
      // 2000: the phase error of 1 us spreads to nothing per tick.
      {"10 us tick, 12 hours", 10000, {kEpochMs}, kEpochMs + kDayMs / 2, 20, 0, -100, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    common_ticktime__ = c.tick_ns;
    for (int64_t ms : c.calibration_ms) {
      seam_set_wall_clock_ms(ms);
      align_tick(-1);
    }
    seam_set_wall_clock_ms(c.stepped_ms);
    new_cycle_stamped_wall(c.stepped_ms);
    uint64_t before = armings();
    align_tick(10);
    EXPECT_EQ(armings(), before);

    int64_t next = c.stepped_ms + c.outside_ms;
    new_cycle_stamped_wall(next - c.elapsed_ms);
    seam_set_wall_clock_ms(next);
    align_tick(10);
    expect_armed(before, c.due_100ns, c.period_ms);
  }
}

// Any tick period a host may write: the arithmetic stays in range (the sanitizer suites catch
// a signed overflow) and the timer gets its longest period, not a wrapped one.
TEST_F(TickAlign, HugeTickPeriodArmsTheLongestPeriod) {
  // Worked with as 2147483647 ms: outside 250 ms gives FreqCorr 250 - 147 = 103 ms, Q' 25 ms,
  // elapsed 10 ms, corrected 2147483735 ms, first expiry 2147483725 ms.
  for (uint64_t tt :
       {uint64_t{0x7FFFFFFF} * kMs + 1, uint64_t{1} << 63, ~uint64_t{0} - 1, ~uint64_t{0}}) {
    SCOPED_TRACE(tt);
    common_ticktime__ = tt;
    calibrate_at({0});
    new_cycle_stamped_at(240);
    at(250);
    uint64_t before = armings();
    align_tick(10);
    expect_armed(before, -int64_t{2147483725} * 10000, 0x7FFFFFFF);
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

#endif

namespace {

// On the system's own clock and timer: a calibration over at least a millisecond, then an
// alignment, arms the running PLC's timer, which then fires. Nothing else arms this timer, so
// without the alignment the wait would run out. Whatever state earlier calls left, the -1 call
// starts or continues a calibration that began no later than the reading taken after it.
TEST(TickAlignOnTheSystemClock, ACalibratedAlignmentArmsTheTimer) {
  HANDLE saved_timer = PLC_timer;
  uint64_t saved_ticktime = common_ticktime__;
  PLC_timer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
  ASSERT_NE(PLC_timer, nullptr);
  EXPECT_EQ(WaitForSingleObject(PLC_timer, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  plc_timer_live.store(true);
  common_ticktime__ = 100000000;  // 100 ms

  align_tick(-1);
  PLC_Timespec begun, now;
  PLC_GetTime(&begun);
  do {  // the clock moves on in milliseconds
    SwitchToThread();
    PLC_GetTime(&now);
  } while (now.seconds == begun.seconds && now.nanoseconds == begun.nanoseconds);
  __CURRENT_TIME = now;  // a new cycle, stamped now
  __tick = __tick + 1;
  align_tick(0);
  EXPECT_EQ(WaitForSingleObject(PLC_timer, 10000), static_cast<DWORD>(WAIT_OBJECT_0));

  plc_timer_live.store(false);
  CloseHandle(PLC_timer);
  PLC_timer = saved_timer;
  common_ticktime__ = saved_ticktime;
}

}  // namespace
