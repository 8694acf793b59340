// The services through which the PLC thread, the host's threads and its Python thread hand
// work to each other: the debug section and the debug-data signal, the Python lock and
// wake-up, RT-to-nRT signals and a yield. The PLC thread only tries and gives, never waits.
#include <algorithm>
#include <atomic>
#include <cstdio>

#include "runtime/internal.h"

extern "C" {
KARVON_API uint8_t __DEBUG = 0;
}

// __tick when the last debug transfer was signalled. The semaphore orders the signaller's
// store before the waiter's load; the load after a failed wait has no such order, hence the
// atomic access.
static uint32_t __debug_tick = 0;

namespace {

constexpr int kWaitFailed = static_cast<int>(WAIT_FAILED);

// A wait outcome: 0 when the semaphore was obtained, non-zero otherwise.
int wait_for(HANDLE sem) { return static_cast<int>(WaitForSingleObject(sem, INFINITE)); }

bool try_take(HANDLE sem) { return WaitForSingleObject(sem, 0) == WAIT_OBJECT_0; }

// A release outcome: non-zero when the count was raised.
int give(HANDLE sem) { return ReleaseSemaphore(sem, 1, nullptr) ? 1 : 0; }

// A host thread's wait, inside a HandleUse. Once a stop has begun the wait fails at once; a
// thread the stop wakes (by one release per semaphore) gives that release on to the next
// thread waiting on the same semaphore, so that every waiter gets out.
int host_wait(HANDLE sem, bool *released_by_stop) {
  *released_by_stop = false;
  if (runtime_stopping())
    return kWaitFailed;
  int outcome = wait_for(sem);
  if (outcome == 0 && runtime_stopping()) {
    give(sem);
    *released_by_stop = true;
  }
  return outcome;
}

// A host wait that a stop ends as a failure.
int host_wait_or_fail(HANDLE sem) {
  bool released_by_stop;
  int outcome = host_wait(sem, &released_by_stop);
  return released_by_stop ? kWaitFailed : outcome;
}

int give_global(karvon_handle &global) {
  HandleUse inside;
  return give(load_handle(global));
}

bool try_take_global(karvon_handle &global) {
  HandleUse inside;
  return try_take(load_handle(global));
}

bool debugging_on() { return plc_load(__DEBUG) != 0; }

// TryEnterDebugSection with debugging found on; apart so that the check before it costs the
// cycle nothing more while debugging is off.
__attribute__((noinline)) int enter_debug_section() {
  HandleUse inside;
  HANDLE sem = load_handle(debug_sem);
  if (!try_take(sem))
    return 0;
  if (debugging_on())
    return 1;
  give(sem);
  return 0;
}

void set_debugging(bool on) { plc_store(__DEBUG, static_cast<uint8_t>(on ? 1 : 0)); }

// Logs the `length` characters of a message cut to fit its buffer (as the C library's
// snprintf reports the length the whole text would have had).
void log_cut_message(const char *text, int length, int capacity) {
  if (length < 0)
    return;
  LogMessage(0, const_cast<char *>(text), static_cast<uint32_t>(std::min(length, capacity - 1)));
}

}  // namespace

extern "C" {

// ---- debug section and debug data ---------------------------------------------------------

// With debugging off the section is not tried at all: a try would give it straight back and
// report 0, which is what the early return reports. __DEBUG is only switched on by a host
// thread that holds the section or is about to give it back, so a cycle that reads 0 here just
// before the switch behaves as if it had run a moment earlier; a 1 is checked again under the
// section, where it is ordered by the semaphore.
KARVON_API int TryEnterDebugSection(void) { return debugging_on() ? enter_debug_section() : 0; }

KARVON_API int LeaveDebugSection(void) { return give_global(debug_sem); }

// Without the section (no runtime, or a stop) nothing changes: __DEBUG is written only by the
// holder of the section.
KARVON_API int suspendDebug(int disable) {
  HandleUse inside;
  HANDLE sem = load_handle(debug_sem);
  int waited = host_wait_or_fail(sem);
  if (waited != 0)
    return waited;
  set_debugging(disable == 0);
  if (disable != 0)
    give(sem);
  return 0;
}

KARVON_API int resumeDebug(void) {
  set_debugging(true);
  return give_global(debug_sem);
}

KARVON_API int InitiateDebugTransfer(void) {
  plc_store(__debug_tick, plc_current_tick());
  return give_global(debug_wait_sem);
}

// The stop's release is the last transfer (an empty buffer), so a thread it wakes is
// signalled; only a call made once the stop has begun fails.
KARVON_API int WaitDebugData(uint32_t *tick) {
  int waited;
  {
    HandleUse inside;
    bool released_by_stop;
    waited = host_wait(load_handle(debug_wait_sem), &released_by_stop);
  }
  if (tick != nullptr)
    *tick = plc_load(__debug_tick);
  return waited == 0 ? 0 : 1;
}

// ---- Python lock and wake-up ----------------------------------------------------------------

KARVON_API int TryLockPython(void) { return try_take_global(python_sem) ? 1 : 0; }

KARVON_API int LockPython(void) {
  HandleUse inside;
  return host_wait_or_fail(load_handle(python_sem));
}

KARVON_API int UnLockPython(void) { return give_global(python_sem); }

KARVON_API int WaitPythonCommands(void) {
  HandleUse inside;
  return host_wait_or_fail(load_handle(python_wait_sem));
}

KARVON_API int UnBlockPythonCommands(void) { return give_global(python_wait_sem); }

// ---- RT-to-nRT signals and yield ------------------------------------------------------------

KARVON_API void *create_RT_to_nRT_signal(char *name) {
  const char *shown = name != nullptr ? name : "";
  auto *signal =
      static_cast<RT_to_nRT_signal *>(HeapAlloc(GetProcessHeap(), 0, sizeof(RT_to_nRT_signal)));
  if (signal == nullptr) {
    char message[256];
    int length = snprintf(message, sizeof message,
                          "Failed allocating memory for RT_to_nRT signal for %s", shown);
    log_cut_message(message, length, sizeof message);
    return nullptr;
  }
  signal->sem = CreateSemaphoreA(nullptr, 1, 1, nullptr);
  if (signal->sem == nullptr) {
    int error = static_cast<int>(GetLastError());
    // A record without its semaphore is no signal: it goes back at once.
    HeapFree(GetProcessHeap(), 0, signal);
    char message[255];
    int length =
        snprintf(message, sizeof message, "startPLC CreateSemaphore %s error: %d\n", shown, error);
    log_cut_message(message, length, sizeof message);
    return nullptr;
  }
  return signal;
}

KARVON_API void delete_RT_to_nRT_signal(void *signal) {
  if (signal == nullptr)
    return;
  CloseHandle(static_cast<RT_to_nRT_signal *>(signal)->sem);
  HeapFree(GetProcessHeap(), 0, signal);
}

KARVON_API int wait_RT_to_nRT_signal(void *signal) {
  return wait_for(signal != nullptr ? static_cast<RT_to_nRT_signal *>(signal)->sem : nullptr);
}

KARVON_API int unblock_RT_to_nRT_signal(void *signal) {
  return give(signal != nullptr ? static_cast<RT_to_nRT_signal *>(signal)->sem : nullptr);
}

KARVON_API int nRT_reschedule(void) { return SwitchToThread() ? 1 : 0; }

}  // extern "C"
