// Library load and unload, start and stop, the PLC thread and the scan cycle, the wall clock.
#include "runtime/plc_main.h"

#include <clocale>
#include <cstdio>

#include "runtime/retain.h"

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
  if (!SetWaitableTimer(PLC_timer, &due, period_ms, nullptr, nullptr, FALSE))
    printf("SetWaitableTimer failed (%d)\n", static_cast<int>(GetLastError()));
}

KARVON_API int ForceSaveRetainReq(void) { return plc_load(PLC_shutdown); }

KARVON_API void __run(void) {
  uint32_t tick = plc_load(__tick) + 1;
  if (greatest_tick_count__ != 0)
    tick %= greatest_tick_count__;
  plc_store(__tick, tick);
  __retrieve_py_ext();
  config_run__(tick);
  __publish_debug();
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
    bool signalled = !stop_requested.load() && WaitForSingleObject(PLC_timer, INFINITE) == WAIT_OBJECT_0;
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
  init_level = 1;
  return __init_py_ext(argc, argv);
}

KARVON_API void __cleanup(void) {
  if (init_level > 0)
    __cleanup_py_ext();
  __cleanup_debug();
}

KARVON_API int startPLC(int argc, char **argv) {
  if (plc_thread_running.load())
    return 1;
  setlocale(LC_NUMERIC, "C");
  plc_started = true;
  if ((debug_sem = create_semaphore_or_report(1, "debug_sem")) == nullptr)
    return 1;
  if ((debug_wait_sem = create_semaphore_or_report(0, "debug_wait_sem")) == nullptr)
    return 1;
  if ((python_sem = create_semaphore_or_report(1, "python_sem")) == nullptr)
    return 1;
  if ((python_wait_sem = create_semaphore_or_report(0, "python_wait_sem")) == nullptr)
    return 1;
  timeBeginPeriod(1);
  // Unnamed: a named timer would be shared with every other process that runs this library.
  PLC_timer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
  if (PLC_timer == nullptr) {
    printf("CreateWaitableTimer failed (%d)\n", static_cast<int>(GetLastError()));
    return 1;
  }
  plc_timer_live.store(true);
  if (__init(argc, argv) != 0)
    return 1;
  // The scan cycle's retain saves go to a writer thread from here on; the stop's CleanupRetain
  // waits for the final one to be on disk.
  retain_writer_start();
  PLC_SetTimer(static_cast<int64_t>(common_ticktime__), common_ticktime__);
  stop_requested.store(false);
  PLC_thread = CreateThread(nullptr, 0, plc_thread_entry, nullptr, 0, nullptr);
  if (PLC_thread == nullptr) {
    printf("CreateThread failed (%d)\n", static_cast<int>(GetLastError()));
    return 1;
  }
  plc_thread_running.store(true);
  return 0;
}

KARVON_API int stopPLC(void) {
  if (!plc_started)
    return 0;
  // Wake the thread now rather than at the next period; it sees the request after the wake.
  stop_requested.store(true);
  if (PLC_timer != nullptr) {
    LARGE_INTEGER now;
    now.QuadPart = 0;
    SetWaitableTimer(PLC_timer, &now, 0, nullptr, nullptr, FALSE);
  }
  if (PLC_thread != nullptr)
    WaitForSingleObject(PLC_thread, INFINITE);
  plc_timer_live.store(false);
  if (PLC_timer != nullptr)
    CloseHandle(PLC_timer);
  __cleanup();
  CloseHandle(debug_wait_sem);
  CloseHandle(debug_sem);
  CloseHandle(python_wait_sem);
  CloseHandle(python_sem);
  int closed = CloseHandle(PLC_thread) ? 1 : 0;
  plc_thread_running.store(false);
  plc_started = false;
  return closed;
}

}  // extern "C"
