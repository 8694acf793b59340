// The Python bridge on one thread: scan cycles with the bodies of a few evaluating blocks
// (edge and poll mode, any trigger pattern and any SCRIPT, its length byte included), calls of
// PythonIterator with results of any length and content, the host holding the Python lock
// through cycles, re-initialised records and forced PHASE, EXCHANGE and TRIGGER cells. The
// iterator is called whenever a queued request stands in the ring, other than the one it
// handed out last: it must not wait then, whatever stands before that request (a hang shows a
// stall). Properties held: the script handed out is terminated, at most 126 characters, and is
// the requesting record's EXCHANGE; the instance is one of the records; no request is handed
// out twice in a row; the answer reaches the record handed out last only while it is still
// evaluating, cut to 126 characters, with the record ready to collect it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blocks/python_eval.h"
#include "runtime/internal.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

constexpr int kRecords = 20;  // more than the ring holds

struct Block {
  PYTHON_EVAL *fb;
  bool poll;
};

Block blocks[kRecords];  // no destructor: the leak check at exit sees the records held
bool host_holds_lock = false;
// The request handed out last (none since the start), and whether a cycle or a change of a
// record came since.
PYTHON_EVAL *last_record = nullptr;
int32_t last_slot = -1;
bool changed_since = true;

void started() {
  last_record = nullptr;
  last_slot = -1;
  changed_since = true;
}

std::string shown(const IecString &s) {
  size_t n = s.length > 0 ? static_cast<size_t>(s.length) : 0;
  return std::string(s.chars, n > sizeof s.chars ? sizeof s.chars : n);
}

void fill_string(FuzzedDataProvider &in, IecString &s) {
  s.length = in.ConsumeIntegral<int8_t>();
  std::string chars = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, sizeof s.chars));
  std::memcpy(s.chars, chars.data(), chars.size());
}

void init_block(Block &b) {
  std::memset(b.fb, 0, sizeof *b.fb);
  (b.poll ? PYTHON_POLL_init__ : PYTHON_EVAL_init__)(b.fb, 0);
}

void cycle(FuzzedDataProvider &in) {
  __retrieve_py_ext();
  uint32_t run = in.ConsumeIntegral<uint32_t>();
  for (int i = 0; i < kRecords; ++i) {
    if (!(run & (1u << i)))
      continue;
    Block &b = blocks[i];
    b.fb->TRIGGER.value = in.ConsumeBool();
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
      fill_string(in, b.fb->SCRIPT.value);
    (b.poll ? PYTHON_POLL_body__ : PYTHON_EVAL_body__)(b.fb);
  }
  __publish_py_ext();
  changed_since = true;
}

// A queued request in the ring other than the one handed out last, which the next call settles
// (it stays at the ring's head until then, whatever its PHASE reads).
bool queued_request_waits() {
  for (int32_t slot = 0; slot < EVAL_SLOTS; ++slot) {
    PYTHON_EVAL *record = EvalFBs[slot];
    if (record != nullptr && record->PHASE.value == PHASE_QUEUED &&
        !(slot == last_slot && record == last_record))
      return true;
  }
  return false;
}

void iterate(FuzzedDataProvider &in) {
  if (host_holds_lock || (PythonState & PY_SHUTDOWN))
    return;
  if (!queued_request_waits())
    return;
  bool with_result = in.ConsumeBool();
  std::string text = in.ConsumeRandomLengthString(400);
  // Its exact size, so that a read past the terminator is seen.
  std::vector<char> result(text.begin(), text.end());
  result.push_back('\0');

  // The record handed out last, while it still evaluates, takes this call's result.
  PYTHON_EVAL *answered = last_record;
  if (answered != nullptr &&
      (EvalFBs[last_slot] != answered || answered->PHASE.value != PHASE_EVALUATING))
    answered = nullptr;
  bool exchange_forced = answered != nullptr && cell_forced(answered->EXCHANGE);
  bool phase_forced = answered != nullptr && cell_forced(answered->PHASE);
  IecString before{};
  if (answered != nullptr)
    before = answered->EXCHANGE.value;

  void *instance = reinterpret_cast<void *>(1);
  char *script = PythonIterator(with_result ? result.data() : nullptr, &instance);
  FUZZ_CHECK(script != nullptr, "the iterator gave nothing with a request queued");
  size_t length = strnlen(script, 127);
  FUZZ_CHECK(length <= 126, "a script of more than 126 characters");
  auto *record = static_cast<PYTHON_EVAL *>(instance);
  bool known = false;
  for (const Block &b : blocks)
    known |= b.fb == record;
  FUZZ_CHECK(known, "the instance %p is no record", instance);
  // A zero byte among the characters ends the text as the host sees it.
  std::string expected = shown(record->EXCHANGE.value);
  expected.resize(strnlen(expected.c_str(), expected.size()));
  FUZZ_CHECK(std::string(script, length) == expected,
             "the script '%s' handed out is not the record's EXCHANGE '%s' (phase %d)", script,
             shown(record->EXCHANGE.value).c_str(), record->PHASE.value);

  bool again = record == last_record && Current_Python_EvalFB == last_slot && !changed_since;
  FUZZ_CHECK(!again, "the same request handed out twice");
  last_record = record;
  last_slot = Current_Python_EvalFB;
  changed_since = false;

  if (answered == nullptr)
    return;
  std::string given = with_result ? std::string(text.c_str()) : std::string();
  if (given.size() > 126)
    given.resize(126);
  if (answered != record) {
    if (exchange_forced)
      FUZZ_CHECK(std::memcmp(&answered->EXCHANGE.value, &before, sizeof before) == 0,
                 "a forced EXCHANGE took an answer");
    else
      FUZZ_CHECK(shown(answered->EXCHANGE.value) == given && answered->EXCHANGE.value.length >= 0,
                 "the answer was not delivered as given");
    if (!phase_forced)
      FUZZ_CHECK(answered->PHASE.value == PHASE_RESULT_READY, "an answered record is not ready");
  }
}

void meddle(FuzzedDataProvider &in) {
  changed_since = true;
  Block &b = blocks[in.ConsumeIntegralInRange<int>(0, kRecords - 1)];
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: init_block(b); break;  // its init runs again, wherever it stands
    case 1:
      b.fb->PHASE.flags |= CELL_FORCED;
      b.fb->PHASE.value = in.ConsumeIntegralInRange<int32_t>(-1, 4);
      break;
    case 2: b.fb->EXCHANGE.flags |= CELL_FORCED; break;
    case 3: b.fb->TRIGGER.flags ^= CELL_FORCED; break;
    default:
      b.fb->PHASE.flags &= ~CELL_FORCED;
      b.fb->EXCHANGE.flags &= ~CELL_FORCED;
      break;
  }
}

void toggle_host_lock() {
  if (host_holds_lock)
    UnLockPython();
  else
    FUZZ_CHECK(LockPython() == 0, "the host could not take the free Python lock");
  host_holds_lock = !host_holds_lock;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  python_sem = CreateSemaphoreA(nullptr, 1, 1, nullptr);
  python_wait_sem = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  if (python_sem == nullptr || python_wait_sem == nullptr)
    std::abort();
  for (int i = 0; i < kRecords; ++i)
    blocks[i] = {static_cast<PYTHON_EVAL *>(std::malloc(sizeof(PYTHON_EVAL))), i % 3 == 2};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  for (Block &b : blocks)
    init_block(b);
  while (WaitForSingleObject(python_wait_sem, 0) == WAIT_OBJECT_0) {
  }
  __init_py_ext(0, nullptr);
  started();
  for (int op = 0; op < 300 && in.remaining_bytes() > 0; ++op) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 0:
      case 1:
      case 2:
      case 3: cycle(in); break;
      case 4:
      case 5:
      case 6: iterate(in); break;
      case 7: meddle(in); break;
      case 8: toggle_host_lock(); break;
      default:
        __cleanup_py_ext();  // a stop: the iterator gives null from now on
        FUZZ_CHECK(PythonIterator(nullptr, nullptr) == nullptr, "the iterator served after a stop");
        __init_py_ext(0, nullptr);  // and the next start
        started();
        while (WaitForSingleObject(python_wait_sem, 0) == WAIT_OBJECT_0) {
        }
        break;
    }
  }
  if (host_holds_lock)
    toggle_host_lock();
  return 0;
}
