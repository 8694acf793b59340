/* The Win32 calls of platform/win32.h on POSIX threads and clocks, in the order of that header.
 *
 * Every kernel object (semaphore, waitable timer, thread) lives behind a handle whose value is
 * an id that is never handed out twice, looked up in one table. One lock guards the table and
 * the state of every object; each object has its own condition variable on CLOCK_MONOTONIC, so
 * all timed waits sleep until an absolute deadline and cannot drift. An object stays allocated
 * while anything refers to it (its handle, a waiter, its running thread), so CloseHandle can
 * wake the waiters of an object and let them leave before it is freed.
 *
 * Nothing here allocates on the paths the PLC thread takes every cycle (wait, try, release).
 */
#include "platform/win32.h"

#include "platform/test_hooks.h"

#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <unordered_map>

static_assert(sizeof(uintptr_t) == sizeof(uint64_t),
              "handle values carry 64-bit ids so that no value is ever reused");

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSec = 1000000000;
constexpr int64_t kNever = INT64_MAX;
/* 100-ns units between 1601-01-01 (FILETIME epoch) and 1970-01-01. */
constexpr int64_t kFiletimeUnixEpoch = 116444736000000000;

thread_local DWORD t_last_error = ERROR_SUCCESS;

template <typename T> T fail(DWORD error, T result) {
  t_last_error = error;
  return result;
}

/* ---- test seams: injected failures and clocks (compiled only into the test library) ------ */

#ifdef KARVON_TEST_SEAMS
struct InjectedFailure {
  std::atomic<bool> pending{false};
  unsigned skip = 0;
  DWORD error = 0;
};
pthread_mutex_t g_seam_lock = PTHREAD_MUTEX_INITIALIZER;
InjectedFailure g_failures[SEAM_CALL_KINDS];
std::atomic<bool> g_wall_clock_replaced{false};
std::atomic<int64_t> g_wall_clock_ms{0};
/* Added to the real monotonic clock; only grows. Written under g_lock. */
std::atomic<int64_t> g_monotonic_offset_ns{0};
seam_timer_arming g_last_arming{}; /* under g_lock */

/* True when this call of `kind` is the one chosen to fail; sets the error code. */
bool fails_by_injection(seam_call kind) {
  InjectedFailure &f = g_failures[kind];
  if (!f.pending.load(std::memory_order_acquire))
    return false;
  bool chosen = false;
  DWORD error = 0;
  pthread_mutex_lock(&g_seam_lock);
  if (f.pending.load(std::memory_order_relaxed)) {
    if (f.skip > 0) {
      --f.skip;
    } else {
      chosen = true;
      error = f.error;
      f.pending.store(false, std::memory_order_relaxed);
    }
  }
  pthread_mutex_unlock(&g_seam_lock);
  if (chosen)
    t_last_error = error;
  return chosen;
}
int64_t monotonic_offset_ns() { return g_monotonic_offset_ns.load(std::memory_order_relaxed); }
#else
constexpr bool fails_by_injection(seam_call) { return false; }
constexpr int64_t monotonic_offset_ns() { return 0; }
#endif

/* ---- clocks -------------------------------------------------------------------------------- */

int64_t ns_of(const timespec &ts) { return ts.tv_sec * kNsPerSec + ts.tv_nsec; }

int64_t real_monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ns_of(ts);
}

/* The clock every deadline is kept on. */
int64_t monotonic_ns() { return real_monotonic_ns() + monotonic_offset_ns(); }

int64_t add_saturating(int64_t a, int64_t b) {
  int64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? kNever : sum;
}

/* `now` plus `units` of 100 ns, saturating far in the future. */
int64_t after_100ns_units(int64_t now, uint64_t units) {
  if (units > static_cast<uint64_t>(kNever / 100))
    return kNever;
  return add_saturating(now, static_cast<int64_t>(units) * 100);
}

/* ---- the handle table ---------------------------------------------------------------------- */

enum class Kind { semaphore, timer, thread };

struct Object {
  Kind kind;
  unsigned refs;          /* its handle while open, each thread inside a wait, a running thread */
  unsigned waiters;       /* threads inside a wait on it */
  bool closed;            /* its handle is closed: waits end with failure */
  pthread_cond_t changed; /* broadcast on every change a waiter may be waiting for */
  struct {
    LONG count;
    LONG maximum;
  } semaphore;
  struct {
    bool manual_reset;
    bool armed; /* a deadline is pending */
    bool signalled;
    int64_t deadline_ns; /* on monotonic_ns() */
    int64_t period_ns;   /* 0: single expiry */
  } timer;
  struct {
    pthread_t id;
    bool finished;
    LPTHREAD_START_ROUTINE start;
    LPVOID parameter;
  } thread;
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
uint64_t g_next_id = 1; /* under g_lock */

/* Allocated on first use and never freed, so that it outlives every static destructor and
 * any thread still running at exit. */
std::unordered_map<uint64_t, Object *> &table() {
  static auto *handles = new std::unordered_map<uint64_t, Object *>();
  return *handles;
}

uint64_t id_of(HANDLE handle) { return reinterpret_cast<uintptr_t>(handle); }
HANDLE handle_of(uint64_t id) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(id)); }

class Locked {
public:
  Locked() { pthread_mutex_lock(&g_lock); }
  ~Locked() { pthread_mutex_unlock(&g_lock); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;
};

/* Under g_lock. The open object behind `handle`, or null when unknown or of another kind. */
Object *find(HANDLE handle) {
  auto found = table().find(id_of(handle));
  return found == table().end() ? nullptr : found->second;
}
Object *find(HANDLE handle, Kind kind) {
  Object *object = find(handle);
  return object && object->kind == kind ? object : nullptr;
}

Object *new_object(Kind kind) {
  auto *object = new (std::nothrow) Object{};
  if (!object)
    return nullptr;
  object->kind = kind;
  object->refs = 1;
  pthread_condattr_t attr;
  bool ready = pthread_condattr_init(&attr) == 0;
  if (ready) {
    ready = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
            pthread_cond_init(&object->changed, &attr) == 0;
    pthread_condattr_destroy(&attr);
  }
  if (!ready) {
    delete object;
    return nullptr;
  }
  return object;
}

void destroy(Object *object) {
  pthread_cond_destroy(&object->changed);
  delete object;
}

/* Under g_lock. Drops one reference; true when it was the last and the caller must destroy. */
bool unref(Object *object) { return --object->refs == 0; }

/* Under g_lock. Enters the object in the table under a fresh id; 0 when out of memory. */
uint64_t enter(Object *object) {
  uint64_t id = g_next_id++;
  try {
    table().emplace(id, object);
  } catch (const std::bad_alloc &) {
    return 0;
  }
  return id;
}

HANDLE create(Object *object) {
  if (!object)
    return fail<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  uint64_t id;
  {
    Locked locked;
    id = enter(object);
  }
  if (id == 0) {
    destroy(object);
    return fail<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  }
  return handle_of(id);
}

/* ---- waiting ------------------------------------------------------------------------------- */

/* Under g_lock. Brings a timer up to `now`: a deadline that passed signals it, once however
 * many passed, and a periodic timer's next deadline moves on along its grid past `now`. */
void advance_timer(Object *timer, int64_t now) {
  auto &t = timer->timer;
  if (!t.armed || now < t.deadline_ns)
    return;
  t.signalled = true;
  if (t.period_ns == 0) {
    t.armed = false;
    return;
  }
  int64_t periods = (now - t.deadline_ns) / t.period_ns + 1;
  int64_t step;
  if (__builtin_mul_overflow(periods, t.period_ns, &step))
    step = kNever;
  t.deadline_ns = add_saturating(t.deadline_ns, step);
}

/* Under g_lock. Takes the object when it is signalled, as a successful wait does. */
bool take_if_signalled(Object *object, int64_t now) {
  switch (object->kind) {
  case Kind::semaphore:
    if (object->semaphore.count == 0)
      return false;
    --object->semaphore.count;
    return true;
  case Kind::timer:
    advance_timer(object, now);
    if (!object->timer.signalled)
      return false;
    if (!object->timer.manual_reset)
      object->timer.signalled = false;
    return true;
  case Kind::thread:
    return object->thread.finished;
  }
  return false;
}

/* Under g_lock. When the object may become signalled by itself. */
int64_t own_deadline(const Object *object) {
  return object->kind == Kind::timer && object->timer.armed ? object->timer.deadline_ns : kNever;
}

/* Under g_lock. Sleeps until the object changes or the monotonic clock reaches `deadline`. */
void sleep_on(Object *object, int64_t deadline) {
  if (deadline == kNever) {
    pthread_cond_wait(&object->changed, &g_lock);
    return;
  }
  int64_t real = deadline - monotonic_offset_ns();
  timespec until{static_cast<time_t>(real / kNsPerSec), static_cast<long>(real % kNsPerSec)};
  pthread_cond_timedwait(&object->changed, &g_lock, &until);
}

/* Under g_lock, holding a reference: the wait proper, up to `milliseconds` from now. */
DWORD wait_on(Object *object, DWORD milliseconds) {
  int64_t now = monotonic_ns();
  int64_t give_up =
      milliseconds == INFINITE ? kNever : now + static_cast<int64_t>(milliseconds) * kNsPerMs;
  for (;;) {
    // A give that came before the close satisfies the wait, as it does on Windows, where the
    // waiter is released at the give, before anyone can close the handle.
    if (take_if_signalled(object, now))
      return WAIT_OBJECT_0;
    if (object->closed)
      return WAIT_FAILED;
    if (now >= give_up)
      return WAIT_TIMEOUT;
    int64_t own = own_deadline(object);
    sleep_on(object, own < give_up ? own : give_up);
    now = monotonic_ns();
  }
}

/* ---- threads ------------------------------------------------------------------------------- */

void *run_thread(void *arg) {
  auto *object = static_cast<Object *>(arg);
  object->thread.start(object->thread.parameter);
  bool last;
  {
    Locked locked;
    object->thread.finished = true;
    pthread_cond_broadcast(&object->changed);
    last = unref(object);
  }
  if (last)
    destroy(object);
  return nullptr;
}

pthread_mutex_t *mutex_of(LPCRITICAL_SECTION section) {
  return std::launder(reinterpret_cast<pthread_mutex_t *>(section->opaque));
}

char g_process_heap; /* its address is the process heap's handle */

int64_t wall_clock_ms() {
#ifdef KARVON_TEST_SEAMS
  if (g_wall_clock_replaced.load(std::memory_order_acquire))
    return g_wall_clock_ms.load(std::memory_order_relaxed);
#endif
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / kNsPerMs;
}

} // namespace

/* ---- semaphores ------------------------------------------------------------------------------ */

/* Names are ignored here and in CreateWaitableTimerA: every object is private to the process. */

HANDLE CreateSemaphoreA(void *, LONG initial_count, LONG maximum_count, LPCSTR) {
  if (fails_by_injection(SEAM_CREATE_SEMAPHORE))
    return nullptr;
  if (maximum_count <= 0 || initial_count < 0 || initial_count > maximum_count)
    return fail<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
  Object *semaphore = new_object(Kind::semaphore);
  if (semaphore) {
    semaphore->semaphore.count = initial_count;
    semaphore->semaphore.maximum = maximum_count;
  }
  return create(semaphore);
}

BOOL ReleaseSemaphore(HANDLE handle, LONG release_count, LPLONG previous_count) {
  if (fails_by_injection(SEAM_RELEASE_SEMAPHORE))
    return FALSE;
  Locked locked;
  Object *semaphore = find(handle, Kind::semaphore);
  if (!semaphore)
    return fail(ERROR_INVALID_HANDLE, FALSE);
  auto &s = semaphore->semaphore;
  if (release_count <= 0)
    return fail(ERROR_INVALID_PARAMETER, FALSE);
  if (release_count > s.maximum - s.count)
    return fail(ERROR_TOO_MANY_POSTS, FALSE);
  if (previous_count)
    *previous_count = s.count;
  s.count += release_count;
  pthread_cond_broadcast(&semaphore->changed);
  return TRUE;
}

/* ---- waits ----------------------------------------------------------------------------------- */

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  if (fails_by_injection(SEAM_WAIT))
    return WAIT_FAILED;
  Object *object;
  DWORD result;
  bool last;
  {
    Locked locked;
    object = find(handle);
    if (!object)
      return fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    ++object->refs;
    ++object->waiters;
#ifdef KARVON_TEST_SEAMS
    pthread_cond_broadcast(&object->changed); /* for seam_wait_for_waiters */
#endif
    result = wait_on(object, milliseconds);
    --object->waiters;
    last = unref(object);
  }
  if (last)
    destroy(object); /* closed while we waited */
  return result == WAIT_FAILED ? fail(ERROR_INVALID_HANDLE, WAIT_FAILED) : result;
}

/* ---- waitable timer -------------------------------------------------------------------------- */

HANDLE CreateWaitableTimerA(void *, BOOL manual_reset, LPCSTR) {
  if (fails_by_injection(SEAM_CREATE_TIMER))
    return nullptr;
  Object *timer = new_object(Kind::timer);
  if (timer)
    timer->timer.manual_reset = manual_reset != FALSE;
  return create(timer);
}

/* An absolute due time is converted once, at arming, from the wall clock to the monotonic
 * clock: a later change of the wall clock does not move it. No completion routine can be run
 * (this layer has no asynchronous procedure calls), so one is refused. */
BOOL SetWaitableTimer(HANDLE handle, const LARGE_INTEGER *due_time, LONG period,
                      PTIMERAPCROUTINE completion, LPVOID, BOOL) {
  if (fails_by_injection(SEAM_SET_TIMER))
    return FALSE;
  Locked locked;
  Object *timer = find(handle, Kind::timer);
  if (!timer)
    return fail(ERROR_INVALID_HANDLE, FALSE);
  if (!due_time || period < 0 || completion)
    return fail(ERROR_INVALID_PARAMETER, FALSE);
  int64_t now = monotonic_ns();
  int64_t due = due_time->QuadPart;
  int64_t deadline = now;
  if (due < 0) {
    deadline = after_100ns_units(now, 0 - static_cast<uint64_t>(due));
  } else if (due > 0) {
    timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    int64_t wall_now = ns_of(wall) / 100 + kFiletimeUnixEpoch;
    if (due > wall_now)
      deadline = after_100ns_units(now, static_cast<uint64_t>(due - wall_now));
  }
  auto &t = timer->timer;
  t.armed = true;
  t.signalled = false;
  t.deadline_ns = deadline;
  t.period_ns = static_cast<int64_t>(period) * kNsPerMs;
  pthread_cond_broadcast(&timer->changed); /* pending waits recompute their deadline */
#ifdef KARVON_TEST_SEAMS
  g_last_arming.count++;
  g_last_arming.due_100ns = due;
  g_last_arming.period_ms = period;
#endif
  return TRUE;
}

/* ---- threads --------------------------------------------------------------------------------- */

HANDLE CreateThread(void *, SIZE_T stack_size, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creation_flags, LPDWORD thread_id) {
  if (fails_by_injection(SEAM_CREATE_THREAD))
    return nullptr;
  if (!start || creation_flags != 0)
    return fail<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0)
    return fail<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  if (stack_size > 0) {
    SIZE_T page = static_cast<SIZE_T>(sysconf(_SC_PAGESIZE));
    SIZE_T minimum = static_cast<SIZE_T>(PTHREAD_STACK_MIN);
    SIZE_T size = stack_size < minimum ? minimum : stack_size;
    pthread_attr_setstacksize(&attr, (size + page - 1) / page * page);
  }
  Object *thread = new_object(Kind::thread);
  uint64_t id = 0;
  if (thread) {
    thread->thread.start = start;
    thread->thread.parameter = parameter;
    thread->refs = 2; /* the handle and the running thread */
    /* Started under the lock, so that the thread's id is stored before anyone can close it. */
    Locked locked;
    id = enter(thread);
    if (id != 0 && pthread_create(&thread->thread.id, &attr, run_thread, thread) != 0) {
      table().erase(id);
      id = 0;
    }
  }
  pthread_attr_destroy(&attr);
  if (id == 0) {
    if (thread)
      destroy(thread);
    return fail<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  }
  if (thread_id)
    *thread_id = static_cast<DWORD>(id);
  return handle_of(id);
}

/* sched_yield cannot tell whether another thread ran: report that one did. */
BOOL SwitchToThread(void) {
  sched_yield();
  return TRUE;
}

/* ---- handles --------------------------------------------------------------------------------- */

/* A thread whose handle is closed while it runs is detached and frees itself when it ends; one
 * that has ended is joined here. */
BOOL CloseHandle(HANDLE handle) {
  Object *object;
  bool join = false;
  pthread_t ended{};
  bool last;
  {
    Locked locked;
    auto found = table().find(id_of(handle));
    if (found == table().end())
      return fail(ERROR_INVALID_HANDLE, FALSE);
    object = found->second;
    table().erase(found);
    object->closed = true;
    pthread_cond_broadcast(&object->changed);
    if (object->kind == Kind::thread) {
      if (object->thread.finished) {
        join = true;
        ended = object->thread.id;
      } else {
        pthread_detach(object->thread.id);
      }
    }
    last = unref(object);
  }
  if (join)
    pthread_join(ended, nullptr);
  if (last)
    destroy(object);
  return TRUE;
}

DWORD GetLastError(void) { return t_last_error; }

void SetLastError(DWORD code) { t_last_error = code; }

/* ---- critical sections ----------------------------------------------------------------------- */

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::opaque),
              "CRITICAL_SECTION must hold a pthread mutex");
static_assert(alignof(pthread_mutex_t) <= alignof(CRITICAL_SECTION),
              "CRITICAL_SECTION must be aligned for a pthread mutex");

/* Recursive, as a Win32 critical section is for its owning thread. */
void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0 ||
      pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0)
    abort();
  auto *mutex = new (section->opaque) pthread_mutex_t;
  if (pthread_mutex_init(mutex, &attr) != 0)
    abort();
  pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_lock(mutex_of(section)); }

void LeaveCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_unlock(mutex_of(section)); }

void DeleteCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_destroy(mutex_of(section)); }

LONG InterlockedCompareExchange(LONG volatile *destination, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand; /* the previous value, whether or not it was replaced */
}

/* ---- process heap ---------------------------------------------------------------------------- */

HANDLE GetProcessHeap(void) { return &g_process_heap; }

/* A block of 0 bytes is still a distinct block, as on Win32. No flag is supported (the
 * runtime passes none); HEAP_ZERO_MEMORY is not even declared on this side. */
LPVOID HeapAlloc(HANDLE heap, DWORD, SIZE_T bytes) {
  if (fails_by_injection(SEAM_HEAP_ALLOC))
    return nullptr;
  if (heap != GetProcessHeap())
    return fail<LPVOID>(ERROR_INVALID_HANDLE, nullptr);
  void *block = malloc(bytes ? bytes : 1);
  return block ? block : fail<LPVOID>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID block) {
  if (heap != GetProcessHeap())
    return fail(ERROR_INVALID_HANDLE, FALSE);
  free(block);
  return TRUE;
}

/* ---- timer resolution and wall clock --------------------------------------------------------- */

/* Linux has no system-wide timer resolution. What delays a timed wakeup is the thread's timer
 * slack (50 us by default), so the request sets it to the minimum of 1 ns; the kernel copies
 * it into every thread the caller creates afterwards. */
MMRESULT timeBeginPeriod(UINT period_ms) {
  if (period_ms == 0)
    return TIMERR_NOCANDO;
  return prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0 ? TIMERR_NOERROR : TIMERR_NOCANDO;
}

/* A slack of 0 asks the kernel for the thread's default again. */
MMRESULT timeEndPeriod(UINT period_ms) {
  if (period_ms == 0)
    return TIMERR_NOCANDO;
  return prctl(PR_SET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL) == 0 ? TIMERR_NOERROR : TIMERR_NOCANDO;
}

/* Nanoseconds of the monotonic clock, test seam included, so that code measuring intervals
 * sees the same time as the timers. */
BOOL QueryPerformanceCounter(LARGE_INTEGER *count) {
  count->QuadPart = monotonic_ns();
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER *frequency) {
  frequency->QuadPart = kNsPerSec;
  return TRUE;
}

/* One clock reading per call, so seconds and milliseconds always belong together. */
void _ftime(struct _timeb *out) {
  int64_t ms = wall_clock_ms();
  int64_t seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  out->time = static_cast<time_t>(seconds);
  out->millitm = static_cast<unsigned short>(ms - seconds * 1000);
  out->timezone = 0;
  out->dstflag = 0;
}

/* ---- test seams ------------------------------------------------------------------------------ */

#ifdef KARVON_TEST_SEAMS

void seam_fail_call(seam_call kind, unsigned skip, DWORD error) {
  if (static_cast<unsigned>(kind) >= SEAM_CALL_KINDS)
    return;
  pthread_mutex_lock(&g_seam_lock);
  g_failures[kind].skip = skip;
  g_failures[kind].error = error;
  g_failures[kind].pending.store(true, std::memory_order_release);
  pthread_mutex_unlock(&g_seam_lock);
}

void seam_clear_failures(void) {
  pthread_mutex_lock(&g_seam_lock);
  for (InjectedFailure &f : g_failures)
    f.pending.store(false, std::memory_order_relaxed);
  pthread_mutex_unlock(&g_seam_lock);
}

void seam_set_wall_clock_ms(int64_t ms_since_epoch) {
  g_wall_clock_ms.store(ms_since_epoch, std::memory_order_relaxed);
  g_wall_clock_replaced.store(true, std::memory_order_release);
}

void seam_advance_wall_clock_ms(int64_t delta_ms) {
  g_wall_clock_ms.fetch_add(delta_ms, std::memory_order_relaxed);
}

void seam_use_real_wall_clock(void) {
  g_wall_clock_replaced.store(false, std::memory_order_release);
}

void seam_advance_monotonic_ms(int64_t delta_ms) {
  if (delta_ms <= 0)
    return;
  Locked locked;
  g_monotonic_offset_ns.fetch_add(delta_ms * kNsPerMs, std::memory_order_relaxed);
  for (auto &entry : table())
    pthread_cond_broadcast(&entry.second->changed); /* timed waits recompute their deadline */
}

seam_timer_arming seam_last_timer_arming(void) {
  Locked locked;
  return g_last_arming;
}

BOOL seam_wait_for_waiters(HANDLE handle, unsigned count) {
  bool reached;
  bool last;
  Object *object;
  {
    Locked locked;
    object = find(handle);
    if (!object)
      return FALSE;
    ++object->refs;
    while (!object->closed && object->waiters < count)
      pthread_cond_wait(&object->changed, &g_lock);
    reached = !object->closed;
    last = unref(object);
  }
  if (last)
    destroy(object);
  return reached ? TRUE : FALSE;
}

unsigned seam_open_handles(void) {
  Locked locked;
  return static_cast<unsigned>(table().size());
}

#endif /* KARVON_TEST_SEAMS */
