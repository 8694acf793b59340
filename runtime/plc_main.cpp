// Library load and unload, start and stop, the PLC thread and the scan cycle, the wall clock.
#include "karvon_app.h"
#include "runtime/internal.h"

#include <algorithm>
#include <clocale>
#include <cstdio>

extern "C" {

KARVON_API const char *PLC_ID = nullptr;
KARVON_API uint32_t __tick = 0;
KARVON_API PLC_Timespec __CURRENT_TIME = {0, 0};
KARVON_API int32_t PLC_shutdown = 0;
KARVON_API karvon_handle PLC_timer = nullptr;
KARVON_API karvon_handle PLC_thread = nullptr;
KARVON_API karvon_timeb timetmp = {};

KARVON_API karvon_handle debug_sem = nullptr;
KARVON_API karvon_handle debug_wait_sem = nullptr;
KARVON_API karvon_handle python_sem = nullptr;
KARVON_API karvon_handle python_wait_sem = nullptr;

KARVON_API karvon_critical_section Atomic64CS;

}  // extern "C"

int init_level = 0;
std::atomic<bool> plc_timer_live{false};

// Set by stopPLC before it wakes the PLC thread; the thread reads it after every wake, so it
// never waits on the timer again once a stop has begun (the handle is closed only after the
// thread has ended, since Windows may hand a closed handle's value to another object at once).
static std::atomic<bool> stop_requested{false};
// A PLC thread is running: startPLC refuses to start a second one.
static std::atomic<bool> plc_thread_running{false};
// startPLC has created handles that no stopPLC has taken down yet.
static bool plc_started = false;
// startPLC raised the system timer resolution; the stop gives it back.
static bool timer_period_raised = false;

// See HandleUse and runtime_stopping. Sequentially consistent on purpose: a thread counts
// itself in and then reads a global, the stop writes the global and then reads the count, so
// one of the two always sees the other.
static std::atomic<int> handle_users{0};
static std::atomic<bool> stopping{false};
// Threads inside PLC_SetTimer, against stop_requested in the same way.
static std::atomic<int> timer_users{0};

// How long a stop waits for released host threads to leave the library. They only have to
// run a few instructions; a thread still inside after this is stuck elsewhere.
static constexpr int64_t kDrainLimitMs = 5000;

void enter_handle_use() { handle_users.fetch_add(1); }
void leave_handle_use() { handle_users.fetch_sub(1); }
bool runtime_stopping() { return stopping.load(); }

__attribute__((constructor)) static void karvon_dll_init(void) {
  InitializeCriticalSection(&Atomic64CS);
}

__attribute__((destructor)) static void karvon_dll_destroy(void) {
  DeleteCriticalSection(&Atomic64CS);
}

static HANDLE create_semaphore_or_report(LONG initial, const char *name) {
  HANDLE sem = CreateSemaphoreA(nullptr, initial, 1, nullptr);
  if (sem == nullptr)
    printf("startPLC CreateSemaphore %s error: %d\n", name, static_cast<int>(GetLastError()));
  return sem;
}

static DWORD WINAPI plc_thread_entry(LPVOID) { return static_cast<DWORD>(PlcLoop(nullptr)); }

// The PLC thread's wait for the next period. A failure that no stop caused ends the thread
// like a stop would (after its final cycle), so it is logged: nothing else would tell.
static bool wait_for_timer(void) {
  if (WaitForSingleObject(PLC_timer, INFINITE) == WAIT_OBJECT_0)
    return true;
  int error = static_cast<int>(GetLastError());
  if (!stop_requested.load()) {
    char message[80];
    int length =
        snprintf(message, sizeof message, "PLC timer wait failed (%d): the PLC thread ends", error);
    if (length > 0)
      LogMessage(0, message, static_cast<uint32_t>(std::min<int>(length, sizeof message - 1)));
  }
  return false;
}

static void store_handle(karvon_handle &global, HANDLE value) {
  std::atomic_ref<karvon_handle>(global).store(value);
}

static HANDLE take_handle(karvon_handle &global) {
  return std::atomic_ref<karvon_handle>(global).exchange(nullptr);
}

static void close_if_open(HANDLE handle) {
  if (handle != nullptr)
    CloseHandle(handle);
}

static int64_t monotonic_ms(void) {
  LARGE_INTEGER count, frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  return count.QuadPart / (frequency.QuadPart / 1000);
}

// Waits until no thread is counted in `users`. Released threads leave within a few
// instructions, so yielding is enough; the limit only guards against a thread stuck elsewhere.
// False when it is reached.
static bool drain(const std::atomic<int> &users) {
  int64_t limit = monotonic_ms() + kDrainLimitMs;
  while (users.load() != 0) {
    if (monotonic_ms() >= limit)
      return false;
    SwitchToThread();
  }
  return true;
}

// Wakes the PLC thread at once rather than at the next period and waits for it to end; it
// sees the request after the wake. An arming still under way (tick alignment) ends first, so
// it cannot overwrite the wake-up.
static void end_plc_thread(void) {
  stop_requested.store(true);
  drain(timer_users);
  HANDLE timer = load_handle(PLC_timer);
  if (timer != nullptr) {
    LARGE_INTEGER now;
    now.QuadPart = 0;
    SetWaitableTimer(timer, &now, 0, nullptr, nullptr, FALSE);
  }
  HANDLE thread = load_handle(PLC_thread);
  if (thread != nullptr)
    WaitForSingleObject(thread, INFINITE);
}

// Takes down whatever the last start created, all of it or what it got to before it failed:
// ends the thread, cleans the hooks up, releases every host thread waiting on the semaphores
// and closes the handles once no thread is inside a call that uses them. Every handle global
// is null afterwards, so a late call fails at once as before the first start. Returns the
// outcome of closing the thread handle (0 when there was none).
static int take_down(void) {
  end_plc_thread();
  plc_timer_live.store(false);
  stopping.store(true);  // from here host waits fail; the final cycle has run
  __cleanup();           // shuts the bridge down and signals debug data a last time
  HANDLE timer = take_handle(PLC_timer);
  HANDLE sems[] = {take_handle(debug_wait_sem), take_handle(debug_sem),
                   take_handle(python_wait_sem), take_handle(python_sem)};
  HANDLE thread = take_handle(PLC_thread);
  // One release per semaphore: each thread it wakes sees the stop and passes it on.
  for (HANDLE sem : sems)
    if (sem != nullptr)
      ReleaseSemaphore(sem, 1, nullptr);
  close_if_open(timer);  // no host thread uses it any more: arming has ended with the wake-up
  if (drain(handle_users)) {
    for (HANDLE sem : sems)
      close_if_open(sem);
  } else {
    static char stuck[] =
        "stopPLC: a host thread is still inside the library, its semaphores are left open";
    LogMessage(0, stuck, sizeof stuck - 1);
  }
  if (timer_period_raised)
    timeEndPeriod(1);
  timer_period_raised = false;
  int closed = thread != nullptr && CloseHandle(thread) ? 1 : 0;
  plc_thread_running.store(false);
  plc_started = false;
  // The stop is over and PLC_timer is null: a host or benchmark that arms a timer of its own
  // there before the next start gets it armed, rather than a wait that nothing ever ends.
  stop_requested.store(false);
  return closed;
}

extern "C" {

KARVON_API void PLC_GetTime(PLC_Timespec *out) {
  struct _timeb reading;
  _ftime(&reading);
  // Every caller builds its result from its own reading; timetmp only keeps the latest one.
  plc_store(timetmp.time, reading.time);
  plc_store(timetmp.millitm, reading.millitm);
  plc_store(timetmp.timezone, reading.timezone);
  plc_store(timetmp.dstflag, reading.dstflag);
  out->seconds = static_cast<int32_t>(reading.time);
  out->nanoseconds = static_cast<int32_t>(reading.millitm) * 1000000;
}

KARVON_API void PLC_SetTimer(int64_t next, uint64_t period) {
  LARGE_INTEGER due;
  due.QuadPart = -(next / 100);  // relative, in 100-ns units; 0 or positive fires at once
  uint64_t ms = period >= 1000000 ? period / 1000000 : 1;
  LONG period_ms = static_cast<LONG>(ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms);  // the timer's limit
  // Once a stop has begun nothing is armed: an arming after the stop's wake-up would put the
  // wake-up off by a period, and the timer is closed later on.
  // No timer (before a start, after a stop): nothing to arm.
  timer_users.fetch_add(1);
  HANDLE timer = load_handle(PLC_timer);
  if (!stop_requested.load() && timer != nullptr) {
    if (!SetWaitableTimer(timer, &due, period_ms, nullptr, nullptr, FALSE))
      printf("SetWaitableTimer failed (%d)\n", static_cast<int>(GetLastError()));
  }
  timer_users.fetch_sub(1);
}

KARVON_API int ForceSaveRetainReq(void) { return plc_load(PLC_shutdown); }

KARVON_API void __run(void) {
  uint32_t tick = plc_load(__tick) + 1;
  if (greatest_tick_count__ != 0)
    tick %= greatest_tick_count__;
  plc_store(__tick, tick);
  py_ext_begin_cycle();  // the cycle's __retrieve_py_ext, made by its first evaluating block
  config_run__(tick);
  __publish_debug();
  retain_save_cycle();
  __publish_py_ext();
}

KARVON_API void PLC_timer_notify(void) {
  PLC_Timespec now;
  PLC_GetTime(&now);
  plc_store(__CURRENT_TIME.seconds, now.seconds);
  plc_store(__CURRENT_TIME.nanoseconds, now.nanoseconds);
  __run();
}

KARVON_API int PlcLoop(void *unused) {
  (void)unused;
  plc_store(PLC_shutdown, 0);
  while (plc_load(PLC_shutdown) == 0) {
    bool signalled = !stop_requested.load() && wait_for_timer();
    if (!signalled || stop_requested.load())
      plc_store(PLC_shutdown, 1);
    PLC_timer_notify();
  }
  return plc_load(PLC_shutdown);
}

KARVON_API int __init(int argc, char **argv) {
  init_level = 0;
  if (common_ticktime__ == 0)
    common_ticktime__ = 1000000;
  config_init__();
  __init_debug();
  retain_start();
  init_level = 1;
  return __init_py_ext(argc, argv);
}

KARVON_API void __cleanup(void) {
  if (init_level > 0)
    __cleanup_py_ext();
  __cleanup_debug();
  CleanupRetain();
}

static bool create_semaphore(karvon_handle &global, LONG initial, const char *name) {
  HANDLE sem = create_semaphore_or_report(initial, name);
  store_handle(global, sem);
  return sem != nullptr;
}

KARVON_API int startPLC(int argc, char **argv) {
  if (plc_thread_running.load())
    return 1;
  init_level = 0;
  // A failed start leaves what it created open for stopPLC; a start in its place takes it
  // down first, so that nothing leaks.
  if (plc_started)
    take_down();
  stopping.store(false);
  setlocale(LC_NUMERIC, "C");
  plc_started = true;
  if (!create_semaphore(debug_sem, 1, "debug_sem") ||
      !create_semaphore(debug_wait_sem, 0, "debug_wait_sem") ||
      !create_semaphore(python_sem, 1, "python_sem") ||
      !create_semaphore(python_wait_sem, 0, "python_wait_sem"))
    return 1;
  timeBeginPeriod(1);
  timer_period_raised = true;
  // Unnamed: a named timer would be shared with every other process that runs this library.
  HANDLE timer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
  store_handle(PLC_timer, timer);
  if (timer == nullptr) {
    printf("CreateWaitableTimer failed (%d)\n", static_cast<int>(GetLastError()));
    return 1;
  }
  // Arming is refused from the stop until here: a late alignment call would otherwise reach
  // the null handle of the start in progress.
  stop_requested.store(false);
  plc_timer_live.store(true);
  if (__init(argc, argv) != 0)
    return 1;
  // The scan cycle's retain saves go to a writer thread from here on; the stop's CleanupRetain
  // waits for the final one to be on disk.
  retain_writer_start();
  // A tick period beyond the signed range would turn the first expiry negative and fire at once.
  int64_t first = common_ticktime__ > static_cast<uint64_t>(INT64_MAX)
                      ? INT64_MAX
                      : static_cast<int64_t>(common_ticktime__);
  PLC_SetTimer(first, common_ticktime__);
  HANDLE thread = CreateThread(nullptr, 0, plc_thread_entry, nullptr, 0, nullptr);
  store_handle(PLC_thread, thread);
  if (thread == nullptr) {
    printf("CreateThread failed (%d)\n", static_cast<int>(GetLastError()));
    return 1;
  }
  plc_thread_running.store(true);
  return 0;
}

KARVON_API int stopPLC(void) {
  if (!plc_started)
    return 0;
  return take_down();
}

}  // extern "C"
