// Tick alignment: locks the scan cycle to an outside periodic clock whose instants the host
// reports by calling align_tick. Negative calls measure the outside period by counting calls;
// every later non-negative call re-phases the periodic timer.
#include <cstdint>

#include "runtime/internal.h"

static constexpr int32_t kIdle = -1;
static constexpr int32_t kCalibrated = -2;

// kIdle, kCalibrated, or (0 and up) the number of calibration calls after the first.
// All of this state outlives stop and start; calls must not overlap, so it takes no lock.
static int32_t calibration_count = kIdle;
static PLC_Timespec cal_begin = {0, 0};
static int64_t Tsync = 0;     // measured outside period, ns
static int64_t Nticks = 0;    // whole tick periods in Tsync
static int64_t FreqCorr = 0;  // stretch of the tick period that keeps ticks in step with Tsync
static uint32_t last_tick = 0;

// The longest outside period that can be a real one: a measurement above it spanned a step of
// the wall clock (an unset clock corrected during calibration, say).
static constexpr int64_t kLongestOutsidePeriod = int64_t{86400} * 1000000000;
static constexpr int64_t kMostTicksPerPeriod = int64_t{1} << 31;
// The longest period the timer takes (its period is a signed 32-bit count of milliseconds).
// Any longer tick period is worked with as this one, which keeps every sum below in range.
static constexpr int64_t kLongestTick = int64_t{0x7FFFFFFF} * 1000000;

static void count_calibration_call() {
  if (calibration_count == kCalibrated)
    calibration_count = kIdle;
  if (calibration_count == kIdle)
    PLC_GetTime(&cal_begin);
  if (calibration_count < INT32_MAX)
    ++calibration_count;
}

// Fixes the measured period. A measurement of no time (calls quicker than the clock's
// millisecond, or the wall clock stepped back) leaves no result: back to idle. A period that
// cannot be an outside clock's (more than a day, or more ticks than the count can hold) came
// from a wall-clock step inside the calibration: a new calibration starts at this call, which
// is a sync instant like any other, so the next call measures one clean period.
static bool end_calibration(const PLC_Timespec &now, int64_t tt) {
  int64_t measured = (int64_t{now.seconds} - cal_begin.seconds) * 1000000000 +
                     (int64_t{now.nanoseconds} - cal_begin.nanoseconds);
  int64_t sync = measured / (int64_t{calibration_count} + 1);
  if (sync <= 0) {
    calibration_count = kIdle;
    return false;
  }
  int64_t ticks = sync / tt;
  if (sync > kLongestOutsidePeriod || ticks > kMostTicksPerPeriod) {
    cal_begin = now;
    calibration_count = 0;
    return false;
  }
  Tsync = sync;
  Nticks = ticks;
  if (Nticks > 0)
    FreqCorr = sync % tt;
  else  // TT + FreqCorr: the smallest multiple of Tsync above TT
    FreqCorr = sync - tt % sync;
  calibration_count = kCalibrated;
  return true;
}

// Time since the running cycle was stamped. Both stamps hold 32-bit seconds, so the difference
// stays far inside 64 bits whatever the clock did in between.
static int64_t time_since_cycle_stamp(const PLC_Timespec &now) {
  PLC_Timespec stamp = plc_current_time();
  return (int64_t{now.seconds} - stamp.seconds) * 1000000000 +
         (int64_t{now.nanoseconds} - stamp.nanoseconds);
}

// Products are formed modulo 2^64 so that an absurd phase cannot overflow.
static int64_t wrapping_product(int32_t phase_percent, int64_t span) {
  return static_cast<int64_t>(static_cast<uint64_t>(int64_t{phase_percent}) *
                              static_cast<uint64_t>(span));
}

// The next tick comes `corrected` after the running cycle's stamp. A stamp that lies ahead of
// the call (the clock stepped back, or the cycle began just after the call read the clock)
// would put it further out than one corrected period: it then comes one corrected period
// from now.
static void rearm(int64_t corrected, int64_t elapsed, int64_t period) {
  int64_t first = elapsed < 0 ? corrected : corrected - elapsed;
  // A period of zero or below asks for the shortest one; as an unsigned count it would
  // become an enormous one and stall the PLC.
  PLC_SetTimer(first, static_cast<uint64_t>(period > 0 ? period : 0));
}

static void align(int32_t phase_percent, int64_t TT) {
  PLC_Timespec now;
  PLC_GetTime(&now);
  int64_t elapsed = time_since_cycle_stamp(now);
  bool timer_live = plc_timer_live.load();
  if (Nticks > 0) {
    int64_t P = TT + FreqCorr / Nticks;
    int64_t Q =
        static_cast<int64_t>(static_cast<uint64_t>(wrapping_product(phase_percent, P)) / 100);
    int64_t corrected = TT + (elapsed - Q + FreqCorr) / Nticks;
    if (timer_live)
      rearm(corrected, elapsed, Nticks == 1 ? P : corrected);
    return;
  }
  // Outside period shorter than a tick: calls come several times per tick, and only the
  // first one in each tick re-arms. Any other tick counts as new, also once __tick has
  // wrapped or counts modulo greatest_tick_count__.
  uint32_t tick = plc_current_tick();
  if (tick == last_tick || !timer_live)
    return;
  last_tick = tick;
  int64_t Qs = wrapping_product(phase_percent, Tsync) / 100;
  int64_t corrected = TT + FreqCorr + elapsed - Qs;
  rearm(corrected, elapsed, corrected);
}

extern "C" KARVON_API void align_tick(int phase_percent) {
  if (phase_percent < 0) {
    count_calibration_call();
    return;
  }
  // Only a host writing 0 before the first start makes this 0 (startPLC turns it into 1 ms);
  // there is no tick period to align to yet.
  uint64_t tt = common_ticktime__;
  if (tt == 0 || calibration_count == kIdle)
    return;
  int64_t TT = tt > static_cast<uint64_t>(kLongestTick) ? kLongestTick : static_cast<int64_t>(tt);
  if (calibration_count >= 0) {
    PLC_Timespec now;
    PLC_GetTime(&now);
    if (!end_calibration(now, TT))
      return;
  }
  align(phase_percent, TT);
}
