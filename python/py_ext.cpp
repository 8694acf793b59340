// The Python evaluation bridge: evaluating function blocks queue their scripts here during the
// scan cycles in which the PLC thread holds the Python lock, and the host's Python thread,
// looping on PythonIterator, takes them in order and hands the answers back. The PLC thread
// only ever tries the lock.
#include <atomic>
#include <cstring>

#include "blocks/python_eval.h"
#include "runtime/internal.h"

#ifdef KARVON_TEST_SEAMS
#include "platform/test_hooks.h"
#endif

PYTHON_EVAL *EvalFBs[EVAL_SLOTS];
int32_t Current_PLC_EvalFB;
int32_t Current_Python_EvalFB;
uint32_t PythonState;

// The terminated copy of the script last handed out: the characters of an IecString leave no
// room for a terminator, and the byte behind them is the cell's flags.
static char handed_out_script[sizeof(IecString::chars) + 1];

static uint32_t python_state() {
  return std::atomic_ref<uint32_t>(PythonState).load(std::memory_order_relaxed);
}

static void set_python_state(uint32_t state) {
  std::atomic_ref<uint32_t>(PythonState).store(state, std::memory_order_relaxed);
}

static bool shut_down() { return (python_state() & PY_SHUTDOWN) != 0; }

static int32_t following_slot(int32_t slot) { return (slot + 1) % EVAL_SLOTS; }

// ---- the PLC thread's side ----------------------------------------------------------------

// Done in every execution, with or without the lock: a request raised now keeps the script as
// it is now, whenever it gets queued.
static void capture_trigger(int poll, PYTHON_EVAL *p) {
  if (!p->TRIGGER.value)
    IEC_STORE(p->DONE, IEC_BOOL{0});
  bool trigger = p->TRIGGER.value && (poll || !p->TRIGGER_PREV.value);
  if (trigger && !p->REQUESTED.value) {
    IEC_STORE(p->REQUESTED, IEC_BOOL{1});
    IEC_STORE(p->STAGED, p->SCRIPT.value);
  }
  IEC_STORE(p->TRIGGER_PREV, p->TRIGGER.value);
}

static void collect_answer(int poll, PYTHON_EVAL *p) {
  if (p->PHASE.value == PHASE_RESULT_READY) {
    IEC_STORE(p->ANSWER, p->EXCHANGE.value);
    IEC_STORE(p->DONE, IEC_BOOL{1});
    IEC_STORE(p->PHASE, int32_t{PHASE_IDLE});
    if (!poll)
      IEC_STORE(p->REQUESTED, IEC_BOOL{0});
  } else if (poll) {
    IEC_STORE(p->DONE, IEC_BOOL{0});
  }
}

static bool in_ring(const PYTHON_EVAL *p) {
  for (PYTHON_EVAL *slot : EvalFBs)
    if (slot == p)
      return true;
  return false;
}

// Within a run a record is queued or evaluating only while the ring holds it. One that is so
// and is not in the ring was left that way by an earlier run (its PHASE restored as retained,
// or a record the next run's init does not cover): no thread would ever move it on, so it is
// idle again and its raised request is queued afresh.
static void release_orphan(PYTHON_EVAL *p) {
  int32_t phase = p->PHASE.value;
  if ((phase == PHASE_QUEUED || phase == PHASE_EVALUATING) && !in_ring(p))
    IEC_STORE(p->PHASE, int32_t{PHASE_IDLE});
}

// A full ring leaves the request raised, to be queued in a later cycle. A record whose PHASE is
// forced is not queued: it could never move on, and would hold up every request behind it.
static void queue_request(int poll, PYTHON_EVAL *p) {
  if (p->REQUESTED.value != 1 || p->PHASE.value != PHASE_IDLE || cell_forced(p->PHASE))
    return;
  if (EvalFBs[Current_PLC_EvalFB] != nullptr)
    return;
  EvalFBs[Current_PLC_EvalFB] = p;
  IEC_STORE(p->EXCHANGE, p->STAGED.value);
  if (poll)
    IEC_STORE(p->REQUESTED, IEC_BOOL{0});
  else
    IEC_STORE(p->DONE, IEC_BOOL{0});
  IEC_STORE(p->PHASE, int32_t{PHASE_QUEUED});
  set_python_state(python_state() | PY_WAKE_PENDING);
  Current_PLC_EvalFB = following_slot(Current_PLC_EvalFB);
}

// ---- the Python thread's side -------------------------------------------------------------

// The ring's head was handed out by the last PythonIterator call and waits for its answer.
// Under the Python lock.
static bool head_handed_out;

static void drop_head() {
  EvalFBs[Current_Python_EvalFB] = nullptr;
  Current_Python_EvalFB = following_slot(Current_Python_EvalFB);
}

// A forced EXCHANGE keeps its forced value: the answer is dropped.
static void deliver_answer(PYTHON_EVAL *record, const char *answer) {
  if (cell_forced(record->EXCHANGE))
    return;
  IecString &exchange = record->EXCHANGE.value;
  size_t length = answer != nullptr ? strnlen(answer, sizeof exchange.chars) : 0;
  if (length > 0)
    std::memcpy(exchange.chars, answer, length);
  exchange.length = static_cast<int8_t>(length);
}

// The call after a hand-out carries its answer. The answer goes to the record only while it is
// still evaluating: one whose init ran again, or whose PHASE was forced, since it was handed
// out takes nothing. The head leaves the ring either way.
static void settle_handed_out(const char *answer) {
  if (!head_handed_out)
    return;
  head_handed_out = false;
  PYTHON_EVAL *record = EvalFBs[Current_Python_EvalFB];
  if (record == nullptr)
    return;
  if (record->PHASE.value == PHASE_EVALUATING) {
    deliver_answer(record, answer);
    IEC_STORE(record->PHASE, int32_t{PHASE_RESULT_READY});
  }
  drop_head();
}

// The head if it waits to be handed out, else null. A head no longer in the state it was
// queued in (its init ran again, its PHASE was forced) would never be handed out, or would be
// handed out at every call; it is dropped, so that the requests behind it are served.
static PYTHON_EVAL *queued_head() {
  for (int32_t looked = 0; looked < EVAL_SLOTS; ++looked) {
    PYTHON_EVAL *record = EvalFBs[Current_Python_EvalFB];
    if (record == nullptr || record->PHASE.value == PHASE_QUEUED)
      return record;
    drop_head();
  }
  return nullptr;
}

static char *hand_out_script(const IecString &script) {
  size_t length = script.length > 0 ? static_cast<size_t>(script.length) : 0;
  if (length > sizeof script.chars)
    length = sizeof script.chars;
  std::memcpy(handed_out_script, script.chars, length);
  handed_out_script[length] = '\0';
  return handed_out_script;
}

#ifdef KARVON_TEST_SEAMS
int py_ext_init_result = 0;
#endif

void py_ext_begin_cycle() { set_python_state(PY_LOCK_UNTRIED); }

extern "C" {

KARVON_API int __init_py_ext(int argc, char **argv) {
  (void)argc;
  (void)argv;
  Current_Python_EvalFB = 0;
  Current_PLC_EvalFB = 0;
  set_python_state(0);
  for (PYTHON_EVAL *&slot : EvalFBs)
    slot = nullptr;
  head_handed_out = false;
#ifdef KARVON_TEST_SEAMS
  return py_ext_init_result;
#else
  return 0;
#endif
}

KARVON_API void __cleanup_py_ext(void) {
  set_python_state(PY_SHUTDOWN);
  UnBlockPythonCommands();
}

KARVON_API void __retrieve_py_ext(void) { set_python_state(TryLockPython() ? PY_LOCK_HELD : 0); }

// The cycle's hold on the requests ends here, so a block body run outside a cycle (the bodies
// are exported) only captures its trigger and never touches the ring without the lock.
KARVON_API void __publish_py_ext(void) {
  uint32_t state = python_state();
  if (!(state & PY_LOCK_HELD)) {
    if (state & PY_LOCK_UNTRIED)  // no block ran: a body run after the cycle must not try
      set_python_state(state & ~PY_LOCK_UNTRIED);
    return;
  }
  set_python_state(state & ~(PY_LOCK_HELD | PY_WAKE_PENDING));
  if (state & PY_WAKE_PENDING)
    UnBlockPythonCommands();
  UnLockPython();
}

KARVON_API void __PythonEvalFB(int poll, PYTHON_EVAL *instance) {
  capture_trigger(poll, instance);
  uint32_t state = python_state();
  if (state & PY_LOCK_UNTRIED) {  // the cycle's first block: the try __retrieve_py_ext makes
    state = TryLockPython() ? PY_LOCK_HELD : 0;
    set_python_state(state);
  }
  if (!(state & PY_LOCK_HELD))
    return;  // the Python thread holds the lock this cycle: queue and collect later
  release_orphan(instance);
  collect_answer(poll, instance);
  queue_request(poll, instance);
}

// Without the lock the table must not be touched, so a failed lock (a bridge that was never
// started, or whose semaphores are gone) ends the service like a failed wait does.
KARVON_API char *PythonIterator(char *previous_result, void **instance_out) {
  if (shut_down())
    return nullptr;
  if (LockPython() != 0)
    return nullptr;
  settle_handed_out(previous_result);
  // The slot is looked at under the lock before every wait, and the wake-up keeps one pending
  // release, so a request queued between the look and the wait is not missed.
  PYTHON_EVAL *record;
  while ((record = queued_head()) == nullptr) {
    UnLockPython();
    if (WaitPythonCommands() != 0 || shut_down())
      return nullptr;
    if (LockPython() != 0)
      return nullptr;
  }
  IEC_STORE(record->PHASE, int32_t{PHASE_EVALUATING});
  head_handed_out = true;
  char *script = hand_out_script(record->EXCHANGE.value);
  if (instance_out != nullptr)
    *instance_out = record;
  UnLockPython();
  return script;
}

}  // extern "C"
