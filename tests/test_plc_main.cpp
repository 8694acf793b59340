// Lifecycle and scan cycle: start, the PLC thread, the cycle's order, stop, the clock and the
// timer arming.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "application/res0.h"
#include "runtime/plc_main.h"

#ifndef _WIN32
#include "platform/posix/seams.h"
#include "python/py_ext.h"
#endif

namespace {

// Collects the tick of every buffer the debugger hands over, as a host thread would, until the
// stop releases it with an empty buffer.
class CycleRecorder {
 public:
  void start() {
    thread_ = std::thread([this] {
      for (;;) {
        uint32_t tick = 0, size = 0;
        void *data = nullptr;
        if (GetDebugData(&tick, &size, &data) != 0)
          return;
        bool final_cycle = ForceSaveRetainReq() != 0;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (data == nullptr || (size == 0 && final_cycle && !ticks_.empty() && ticks_.back() == tick))
            stopped_ = true;  // the release at stop repeats the last cycle's tick
          else
            ticks_.push_back(tick);
        }
        cv_.notify_all();
        if (stopped_)
          return;
        FreeDebugData();
      }
    });
  }
  void wait_for_cycles(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return ticks_.size() >= n; });
  }
  std::vector<uint32_t> join() {
    thread_.join();
    return ticks_;
  }

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<uint32_t> ticks_;
  bool stopped_ = false;
};

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ticktime_ = common_ticktime__;
    saved_greatest_ = greatest_tick_count__;
    common_ticktime__ = 1000000;
#ifndef _WIN32
    seam_clear_failures();
    seam_use_real_wall_clock();
#endif
  }
  void TearDown() override {
    stopPLC();
    common_ticktime__ = saved_ticktime_;
    greatest_tick_count__ = saved_greatest_;
  }
  // Debugging on with nothing registered: every cycle hands over an empty buffer.
  void start_with_recorder(CycleRecorder &rec) {
    __DEBUG = 1;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    rec.start();
  }
  uint64_t saved_ticktime_ = 0;
  uint32_t saved_greatest_ = 0;
};

TEST_F(Lifecycle, CyclesCountFromTheTickAtStartAndASecondStartCountsOn) {
  uint32_t before = __tick;
  CycleRecorder first;
  start_with_recorder(first);
  first.wait_for_cycles(3);
  EXPECT_NE(stopPLC(), 0);
  std::vector<uint32_t> ticks = first.join();
  ASSERT_GE(ticks.size(), 3u);
  EXPECT_EQ(ticks.front(), before + 1);  // the first cycle always finds the buffer free
  for (size_t i = 1; i < ticks.size(); ++i)
    EXPECT_GT(ticks[i], ticks[i - 1]) << i;  // cycles the host was too slow for are skipped
  EXPECT_LE(ticks.back(), __tick);
  EXPECT_EQ(PLC_shutdown, 1);
  EXPECT_EQ(TASK0, 1);

  uint32_t after_first = __tick;
  CycleRecorder second;
  start_with_recorder(second);
  second.wait_for_cycles(1);
  stopPLC();
  EXPECT_EQ(second.join().front(), after_first + 1);
}

TEST_F(Lifecycle, GreatestTickCountWrapsTheTick) {
  greatest_tick_count__ = 3;
  __tick = 0;
  CycleRecorder rec;
  start_with_recorder(rec);
  rec.wait_for_cycles(6);
  stopPLC();
  std::vector<uint32_t> ticks = rec.join();
  EXPECT_EQ(ticks.front(), 1u);
  for (uint32_t t : ticks)
    EXPECT_LT(t, 3u);
}

TEST(ScanCycle, GreatestTickCountThreeRunsOneTwoZero) {
  uint32_t saved = greatest_tick_count__;
  greatest_tick_count__ = 3;
  __tick = 0;
  const uint32_t expected[] = {1, 2, 0, 1, 2, 0};
  for (uint32_t e : expected) {
    PLC_timer_notify();
    EXPECT_EQ(__tick, e);
  }
  greatest_tick_count__ = saved;
}

TEST(ScanCycle, TickWrapsAtTheTopOfItsRangeAndModuloOnlyWhenSet) {
  struct Case {
    uint32_t greatest, before, after;
  };
  const Case cases[] = {{0, 0, 1}, {0, 0xFFFFFFFFu, 0}, {3, 2, 0}, {3, 7, 2}, {1, 5, 0}};
  uint32_t saved = greatest_tick_count__;
  for (const Case &c : cases) {
    greatest_tick_count__ = c.greatest;
    __tick = c.before;
    __run();
    EXPECT_EQ(__tick, c.after) << c.greatest << " " << c.before;
  }
  greatest_tick_count__ = saved;
}

TEST_F(Lifecycle, StopDuringALongPeriodRunsOnlyTheFinalCycle) {
  common_ticktime__ = 3600ull * 1000000000ull;  // an hour: only the stop can end the wait
  uint32_t before = __tick;
  ASSERT_EQ(startPLC(0, nullptr), 0);
  EXPECT_NE(stopPLC(), 0);
  EXPECT_EQ(__tick, before + 1);
  EXPECT_EQ(PLC_shutdown, 1);
  EXPECT_EQ(ForceSaveRetainReq(), 1);
}

TEST_F(Lifecycle, StartWhileRunningStartsNothing) {
  CycleRecorder rec;
  start_with_recorder(rec);
  karvon_handle timer = PLC_timer, thread = PLC_thread, sem = debug_sem;
  EXPECT_EQ(startPLC(0, nullptr), 1);
  EXPECT_EQ(PLC_timer, timer);
  EXPECT_EQ(PLC_thread, thread);
  EXPECT_EQ(debug_sem, sem);
  rec.wait_for_cycles(2);
  EXPECT_NE(stopPLC(), 0);
  rec.join();
}

TEST(Cleanup, BeforeAnyInitOnlyTheDebuggerIsCleanedUp) {
  // init_level is 0 in a fresh process: the bridge is left alone, the debugger signals its
  // waiter once.
  init_level = 0;  // as in a process where no start has run yet
  debug_wait_sem = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  python_wait_sem = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  __cleanup();
  EXPECT_EQ(WaitForSingleObject(debug_wait_sem, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(python_wait_sem, 0), WAIT_TIMEOUT);
  CloseHandle(debug_wait_sem);
  CloseHandle(python_wait_sem);
  debug_wait_sem = python_wait_sem = nullptr;
}

TEST(Clock, PlcGetTimeFitsTheMillisecondClock) {
  PLC_Timespec t{};
  PLC_GetTime(&t);
  EXPECT_GT(t.seconds, 1700000000);
  EXPECT_EQ(t.nanoseconds % 1000000, 0);
  EXPECT_LT(t.nanoseconds, 1000000000);
  EXPECT_EQ(static_cast<int32_t>(timetmp.time), t.seconds);
}

#ifndef _WIN32

// What startPLC printed last (the debugger's start-up prints its own line before a late failure).
std::string start_and_capture_last_line(int *result) {
  testing::internal::CaptureStdout();
  *result = startPLC(0, nullptr);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  size_t cut = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
  return cut == std::string::npos || out.size() < 2 ? out : out.substr(cut + 1);
}

TEST_F(Lifecycle, EachStartupFailurePrintsItsMessageAndKeepsWhatWasCreated) {
  struct Case {
    seam_call kind;
    unsigned skip;
    const char *message;
    int open_semaphores;  // semaphores created before the failure
  };
  const Case cases[] = {
      {SEAM_CREATE_SEMAPHORE, 0, "startPLC CreateSemaphore debug_sem error: 8\n", 0},
      {SEAM_CREATE_SEMAPHORE, 1, "startPLC CreateSemaphore debug_wait_sem error: 8\n", 1},
      {SEAM_CREATE_SEMAPHORE, 2, "startPLC CreateSemaphore python_sem error: 8\n", 2},
      {SEAM_CREATE_SEMAPHORE, 3, "startPLC CreateSemaphore python_wait_sem error: 8\n", 3},
      {SEAM_CREATE_TIMER, 0, "CreateWaitableTimer failed (8)\n", 4},
      {SEAM_CREATE_THREAD, 0, "CreateThread failed (8)\n", 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    debug_sem = debug_wait_sem = python_sem = python_wait_sem = PLC_timer = PLC_thread = nullptr;
    unsigned open_before = seam_open_handles();
    seam_fail_call(c.kind, c.skip, ERROR_NOT_ENOUGH_MEMORY);
    int result = -1;
    EXPECT_EQ(start_and_capture_last_line(&result), c.message);
    EXPECT_EQ(result, 1);
    karvon_handle sems[4] = {debug_sem, debug_wait_sem, python_sem, python_wait_sem};
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(sems[i] != nullptr, i < c.open_semaphores) << i;
    bool timer_made = c.kind == SEAM_CREATE_THREAD;
    EXPECT_EQ(PLC_timer != nullptr, timer_made);
    EXPECT_EQ(PLC_thread, nullptr);
    EXPECT_EQ(seam_open_handles(), open_before + c.open_semaphores + (timer_made ? 1 : 0));
    stopPLC();  // takes down what the failed start left open
    EXPECT_EQ(seam_open_handles(), open_before);
    seam_clear_failures();
  }
}

TEST_F(Lifecycle, AFailingBridgeInitialisationStartsNoThreadAndArmsNoTimer) {
  unsigned before = seam_open_handles();
  uint64_t armed = seam_last_timer_arming().count;
  py_ext_init_result = 1;
  testing::internal::CaptureStdout();
  int result = startPLC(0, nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  py_ext_init_result = 0;
  EXPECT_EQ(result, 1);
  EXPECT_EQ(out, "Retain size 0 \n");  // the debugger's own line; no failure message
  EXPECT_EQ(init_level, 1);
  EXPECT_EQ(PLC_thread, nullptr);
  EXPECT_EQ(seam_last_timer_arming().count, armed);
  EXPECT_EQ(seam_open_handles(), before + 5);  // the semaphores and the timer stay open
  stopPLC();
  EXPECT_EQ(seam_open_handles(), before);
}

TEST_F(Lifecycle, StopClosesEveryHandleItCreated) {
  unsigned before = seam_open_handles();
  ASSERT_EQ(startPLC(0, nullptr), 0);
  EXPECT_EQ(seam_open_handles(), before + 6);  // four semaphores, the timer, the thread
  EXPECT_NE(stopPLC(), 0);
  EXPECT_EQ(seam_open_handles(), before);
  EXPECT_EQ(stopPLC(), 0);  // nothing left to take down: no stale handle is touched
}

TEST_F(Lifecycle, ZeroTickTimeBecomesOneMillisecond) {
  common_ticktime__ = 0;
  ASSERT_EQ(startPLC(0, nullptr), 0);
  seam_timer_arming arming = seam_last_timer_arming();
  EXPECT_EQ(common_ticktime__, 1000000u);
  EXPECT_EQ(arming.due_100ns, -10000);
  EXPECT_EQ(arming.period_ms, 1);
}

TEST(SetTimer, ConvertsNanosecondsToTheTimersUnits) {
  struct Case {
    int64_t next;
    uint64_t period;
    int64_t due_100ns;
    LONG period_ms;
  };
  const Case cases[] = {
      {100000000, 100000000, -1000000, 100},
      {1500000, 1500000, -15000, 1},
      {1999999, 1999999, -19999, 1},
      {500000, 500000, -5000, 1},
      {99, 0, 0, 1},       // below 100 ns: at once
      {0, 0, 0, 1},
      {-250, 2000000, 2, 2},  // already past: a due time in the past fires at once
      {0, uint64_t{1} << 62, 0, 0x7FFFFFFF},  // beyond the timer's range: its longest period
  };
  PLC_timer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
  for (const Case &c : cases) {
    PLC_SetTimer(c.next, c.period);
    seam_timer_arming a = seam_last_timer_arming();
    EXPECT_EQ(a.due_100ns, c.due_100ns) << c.next;
    EXPECT_EQ(a.period_ms, c.period_ms) << c.period;
  }
  CloseHandle(PLC_timer);
  PLC_timer = nullptr;
}

TEST(SetTimer, AFailureIsPrintedAndTheEarlierArmingStays) {
  PLC_timer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
  PLC_SetTimer(100000000, 100000000);
  uint64_t count = seam_last_timer_arming().count;
  seam_fail_call(SEAM_SET_TIMER, 0, ERROR_INVALID_HANDLE);
  testing::internal::CaptureStdout();
  PLC_SetTimer(0, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SetWaitableTimer failed (6)\n");
  EXPECT_EQ(seam_last_timer_arming().count, count);
  CloseHandle(PLC_timer);
  PLC_timer = nullptr;
}

TEST(Clock, EveryCallUsesOneReadingEvenAcrossASecondBoundary) {
  seam_set_wall_clock_ms(1999);
  PLC_Timespec t{};
  PLC_GetTime(&t);
  EXPECT_EQ(t.seconds, 1);
  EXPECT_EQ(t.nanoseconds, 999000000);

  // Readers racing a clock that crosses second boundaries only ever see times it had.
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    for (int i = 0; i < 20000; ++i)
      seam_advance_wall_clock_ms(1);
    done = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> torn{0};
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      int64_t last = 0;
      while (!done) {
        PLC_Timespec now{};
        PLC_GetTime(&now);
        int64_t ms = int64_t(now.seconds) * 1000 + now.nanoseconds / 1000000;
        if (ms < last)
          ++torn;
        last = ms;
      }
    });
  ticker.join();
  for (auto &t2 : readers)
    t2.join();
  EXPECT_EQ(torn.load(), 0);
  seam_use_real_wall_clock();
}

TEST_F(Lifecycle, StopReleasesAHostThreadWaitingForDebugData) {
  common_ticktime__ = 3600ull * 1000000000ull;
  ASSERT_EQ(startPLC(0, nullptr), 0);  // debugging off: no cycle hands over a buffer
  __DEBUG = 0;
  std::atomic<int> result{-1};
  std::atomic<uint32_t> size{99};
  std::thread host([&] {
    uint32_t tick = 0, n = 0;
    void *data = nullptr;
    result = GetDebugData(&tick, &n, &data);
    size = n;
  });
  ASSERT_TRUE(seam_wait_for_waiters(debug_wait_sem, 1));
  stopPLC();
  host.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(size.load(), 0u);
}

#endif  // _WIN32

}  // namespace
