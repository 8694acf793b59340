// Lifecycle and scan cycle: start, the PLC thread, the cycle's order, stop, the clock and the
// timer arming.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "karvon_app.h"
#include "runtime/internal.h"

#ifndef _WIN32
#include <sys/prctl.h>

#include "platform/test_hooks.h"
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
          if (data == nullptr ||
              (size == 0 && final_cycle && !ticks_.empty() && ticks_.back() == tick))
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
  // The cycles ran the configuration: ONES_WORD (row 6), 0 since the init, holds what the
  // program's body stores.
  uint16_t ones = 0;
  std::memcpy(&ones, dbgvardsc[6].cell, sizeof ones);
  EXPECT_EQ(ones, 0xFFFF);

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

// The six handle globals, in the order startPLC creates them.
std::vector<karvon_handle> handle_globals() {
  return {debug_sem, debug_wait_sem, python_sem, python_wait_sem, PLC_timer, PLC_thread};
}

// Host threads that each run one call; a test waits for all of them to come back within a
// bound that only ends a failing test (a thread still blocked is left behind).
class HostThreads {
 public:
  void run(std::function<void()> call) {
    threads_.emplace_back([this, call] {
      call();
      std::lock_guard<std::mutex> lock(mutex_);
      ++finished_;
      cv_.notify_all();
    });
  }
  bool all_returned() {
    std::unique_lock<std::mutex> lock(mutex_);
    bool done =
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return finished_ == threads_.size(); });
    lock.unlock();
    for (std::thread &t : threads_)
      done ? t.join() : t.detach();
    threads_.clear();
    return done;
  }

 private:
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable cv_;
  size_t finished_ = 0;
};

// After a stop every handle global is null, so a late call fails at once, as before the first
// start, instead of using a value the system may have handed to another object.
TEST_F(Lifecycle, AfterStopTheHandlesAreNullAndLateCallsFailAtOnce) {
  ASSERT_EQ(startPLC(0, nullptr), 0);
  for (karvon_handle h : handle_globals())
    EXPECT_NE(h, nullptr);
  EXPECT_NE(stopPLC(), 0);
  for (karvon_handle h : handle_globals())
    EXPECT_EQ(h, nullptr);
  uint32_t tick = 0, size = 0;
  void *data = nullptr;
  EXPECT_EQ(GetDebugData(&tick, &size, &data), 1);
  EXPECT_EQ(WaitDebugData(&tick), 1);
  EXPECT_NE(suspendDebug(0), 0);
  EXPECT_NE(suspendDebug(1), 0);
  EXPECT_EQ(resumeDebug(), 0);
  EXPECT_EQ(TryEnterDebugSection(), 0);
  EXPECT_NE(LockPython(), 0);
  EXPECT_EQ(UnLockPython(), 0);
  EXPECT_NE(WaitPythonCommands(), 0);
  EXPECT_EQ(PythonIterator(nullptr, nullptr), nullptr);
  __DEBUG = 0;
}

// Every host thread waiting in the library when the stop comes gets out: threads serving
// buffers with the natural loop, threads waiting for the debug section another thread holds,
// for the Python lock and for Python work. Whether a thread was already blocked or came a
// little late, the outcome is the same, so the test also runs where no seam can tell.
TEST_F(Lifecycle, StopReleasesEveryHostThreadWaitingInTheLibrary) {
  __DEBUG = 1;
  ASSERT_EQ(startPLC(0, nullptr), 0);
  HostThreads hosts;
  std::atomic<int> buffers{0};
  for (int i = 0; i < 3; ++i)
    hosts.run([&] {
      uint32_t tick = 0, size = 0;
      void *data = nullptr;
      while (GetDebugData(&tick, &size, &data) == 0) {
        ++buffers;
        FreeDebugData();
      }
    });
  while (buffers.load() < 5)  // the loops have served some cycles
    std::this_thread::yield();
  ASSERT_EQ(suspendDebug(0), 0);  // this thread holds the section from here
  ASSERT_EQ(LockPython(), 0);     // and the Python lock
  std::atomic<int> sections{0}, locks{0}, wakes{0};
  for (int i = 0; i < 2; ++i) {
    hosts.run([&] { sections += suspendDebug(0) != 0 ? 1 : 0; });
    hosts.run([&] { locks += LockPython() != 0 ? 1 : 0; });
    hosts.run([&] { wakes += WaitPythonCommands() != 0 ? 1 : 0; });
  }
#ifndef _WIN32
  ASSERT_TRUE(seam_wait_for_waiters(debug_sem, 2));
  ASSERT_TRUE(seam_wait_for_waiters(python_sem, 2));
  ASSERT_TRUE(seam_wait_for_waiters(python_wait_sem, 2));
  ASSERT_TRUE(seam_wait_for_waiters(debug_wait_sem, 3));
  unsigned base = seam_open_handles() - 6;
#endif
  EXPECT_NE(stopPLC(), 0);
  ASSERT_TRUE(hosts.all_returned());
  EXPECT_EQ(sections.load(), 2) << "released without the section, each must know it";
  EXPECT_EQ(locks.load(), 2);
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_EQ(resumeDebug(), 0);
  EXPECT_EQ(UnLockPython(), 0);
#ifndef _WIN32
  EXPECT_EQ(seam_open_handles(), base);
#endif
  __DEBUG = 0;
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

TEST_F(Lifecycle, ATickPeriodBeyondTheSignedRangeArmsTheLongestWaitNotAnImmediateOne) {
  common_ticktime__ = UINT64_MAX;
  ASSERT_EQ(startPLC(0, nullptr), 0);
  seam_timer_arming arming = seam_last_timer_arming();
  EXPECT_EQ(arming.due_100ns, -(INT64_MAX / 100));
  EXPECT_EQ(arming.period_ms, 0x7FFFFFFF);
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
      {99, 0, 0, 1},  // below 100 ns: at once
      {0, 0, 0, 1},
      {-250, 2000000, 2, 2},                  // already past: a due time in the past fires at once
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

// The calling thread's timer slack, which the POSIX layer's timer resolution request lowers.
unsigned long timer_slack() {
  return static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
}

// A start that fails at any step, after an earlier run left its handles closed: the globals it
// did not get to are null, not the last run's values; stopPLC closes exactly what it created
// and gives the timer resolution back; and a start in place of that stop leaks nothing.
TEST_F(Lifecycle, AFailedStartAfterARunIsTakenDownExactly) {
  struct Case {
    seam_call kind;
    unsigned skip;
    size_t created;  // handle globals set before the failure, in creation order
  };
  const Case cases[] = {
      {SEAM_CREATE_SEMAPHORE, 0, 0}, {SEAM_CREATE_SEMAPHORE, 1, 1}, {SEAM_CREATE_SEMAPHORE, 2, 2},
      {SEAM_CREATE_SEMAPHORE, 3, 3}, {SEAM_CREATE_TIMER, 0, 4},     {SEAM_CREATE_THREAD, 0, 5},
  };
  unsigned long slack = timer_slack();
  for (const Case &c : cases) {
    for (bool restart : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.kind << " " << c.skip << (restart ? " restart" : ""));
      unsigned base = seam_open_handles();
      ASSERT_EQ(startPLC(0, nullptr), 0);
      ASSERT_NE(stopPLC(), 0);
      ASSERT_EQ(init_level, 1);  // the last run got past the bridge's initialisation
      seam_fail_call(c.kind, c.skip, ERROR_NOT_ENOUGH_MEMORY);
      testing::internal::CaptureStdout();
      EXPECT_EQ(startPLC(0, nullptr), 1);
      testing::internal::GetCapturedStdout();
      seam_clear_failures();
      std::vector<karvon_handle> globals = handle_globals();
      for (size_t i = 0; i < globals.size(); ++i)
        EXPECT_EQ(globals[i] != nullptr, i < c.created) << i;
      EXPECT_EQ(seam_open_handles(), base + c.created);
      EXPECT_EQ(init_level, c.kind == SEAM_CREATE_THREAD ? 1 : 0) << "reset at the top";
      if (restart) {
        ASSERT_EQ(startPLC(0, nullptr), 0);
        EXPECT_EQ(seam_open_handles(), base + 6);
      }
      stopPLC();
      EXPECT_EQ(seam_open_handles(), base);
      for (karvon_handle h : handle_globals())
        EXPECT_EQ(h, nullptr);
      EXPECT_EQ(timer_slack(), slack) << "the timer resolution was given back";
    }
  }
}

TEST_F(Lifecycle, TheTimerResolutionIsRaisedWhileRunningAndGivenBackAtStop) {
  unsigned long slack = timer_slack();
  ASSERT_NE(slack, 1ul);
  ASSERT_EQ(startPLC(0, nullptr), 0);
  EXPECT_EQ(timer_slack(), 1ul);
  stopPLC();
  EXPECT_EQ(timer_slack(), slack);
}

// A timer wait that fails without a stop is logged at level 0 and ends the thread after its
// final cycle; stopPLC then takes the runtime down as usual and it starts again.
TEST_F(Lifecycle, AFailedTimerWaitIsLoggedEndsTheThreadAndAllowsARestart) {
  common_ticktime__ = 3600ull * 1000000000ull;  // only the seam's clock brings a period
  __DEBUG = 0;
  unsigned base = seam_open_handles();
  uint32_t logged = GetLogCount(0);
  ASSERT_EQ(startPLC(0, nullptr), 0);
  // The PLC thread stores the tick atomically and is still running: read it the same way.
  uint32_t before = std::atomic_ref<uint32_t>(__tick).load();
  ASSERT_TRUE(seam_wait_for_waiters(PLC_timer, 1));
  HANDLE thread = PLC_thread;
  DWORD ended = WAIT_FAILED;
  std::thread watcher([&] { ended = WaitForSingleObject(thread, INFINITE); });
  ASSERT_TRUE(seam_wait_for_waiters(thread, 1));
  // From here only the PLC thread waits: its next cycle, with debugging off and no evaluating
  // block, tries no semaphore, so its next wait is the timer's again, which fails.
  seam_fail_call(SEAM_WAIT, 0, ERROR_INVALID_PARAMETER);
  seam_advance_monotonic_ms(3600 * 1000);
  watcher.join();
  seam_clear_failures();
  EXPECT_EQ(ended, WAIT_OBJECT_0);
  EXPECT_EQ(__tick, before + 2) << "the period's cycle and the final one";
  EXPECT_EQ(PLC_shutdown, 1);
  ASSERT_EQ(GetLogCount(0), logged + 1);
  char text[128] = {};
  uint32_t size = GetLogMessage(0, logged, text, sizeof text - 1, nullptr, nullptr, nullptr);
  EXPECT_EQ(std::string(text, size), "PLC timer wait failed (87): the PLC thread ends");

  EXPECT_EQ(startPLC(0, nullptr), 1) << "not stopped yet";
  stopPLC();
  EXPECT_EQ(seam_open_handles(), base);
  common_ticktime__ = 1000000;
  CycleRecorder rec;
  start_with_recorder(rec);
  rec.wait_for_cycles(2);
  EXPECT_NE(stopPLC(), 0);
  rec.join();
}

// A benchmark times its own loop on a timer it puts in PLC_timer between runs of the PLC: the
// stop must not leave arming refused, or that loop would wait for ever.
TEST_F(Lifecycle, ATimerArmedBetweenAStopAndTheNextStartExpires) {
  ASSERT_EQ(startPLC(0, nullptr), 0);
  stopPLC();
  EXPECT_EQ(PLC_timer, nullptr);
  PLC_SetTimer(1000000, 1000000);  // no timer: nothing happens
  PLC_timer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
  ASSERT_NE(PLC_timer, nullptr);
  PLC_SetTimer(1000000, 1000000);
  EXPECT_EQ(WaitForSingleObject(PLC_timer, 30000), WAIT_OBJECT_0);
  CloseHandle(PLC_timer);
  PLC_timer = nullptr;
  ASSERT_EQ(startPLC(0, nullptr), 0);
  EXPECT_EQ(stopPLC(), 1);
}

// Tick alignment re-arming the timer from a host thread while the runtime starts and stops:
// no arming ever reaches a closed timer (it would fail with an invalid handle and print).
TEST_F(Lifecycle, AlignmentRacingStopNeverArmsAClosedTimer) {
  seam_set_wall_clock_ms(1000000);
  align_tick(-1);
  seam_advance_wall_clock_ms(100);
  std::atomic<bool> done{false};
  testing::internal::CaptureStdout();
  std::thread aligner([&] {
    while (!done.load())
      align_tick(10);
  });
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(startPLC(0, nullptr), 0);
    stopPLC();
  }
  done = true;
  aligner.join();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("SetWaitableTimer failed"), std::string::npos);
  seam_use_real_wall_clock();
}

// A thread that stays inside the library (here this test, counted in by hand) keeps the stop
// from closing what it may use: the stop gives up after its bound, says so at level 0 and
// leaves the semaphores open rather than close them under that thread.
TEST_F(Lifecycle, AStopThatCannotDrainLeavesTheHandlesOpenAndSaysSo) {
  unsigned base = seam_open_handles();
  uint32_t logged = GetLogCount(0);
  ASSERT_EQ(startPLC(0, nullptr), 0);
  std::vector<karvon_handle> left = handle_globals();
  enter_handle_use();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    stopPLC();
    stopped = true;
  });
  while (!stopped.load()) {  // drives the stop's bound on the seam's clock
    seam_advance_monotonic_ms(100);
    std::this_thread::yield();
  }
  stopper.join();
  leave_handle_use();
  ASSERT_EQ(GetLogCount(0), logged + 1);
  char text[128] = {};
  uint32_t size = GetLogMessage(0, logged, text, sizeof text - 1, nullptr, nullptr, nullptr);
  EXPECT_EQ(std::string(text, size),
            "stopPLC: a host thread is still inside the library, its semaphores are left open");
  for (karvon_handle h : handle_globals())
    EXPECT_EQ(h, nullptr);
  EXPECT_EQ(seam_open_handles(), base + 4) << "the four semaphores";
  for (size_t i = 0; i < 4; ++i)
    EXPECT_TRUE(CloseHandle(left[i])) << i;
  EXPECT_EQ(seam_open_handles(), base);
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
