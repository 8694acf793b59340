// The debug section and debug-data signal, the Python lock and wake-up, RT-to-nRT signals, and
// their behaviour on null and closed handles.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "karvon.h"
#include "platform/win32.h"
#ifndef _WIN32
#include "platform/test_hooks.h"
#endif

namespace {

// Whether the semaphore's count is 1; leaves it as it was.
bool is_free(HANDLE sem) {
  if (WaitForSingleObject(sem, 0) != WAIT_OBJECT_0)
    return false;
  ReleaseSemaphore(sem, 1, nullptr);
  return true;
}

bool is_taken(HANDLE sem) { return WaitForSingleObject(sem, 0) == WAIT_TIMEOUT; }

// The four semaphores as startPLC creates them, without a PLC thread to interfere.
class SyncServices : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_tick_ = __tick;
    debug_sem = CreateSemaphoreA(nullptr, 1, 1, nullptr);
    debug_wait_sem = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    python_sem = CreateSemaphoreA(nullptr, 1, 1, nullptr);
    python_wait_sem = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    ASSERT_TRUE(debug_sem && debug_wait_sem && python_sem && python_wait_sem);
    __DEBUG = 0;
  }
  void TearDown() override {
    for (karvon_handle *h : {&debug_sem, &debug_wait_sem, &python_sem, &python_wait_sem}) {
      CloseHandle(*h);
      *h = nullptr;
    }
    __DEBUG = 0;
    __tick = saved_tick_;
  }

 private:
  uint32_t saved_tick_ = 0;
};

// ---- debug section ------------------------------------------------------------------------

TEST_F(SyncServices, WithDebuggingOffTheSectionIsNeverEntered) {
  EXPECT_EQ(TryEnterDebugSection(), 0);
  EXPECT_TRUE(is_free(debug_sem));
}

TEST_F(SyncServices, SuspendKeepsTheSectionUntilResume) {
  EXPECT_EQ(suspendDebug(0), 0);
  EXPECT_EQ(__DEBUG, 1);
  EXPECT_EQ(TryEnterDebugSection(), 0);
  EXPECT_TRUE(is_taken(debug_sem));
  EXPECT_NE(resumeDebug(), 0);
  EXPECT_EQ(TryEnterDebugSection(), 1);
  EXPECT_TRUE(is_taken(debug_sem));  // the PLC thread holds it now
  EXPECT_NE(LeaveDebugSection(), 0);
  EXPECT_TRUE(is_free(debug_sem));
}

TEST_F(SyncServices, SuspendWithDisableFreesTheSectionWithDebuggingOff) {
  ASSERT_EQ(suspendDebug(0), 0);
  ASSERT_NE(resumeDebug(), 0);
  EXPECT_EQ(suspendDebug(1), 0);
  EXPECT_EQ(__DEBUG, 0);
  EXPECT_TRUE(is_free(debug_sem));
  EXPECT_EQ(TryEnterDebugSection(), 0);
  EXPECT_EQ(TryEnterDebugSection(), 0);
  EXPECT_EQ(resumeDebug(), 0);  // the section was not held: the count stays at 1
  EXPECT_EQ(__DEBUG, 1);
  EXPECT_EQ(TryEnterDebugSection(), 1);
  EXPECT_NE(LeaveDebugSection(), 0);
}

TEST_F(SyncServices, ResumeWithoutAHeldSectionSwitchesDebuggingOn) {
  EXPECT_EQ(resumeDebug(), 0);
  EXPECT_EQ(__DEBUG, 1);
  EXPECT_TRUE(is_free(debug_sem));
}

// ---- debug data ---------------------------------------------------------------------------

TEST_F(SyncServices, TwoTransfersWithoutAWaitWakeOneWaiterWithTheLaterTick) {
  __tick = 7;
  EXPECT_NE(InitiateDebugTransfer(), 0);
  __tick = 8;
  EXPECT_EQ(InitiateDebugTransfer(), 0);  // one wake-up is pending already
  uint32_t tick = 0;
  EXPECT_EQ(WaitDebugData(&tick), 0);
  EXPECT_EQ(tick, 8u);
  EXPECT_TRUE(is_taken(debug_wait_sem));  // the next WaitDebugData would block
}

TEST_F(SyncServices, AWaiterOnAnotherThreadGetsTheTickOfTheTransfer) {
  uint32_t tick = 0;
  int result = -1;
  std::thread host([&] { result = WaitDebugData(&tick); });
  __tick = 1234;
  InitiateDebugTransfer();
  host.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(tick, 1234u);
}

// ---- Python lock and wake-up --------------------------------------------------------------

TEST_F(SyncServices, ThreeWakeUpsBeforeTheWaitLetOneWaitThrough) {
  EXPECT_NE(UnBlockPythonCommands(), 0);
  EXPECT_EQ(UnBlockPythonCommands(), 0);
  EXPECT_EQ(UnBlockPythonCommands(), 0);
  EXPECT_EQ(WaitPythonCommands(), 0);
  EXPECT_TRUE(is_taken(python_wait_sem));
}

TEST_F(SyncServices, ThePythonLockIsTakenOnceAndGivenOnce) {
  EXPECT_EQ(TryLockPython(), 1);
  EXPECT_EQ(TryLockPython(), 0);
  EXPECT_NE(UnLockPython(), 0);
  EXPECT_EQ(UnLockPython(), 0);  // already free
  EXPECT_EQ(LockPython(), 0);
  EXPECT_EQ(TryLockPython(), 0);
  EXPECT_NE(UnLockPython(), 0);
}

// ---- null and closed handles --------------------------------------------------------------

struct HandleCall {
  const char *name;
  int (*call)();
  bool is_wait;  // else a try or a give: 0 reports the failure
};

const HandleCall kHandleCalls[] = {
    {"TryEnterDebugSection", [] { return TryEnterDebugSection(); }, false},
    {"LeaveDebugSection", [] { return LeaveDebugSection(); }, false},
    {"resumeDebug", [] { return resumeDebug(); }, false},
    {"InitiateDebugTransfer", [] { return InitiateDebugTransfer(); }, false},
    {"TryLockPython", [] { return TryLockPython(); }, false},
    {"LockPython", [] { return LockPython(); }, true},
    {"UnLockPython", [] { return UnLockPython(); }, false},
    {"WaitPythonCommands", [] { return WaitPythonCommands(); }, true},
    {"UnBlockPythonCommands", [] { return UnBlockPythonCommands(); }, false},
};

// Every call fails at once, and suspendDebug and WaitDebugData do not block.
void expect_every_call_fails() {
  for (const HandleCall &c : kHandleCalls) {
    SCOPED_TRACE(c.name);
    if (c.is_wait)
      EXPECT_NE(c.call(), 0);
    else
      EXPECT_EQ(c.call(), 0);
  }
  __DEBUG = 1;  // so that a try of the section would be reported as entered
  EXPECT_EQ(TryEnterDebugSection(), 0);
  // The section was not obtained: the caller must not go on as if it held it.
  EXPECT_NE(suspendDebug(0), 0);
  EXPECT_NE(suspendDebug(1), 0);
  EXPECT_EQ(__DEBUG, 1) << "changed without the section";
  __tick = 42;
  InitiateDebugTransfer();
  uint32_t tick = 0;
  EXPECT_EQ(WaitDebugData(&tick), 1);
  EXPECT_EQ(tick, 42u);  // stored whatever the outcome of the wait
}

TEST(SyncHandles, BeforeStartEveryServiceWorksOnNullHandles) {
  // As at load (an earlier test in this process may have left stale values).
  debug_sem = debug_wait_sem = python_sem = python_wait_sem = nullptr;
  uint32_t saved_tick = __tick;
  expect_every_call_fails();
  __tick = saved_tick;
  __DEBUG = 0;
}

// Native only: Windows hands a closed handle's value to the next object created (here the test
// framework's own thread handles), so the calls would reach that object. The POSIX layer never
// reuses a value.
TEST(SyncHandles, AfterTheHandlesAreClosedEveryServiceFails) {
#ifdef _WIN32
  GTEST_SKIP() << "closed handle values are reused on Windows";
#endif
  uint32_t saved_tick = __tick;
  debug_sem = CreateSemaphoreA(nullptr, 1, 1, nullptr);
  debug_wait_sem = CreateSemaphoreA(nullptr, 1, 1, nullptr);
  python_sem = CreateSemaphoreA(nullptr, 1, 1, nullptr);
  python_wait_sem = CreateSemaphoreA(nullptr, 1, 1, nullptr);
  for (karvon_handle h : {debug_sem, debug_wait_sem, python_sem, python_wait_sem})
    ASSERT_TRUE(CloseHandle(h));
  expect_every_call_fails();
  debug_sem = debug_wait_sem = python_sem = python_wait_sem = nullptr;
  __tick = saved_tick;
  __DEBUG = 0;
}

// A host thread waiting for debug data when the PLC stops is released by the last transfer,
// with the tick the PLC stopped at.
TEST(SyncStop, AWaiterInWaitDebugDataIsReleasedAtStop) {
#ifdef _WIN32
  // Only the POSIX layer's seam can tell that the host thread is blocked in the wait; without
  // it the stop may close the semaphore before the thread gets there.
  GTEST_SKIP() << "needs the POSIX waiter seam";
#endif
  __DEBUG = 0;  // no cycle signals debug data before the stop
  ASSERT_EQ(startPLC(0, nullptr), 0);
  HANDLE waiting = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  uint32_t tick = 0;
  int result = -1;
  std::thread host([&] {
    ReleaseSemaphore(waiting, 1, nullptr);
    result = WaitDebugData(&tick);
  });
  ASSERT_EQ(WaitForSingleObject(waiting, INFINITE), WAIT_OBJECT_0);
#ifndef _WIN32
  ASSERT_TRUE(seam_wait_for_waiters(debug_wait_sem, 1));  // blocked in the wait itself
#endif
  EXPECT_NE(stopPLC(), 0);
  host.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(tick, __tick);
  CloseHandle(waiting);
}

// ---- RT-to-nRT signals --------------------------------------------------------------------

TEST(RtToNrtSignal, ANewSignalIsFreeAndThenNeedsAnUnblockPerWait) {
  uint32_t logged = GetLogCount(0);
  char name[] = "motion";
  void *signal = create_RT_to_nRT_signal(name);
  ASSERT_NE(signal, nullptr);
  EXPECT_EQ(GetLogCount(0), logged);
  EXPECT_EQ(wait_RT_to_nRT_signal(signal), 0);  // at once
  HANDLE sem = static_cast<RT_to_nRT_signal *>(signal)->sem;
  EXPECT_TRUE(is_taken(sem));
  EXPECT_NE(unblock_RT_to_nRT_signal(signal), 0);
  EXPECT_EQ(unblock_RT_to_nRT_signal(signal), 0);

  EXPECT_EQ(wait_RT_to_nRT_signal(signal), 0);
  int result = -1;
  std::thread waiter([&] { result = wait_RT_to_nRT_signal(signal); });
  EXPECT_NE(unblock_RT_to_nRT_signal(signal), 0);
  waiter.join();
  EXPECT_EQ(result, 0);
  delete_RT_to_nRT_signal(signal);
}

TEST(RtToNrtSignal, ANullSignalFailsWithoutHarm) {
  EXPECT_NE(wait_RT_to_nRT_signal(nullptr), 0);
  EXPECT_EQ(unblock_RT_to_nRT_signal(nullptr), 0);
  delete_RT_to_nRT_signal(nullptr);
}

#ifndef _WIN32
// A failed creation returns null, logs its text at level 0 (length without terminator, cut to
// its buffer) and leaves nothing behind.
TEST(RtToNrtSignal, CreationFailuresAreLoggedWithTheirExactTexts) {
  const std::string alloc = "Failed allocating memory for RT_to_nRT signal for ";
  const std::string sem = "startPLC CreateSemaphore ";
  auto semaphore_text = [&](const std::string &name) { return sem + name + " error: 1450\n"; };
  const size_t sem_fixed = semaphore_text("").size();
  struct Case {
    seam_call kind;
    std::string name;
    std::string text;
  } cases[] = {
      {SEAM_HEAP_ALLOC, "motion", alloc + "motion"},
      {SEAM_HEAP_ALLOC, std::string(255 - alloc.size(), 'a'),
       alloc + std::string(255 - alloc.size(), 'a')},
      {SEAM_HEAP_ALLOC, std::string(256 - alloc.size(), 'b'),
       alloc + std::string(255 - alloc.size(), 'b')},
      {SEAM_HEAP_ALLOC, std::string(400, 'c'), alloc + std::string(255 - alloc.size(), 'c')},
      {SEAM_HEAP_ALLOC, "", alloc},
      {SEAM_CREATE_SEMAPHORE, "motion", semaphore_text("motion")},
      {SEAM_CREATE_SEMAPHORE, std::string(254 - sem_fixed, 'd'),
       semaphore_text(std::string(254 - sem_fixed, 'd'))},
      {SEAM_CREATE_SEMAPHORE, std::string(255 - sem_fixed, 'e'),
       semaphore_text(std::string(255 - sem_fixed, 'e')).substr(0, 254)},
      {SEAM_CREATE_SEMAPHORE, std::string(400, 'f'), (sem + std::string(400, 'f')).substr(0, 254)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " name of " << c.name.size());
    uint32_t index = GetLogCount(0);
    unsigned handles = seam_open_handles();
    std::vector<char> name(c.name.begin(), c.name.end());
    name.push_back('\0');
    seam_fail_call(c.kind, 0, 1450);
    EXPECT_EQ(create_RT_to_nRT_signal(name.data()), nullptr);
    seam_clear_failures();
    EXPECT_EQ(seam_open_handles(), handles);
    ASSERT_EQ(GetLogCount(0), index + 1);
    std::vector<char> text(300, '\x7F');
    uint32_t size = GetLogMessage(0, index, text.data(), 300, nullptr, nullptr, nullptr);
    EXPECT_EQ(size, c.text.size());
    EXPECT_EQ(std::string(text.data(), size), c.text);
  }
}
#endif

}  // namespace
