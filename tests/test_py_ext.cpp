// The Python evaluation bridge. The test thread plays the PLC thread's part of each cycle
// (__retrieve_py_ext, the block bodies, __publish_py_ext); a second thread plays the host's
// Python thread, looping on PythonIterator. The two are ordered through semaphores and the
// Python lock itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "blocks/python_eval.h"
#include "runtime/internal.h"
#include "tests/iec_text.h"
#ifndef _WIN32
#include "platform/test_hooks.h"
#endif

namespace {

// The host's Python thread. In step mode each script it receives is reported through next()
// and it waits for answer() before its following call; in auto mode it answers at once with
// the given function and keeps the scripts it served.
class PythonHost {
 public:
  struct Return {
    bool null;
    std::string script;
    void *instance;
  };
  using Evaluator = std::function<std::optional<std::string>(const std::string &)>;

  PythonHost()
      : returned_(CreateSemaphoreA(nullptr, 0, 1, nullptr)),
        answered_(CreateSemaphoreA(nullptr, 0, 1, nullptr)) {}
  ~PythonHost() {
    join();
    CloseHandle(returned_);
    CloseHandle(answered_);
  }

  // The first call's argument must be ignored: nothing has been handed out yet.
  void start(const char *first_argument = "stale text") {
    thread_ = std::thread([this, first_argument] { run(first_argument); });
  }
  void start_auto(Evaluator evaluate) {
    evaluate_ = std::move(evaluate);
    start(nullptr);
  }

  // Bounded, so that a bridge that stalls fails the test instead of hanging it; the stop in
  // the fixture's TearDown then releases the thread.
  Return next() {
    if (WaitForSingleObject(returned_, 30000) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "the Python thread got no script";
      return {true, "", nullptr};
    }
    return last_;
  }
  void answer(std::optional<std::string> text) {
    answer_ = std::move(text);
    ReleaseSemaphore(answered_, 1, nullptr);
  }
  void join() {
    if (thread_.joinable())
      thread_.join();
  }
  // After the bridge was shut down: lets a thread that waits for an answer make its last call.
  void finish() {
    answer(std::nullopt);
    join();
  }
  // Auto mode, after join().
  const std::vector<std::string> &served() const { return served_; }

 private:
  void run(const char *first_argument) {
    std::optional<std::string> previous;
    if (first_argument != nullptr)
      previous = first_argument;
    for (;;) {
      void *instance = nullptr;
      char *script = PythonIterator(previous ? previous->data() : nullptr, &instance);
      if (evaluate_ && script != nullptr) {
        served_.push_back(script);
        previous = evaluate_(script);
        continue;
      }
      last_ = {script == nullptr, script != nullptr ? script : "", instance};
      ReleaseSemaphore(returned_, 1, nullptr);
      if (script == nullptr)
        return;
      WaitForSingleObject(answered_, INFINITE);
      previous = answer_;
    }
  }

  HANDLE returned_, answered_;
  std::thread thread_;
  Return last_{};
  std::optional<std::string> answer_;
  Evaluator evaluate_;
  std::vector<std::string> served_;
};

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    python_sem = CreateSemaphoreA(nullptr, 1, 1, nullptr);
    python_wait_sem = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    ASSERT_NE(python_sem, nullptr);
    ASSERT_NE(python_wait_sem, nullptr);
    ASSERT_EQ(__init_py_ext(0, nullptr), 0);
  }
  void TearDown() override {
    __cleanup_py_ext();
    host.finish();
    CloseHandle(python_wait_sem);
    CloseHandle(python_sem);
    python_sem = python_wait_sem = nullptr;
  }

  static PYTHON_EVAL block(const std::string &script, bool poll = false) {
    PYTHON_EVAL fb;
    std::memset(&fb, 0, sizeof fb);
    (poll ? PYTHON_POLL_init__ : PYTHON_EVAL_init__)(&fb, 0);
    set_text(fb.SCRIPT, script);
    return fb;
  }

  static void run_bodies(const std::vector<PYTHON_EVAL *> &blocks, bool poll) {
    for (PYTHON_EVAL *fb : blocks)
      (poll ? PYTHON_POLL_body__ : PYTHON_EVAL_body__)(fb);
  }

  // One scan cycle that holds the Python lock; `inside` runs before the cycle ends, while the
  // Python thread cannot yet move a queued record on. The real cycle only tries the lock: this
  // one waits for it, as __retrieve_py_ext would have found it, so that a brief hold by the
  // Python thread cannot turn the test's cycle into one without the lock.
  static void cycle(const std::vector<PYTHON_EVAL *> &blocks, bool poll = false,
                    const std::function<void()> &inside = {}) {
    ASSERT_EQ(LockPython(), 0);
    std::atomic_ref<uint32_t>(PythonState).store(PY_LOCK_HELD, std::memory_order_relaxed);
    run_bodies(blocks, poll);
    if (inside)
      inside();
    __publish_py_ext();
  }

  // One scan cycle in which the Python thread holds the lock (the test holds it in its place).
  static void cycle_without_lock(const std::vector<PYTHON_EVAL *> &blocks, bool poll = false) {
    ASSERT_EQ(LockPython(), 0);
    __retrieve_py_ext();
    EXPECT_EQ(PythonState, 0u);
    run_bodies(blocks, poll);
    __publish_py_ext();
    EXPECT_NE(UnLockPython(), 0);  // the cycle gave back no lock it did not take
  }

  // A cycle exactly as the PLC thread runs it: with the lock if the try gets it.
  static void real_cycle(const std::vector<PYTHON_EVAL *> &blocks) {
    __retrieve_py_ext();
    run_bodies(blocks, false);
    __publish_py_ext();
  }

  // Waits until the Python thread has moved the record to `phase`, looking under the lock.
  static void await_phase(const PYTHON_EVAL &fb, int32_t phase) {
    for (;;) {
      LockPython();
      int32_t now = fb.PHASE.value;
      UnLockPython();
      if (now == phase)
        return;
      std::this_thread::yield();
    }
  }

  PythonHost host;
};

TEST_F(Bridge, EdgeModeThroughTheFourPhases) {
  PYTHON_EVAL fb = block("6*7");
  host.start();

  cycle({&fb});
  EXPECT_EQ(fb.REQUESTED.value, 0);

  fb.TRIGGER.value = 1;
  cycle({&fb}, false, [&] {
    EXPECT_EQ(fb.PHASE.value, PHASE_QUEUED);
    EXPECT_EQ(text_of(fb.EXCHANGE), "6*7");
    EXPECT_EQ(fb.REQUESTED.value, 1);
    EXPECT_EQ(EvalFBs[0], &fb);
  });
  PythonHost::Return got = host.next();
  EXPECT_EQ(got.script, "6*7");
  EXPECT_EQ(got.instance, &fb);
  EXPECT_EQ(fb.PHASE.value, PHASE_EVALUATING);

  // A second rising edge while the request is out is ignored.
  fb.TRIGGER.value = 0;
  cycle({&fb});
  fb.TRIGGER.value = 1;
  set_text(fb.SCRIPT, "other");
  cycle({&fb});
  EXPECT_EQ(text_of(fb.STAGED), "6*7");
  EXPECT_EQ(fb.DONE.value, 0);
  EXPECT_EQ(fb.PHASE.value, PHASE_EVALUATING);

  host.answer("42");
  await_phase(fb, PHASE_RESULT_READY);
  EXPECT_EQ(text_of(fb.EXCHANGE), "42");
  EXPECT_EQ(EvalFBs[0], nullptr);

  cycle({&fb});
  EXPECT_EQ(text_of(fb.ANSWER), "42");
  EXPECT_EQ(fb.DONE.value, 1);
  EXPECT_EQ(fb.PHASE.value, PHASE_IDLE);
  EXPECT_EQ(fb.REQUESTED.value, 0);

  cycle({&fb});  // TRIGGER still TRUE: DONE stays, no new request
  EXPECT_EQ(fb.DONE.value, 1);
  EXPECT_EQ(fb.PHASE.value, PHASE_IDLE);
  fb.TRIGGER.value = 0;
  cycle({&fb});
  EXPECT_EQ(fb.DONE.value, 0);
}

TEST_F(Bridge, PollModeRequeuesAsItCollects) {
  PYTHON_EVAL fb = block("a", true);
  fb.TRIGGER.value = 1;
  host.start(nullptr);

  cycle({&fb}, true, [&] {
    EXPECT_EQ(fb.PHASE.value, PHASE_QUEUED);
    EXPECT_EQ(fb.REQUESTED.value, 0);
  });
  EXPECT_EQ(host.next().script, "a");

  set_text(fb.SCRIPT, "b");
  cycle({&fb}, true);  // the next request is raised at once, with the script as it is now
  EXPECT_EQ(fb.REQUESTED.value, 1);
  EXPECT_EQ(text_of(fb.STAGED), "b");
  set_text(fb.SCRIPT, "c");
  cycle({&fb}, true);
  EXPECT_EQ(text_of(fb.STAGED), "b");
  EXPECT_EQ(fb.DONE.value, 0);

  host.answer("A");
  await_phase(fb, PHASE_RESULT_READY);
  cycle({&fb}, true, [&] {
    EXPECT_EQ(text_of(fb.ANSWER), "A");
    EXPECT_EQ(fb.DONE.value, 1);
    EXPECT_EQ(fb.PHASE.value, PHASE_QUEUED);  // collected and queued in one execution
    EXPECT_EQ(text_of(fb.EXCHANGE), "b");
  });
  EXPECT_EQ(host.next().script, "b");
  cycle({&fb}, true);
  EXPECT_EQ(fb.DONE.value, 0);  // DONE lasts one execution per answer
  EXPECT_EQ(text_of(fb.STAGED), "c");

  // A request raised before TRIGGER fell still goes out; then the block falls quiet.
  host.answer(std::nullopt);
  await_phase(fb, PHASE_RESULT_READY);
  fb.TRIGGER.value = 0;
  cycle({&fb}, true);
  EXPECT_EQ(text_of(fb.ANSWER), "");
  EXPECT_EQ(fb.DONE.value, 1);
  EXPECT_EQ(host.next().script, "c");
  host.answer("C");
  await_phase(fb, PHASE_RESULT_READY);
  cycle({&fb}, true);
  EXPECT_EQ(text_of(fb.ANSWER), "C");
  EXPECT_EQ(fb.DONE.value, 1);
  cycle({&fb}, true);
  EXPECT_EQ(fb.DONE.value, 0);
  EXPECT_EQ(fb.REQUESTED.value, 0);
  EXPECT_EQ(fb.PHASE.value, PHASE_IDLE);
}

TEST_F(Bridge, TriggerInACycleWithoutTheLockIsQueuedLaterWithItsText) {
  PYTHON_EVAL fb = block("first");
  fb.TRIGGER.value = 1;
  cycle_without_lock({&fb});
  EXPECT_EQ(fb.REQUESTED.value, 1);
  EXPECT_EQ(text_of(fb.STAGED), "first");
  EXPECT_EQ(fb.PHASE.value, PHASE_IDLE);
  EXPECT_EQ(EvalFBs[0], nullptr);
  EXPECT_EQ(WaitForSingleObject(python_wait_sem, 0), WAIT_TIMEOUT);  // nobody was woken

  // No Python thread yet, so this cycle's try takes the lock.
  set_text(fb.SCRIPT, "second");
  __retrieve_py_ext();
  EXPECT_EQ(PythonState, PY_LOCK_HELD);
  PYTHON_EVAL_body__(&fb);
  EXPECT_EQ(text_of(fb.EXCHANGE), "first");
  EXPECT_EQ(fb.PHASE.value, PHASE_QUEUED);
  __publish_py_ext();
  EXPECT_EQ(TryLockPython(), 1);  // given back
  UnLockPython();

  host.start();
  EXPECT_EQ(host.next().script, "first");
}

TEST_F(Bridge, ScriptsAndAnswersAtTheirLimits) {
  struct Case {
    std::string script;
    std::optional<std::string> answer;
    std::string expected;
  };
  const std::string x200(200, 'x'), y126(126, 'y'), s126(126, 's');
  const Case cases[] = {
      {"'x'*200", x200, x200.substr(0, 126)},
      {"'y'*126", y126, y126},
      {"''", "", ""},
      {"None", std::nullopt, ""},
      {s126, "ok", "ok"},  // a full-length script is handed out whole and terminated
  };
  PYTHON_EVAL fb = block("");
  // Stray bits behind the strings: the terminator and the answer must not reach them.
  fb.EXCHANGE.flags = 0x09;
  fb.ANSWER.flags = 0x11;
  host.start();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    set_text(fb.SCRIPT, c.script);
    set_text(fb.ANSWER, "stale answer");
    fb.TRIGGER.value = 1;
    cycle({&fb});
    PythonHost::Return got = host.next();
    EXPECT_EQ(got.script, c.script);
    host.answer(c.answer);
    await_phase(fb, PHASE_RESULT_READY);
    cycle({&fb});
    EXPECT_EQ(text_of(fb.ANSWER), c.expected);
    EXPECT_EQ(fb.DONE.value, 1);
    EXPECT_EQ(fb.EXCHANGE.flags, 0x09);
    EXPECT_EQ(fb.ANSWER.flags, 0x11);
    fb.TRIGGER.value = 0;
    cycle({&fb});
  }
}

TEST_F(Bridge, BlockDisabledWhileQueuedIsAnsweredAndCollectedWhenEnabled) {
  PYTHON_EVAL fb = block("slow()");
  fb.TRIGGER.value = 1;
  cycle({&fb});
  fb.EN.value = 0;
  cycle({&fb});
  EXPECT_EQ(fb.ENO.value, 0);

  host.start();
  EXPECT_EQ(host.next().script, "slow()");
  host.answer("late");
  await_phase(fb, PHASE_RESULT_READY);
  cycle({&fb});
  EXPECT_EQ(fb.DONE.value, 0);
  EXPECT_EQ(text_of(fb.ANSWER), "");

  fb.EN.value = 1;
  cycle_without_lock({&fb});  // enabled, but without the lock: not yet
  EXPECT_EQ(fb.PHASE.value, PHASE_RESULT_READY);
  cycle({&fb});
  EXPECT_EQ(text_of(fb.ANSWER), "late");
  EXPECT_EQ(fb.DONE.value, 1);
}

TEST_F(Bridge, ForcedExchangeKeepsItsForcedValue) {
  PYTHON_EVAL fb = block("real script");
  set_text(fb.EXCHANGE, "forced");
  fb.EXCHANGE.flags |= CELL_FORCED;
  fb.TRIGGER.value = 1;
  cycle({&fb});
  host.start();
  EXPECT_EQ(host.next().script, "forced");
  host.answer("an answer");
  await_phase(fb, PHASE_RESULT_READY);
  EXPECT_EQ(text_of(fb.EXCHANGE), "forced");
  cycle({&fb});
  EXPECT_EQ(text_of(fb.ANSWER), "forced");
  EXPECT_EQ(fb.DONE.value, 1);
}

// The script of block i, built by appending: GCC 12 at -O3 gives a false -Wrestrict warning
// on `"literal" + std::string` (its inlined insert at the front).
std::string script_of(int i) {
  std::string s = "s";
  s += std::to_string(i);
  return s;
}

TEST_F(Bridge, RequestsAreServedInQueueOrderAndAFullRingDefersTheRest) {
  const int count = EVAL_SLOTS + 4;
  std::vector<PYTHON_EVAL> fbs;
  std::vector<PYTHON_EVAL *> all;
  for (int i = 0; i < count; i++)
    fbs.push_back(block(script_of(i)));
  for (PYTHON_EVAL &fb : fbs) {
    fb.TRIGGER.value = 1;
    all.push_back(&fb);
  }
  cycle(all, false, [&] {
    for (int i = 0; i < count; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(fbs[i].PHASE.value, i < EVAL_SLOTS ? PHASE_QUEUED : PHASE_IDLE);
      EXPECT_EQ(fbs[i].REQUESTED.value, 1);  // the deferred ones stay raised
    }
  });

  host.start_auto([](const std::string &script) { return "re:" + script; });
  auto all_done = [&] {
    for (const PYTHON_EVAL &fb : fbs)
      if (!fb.DONE.value)
        return false;
    return true;
  };
  // Cycles go on, with or without the lock, until every answer has been collected.
  while (!all_done()) {
    real_cycle(all);
    std::this_thread::yield();
  }
  __cleanup_py_ext();
  host.join();
  ASSERT_EQ(host.served().size(), static_cast<size_t>(count));
  for (int i = 0; i < count; i++) {
    EXPECT_EQ(host.served()[i], script_of(i));
    EXPECT_EQ(text_of(fbs[i].ANSWER), "re:" + script_of(i));
  }
}

TEST_F(Bridge, RecordWithForcedPhaseIsNotQueued) {
  PYTHON_EVAL stuck = block("a"), fine = block("b");
  stuck.PHASE.flags |= CELL_FORCED;
  stuck.TRIGGER.value = fine.TRIGGER.value = 1;
  cycle({&stuck, &fine}, false, [&] {
    EXPECT_EQ(EvalFBs[0], &fine);
    EXPECT_EQ(EvalFBs[1], nullptr);
  });
  EXPECT_EQ(stuck.REQUESTED.value, 1);
  host.start();
  EXPECT_EQ(host.next().script, "b");
}

// A queued record changed behind the bridge's back, before or after it was handed out: its
// init ran again, or its PHASE was forced. It is handed out at most once, takes an answer only
// while still evaluating, and never holds up the request queued behind it.
TEST_F(Bridge, AHeadThatLeftItsQueuedStateIsDroppedAndTheNextServed) {
  auto reinit = [](PYTHON_EVAL &fb) { PYTHON_EVAL_init__(&fb, 0); };
  auto force = [](int32_t phase) {
    return [phase](PYTHON_EVAL &fb) {
      fb.PHASE.value = phase;
      fb.PHASE.flags |= CELL_FORCED;
    };
  };
  struct Case {
    const char *what;
    std::function<void(PYTHON_EVAL &)> change;
    bool after_hand_out;
    bool handed_out;  // the script of the changed record reaches the host
    bool answered;    // and its answer reaches the record
  };
  const Case cases[] = {
      {"init again while queued", reinit, false, false, false},
      {"PHASE forced idle while queued", force(PHASE_IDLE), false, false, false},
      {"PHASE forced ready while queued", force(PHASE_RESULT_READY), false, false, false},
      {"PHASE forced evaluating while queued", force(PHASE_EVALUATING), false, false, false},
      {"PHASE forced queued", force(PHASE_QUEUED), false, true, false},
      {"init again while evaluating", reinit, true, true, false},
      {"PHASE forced idle while evaluating", force(PHASE_IDLE), true, true, false},
      {"PHASE forced evaluating", force(PHASE_EVALUATING), true, true, true},
  };
  host.start();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PYTHON_EVAL changed = block("changed"), behind = block("behind");
    changed.TRIGGER.value = behind.TRIGGER.value = 1;
    cycle({&changed, &behind}, false, [&] {
      if (!c.after_hand_out)
        c.change(changed);
    });
    if (c.handed_out) {
      PythonHost::Return got = host.next();
      EXPECT_EQ(got.script, "changed");
      if (c.after_hand_out) {
        ASSERT_EQ(LockPython(), 0);  // the host holds the script: nothing else moves
        c.change(changed);
        UnLockPython();
      }
      host.answer("for changed");
    }
    PythonHost::Return got = host.next();
    EXPECT_EQ(got.script, "behind");
    EXPECT_EQ(got.instance, &behind);
    host.answer("for behind");
    await_phase(behind, PHASE_RESULT_READY);
    EXPECT_EQ(text_of(changed.EXCHANGE) == "for changed", c.answered);
    EXPECT_EQ(text_of(behind.EXCHANGE), "for behind");
    for (PYTHON_EVAL *slot : EvalFBs)
      EXPECT_TRUE(slot != &changed && slot != &behind);
  }
}

// A stop while a request is queued or out leaves its record so; a record the next run's init
// does not reset (a retained PHASE, a record of the host's own) must not be stuck for good.
TEST_F(Bridge, ARequestLeftQueuedOrEvaluatingAtAStopIsServedInTheNextRun) {
  for (bool out_at_stop : {false, true}) {
    SCOPED_TRACE(out_at_stop ? "evaluating at the stop" : "queued at the stop");
    ASSERT_EQ(__init_py_ext(0, nullptr), 0);
    PYTHON_EVAL fb = block("again");
    fb.TRIGGER.value = 1;
    cycle({&fb});
    PythonHost first;
    if (out_at_stop) {
      first.start();
      EXPECT_EQ(first.next().script, "again");
    }
    __cleanup_py_ext();
    if (out_at_stop) {
      first.answer("too late");
      EXPECT_TRUE(first.next().null);
      first.join();
    }
    EXPECT_EQ(fb.PHASE.value, out_at_stop ? PHASE_EVALUATING : PHASE_QUEUED);

    ASSERT_EQ(__init_py_ext(0, nullptr), 0);  // the next run
    PythonHost second;
    second.start();
    cycle({&fb});
    EXPECT_EQ(second.next().script, "again");
    second.answer("in time");
    await_phase(fb, PHASE_RESULT_READY);
    cycle({&fb});
    EXPECT_EQ(text_of(fb.ANSWER), "in time");
    EXPECT_EQ(fb.DONE.value, 1);
    __cleanup_py_ext();
    second.finish();
  }
}

// The scan cycle leaves the Python lock to its first evaluating block: a cycle without one
// never takes it, one with a block takes it for the rest of the cycle if it is free, and a
// cycle whose try fails only captures, as after a failed __retrieve_py_ext.
TEST_F(Bridge, TheCycleTriesTheLockAtItsFirstEvaluatingBlock) {
  PYTHON_EVAL first = block("one"), second = block("two");
  first.TRIGGER.value = 1;
  second.TRIGGER.value = 1;

  py_ext_begin_cycle();
  __publish_py_ext();
  EXPECT_EQ(PythonState, 0u);
  PYTHON_EVAL_body__(&first);  // after the cycle: captures, never tries the lock
  EXPECT_EQ(first.PHASE.value, PHASE_IDLE);
  EXPECT_EQ(TryLockPython(), 1) << "no cycle kept the lock";
  // Held by the Python thread: the cycle's blocks capture and queue nothing.
  py_ext_begin_cycle();
  PYTHON_EVAL_body__(&second);
  EXPECT_EQ(PythonState, 0u);
  __publish_py_ext();
  EXPECT_EQ(second.REQUESTED.value, 1);
  EXPECT_EQ(EvalFBs[0], nullptr);
  EXPECT_NE(UnLockPython(), 0) << "the cycle gave back no lock it did not take";

  py_ext_begin_cycle();
  PYTHON_EVAL_body__(&first);
  EXPECT_EQ(PythonState & PY_LOCK_HELD, PY_LOCK_HELD);
  EXPECT_EQ(TryLockPython(), 0) << "held from the first block to the cycle's end";
  PYTHON_EVAL_body__(&second);  // the same cycle: no second try
  EXPECT_EQ(first.PHASE.value, PHASE_QUEUED);
  EXPECT_EQ(second.PHASE.value, PHASE_QUEUED);
  __publish_py_ext();
  EXPECT_EQ(WaitForSingleObject(python_wait_sem, 0), WAIT_OBJECT_0) << "the Python thread woken";
  EXPECT_EQ(TryLockPython(), 1) << "given back";
  UnLockPython();
}

TEST_F(Bridge, BodyRunOutsideACycleOnlyCaptures) {
  PYTHON_EVAL fb = block("x");
  cycle({});
  fb.TRIGGER.value = 1;
  PYTHON_EVAL_body__(&fb);
  EXPECT_EQ(fb.REQUESTED.value, 1);
  EXPECT_EQ(fb.PHASE.value, PHASE_IDLE);
  EXPECT_EQ(EvalFBs[0], nullptr);
}

TEST_F(Bridge, ShutdownReleasesAWaitingPythonThreadAndLaterCallsReturnNull) {
  host.start();  // nothing queued: it waits
  __cleanup_py_ext();
  EXPECT_TRUE(host.next().null);
  host.join();
  void *instance = &instance;
  char text[] = "answer";
  EXPECT_EQ(PythonIterator(nullptr, &instance), nullptr);
  EXPECT_EQ(PythonIterator(text, &instance), nullptr);
  EXPECT_EQ(instance, &instance);
  EXPECT_EQ(TryLockPython(), 1);  // no call kept the lock
}

TEST_F(Bridge, ShutdownWhileAScriptIsOutDropsTheAnswer) {
  PYTHON_EVAL fb = block("long()");
  fb.TRIGGER.value = 1;
  cycle({&fb});
  host.start();
  EXPECT_EQ(host.next().script, "long()");
  __cleanup_py_ext();
  host.answer("too late");
  EXPECT_TRUE(host.next().null);
  host.join();
  EXPECT_EQ(fb.PHASE.value, PHASE_EVALUATING);
  EXPECT_EQ(text_of(fb.EXCHANGE), "long()");
}

#ifndef _WIN32
// The failing wait is the second of the call: LockPython is the first.
TEST_F(Bridge, FailedWakeUpWaitEndsTheServiceWithoutTheLock) {
  seam_fail_call(SEAM_WAIT, 1, ERROR_INVALID_HANDLE);
  void *instance = nullptr;
  EXPECT_EQ(PythonIterator(nullptr, &instance), nullptr);
  seam_clear_failures();
  EXPECT_EQ(TryLockPython(), 1);
  UnLockPython();
}
#endif

TEST(BridgeUnstarted, PythonIteratorWithoutSemaphoresReturnsNull) {
  karvon_handle saved[] = {python_sem, python_wait_sem};
  python_sem = python_wait_sem = nullptr;
  __init_py_ext(0, nullptr);
  void *instance = nullptr;
  EXPECT_EQ(PythonIterator(nullptr, &instance), nullptr);
  EXPECT_EQ(instance, nullptr);
  python_sem = saved[0];
  python_wait_sem = saved[1];
}

}  // namespace
