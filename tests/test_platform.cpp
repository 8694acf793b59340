// The Win32 subset the runtime is written against. On Linux these tests check our POSIX layer;
// the Windows build runs the portable ones against the real API as a cross-check of the
// semantics we rely on. Tests that need the seams, or behaviour only our layer promises (a
// close waking a waiter, values never reused), are POSIX-only.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

#include "platform/win32.h"

#ifndef _WIN32
#include <sys/prctl.h>

#include "platform/test_hooks.h"
#endif

namespace {

// Each group of tests makes Win32 calls directly and compares return values, last-error codes and
// signalled states. Blocking is tested with a second thread: start_waiter and join_waiter bracket
// one recorded wait, while a Handoff thread passes one handle and then reports on another. Threads
// that must stay alive are held at a semaphore until the test gives it. The POSIX-only half also
// moves clocks, injects failures and counts open handles through seams. That state outlasts a
// single call, so those tests compare with a baseline read first, or put the real clock back.
constexpr LONGLONG kHour100ns = 36000000000LL;
// Windows defines some of these codes as long; compare them all as the DWORDs the calls give.
constexpr DWORD kInvalidHandle = ERROR_INVALID_HANDLE;
constexpr DWORD kInvalidParameter = ERROR_INVALID_PARAMETER;
constexpr DWORD kTooManyPosts = ERROR_TOO_MANY_POSTS;
constexpr DWORD kSignalled = WAIT_OBJECT_0;
constexpr DWORD kTimedOut = WAIT_TIMEOUT;
constexpr DWORD kFailed = WAIT_FAILED;

// Hands back whatever the create call gave, null included, because one test expects refusals.
// Callers that need the object assert on it themselves.
HANDLE semaphore(LONG initial, LONG maximum) {
  return CreateSemaphoreA(nullptr, initial, maximum, nullptr);
}

// FALSE selects auto-reset: a successful wait uses up the expiry. The timer is not signalled until
// it has been armed and has come due.
HANDLE auto_reset_timer() { return CreateWaitableTimerA(nullptr, FALSE, nullptr); }

// A negative due time is relative and a positive one is absolute, both in units of 100 ns, while
// the period is in milliseconds. So -10000 means 1 ms from now, and a period of 0 means a single
// expiry. The result is returned unchecked since some callers expect failure.
BOOL arm(HANDLE timer, LONGLONG due_100ns, LONG period_ms) {
  LARGE_INTEGER due;
  due.QuadPart = due_100ns;
  return SetWaitableTimer(timer, &due, period_ms, nullptr, nullptr, FALSE);
}

// Never blocks, but it is not a pure query: success takes one count from a semaphore or uses up an
// auto-reset expiry. On a count of 1, two calls give kSignalled and then kTimedOut.
DWORD try_wait(HANDLE handle) { return WaitForSingleObject(handle, 0); }

// A thread that gives `ready`, then waits on `target`, and keeps what the wait returned. The
// give only says the wait is about to start; the tests are correct whichever comes first.
struct Waiter {
  // Borrowed from the test: join_waiter closes `thread` and `ready` but leaves this one alone.
  HANDLE target;
  DWORD timeout;
  HANDLE ready;
  // Written by the waiting thread, so read it only after join_waiter has returned.
  DWORD result;
  // Tells something only when `result` is kFailed; a wait that succeeds or times out is not a
  // failure with a code.
  DWORD error;
  HANDLE thread;
};

DWORD WINAPI wait_for_target(LPVOID arg) {
  auto *waiter = static_cast<Waiter *>(arg);
  ReleaseSemaphore(waiter->ready, 1, nullptr);
  waiter->result = WaitForSingleObject(waiter->target, waiter->timeout);
  // Must be read on this thread, straight after the wait, because the last error is kept per
  // thread and the joining test would see its own value.
  waiter->error = GetLastError();
  return 0;
}

// The new thread keeps the address of `waiter`, so the object must stay in place until
// join_waiter. The fatal assertions need a void function, and they leave only this helper, not the
// test that called it.
void start_waiter(Waiter &waiter, HANDLE target, DWORD timeout) {
  // Fills every field before the thread exists, so the thread never sees a half-set Waiter and a
  // start that fails leaves `thread` null.
  waiter = Waiter{target, timeout, semaphore(0, 1), 0, 0, nullptr};
  ASSERT_NE(waiter.ready, nullptr);
  waiter.thread = CreateThread(nullptr, 0, wait_for_target, &waiter, 0, nullptr);
  ASSERT_NE(waiter.thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(waiter.ready, INFINITE), kSignalled);
}

void join_waiter(Waiter &waiter) {
  // Waiting for the thread to end orders its writes to `result` and `error` before the test's
  // reads. With no time limit, a wait that is never released shows up as a hang here.
  ASSERT_EQ(WaitForSingleObject(waiter.thread, INFINITE), kSignalled);
  EXPECT_TRUE(CloseHandle(waiter.thread));
  EXPECT_TRUE(CloseHandle(waiter.ready));
}

// Keeps a thread alive until the test gives the gate. With a null gate the wait would fail at once
// and the thread would simply end.
DWORD WINAPI wait_for_gate(LPVOID gate) {
  WaitForSingleObject(static_cast<HANDLE>(gate), INFINITE);
  return 0;
}

// ---- semaphores ---------------------------------------------------------------------------

TEST(PlatformSemaphore, GiveAtTheMaximumFailsAndChangesNothing) {
  HANDLE one = semaphore(0, 1);
  ASSERT_NE(one, nullptr);
  LONG previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(one, 1, &previous));
  EXPECT_EQ(previous, 0);
  // Back to a value no count can have, so that a refused release writing to it would be noticed.
  previous = -1;
  // Clears the code first, so the one checked below must come from the refused release.
  SetLastError(0);
  EXPECT_FALSE(ReleaseSemaphore(one, 1, &previous));
  EXPECT_EQ(GetLastError(), kTooManyPosts);
  EXPECT_EQ(previous, -1);
  EXPECT_EQ(try_wait(one), kSignalled);
  // The first wait took the only count. A second success would mean the refused release had been
  // added after all.
  EXPECT_EQ(try_wait(one), kTimedOut);
  // A wait with a real timeout has to run out as well, not just the poll with 0.
  EXPECT_EQ(WaitForSingleObject(one, 1), kTimedOut);
  EXPECT_TRUE(CloseHandle(one));

  // A release of several that would pass the maximum adds none of them.
  HANDLE three = semaphore(1, 3);
  ASSERT_NE(three, nullptr);
  // 1 + 3 would be 4, above the maximum of 3. The next release reports a previous count of 1,
  // which shows that not even the two that would have fitted were added.
  EXPECT_FALSE(ReleaseSemaphore(three, 3, nullptr));
  EXPECT_EQ(GetLastError(), kTooManyPosts);
  EXPECT_TRUE(ReleaseSemaphore(three, 2, &previous));
  EXPECT_EQ(previous, 1);
  EXPECT_FALSE(ReleaseSemaphore(three, 1, nullptr));
#ifndef _WIN32  // Wine accepts a release of 0; Windows and our layer refuse it
  EXPECT_FALSE(ReleaseSemaphore(three, 0, nullptr));
  EXPECT_EQ(GetLastError(), kInvalidParameter);
#endif
  // The count is now 1 + 2 = 3, so exactly three waits succeed and the poll after them finds
  // nothing.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(WaitForSingleObject(three, INFINITE), kSignalled);
  EXPECT_EQ(try_wait(three), kTimedOut);
  EXPECT_TRUE(CloseHandle(three));
}

TEST(PlatformSemaphore, InvalidCountsAreRefused) {
  struct Case {
    LONG initial, maximum;
  };
  // Covers a negative start, a start above the maximum, and maximums of zero and below. The pair
  // 0/0 shows that a start equal to the maximum is not enough when the maximum is not positive.
  for (Case c : {Case{-1, 1}, Case{2, 1}, Case{0, 0}, Case{0, -1}}) {
    SetLastError(0);
    EXPECT_EQ(semaphore(c.initial, c.maximum), nullptr) << c.initial << "/" << c.maximum;
    EXPECT_EQ(GetLastError(), kInvalidParameter) << c.initial << "/" << c.maximum;
  }
}

// ---- handles --------------------------------------------------------------------------------

TEST(PlatformHandles, NullAndWrongKindAreInvalidHandles) {
  HANDLE timer = auto_reset_timer();
  HANDLE sem = semaphore(0, 1);
  ASSERT_NE(timer, nullptr);
  ASSERT_NE(sem, nullptr);
  // Each entry returns true when its call failed as expected. The last two pass a live handle of
  // the wrong kind, which must give the same code as null.
  const std::vector<std::pair<const char *, std::function<bool()>>> calls = {
      {"wait null", [] { return WaitForSingleObject(nullptr, 0) == kFailed; }},
      {"release null", [] { return !ReleaseSemaphore(nullptr, 1, nullptr); }},
      {"set timer null", [] { return !arm(nullptr, 0, 0); }},
      {"close null", [] { return !CloseHandle(nullptr); }},
      {"release a timer", [&] { return !ReleaseSemaphore(timer, 1, nullptr); }},
      {"set a semaphore", [&] { return !arm(sem, 0, 0); }},
  };
  for (const auto &[name, call] : calls) {
    // Reset on each round, otherwise the code left by the previous entry would satisfy the check
    // for this one.
    SetLastError(0);
    EXPECT_TRUE(call()) << name;
    EXPECT_EQ(GetLastError(), kInvalidHandle) << name;
  }
  // The misdirected arming left the semaphore's count at 0.
  EXPECT_EQ(try_wait(sem), kTimedOut);
  EXPECT_TRUE(CloseHandle(timer));
  EXPECT_TRUE(CloseHandle(sem));
}

// ---- waitable timer -------------------------------------------------------------------------

TEST(PlatformTimer, DueNowOrInThePastFiresAtOnce) {
  // zero, 100 ns from now, and an absolute time in 1601
  for (LONGLONG due : {0LL, -1LL, 1LL}) {
    HANDLE timer = auto_reset_timer();
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(arm(timer, due, 0)) << due;
    // Waits without a limit rather than polling, since a due time 100 ns ahead may not have been
    // reached yet.
    EXPECT_EQ(WaitForSingleObject(timer, INFINITE), kSignalled) << due;
    EXPECT_EQ(try_wait(timer), kTimedOut) << due;  // single expiry, reset by the wait
    EXPECT_TRUE(CloseHandle(timer));
  }
}

TEST(PlatformTimer, PeriodicTimerKeepsFiring) {
  HANDLE timer = auto_reset_timer();
  ASSERT_NE(timer, nullptr);
  // First expiry after 1 ms, then one every 1 ms. The loop puts no upper bound on the time taken,
  // so a slow machine delays the test but does not fail it.
  ASSERT_TRUE(arm(timer, -10000, 1));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(WaitForSingleObject(timer, INFINITE), kSignalled) << i;
  EXPECT_TRUE(CloseHandle(timer));
}

TEST(PlatformTimer, ManualResetStaysSignalledUntilRearmed) {
  HANDLE timer = CreateWaitableTimerA(nullptr, TRUE, nullptr);
  ASSERT_NE(timer, nullptr);
  ASSERT_TRUE(arm(timer, 0, 0));
  EXPECT_EQ(WaitForSingleObject(timer, INFINITE), kSignalled);
  // Unlike with an auto-reset timer, the successful wait before this did not use up the expiry.
  EXPECT_EQ(try_wait(timer), kSignalled);
  // Arming clears the signalled state. The new due time is 100 hours off, so it cannot arrive
  // before the poll.
  ASSERT_TRUE(arm(timer, -100 * kHour100ns, 0));
  EXPECT_EQ(try_wait(timer), kTimedOut);
  EXPECT_TRUE(CloseHandle(timer));
}

TEST(PlatformTimer, RearmingAppliesToAPendingWait) {
  HANDLE timer = auto_reset_timer();
  ASSERT_NE(timer, nullptr);
  ASSERT_TRUE(arm(timer, -100 * kHour100ns, 0));
  Waiter waiter;
  start_waiter(waiter, timer, INFINITE);
  // If the thread already blocks, this must shorten its wait from 100 hours to nothing; if it
  // comes later, it finds the timer expired. Both end in kSignalled.
  ASSERT_TRUE(arm(timer, 0, 0));
  join_waiter(waiter);
  EXPECT_EQ(waiter.result, kSignalled);
  EXPECT_TRUE(CloseHandle(timer));
}

// ---- threads and per-thread state -----------------------------------------------------------

TEST(PlatformThread, HandleIsSignalledOnceTheThreadHasEnded) {
  HANDLE gate = semaphore(0, 1);
  ASSERT_NE(gate, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, wait_for_gate, gate, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  // The thread cannot have ended, because the gate has not been given yet.
  EXPECT_EQ(try_wait(thread), kTimedOut);
  ASSERT_TRUE(ReleaseSemaphore(gate, 1, nullptr));
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), kSignalled);
  EXPECT_EQ(try_wait(thread), kSignalled);  // stays signalled
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_TRUE(CloseHandle(gate));
}

// One instance may serve several threads at once, since they only read it. `gate` can be any
// waitable handle, a timer included, but `done` must be a semaphore.
struct Handoff {
  HANDLE gate;
  HANDLE done;
};

DWORD WINAPI pass_gate_then_report(LPVOID arg) {
  auto *handoff = static_cast<Handoff *>(arg);
  WaitForSingleObject(handoff->gate, INFINITE);
  ReleaseSemaphore(handoff->done, 1, nullptr);
  return 0;
}

TEST(PlatformThread, ClosingARunningThreadsHandleLetsItRunOn) {
  Handoff handoff{semaphore(0, 1), semaphore(0, 1)};
  ASSERT_NE(handoff.gate, nullptr);
  ASSERT_NE(handoff.done, nullptr);
  // Also exercises an explicit stack size of 64 KiB instead of the default 0.
  HANDLE thread = CreateThread(nullptr, 64 * 1024, pass_gate_then_report, &handoff, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  // The gate is still shut, so the close surely comes while the thread is running.
  EXPECT_TRUE(CloseHandle(thread));
  ASSERT_TRUE(ReleaseSemaphore(handoff.gate, 1, nullptr));
  // With its handle closed the thread can no longer be waited on, so this give is the only sign
  // that it ran on.
  EXPECT_EQ(WaitForSingleObject(handoff.done, INFINITE), kSignalled);
  EXPECT_TRUE(CloseHandle(handoff.gate));
  EXPECT_TRUE(CloseHandle(handoff.done));
}

struct ErrorProbe {
  DWORD at_start;
  DWORD after_failure;
};

DWORD WINAPI probe_last_error(LPVOID arg) {
  auto *probe = static_cast<ErrorProbe *>(arg);
  probe->at_start = GetLastError();
  // Fails on purpose, to set this thread's last error while the creator's stays as it was.
  ReleaseSemaphore(nullptr, 1, nullptr);
  probe->after_failure = GetLastError();
  return 0;
}

TEST(PlatformThread, LastErrorIsPerThread) {
  SetLastError(1234);
  // 99 is neither of the expected values, so a field the thread never wrote would fail its check.
  ErrorProbe probe{99, 99};
  HANDLE thread = CreateThread(nullptr, 0, probe_last_error, &probe, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), kSignalled);
  EXPECT_EQ(GetLastError(), 1234u);
  EXPECT_EQ(probe.at_start, 0u);
  EXPECT_EQ(probe.after_failure, kInvalidHandle);
  EXPECT_TRUE(CloseHandle(thread));
}

// ---- critical sections, compare-exchange, heap ----------------------------------------------

struct Counters {
  CRITICAL_SECTION section;
  long locked_count;
  LONG volatile exchanged_count;
};
// Four threads add this many to each counter, so both must end at exactly 80000. A lost update
// leaves a smaller total.
constexpr int kRounds = 20000;

DWORD WINAPI count_both_ways(LPVOID arg) {
  auto *counters = static_cast<Counters *>(arg);
  for (int i = 0; i < kRounds; ++i) {
    EnterCriticalSection(&counters->section);
    EnterCriticalSection(&counters->section);  // the owner may enter again
    ++counters->locked_count;
    LeaveCriticalSection(&counters->section);
    // Each enter needs its own leave: the section stays owned after the first and opens to other
    // threads only here.
    LeaveCriticalSection(&counters->section);
    LONG seen = 0;  // a guess: a failed exchange tells the real value
    for (;;) {
      // Returns the value found, whether or not it stored. With the counter at 7, the guess 0
      // fails and returns 7; the next try swaps 7 for 8 and returns 7, which equals `seen`, so the
      // loop ends. If another thread got in between, the newer value becomes the next guess.
      LONG previous = InterlockedCompareExchange(&counters->exchanged_count, seen + 1, seen);
      if (previous == seen)
        break;
      seen = previous;
    }
  }
  return 0;
}

TEST(PlatformSync, CriticalSectionAndCompareExchangeExclude) {
  Counters counters{};
  InitializeCriticalSection(&counters.section);
  std::vector<HANDLE> threads;
  for (int i = 0; i < 4; ++i) {
    threads.push_back(CreateThread(nullptr, 0, count_both_ways, &counters, 0, nullptr));
    ASSERT_NE(threads.back(), nullptr);
  }
  // All threads must have ended before the totals are read and before `counters` goes out of
  // scope.
  for (HANDLE thread : threads) {
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), kSignalled);
    EXPECT_TRUE(CloseHandle(thread));
  }
  EXPECT_EQ(counters.locked_count, 4 * kRounds);
  EXPECT_EQ(counters.exchanged_count, 4 * kRounds);
  LONG volatile word = 5;
  EXPECT_EQ(InterlockedCompareExchange(&word, 9, 4), 5);  // no match: unchanged
  EXPECT_EQ(word, 5);
  DeleteCriticalSection(&counters.section);
}

TEST(PlatformHeap, ZeroSizedBlocksAreDistinct) {
  HANDLE heap = GetProcessHeap();
  ASSERT_NE(heap, nullptr);
  void *a = HeapAlloc(heap, 0, 0);
  void *b = HeapAlloc(heap, 0, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Both blocks are live at the same time, so equal addresses would mean one block was handed out
  // twice.
  EXPECT_NE(a, b);
  EXPECT_TRUE(HeapFree(heap, 0, a));
  EXPECT_TRUE(HeapFree(heap, 0, b));
}

// ---- what only our POSIX layer promises, and its seams --------------------------------------

#ifndef _WIN32

// More objects than the layer holds at once, so that every slot of its table is used again.
TEST(PlatformHandles, ClosedValueIsNeverReused) {
  // Other objects may already be open in this process, so the test compares with this figure and
  // not with zero.
  unsigned open_before = seam_open_handles();
  std::set<HANDLE> seen;
  std::vector<HANDLE> closed;
  for (int i = 0; i < 5000; ++i) {
    // Both objects are made before either is closed, so each round has two open at once. 5000
    // rounds give 10000 values to compare.
    HANDLE made[] = {semaphore(0, 1), auto_reset_timer()};
    for (HANDLE h : made) {
      ASSERT_NE(h, nullptr);
      EXPECT_TRUE(seen.insert(h).second) << "value handed out twice";
      ASSERT_TRUE(CloseHandle(h));
      closed.push_back(h);
    }
  }
  // Takes a place in the table while the old values are tried, so they are also checked against an
  // object in use. Its own close succeeding later shows that no stale close hit it.
  HANDLE live = semaphore(1, 1);
  ASSERT_NE(live, nullptr);
  for (HANDLE h : closed) {
    ASSERT_EQ(try_wait(h), kFailed);
    ASSERT_EQ(GetLastError(), kInvalidHandle);
    ASSERT_FALSE(CloseHandle(h));
    ASSERT_EQ(GetLastError(), kInvalidHandle);
  }
  EXPECT_TRUE(CloseHandle(live));
  EXPECT_EQ(seam_open_handles(), open_before);
}

TEST(PlatformHandles, FullTableRefusesNewObjectsUntilOneIsClosed) {
  std::vector<HANDLE> open;
  HANDLE made;
  // The size test comes first and caps the loop, so a layer without a limit fails the assertion
  // below instead of looping on. The last error still belongs to the refused semaphore.
  while (open.size() < 100000 && (made = semaphore(0, 1)) != nullptr)
    open.push_back(made);
  ASSERT_LT(open.size(), 100000u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(auto_reset_timer(), nullptr);
  EXPECT_EQ(CreateThread(nullptr, 0, wait_for_gate, nullptr, 0, nullptr), nullptr);
  // Places are shared between kinds: the one freed by a semaphore is enough for a timer.
  ASSERT_TRUE(CloseHandle(open.back()));
  open.pop_back();
  HANDLE timer = auto_reset_timer();
  ASSERT_NE(timer, nullptr);
  EXPECT_TRUE(arm(timer, 0, 0));
  EXPECT_EQ(WaitForSingleObject(timer, INFINITE), kSignalled);
  EXPECT_TRUE(CloseHandle(timer));
  for (HANDLE h : open)
    ASSERT_TRUE(CloseHandle(h));
}

TEST(PlatformHandles, CloseWakesABlockedWaiterWithFailure) {
  HANDLE gate = semaphore(0, 1);
  ASSERT_NE(gate, nullptr);
  struct Case {
    const char *kind;
    HANDLE target;
  };
  const Case cases[] = {
      {"semaphore", semaphore(0, 1)},
      {"unarmed timer", auto_reset_timer()},
      {"running thread", CreateThread(nullptr, 0, wait_for_gate, gate, 0, nullptr)},
  };
  // Taken after the three targets exist, so closing them must bring the count to three below it.
  // The handles each Waiter adds are closed again by join_waiter.
  unsigned open_before = seam_open_handles();
  for (const Case &c : cases) {
    ASSERT_NE(c.target, nullptr) << c.kind;
    Waiter waiter;
    start_waiter(waiter, c.target, INFINITE);
    // `ready` says only that the wait is about to start. Without this step the close could come
    // first, and the wait would fail on a dead handle without ever having been woken.
    ASSERT_TRUE(seam_wait_for_waiters(c.target, 1)) << c.kind;
    ASSERT_TRUE(CloseHandle(c.target)) << c.kind;
    join_waiter(waiter);  // completes only if the close ended the wait
    EXPECT_EQ(waiter.result, kFailed) << c.kind;
    EXPECT_EQ(waiter.error, kInvalidHandle) << c.kind;
  }
  EXPECT_EQ(seam_open_handles(), open_before - 3);
  ASSERT_TRUE(ReleaseSemaphore(gate, 1, nullptr));  // lets the detached thread end
  EXPECT_TRUE(CloseHandle(gate));
}

TEST(PlatformThread, InvalidCreationArgumentsAreRefused) {
  unsigned open_before = seam_open_handles();
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), kInvalidParameter);
  // The entry point is valid here, so the nonzero creation flag alone causes the refusal.
  EXPECT_EQ(CreateThread(nullptr, 0, wait_for_gate, nullptr, 4 /* suspended */, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), kInvalidParameter);
  // A refused creation must not keep a place in the table.
  EXPECT_EQ(seam_open_handles(), open_before);
}

TEST(PlatformTimer, InvalidArmingIsRefusedAndKeepsTheEarlierOne) {
  HANDLE timer = auto_reset_timer();
  ASSERT_NE(timer, nullptr);
  ASSERT_TRUE(arm(timer, -kHour100ns, 0));
  LARGE_INTEGER now;
  now.QuadPart = 0;
  auto completion = [](LPVOID, DWORD, DWORD) {};
  // Three refusals with one cause each: no due time, a negative period, and a completion routine.
  // The last two pass a due time of 0, so an arming wrongly accepted would be seen as an expiry by
  // the poll below.
  EXPECT_FALSE(SetWaitableTimer(timer, nullptr, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), kInvalidParameter);
  EXPECT_FALSE(SetWaitableTimer(timer, &now, -1, nullptr, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), kInvalidParameter);
  EXPECT_FALSE(SetWaitableTimer(timer, &now, 0, completion, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), kInvalidParameter);
  EXPECT_EQ(try_wait(timer), kTimedOut);  // still the hour-long arming
  EXPECT_TRUE(CloseHandle(timer));
}

// The monotonic clock seam lets hours pass at once, so these run on exact grid positions.

TEST(PlatformTimer, MissedExpiriesCollapseIntoOneAndKeepTheGrid) {
  HANDLE timer = auto_reset_timer();
  ASSERT_NE(timer, nullptr);
  ASSERT_TRUE(arm(timer, -kHour100ns, 60 * 60 * 1000));  // first at 1 h, then every hour
  EXPECT_EQ(try_wait(timer), kTimedOut);
  seam_advance_monotonic_ms(330 * 60 * 1000);  // 5.5 h: five expiries passed unseen
  EXPECT_EQ(try_wait(timer), kSignalled);
  EXPECT_EQ(try_wait(timer), kTimedOut);
  seam_advance_monotonic_ms(29 * 60 * 1000);  // 5 h 59 min: the next is at 6 h, not 6.5 h
  EXPECT_EQ(try_wait(timer), kTimedOut);
  // 330 + 29 + 1 = 360 minutes, the sixth point of the hourly grid. The late wait at 5.5 h did not
  // shift it.
  seam_advance_monotonic_ms(1 * 60 * 1000);
  EXPECT_EQ(try_wait(timer), kSignalled);
  EXPECT_EQ(try_wait(timer), kTimedOut);
  EXPECT_TRUE(CloseHandle(timer));
}

// Seconds from the start of 1601 to the start of 1970, 11644473600, times ten million units of 100
// ns.
constexpr LONGLONG kFiletimeUnixEpoch = 116444736000000000LL;

LONGLONG filetime_now() {
  timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  // One second is ten million units and 100 ns is one, so 1.5 s after the Unix epoch gives
  // 15000000 plus the offset.
  return wall.tv_sec * 10000000LL + wall.tv_nsec / 100 + kFiletimeUnixEpoch;
}

TEST(PlatformTimer, RelativeAndAbsoluteDueTimesRunOnTheMonotonicClock) {
  struct Case {
    const char *form;
    LONGLONG due;
  };
  // The absolute time is worked out when the list is built, before the relative case runs. It is
  // therefore slightly less than an hour away when armed, which the minute left at the 59-minute
  // check absorbs.
  for (Case c : {Case{"relative", -kHour100ns}, Case{"absolute", filetime_now() + kHour100ns}}) {
    HANDLE timer = auto_reset_timer();
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(arm(timer, c.due, 0)) << c.form;
    Waiter waiter;
    start_waiter(waiter, timer, INFINITE);
    seam_advance_monotonic_ms(59 * 60 * 1000);
    EXPECT_EQ(try_wait(waiter.thread), kTimedOut) << c.form;  // not yet due
    // 61 minutes in total, past the due time in both forms.
    seam_advance_monotonic_ms(2 * 60 * 1000);
    join_waiter(waiter);
    EXPECT_EQ(waiter.result, kSignalled) << c.form;
    seam_advance_monotonic_ms(10 * 60 * 60 * 1000);
    EXPECT_EQ(try_wait(timer), kTimedOut) << c.form;  // a single expiry
    EXPECT_TRUE(CloseHandle(timer));
  }
}

// Three threads blocked on one semaphore: a give of two releases two of them, and the third
// only with the next give.
TEST(PlatformSemaphore, GiveReleasesAsManyBlockedWaitersAsItAdds) {
  HANDLE sem = semaphore(0, 3);
  HANDLE done = semaphore(0, 3);
  ASSERT_NE(sem, nullptr);
  ASSERT_NE(done, nullptr);
  Handoff handoff{sem, done};
  std::vector<HANDLE> threads;
  for (int i = 0; i < 3; ++i) {
    threads.push_back(CreateThread(nullptr, 0, pass_gate_then_report, &handoff, 0, nullptr));
    ASSERT_NE(threads.back(), nullptr);
  }
  // All three must be blocked before the give, otherwise the test would not show how many waiters
  // one give releases.
  ASSERT_TRUE(seam_wait_for_waiters(sem, 3));
  ASSERT_TRUE(ReleaseSemaphore(sem, 2, nullptr));
  EXPECT_EQ(WaitForSingleObject(done, INFINITE), kSignalled);
  EXPECT_EQ(WaitForSingleObject(done, INFINITE), kSignalled);
  ASSERT_TRUE(seam_wait_for_waiters(sem, 1));  // the third still waits, and the count is used up
  EXPECT_EQ(try_wait(sem), kTimedOut);
  EXPECT_EQ(try_wait(done), kTimedOut);
  ASSERT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
  EXPECT_EQ(WaitForSingleObject(done, INFINITE), kSignalled);
  for (HANDLE thread : threads) {
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), kSignalled);
    EXPECT_TRUE(CloseHandle(thread));
  }
  EXPECT_TRUE(CloseHandle(sem));
  EXPECT_TRUE(CloseHandle(done));
}

// One expiry of a manual-reset timer releases every thread waiting on it; an auto-reset timer's
// releases one of them, and the next expiry the other.
TEST(PlatformTimer, ExpiryReleasesEveryWaiterOfAManualTimerAndOneOfAnAutoTimer) {
  for (BOOL manual : {TRUE, FALSE}) {
    HANDLE timer = CreateWaitableTimerA(nullptr, manual, nullptr);
    HANDLE done = semaphore(0, 2);
    ASSERT_NE(timer, nullptr);
    ASSERT_NE(done, nullptr);
    // An hour away, so that both threads can block before the seam brings the expiry.
    ASSERT_TRUE(arm(timer, -kHour100ns, 0));
    Handoff handoff{timer, done};
    HANDLE threads[2];
    for (HANDLE &thread : threads) {
      thread = CreateThread(nullptr, 0, pass_gate_then_report, &handoff, 0, nullptr);
      ASSERT_NE(thread, nullptr);
    }
    ASSERT_TRUE(seam_wait_for_waiters(timer, 2)) << manual;
    seam_advance_monotonic_ms(60 * 60 * 1000);
    EXPECT_EQ(WaitForSingleObject(done, INFINITE), kSignalled) << manual;
    if (!manual) {
      ASSERT_TRUE(seam_wait_for_waiters(timer, 1));
      EXPECT_EQ(try_wait(done), kTimedOut);  // the expiry is used up
      // A second expiry, due at once, for the thread the first one left waiting.
      ASSERT_TRUE(arm(timer, 0, 0));
    }
    // For a manual-reset timer this second report comes from the same expiry as the first.
    EXPECT_EQ(WaitForSingleObject(done, INFINITE), kSignalled) << manual;
    for (HANDLE thread : threads) {
      EXPECT_EQ(WaitForSingleObject(thread, INFINITE), kSignalled);
      EXPECT_TRUE(CloseHandle(thread));
    }
    EXPECT_TRUE(CloseHandle(timer));
    EXPECT_TRUE(CloseHandle(done));
  }
}

TEST(PlatformSemaphore, TimedWaitEndsAtItsDeadline) {
  HANDLE sem = semaphore(0, 1);
  ASSERT_NE(sem, nullptr);
  Waiter waiter;
  // Ten hours in milliseconds is 36000000, which fits a DWORD.
  start_waiter(waiter, sem, 10 * 60 * 60 * 1000);
  ASSERT_TRUE(seam_wait_for_waiters(sem, 1));  // its deadline is taken
  seam_advance_monotonic_ms(9 * 60 * 60 * 1000);
  EXPECT_EQ(try_wait(waiter.thread), kTimedOut);  // still waiting
  // 9 + 1 hours reaches the deadline exactly, and that must be enough to end the wait.
  seam_advance_monotonic_ms(1 * 60 * 60 * 1000);
  join_waiter(waiter);
  EXPECT_EQ(waiter.result, kTimedOut);
  EXPECT_TRUE(CloseHandle(sem));
}

DWORD WINAPI do_nothing(LPVOID) { return 0; }

TEST(PlatformSeams, InjectedFailureHitsTheChosenCallWithItsCode) {
  HANDLE sem = semaphore(0, 1);
  HANDLE full = semaphore(1, 1);
  HANDLE timer = auto_reset_timer();
  ASSERT_NE(sem, nullptr);
  ASSERT_NE(full, nullptr);
  ASSERT_NE(timer, nullptr);
  // Closes what it is given, so a successful creation leaves the number of open handles as it was.
  auto created = [](HANDLE h) { return h != nullptr && CloseHandle(h); };
  struct Case {
    seam_call kind;
    std::function<bool()> call;  // true when the call succeeded
  };
  // Each call runs three times, so it must undo its own effect: the release is followed by a wait,
  // the wait by a release. It must also make just one call of its kind, or the failure would land
  // in the run meant to succeed.
  const Case cases[] = {
      {SEAM_CREATE_SEMAPHORE, [&] { return created(semaphore(1, 1)); }},
      {SEAM_RELEASE_SEMAPHORE,
       [&] { return ReleaseSemaphore(sem, 1, nullptr) && try_wait(sem) == kSignalled; }},
      {SEAM_WAIT,
       [&] { return try_wait(full) == kSignalled && ReleaseSemaphore(full, 1, nullptr); }},
      {SEAM_CREATE_TIMER, [&] { return created(auto_reset_timer()); }},
      {SEAM_SET_TIMER, [&] { return arm(timer, -kHour100ns, 0) == TRUE; }},
      {SEAM_CREATE_THREAD,
       [&] {
         HANDLE t = CreateThread(nullptr, 0, do_nothing, nullptr, 0, nullptr);
         return t != nullptr && WaitForSingleObject(t, INFINITE) == kSignalled && CloseHandle(t);
       }},
      {SEAM_HEAP_ALLOC,
       [&] {
         void *block = HeapAlloc(GetProcessHeap(), 0, 16);
         return block != nullptr && HeapFree(GetProcessHeap(), 0, block);
       }},
  };
  for (const Case &c : cases) {
    // A different code for each kind, so an error from some other call cannot pass for the
    // injected one.
    const DWORD code = 1000 + c.kind;
    unsigned open_before = seam_open_handles();
    // Lets one call of this kind through and fails the next with `code`.
    seam_fail_call(c.kind, 1, code);
    EXPECT_TRUE(c.call()) << "kind " << c.kind << ": skipped call";
    SetLastError(0);
    EXPECT_FALSE(c.call()) << "kind " << c.kind << ": chosen call";
    EXPECT_EQ(GetLastError(), code) << "kind " << c.kind;
    EXPECT_TRUE(c.call()) << "kind " << c.kind << ": one failure only";
    EXPECT_EQ(seam_open_handles(), open_before) << "kind " << c.kind;
  }
  // A failed give or wait changes nothing.
  seam_fail_call(SEAM_RELEASE_SEMAPHORE, 0, 5);
  EXPECT_FALSE(ReleaseSemaphore(sem, 1, nullptr));
  EXPECT_EQ(try_wait(sem), kTimedOut);
  ASSERT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
  seam_fail_call(SEAM_WAIT, 0, 5);
  // The injected failure must not take the count; the next poll still finds it.
  EXPECT_EQ(try_wait(sem), kFailed);
  EXPECT_EQ(try_wait(sem), kSignalled);

  seam_fail_call(SEAM_CREATE_SEMAPHORE, 0, 8);
  // Drops the failure set just before, so the creation that follows succeeds.
  seam_clear_failures();
  EXPECT_TRUE(created(semaphore(0, 1)));
  EXPECT_TRUE(CloseHandle(sem));
  EXPECT_TRUE(CloseHandle(full));
  EXPECT_TRUE(CloseHandle(timer));
}

TEST(PlatformSeams, WallClockReplacesWhatFtimeReads) {
  struct Case {
    int64_t ms;
    time_t seconds;
    unsigned short millis;
  };
  // The last case needs rounding down: -1 ms is second -1 plus 999 ms. Dividing towards zero would
  // give second 0 and a negative remainder.
  for (Case c : {Case{1234567890123, 1234567890, 123}, Case{0, 0, 0}, Case{-1, -1, 999}}) {
    seam_set_wall_clock_ms(c.ms);
    // Preset to 9 so that each field must really be written, the two expected zeros included.
    struct _timeb now = {9, 9, 9, 9};
    _ftime(&now);
    EXPECT_EQ(now.time, c.seconds) << c.ms;
    EXPECT_EQ(now.millitm, c.millis) << c.ms;
    EXPECT_EQ(now.timezone, 0) << c.ms;
    EXPECT_EQ(now.dstflag, 0) << c.ms;
  }
  seam_set_wall_clock_ms(1234567890123);
  // 123 + 1877 = 2000 ms, so the seconds go up by two and the milliseconds return to 0.
  seam_advance_wall_clock_ms(1877);
  struct _timeb now;
  _ftime(&now);
  EXPECT_EQ(now.time, 1234567892);
  EXPECT_EQ(now.millitm, 0);
  seam_use_real_wall_clock();
  _ftime(&now);
  EXPECT_GT(now.time, 1600000000);  // the real clock again (2020 or later)
}

TEST(PlatformSeams, ArmingRecordKeepsTheLastSuccessfulArming) {
  HANDLE timer = auto_reset_timer();
  ASSERT_NE(timer, nullptr);
  // Earlier tests may have armed timers too, so only the growth of the count is checked.
  seam_timer_arming before = seam_last_timer_arming();
  ASSERT_TRUE(arm(timer, -12345, 7));
  seam_timer_arming armed = seam_last_timer_arming();
  EXPECT_EQ(armed.count, before.count + 1);
  EXPECT_EQ(armed.due_100ns, -12345);
  EXPECT_EQ(armed.period_ms, 7);
  // Two ways to fail, a null handle and an injected error. Neither may count or replace the
  // recorded values.
  EXPECT_FALSE(arm(nullptr, -1, 1));
  seam_fail_call(SEAM_SET_TIMER, 0, 5);
  EXPECT_FALSE(arm(timer, -1, 1));
  seam_timer_arming after = seam_last_timer_arming();
  EXPECT_EQ(after.count, armed.count);
  EXPECT_EQ(after.due_100ns, -12345);
  EXPECT_EQ(after.period_ms, 7);
  EXPECT_TRUE(CloseHandle(timer));
}

struct Slack {
  MMRESULT result;
  long own;
  long child;
};

// Timer slack belongs to the calling thread, so it has to be read here and passed back through
// `out`.
DWORD WINAPI read_slack(LPVOID out) {
  *static_cast<long *>(out) = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  return 0;
}

// Runs on a thread of its own, so the test process's main thread keeps its slack.
DWORD WINAPI begin_period_then_spawn(LPVOID arg) {
  auto *slack = static_cast<Slack *>(arg);
  // Starts from a known 50000 ns, so that a later reading of 1 can only come from timeBeginPeriod.
  prctl(PR_SET_TIMERSLACK, 50000UL, 0UL, 0UL, 0UL);
  slack->result = timeBeginPeriod(1);
  slack->own = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  // Created after the period was set, since a Linux thread takes its slack from its creator at
  // that moment. If creation fails, `child` keeps its -1 and the test's check fails.
  HANDLE child = CreateThread(nullptr, 0, read_slack, &slack->child, 0, nullptr);
  if (child) {
    WaitForSingleObject(child, INFINITE);
    CloseHandle(child);
  }
  return 0;
}

TEST(PlatformTimeBeginPeriod, SetsMinimumSlackThatLaterThreadsInherit) {
  // None of the presets is an expected result, so a step that never ran is noticed.
  Slack slack{99, -1, -1};
  HANDLE thread = CreateThread(nullptr, 0, begin_period_then_spawn, &slack, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), kSignalled);
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_EQ(slack.result, TIMERR_NOERROR);
  EXPECT_EQ(slack.own, 1);
  EXPECT_EQ(slack.child, 1);
}

TEST(PlatformTimeBeginPeriod, EndPeriodGivesTheSlackBack) {
  struct Slacks {
    long during, after;
  } slacks{-1, -1};
  // The lambda captures nothing, which lets it convert to a plain thread function; its results
  // travel through `arg`.
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID arg) -> DWORD {
        auto *s = static_cast<Slacks *>(arg);
        prctl(PR_SET_TIMERSLACK, 50000UL, 0UL, 0UL, 0UL);
        timeBeginPeriod(1);
        s->during = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        timeEndPeriod(1);
        s->after = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        return 0;
      },
      &slacks, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), kSignalled);
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_EQ(slacks.during, 1);
  // Asks only that the slack is above the minimum again, without fixing the value it returns to.
  EXPECT_GT(slacks.after, 1);
}

// Intervals measured with the performance counter follow the monotonic seam, not the wall clock.
TEST(PlatformPerformanceCounter, RunsOnTheMonotonicClock) {
  LARGE_INTEGER frequency, before, after;
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  // A billion ticks per second, so one tick is a nanosecond.
  EXPECT_EQ(frequency.QuadPart, 1000000000);
  ASSERT_TRUE(QueryPerformanceCounter(&before));
  // Sends the wall clock back to the Unix epoch; a counter based on it would run backwards.
  seam_set_wall_clock_ms(0);
  seam_advance_monotonic_ms(3600 * 1000);
  ASSERT_TRUE(QueryPerformanceCounter(&after));
  seam_use_real_wall_clock();
  // At least an hour, as real time may pass between the readings too. The 64-bit factor matters:
  // 3600 times a billion does not fit an int.
  EXPECT_GE(after.QuadPart - before.QuadPart, int64_t{3600} * 1000000000);
}

#endif  // !_WIN32

}  // namespace
