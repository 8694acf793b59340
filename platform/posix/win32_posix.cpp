/* The Win32 calls of platform/win32.h on Linux futexes, POSIX threads and clocks, in the order
 * of that header.
 *
 * Every kernel object (semaphore, waitable timer, thread) lives in a slot of one fixed table.
 * A handle's value is the slot's index plus a generation that grows with every object the slot
 * holds, so a closed value is refused from then on and never handed out again. Handles are
 * looked up without a lock: each slot's state word carries a tag of the generation beside the
 * object's state (a semaphore's count, a thread's end, the waiters, the close), so one
 * compare-exchange both checks the handle and changes the state, and a handle that was closed
 * while a call was under way cannot act on the slot's next object. Only creating, closing and
 * arming a timer take the table's lock.
 *
 * A waiter registers in the state word and sleeps on the slot's wake word, a futex that every
 * change it may wait for moves on: a give or a thread's end while threads wait, a re-arming, a
 * close. Timed waits sleep until an absolute deadline on CLOCK_MONOTONIC, one system call per
 * sleep, so they cannot drift. A give or a try that finds no waiter is one atomic operation.
 *
 * A pthread call that cannot fail in a correct program is checked and aborts the process when it
 * fails: going on would run on a broken lock. Only outcomes a caller can act on (out of memory,
 * a bad argument, a closed handle) come back as Win32 error codes.
 *
 * Nothing here allocates, locks or makes more than the one sleeping system call on the paths the
 * PLC thread takes every cycle (the timer wait, tries and gives of semaphores nobody waits on).
 */
#include "platform/win32.h"

#include "platform/test_hooks.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

static_assert(sizeof(uintptr_t) == sizeof(uint64_t),
              "handle values carry 52-bit generations so that no value is ever reused");
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "a futex is a plain 32-bit word");

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSec = 1000000000;
constexpr int64_t kNever = INT64_MAX;
/* 100-ns units between 1601-01-01 (FILETIME epoch) and 1970-01-01. */
constexpr int64_t kFiletimeUnixEpoch = 116444736000000000;

// Initial-exec: the library is usually loaded with dlopen, and the general-dynamic model goes
// through __tls_get_addr, whose ThreadSanitizer interceptor aborts on this toolchain when a
// thread first touches the variable late in its life (a negative TLS range). One word of
// static TLS is well within what the loader keeps spare for dlopen'ed libraries.
__attribute__((tls_model("initial-exec"))) thread_local DWORD t_last_error = ERROR_SUCCESS;

template <typename T>
T fail(DWORD error, T result) {
  t_last_error = error;
  return result;
}

/* For pthread calls that only fail on a broken invariant (a lock not held, a bad object). */
void check(int result, const char *call) {
  if (result == 0)
    return;
  fprintf(stderr, "karvon: %s failed: %s\n", call, strerror(result));
  abort();
}

class Locked {
 public:
  explicit Locked(pthread_mutex_t &mutex) : mutex_(mutex) {
    check(pthread_mutex_lock(&mutex_), "pthread_mutex_lock");
  }
  ~Locked() { check(pthread_mutex_unlock(&mutex_), "pthread_mutex_unlock"); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

 private:
  pthread_mutex_t &mutex_;
};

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
/* Added to the real monotonic clock; only grows. */
std::atomic<int64_t> g_monotonic_offset_ns{0};
seam_timer_arming g_last_arming{}; /* under g_table_lock */

/* True when this call of `kind` is the one chosen to fail; sets the error code. */
bool fails_by_injection(seam_call kind) {
  InjectedFailure &f = g_failures[kind];
  if (!f.pending.load(std::memory_order_acquire))
    return false;
  bool chosen = false;
  DWORD error = 0;
  {
    Locked locked(g_seam_lock);
    if (f.pending.load(std::memory_order_relaxed)) {
      if (f.skip > 0) {
        --f.skip;
      } else {
        chosen = true;
        error = f.error;
        f.pending.store(false, std::memory_order_relaxed);
      }
    }
  }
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

/* ---- futexes ------------------------------------------------------------------------------- */

/* The futex wait itself; 0 or the negated error number. */
long futex_wait_call(uint32_t *word, uint32_t seen, const timespec *at) {
  long result = syscall(SYS_futex, word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, seen, at, nullptr,
                        FUTEX_BITSET_MATCH_ANY);
  return result == -1 ? -static_cast<long>(errno) : result;
}

/* Sleeps while `word` still holds `seen`, at most until `deadline` on monotonic_ns() (kNever:
 * no limit). Returns on a wake, a change, the deadline or a signal alike: callers look again. */
void futex_sleep(std::atomic<uint32_t> &word, uint32_t seen, int64_t deadline) {
  timespec until;
  timespec *at = nullptr;
  if (deadline != kNever) {
    int64_t real = deadline - monotonic_offset_ns();
    if (real < 0)
      real = 0;
    until.tv_sec = static_cast<time_t>(real / kNsPerSec);
    until.tv_nsec = static_cast<long>(real % kNsPerSec);
    at = &until;
  }
  /* The bitset form takes an absolute time on CLOCK_MONOTONIC. */
  long result = futex_wait_call(reinterpret_cast<uint32_t *>(&word), seen, at);
  if (result < 0 && result != -ETIMEDOUT && result != -EAGAIN && result != -EINTR) {
    fprintf(stderr, "karvon: futex wait failed: %s\n", strerror(static_cast<int>(-result)));
    abort();
  }
}

void futex_wake(std::atomic<uint32_t> &word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count,
          nullptr, nullptr, 0);
}

#ifdef KARVON_TEST_SEAMS
/* Moved on whenever a thread enters a wait or a handle is closed, for seam_wait_for_waiters. */
std::atomic<uint32_t> g_seam_events{0};
std::atomic<unsigned> g_seam_watchers{0};
void note_seam_event() {
  g_seam_events.fetch_add(1);
  if (g_seam_watchers.load() != 0)
    futex_wake(g_seam_events, INT_MAX);
}
#else
void note_seam_event() {}
#endif

/* ---- the handle table ---------------------------------------------------------------------- */

/* A handle's value: generation << kIndexBits | slot index. Generations start at 1, so no value
 * is null, and a slot whose generations run out is retired rather than reused. */
constexpr unsigned kIndexBits = 12;
constexpr uint64_t kSlots = uint64_t{1} << kIndexBits; /* objects open at once */
constexpr uint64_t kLastGeneration = (uint64_t{1} << (64 - kIndexBits)) - 1;

/* The state word of a slot:
 *   bits  0..30  the count: a semaphore's count, 1 once a thread has ended (timers: unused)
 *   bit  31      closed: the handle is closed; waits already under way end with failure
 *   bits 32..43  threads inside a wait on the object
 *   bits 44..63  the tag: the low 20 bits of the generation (never 0; 0 marks an unused slot)
 * The count is taken before the close is looked at: a give that came before the close
 * satisfies a wait, as it does on Windows, where the waiter is released at the give. */
constexpr uint64_t kCountField = 0x7FFFFFFFu;
constexpr uint64_t kClosed = uint64_t{1} << 31;
constexpr uint64_t kOneWaiter = uint64_t{1} << 32;
constexpr uint64_t kWaiterField = uint64_t{0xFFF} << 32;
constexpr unsigned kTagShift = 44;
constexpr uint64_t kTagBits = 20;
constexpr uint64_t kTagField = ((uint64_t{1} << kTagBits) - 1) << kTagShift;

/* A timer's arming word:
 *   bits  0..42  k: the next deadline is origin + k * period; kUnarmed once it has none
 *   bit  43      signalled (manual-reset timers only; an auto-reset one is taken at expiry)
 *   bits 44..63  the arming epoch: odd while an arming is being written, two more per arming
 * An expiry is consumed by one compare-exchange of this word, which fails if the timer was
 * re-armed meanwhile. */
constexpr uint64_t kKField = (uint64_t{1} << 43) - 1;
constexpr uint64_t kUnarmed = kKField;
constexpr uint64_t kSignalled = uint64_t{1} << 43;
constexpr unsigned kEpochShift = 44;

enum class Kind : uint8_t { semaphore, timer, thread };

/* Fields a call reads after finding the handle are atomics: a close and a new object in the
 * slot may come while it runs, and the state word's tag tells it so. */
struct alignas(64) Slot {
  std::atomic<uint64_t> handle; /* the value of the open handle; 0 while free or closed */
  std::atomic<uint64_t> state;
  std::atomic<uint32_t> wake; /* the futex waiters sleep on; never reset */
  std::atomic<Kind> kind;
  std::atomic<LONG> maximum;      /* semaphore */
  std::atomic<bool> manual_reset; /* timer */
  std::atomic<uint64_t> arming;   /* timer; its epoch keeps growing across the slot's objects */
  std::atomic<int64_t> origin_ns; /* timer: the first deadline of this arming */
  std::atomic<int64_t> period_ns; /* timer: 0 for a single expiry */
  pthread_t thread;               /* under g_table_lock */
  uint64_t generation;            /* of the last object; under g_table_lock */
};

Slot g_slots[kSlots];

/* Creation, closing and arming are serialised by this lock; finding a handle is not. */
pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;
uint64_t g_fresh_slots = 0;   /* slots below this index have been used */
uint16_t g_free_ring[kSlots]; /* freed slots, oldest first, so that reuse comes late */
uint64_t g_free_head = 0, g_free_count = 0;
unsigned g_open_handles = 0;

uint64_t value_of(HANDLE handle) { return reinterpret_cast<uintptr_t>(handle); }
uint64_t tag_of(uint64_t value) { return (value >> kIndexBits) << kTagShift & kTagField; }
uint64_t waiters_of(uint64_t state) { return state & kWaiterField; }

/* The slot of an open handle of the given kind, and the tag its state word must carry. */
Slot *find(HANDLE handle, Kind kind, uint64_t &tag) {
  uint64_t value = value_of(handle);
  Slot &slot = g_slots[value & (kSlots - 1)];
  if (value == 0 || slot.handle.load(std::memory_order_acquire) != value ||
      slot.kind.load(std::memory_order_relaxed) != kind)
    return nullptr;
  tag = tag_of(value);
  return &slot;
}

Slot *find_any(HANDLE handle, uint64_t &tag) {
  uint64_t value = value_of(handle);
  Slot &slot = g_slots[value & (kSlots - 1)];
  if (value == 0 || slot.handle.load(std::memory_order_acquire) != value)
    return nullptr;
  tag = tag_of(value);
  return &slot;
}

/* Under g_table_lock. A slot for a new object with its next generation; null when full. */
Slot *claim_slot(uint64_t &value) {
  for (;;) {
    uint64_t index;
    if (g_free_count > 0) {
      index = g_free_ring[g_free_head];
      g_free_head = (g_free_head + 1) % kSlots;
      --g_free_count;
    } else if (g_fresh_slots < kSlots) {
      index = g_fresh_slots++;
    } else {
      return nullptr;
    }
    Slot &slot = g_slots[index];
    uint64_t generation = slot.generation + 1;
    if ((generation & ((uint64_t{1} << kTagBits) - 1)) == 0)
      ++generation; /* the tag is never 0 */
    if (generation > kLastGeneration)
      continue; /* retired for good */
    slot.generation = generation;
    value = generation << kIndexBits | index;
    return &slot;
  }
}

/* Under g_table_lock. Gives back a slot whose object was never published or is closed. */
void free_slot(Slot &slot) {
  g_free_ring[(g_free_head + g_free_count) % kSlots] = static_cast<uint16_t>(&slot - g_slots);
  ++g_free_count;
}

/* Under g_table_lock. Sets up the state word of the slot's new object. A semaphore's maximum is
 * written before, so that a call that sees the new tag sees it too; a timer's arming after, so
 * that a wait of the slot's earlier timer that sees the new arming sees the new tag. */
void start_object(Slot &slot, Kind kind, uint64_t value, uint64_t count) {
  slot.kind.store(kind, std::memory_order_relaxed);
  slot.state.store(tag_of(value) | count);
}

/* Under g_table_lock: makes the handle findable. */
void publish(Slot &slot, uint64_t value) {
  ++g_open_handles;
  slot.handle.store(value, std::memory_order_release);
}

/* Every waiter looks at the object again. */
void wake_all(Slot &slot) {
  slot.wake.fetch_add(1);
  futex_wake(slot.wake, INT_MAX);
}

/* ---- waiting ------------------------------------------------------------------------------- */

/* Counts the calling thread among the object's waiters, so that a give or a change wakes it;
 * false when the object is gone. */
bool enter_wait(Slot &slot, uint64_t tag) {
  uint64_t state = slot.state.load(std::memory_order_relaxed);
  for (;;) {
    if ((state & kTagField) != tag)
      return false;
    if (waiters_of(state) == kWaiterField) { /* 4095 waiters already: wait for one to leave */
      sched_yield();
      state = slot.state.load(std::memory_order_relaxed);
      continue;
    }
    if (slot.state.compare_exchange_weak(state, state + kOneWaiter)) {
      note_seam_event();
      return true;
    }
  }
}

void leave_wait(Slot &slot, uint64_t tag) {
  uint64_t state = slot.state.load(std::memory_order_relaxed);
  while ((state & kTagField) == tag &&
         !slot.state.compare_exchange_weak(state, state - kOneWaiter)) {
  }
}

/* The monotonic time `milliseconds` from now; kNever for INFINITE. */
int64_t give_up_time(DWORD milliseconds) {
  if (milliseconds == INFINITE)
    return kNever;
  return add_saturating(monotonic_ns(), static_cast<int64_t>(milliseconds) * kNsPerMs);
}

/* A semaphore (whose wait takes one from the count) or a thread (whose end stays signalled).
 * The state word is read after the wake word, and gives change the state word before they move
 * the wake word on: a give that this look misses makes the sleep return at once. */
__attribute__((noinline)) DWORD wait_on_count(Slot &slot, uint64_t tag, bool takes,
                                              DWORD milliseconds) {
  const int64_t give_up = give_up_time(milliseconds);
  if (!enter_wait(slot, tag))
    return WAIT_FAILED;
  for (;;) {
    uint32_t seen = slot.wake.load();
    uint64_t state = slot.state.load();
    if ((state & kTagField) != tag)
      return WAIT_FAILED; /* closed, and the slot holds another object now */
    if ((state & kCountField) != 0) {
      uint64_t taken = state - kOneWaiter - (takes ? 1 : 0);
      if (slot.state.compare_exchange_weak(state, taken))
        return WAIT_OBJECT_0;
      continue;
    }
    if (state & kClosed) {
      leave_wait(slot, tag);
      return WAIT_FAILED;
    }
    if (give_up != kNever && monotonic_ns() >= give_up) {
      leave_wait(slot, tag);
      return WAIT_TIMEOUT;
    }
    futex_sleep(slot.wake, seen, give_up);
  }
}

/* A try: one compare-exchange when the semaphore has a count. */
DWORD try_take(Slot &slot, uint64_t tag) {
  uint64_t state = slot.state.load(std::memory_order_relaxed);
  for (;;) {
    if ((state & kTagField) != tag)
      return WAIT_FAILED;
    if ((state & kCountField) == 0)
      return (state & kClosed) ? WAIT_FAILED : WAIT_TIMEOUT;
    if (slot.state.compare_exchange_weak(state, state - 1, std::memory_order_acquire,
                                         std::memory_order_relaxed))
      return WAIT_OBJECT_0;
  }
}

/* The deadline an arming word stands for; kNever when it has none. */
int64_t deadline_of(const Slot &slot, uint64_t arming) {
  uint64_t k = arming & kKField;
  if (k == kUnarmed || (arming >> kEpochShift & 1) != 0)
    return kNever;
  int64_t origin = slot.origin_ns.load();
  int64_t offset;
  if (__builtin_mul_overflow(static_cast<int64_t>(k), slot.period_ns.load(), &offset))
    return kNever;
  return add_saturating(origin, offset);
}

/* Consumes the expiry at `deadline` (passed at `now`) of the arming `arming`. The next
 * deadline is the first point of the grid after `now`: expiries that passed unseen collapse
 * into this one and are not caught up. False when the timer changed meanwhile. */
inline bool consume_expiry(Slot &slot, uint64_t arming, int64_t deadline, int64_t now) {
  int64_t period = slot.period_ns.load();
  uint64_t k = arming & kKField;
  uint64_t next;
  if (period == 0)
    next = kUnarmed;
  else if (now - deadline < period)
    next = k + 1;
  else
    next = static_cast<uint64_t>((now - slot.origin_ns.load()) / period) + 1;
  if (next > kUnarmed)
    next = kUnarmed; /* beyond what the word can count: the timer ends */
  bool manual = slot.manual_reset.load(std::memory_order_relaxed);
  uint64_t after = (arming & ~kKField) | next | (manual ? kSignalled : 0);
  if (!slot.arming.compare_exchange_strong(arming, after))
    return false;
  if (manual)
    wake_all(slot); /* any other waiter is released by the same expiry */
  return true;
}

/* The timer's wait. A deadline is found passed by reading the clock; before the first sleep of
 * a wait without timeout the clock is not read at all, since the sleep until the deadline
 * returns at once when it has passed: an on-time cycle costs one sleep and one clock reading.
 * Timer waiters are counted only for the test seams: whatever changes a timer wakes its
 * sleepers unconditionally (arming and closing are rare), which spares the PLC thread's wait
 * two compare-exchanges per cycle. */
__attribute__((noinline)) DWORD wait_on_timer(Slot &slot, uint64_t tag, DWORD milliseconds) {
  const int64_t give_up = give_up_time(milliseconds);
#ifdef KARVON_TEST_SEAMS
  const bool blocks = milliseconds != 0;
#else
  constexpr bool blocks = false;
#endif
  if (blocks && !enter_wait(slot, tag))
    return WAIT_FAILED;
  bool look_at_clock = milliseconds != INFINITE;
  uint64_t known = kUnarmed; /* an arming word no timer holds: epoch 0 is never armed */
  int64_t deadline = kNever;
  DWORD result;
  for (;;) {
    uint32_t seen = slot.wake.load();
    uint64_t arming = slot.arming.load();
    uint64_t state = slot.state.load();
    if ((state & kTagField) != tag)
      return WAIT_FAILED; /* closed, and the slot holds another object now */
    if (arming & kSignalled) {
      result = WAIT_OBJECT_0;
      break;
    }
    if (arming != known) {
      deadline = deadline_of(slot, arming);
      known = arming;
    }
    if (look_at_clock) {
      int64_t now = monotonic_ns();
      if (now >= deadline) {
        if (consume_expiry(slot, arming, deadline, now)) {
          result = WAIT_OBJECT_0;
          break;
        }
        continue;
      }
      if (now >= give_up && !(state & kClosed)) {
        result = WAIT_TIMEOUT;
        break;
      }
    }
    if (state & kClosed) {
      result = WAIT_FAILED;
      break;
    }
    futex_sleep(slot.wake, seen, deadline < give_up ? deadline : give_up);
    look_at_clock = true;
    // The usual wake: the deadline has come and nothing else changed. The compare-exchange
    // fails if the timer was re-armed, or closed and given to another timer, meanwhile.
    int64_t now = monotonic_ns();
    if (now >= deadline && consume_expiry(slot, arming, deadline, now)) {
      result = WAIT_OBJECT_0;
      break;
    }
  }
  if (blocks)
    leave_wait(slot, tag);
  return result;
}

/* The PLC thread's wait in every cycle: no timeout, on an armed timer that nothing changes
 * meanwhile. It reads the words once, sleeps until the deadline and reads the clock once;
 * anything else (a re-arming, a close, a signalled manual-reset timer, a wake before the
 * deadline, a lost race for the expiry) is left to the full wait, which looks at everything
 * again from the start. */
DWORD wait_for_expiry(Slot &slot, uint64_t tag) {
#ifdef KARVON_TEST_SEAMS
  if (!enter_wait(slot, tag))
    return WAIT_FAILED;
#endif
  uint32_t seen = slot.wake.load();
  uint64_t arming = slot.arming.load();
  uint64_t state = slot.state.load();
  bool expired = false;
  if ((state & (kTagField | kClosed)) == tag && !(arming & kSignalled)) {
    int64_t deadline = deadline_of(slot, arming);
    if (deadline != kNever) {
      futex_sleep(slot.wake, seen, deadline);
      int64_t now = monotonic_ns();
      expired = now >= deadline && consume_expiry(slot, arming, deadline, now);
    }
  }
#ifdef KARVON_TEST_SEAMS
  leave_wait(slot, tag);
#endif
  return expired ? WAIT_OBJECT_0 : wait_on_timer(slot, tag, INFINITE);
}

/* ---- threads ------------------------------------------------------------------------------- */

struct ThreadStart {
  LPTHREAD_START_ROUTINE start;
  LPVOID parameter;
  Slot *slot;
  uint64_t tag;
};

/* Marks the thread ended, unless its handle was closed and the slot holds another object. */
void end_thread(Slot &slot, uint64_t tag) {
  uint64_t state = slot.state.load(std::memory_order_relaxed);
  while ((state & kTagField) == tag) {
    if (slot.state.compare_exchange_weak(state, state | 1)) {
      if (waiters_of(state) != 0)
        wake_all(slot);
      return;
    }
  }
}

void *run_thread(void *arg) {
  ThreadStart start = *static_cast<ThreadStart *>(arg);
  delete static_cast<ThreadStart *>(arg);
  start.start(start.parameter);
  end_thread(*start.slot, start.tag);
  return nullptr;
}

pthread_mutex_t *mutex_of(LPCRITICAL_SECTION section) {
  return std::launder(reinterpret_cast<pthread_mutex_t *>(section->opaque));
}

char g_process_heap; /* its address is the process heap's handle */

}  // namespace

/* ---- semaphores ------------------------------------------------------------------------------ */

/* Names are ignored here and in CreateWaitableTimerA: every object is private to the process. */

HANDLE CreateSemaphoreA(void *, LONG initial_count, LONG maximum_count, LPCSTR) {
  if (fails_by_injection(SEAM_CREATE_SEMAPHORE))
    return nullptr;
  if (maximum_count <= 0 || initial_count < 0 || initial_count > maximum_count)
    return fail<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
  Locked locked(g_table_lock);
  uint64_t value;
  Slot *slot = claim_slot(value);
  if (!slot)
    return fail<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  slot->maximum.store(maximum_count, std::memory_order_relaxed);
  start_object(*slot, Kind::semaphore, value, static_cast<uint64_t>(initial_count));
  publish(*slot, value);
  return reinterpret_cast<HANDLE>(value);
}

/* The full checks and the wake; any give that finds waiters, or a reason to fail, comes here. */
__attribute__((noinline)) BOOL release(HANDLE handle, LONG release_count, LPLONG previous_count) {
  uint64_t tag;
  Slot *slot = find(handle, Kind::semaphore, tag);
  if (!slot)
    return fail(ERROR_INVALID_HANDLE, FALSE);
  if (release_count <= 0)
    return fail(ERROR_INVALID_PARAMETER, FALSE);
  const LONG maximum = slot->maximum.load(std::memory_order_relaxed);
  uint64_t state = slot->state.load(std::memory_order_relaxed);
  LONG count;
  do {
    if ((state & (kTagField | kClosed)) != tag)
      return fail(ERROR_INVALID_HANDLE, FALSE);
    count = static_cast<LONG>(state & kCountField);
    if (release_count > maximum - count)
      return fail(ERROR_TOO_MANY_POSTS, FALSE);
  } while (!slot->state.compare_exchange_weak(state, state + static_cast<uint64_t>(release_count)));
  if (previous_count)
    *previous_count = count;
  if (waiters_of(state) != 0) {
    slot->wake.fetch_add(1);
    futex_wake(slot->wake, release_count);
  }
  return TRUE;
}

/* One compare-exchange; the waiters are woken only when there are any. */
BOOL ReleaseSemaphore(HANDLE handle, LONG release_count, LPLONG previous_count) {
  if (fails_by_injection(SEAM_RELEASE_SEMAPHORE))
    return FALSE;
  uint64_t tag;
  Slot *slot = find(handle, Kind::semaphore, tag);
  if (slot && release_count > 0) {
    uint64_t state = slot->state.load(std::memory_order_relaxed);
    LONG count = static_cast<LONG>(state & kCountField);
    if ((state & (kTagField | kClosed | kWaiterField)) == tag &&
        release_count <= slot->maximum.load(std::memory_order_relaxed) - count &&
        slot->state.compare_exchange_strong(state, state + static_cast<uint64_t>(release_count))) {
      if (previous_count)
        *previous_count = count;
      return TRUE;
    }
  }
  return release(handle, release_count, previous_count);
}

/* ---- waits ----------------------------------------------------------------------------------- */

/* A semaphore with a count is taken here, in one compare-exchange; everything else (an empty
 * semaphore, a timer, a thread, a race) goes the longer way. */
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  if (fails_by_injection(SEAM_WAIT))
    return WAIT_FAILED;
  uint64_t tag;
  Slot *slot = find_any(handle, tag);
  if (!slot)
    return fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
  DWORD result;
  switch (slot->kind.load(std::memory_order_relaxed)) {
    case Kind::semaphore: {
      uint64_t state = slot->state.load(std::memory_order_relaxed);
      if ((state & (kTagField | kClosed)) == tag) {
        if ((state & kCountField) != 0 &&
            slot->state.compare_exchange_strong(state, state - 1, std::memory_order_acquire,
                                                std::memory_order_relaxed))
          return WAIT_OBJECT_0;
        if ((state & (kTagField | kClosed | kCountField)) == tag && milliseconds == 0)
          return WAIT_TIMEOUT;
      }
      result =
          milliseconds == 0 ? try_take(*slot, tag) : wait_on_count(*slot, tag, true, milliseconds);
      break;
    }
    case Kind::thread: result = wait_on_count(*slot, tag, false, milliseconds); break;
    default:
      result = milliseconds == INFINITE ? wait_for_expiry(*slot, tag)
                                        : wait_on_timer(*slot, tag, milliseconds);
      break;
  }
  return result == WAIT_FAILED ? fail(ERROR_INVALID_HANDLE, WAIT_FAILED) : result;
}

/* ---- waitable timer -------------------------------------------------------------------------- */

HANDLE CreateWaitableTimerA(void *, BOOL manual_reset, LPCSTR) {
  if (fails_by_injection(SEAM_CREATE_TIMER))
    return nullptr;
  Locked locked(g_table_lock);
  uint64_t value;
  Slot *slot = claim_slot(value);
  if (!slot)
    return fail<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  slot->manual_reset.store(manual_reset != FALSE, std::memory_order_relaxed);
  /* A new epoch, so that a wait of the slot's earlier timer cannot consume this one's expiry. */
  uint64_t epoch = (slot->arming.load() >> kEpochShift) + 2;
  start_object(*slot, Kind::timer, value, 0);
  slot->arming.store((epoch & ~uint64_t{1}) << kEpochShift | kUnarmed);
  publish(*slot, value);
  return reinterpret_cast<HANDLE>(value);
}

/* An absolute due time is converted once, at arming, from the wall clock to the monotonic
 * clock: a later change of the wall clock does not move it. No completion routine can be run
 * (this layer has no asynchronous procedure calls), so one is refused. The arming is written
 * under an odd epoch, so that a wait reading it half-written cannot consume an expiry, and a
 * pending wait is woken to look at the new deadline. */
BOOL SetWaitableTimer(HANDLE handle, const LARGE_INTEGER *due_time, LONG period,
                      PTIMERAPCROUTINE completion, LPVOID, BOOL) {
  if (fails_by_injection(SEAM_SET_TIMER))
    return FALSE;
  uint64_t tag;
  Slot *slot;
  {
    Locked locked(g_table_lock);
    slot = find(handle, Kind::timer, tag);
    if (!slot)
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
    uint64_t epoch = slot->arming.load() >> kEpochShift;
    slot->arming.store((epoch + 1) << kEpochShift | kUnarmed);
    slot->origin_ns.store(deadline);
    slot->period_ns.store(static_cast<int64_t>(period) * kNsPerMs);
    slot->arming.store((epoch + 2) << kEpochShift | 0);
#ifdef KARVON_TEST_SEAMS
    g_last_arming.count++;
    g_last_arming.due_100ns = due;
    g_last_arming.period_ms = period;
#endif
  }
  wake_all(*slot);
  return TRUE;
}

/* ---- threads --------------------------------------------------------------------------------- */

HANDLE CreateThread(void *, SIZE_T stack_size, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creation_flags, LPDWORD thread_id) {
  if (fails_by_injection(SEAM_CREATE_THREAD))
    return nullptr;
  if (!start || creation_flags != 0)
    return fail<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
  auto *record = new (std::nothrow) ThreadStart{start, parameter, nullptr, 0};
  if (!record)
    return fail<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  pthread_attr_t attr;
  check(pthread_attr_init(&attr), "pthread_attr_init");
  if (stack_size > 0) {
    SIZE_T page = static_cast<SIZE_T>(sysconf(_SC_PAGESIZE));
    SIZE_T minimum = static_cast<SIZE_T>(PTHREAD_STACK_MIN);
    SIZE_T size = stack_size < minimum ? minimum : stack_size;
    check(pthread_attr_setstacksize(&attr, (size + page - 1) / page * page),
          "pthread_attr_setstacksize");
  }
  uint64_t value = 0;
  bool started = false;
  {
    Locked locked(g_table_lock);
    Slot *slot = claim_slot(value);
    if (slot) {
      /* Set up before the thread starts: it may end, and mark its slot, at once. */
      start_object(*slot, Kind::thread, value, 0);
      record->slot = slot;
      record->tag = tag_of(value);
      started = pthread_create(&slot->thread, &attr, run_thread, record) == 0;
      if (started) {
        publish(*slot, value);
      } else {
        slot->state.store(0);
        free_slot(*slot);
      }
    }
  }
  check(pthread_attr_destroy(&attr), "pthread_attr_destroy");
  if (!started) {
    delete record;
    return fail<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  }
  if (thread_id)
    *thread_id = static_cast<DWORD>(value);
  return reinterpret_cast<HANDLE>(value);
}

/* sched_yield cannot tell whether another thread ran: report that one did. */
BOOL SwitchToThread(void) {
  sched_yield();
  return TRUE;
}

/* ---- handles --------------------------------------------------------------------------------- */

/* The slot is free for a new object at once: waits still under way find the close in the state
 * word, or a tag that is no longer theirs. A thread whose handle is closed while it runs is
 * detached and frees itself when it ends; one that has ended is joined here. */
BOOL CloseHandle(HANDLE handle) {
  uint64_t value = value_of(handle);
  Slot &slot = g_slots[value & (kSlots - 1)];
  uint64_t state;
  Kind kind;
  bool join = false;
  pthread_t ended{};
  {
    Locked locked(g_table_lock);
    if (value == 0 || slot.handle.load(std::memory_order_relaxed) != value)
      return fail(ERROR_INVALID_HANDLE, FALSE);
    slot.handle.store(0, std::memory_order_relaxed);
    state = slot.state.fetch_or(kClosed);
    kind = slot.kind.load(std::memory_order_relaxed);
    if (kind == Kind::thread) {
      if (state & kCountField) {
        join = true;
        ended = slot.thread;
      } else {
        check(pthread_detach(slot.thread), "pthread_detach");
      }
    }
    --g_open_handles;
    free_slot(slot);
  }
  if (waiters_of(state) != 0 || kind == Kind::timer)
    wake_all(slot);
  note_seam_event();
  if (join)
    check(pthread_join(ended, nullptr), "pthread_join");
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
  check(pthread_mutexattr_init(&attr), "pthread_mutexattr_init");
  check(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE), "pthread_mutexattr_settype");
  auto *mutex = new (section->opaque) pthread_mutex_t;
  check(pthread_mutex_init(mutex, &attr), "pthread_mutex_init");
  check(pthread_mutexattr_destroy(&attr), "pthread_mutexattr_destroy");
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
  check(pthread_mutex_lock(mutex_of(section)), "pthread_mutex_lock");
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
  check(pthread_mutex_unlock(mutex_of(section)), "pthread_mutex_unlock");
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
  check(pthread_mutex_destroy(mutex_of(section)), "pthread_mutex_destroy");
}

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

size_t karvon_write_file(const void *bytes, size_t count, FILE *stream) {
  if (fails_by_injection(SEAM_WRITE_FILE)) {
    errno = static_cast<int>(t_last_error);
    return 0;
  }
  return fwrite(bytes, 1, count, stream);
}

/* One clock reading per call, so seconds and milliseconds always belong together. */
void _ftime(struct _timeb *out) {
#ifdef KARVON_TEST_SEAMS
  if (g_wall_clock_replaced.load(std::memory_order_acquire)) {
    int64_t ms = g_wall_clock_ms.load(std::memory_order_relaxed);
    int64_t seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
    out->time = static_cast<time_t>(seconds);
    out->millitm = static_cast<unsigned short>(ms - seconds * 1000);
    out->timezone = 0;
    out->dstflag = 0;
    return;
  }
#endif
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  out->time = ts.tv_sec;
  out->millitm = static_cast<unsigned short>(ts.tv_nsec / kNsPerMs);
  out->timezone = 0;
  out->dstflag = 0;
}

/* ---- test seams ------------------------------------------------------------------------------ */

#ifdef KARVON_TEST_SEAMS

void seam_fail_call(seam_call kind, unsigned skip, DWORD error) {
  if (static_cast<unsigned>(kind) >= SEAM_CALL_KINDS)
    return;
  Locked locked(g_seam_lock);
  g_failures[kind].skip = skip;
  g_failures[kind].error = error;
  g_failures[kind].pending.store(true, std::memory_order_release);
}

void seam_clear_failures(void) {
  Locked locked(g_seam_lock);
  for (InjectedFailure &f : g_failures)
    f.pending.store(false, std::memory_order_relaxed);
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
  g_monotonic_offset_ns.fetch_add(delta_ms * kNsPerMs);
  for (Slot &slot : g_slots)
    if (waiters_of(slot.state.load()) != 0)
      wake_all(slot); /* timed waits recompute their deadline */
}

seam_timer_arming seam_last_timer_arming(void) {
  Locked locked(g_table_lock);
  return g_last_arming;
}

BOOL seam_wait_for_waiters(HANDLE handle, unsigned count) {
  g_seam_watchers.fetch_add(1);
  BOOL reached = FALSE;
  for (;;) {
    uint32_t seen = g_seam_events.load();
    uint64_t tag;
    Slot *slot = find_any(handle, tag);
    if (!slot)
      break;
    uint64_t state = slot->state.load();
    if ((state & kTagField) != tag || (state & kClosed))
      break;
    if (waiters_of(state) >= uint64_t{count} * kOneWaiter) {
      reached = TRUE;
      break;
    }
    futex_sleep(g_seam_events, seen, kNever);
  }
  g_seam_watchers.fetch_sub(1);
  return reached;
}

unsigned seam_open_handles(void) {
  Locked locked(g_table_lock);
  return g_open_handles;
}

#endif /* KARVON_TEST_SEAMS */
