// What the body the compiler generates from examples/demo.st costs per cycle, beside the same
// logic written by hand in C++ against the same instance record and the same cell contract
// (every variable a cell, every store guarded by the forced bit, the block instances' variables
// cells of their own), counted by callgrind. Both run the same deterministic input: a press of
// the start button every 60 cycles of 20 ms, so that every state of the station, its timers,
// its counter, its log messages and its Python requests are passed through.
//
// Usage:
//   bench_st_body              prints the figures (needs valgrind)
//   bench_st_body --bound R    also fails unless generated / hand-written is at most R
//   bench_st_body --run        the measured run, started by the driver under callgrind
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <unistd.h>

#include "callgrind.h"
#include "plc_app.h"

namespace {

using namespace plc;  // the records of the generated program

// Both bodies run for this many cycles, and the callgrind totals are divided by it to give a cost
// per cycle. At 20 ms a cycle it covers 48 s of station time.
constexpr int kCycles = 2400;  // fifty bottles
constexpr int64_t kPeriodNs = 20000000;

// ---- the same logic by hand
// ----------------------------------------------------------------------

enum : int32_t { kIdle, kFilling, kSettling, kMoving };

// A block's enable frame: ENO is a cell of its own, stored on every call.
template <typename Block>
inline bool enabled(Block &b) {
  // With EN at zero the block's other cells are left as they were: each caller skips its logic as
  // soon as this returns false, so outputs and edge memories keep their last values.
  if (!b.st_EN.value) {
    IEC_STORE(b.st_ENO, IEC_BOOL{0});
    return false;
  }
  IEC_STORE(b.st_ENO, IEC_BOOL{1});
  return true;
}

// The call that first sees IN stores the cycle time in START, and later calls measure from there.
// With PT at 200 ms and 20 ms cycles, ET is 0 on that first call and reaches PT ten calls later,
// which sets Q.
inline void on_delay(TON &t) {
  if (!enabled(t))
    return;
  if (t.st_IN.value) {
    if (!t.st_RUNNING.value) {
      // START is taken only while RUNNING is still zero. Storing it on every call would hold ET at
      // zero and Q would never come on.
      IEC_STORE(t.st_START, iec_cycle_ns);
      IEC_STORE(t.st_RUNNING, IEC_BOOL{1});
    }
    IEC_STORE(t.st_ET, iec_cycle_ns - t.st_START.value);
    if (t.st_ET.value >= t.st_PT.value) {
      // ET stops at PT instead of counting on, so it reads as the full delay for as long as IN
      // stays set.
      IEC_STORE(t.st_ET, t.st_PT.value);
      IEC_STORE(t.st_Q, IEC_BOOL{1});
    } else {
      IEC_STORE(t.st_Q, IEC_BOOL{0});
    }
  } else {
    IEC_STORE(t.st_RUNNING, IEC_BOOL{0});
    IEC_STORE(t.st_Q, IEC_BOOL{0});
    IEC_STORE(t.st_ET, int64_t{0});
  }
}

// Q follows IN up at once but falls only after IN has been low for PT. With 500 ms and 20 ms
// cycles, Q clears on the twenty-fifth call after the one that saw IN fall.
inline void off_delay(TOF &t) {
  if (!enabled(t))
    return;
  if (t.st_IN.value) {
    IEC_STORE(t.st_Q, IEC_BOOL{1});
    IEC_STORE(t.st_ET, int64_t{0});
    IEC_STORE(t.st_RUNNING, IEC_BOOL{0});
  } else {
    // IN_M holds the input of the previous enabled call, so this branch is taken only on the
    // falling edge. A timer whose input was never set doesn't start.
    if (t.st_IN_M.value) {
      IEC_STORE(t.st_START, iec_cycle_ns);
      IEC_STORE(t.st_RUNNING, IEC_BOOL{1});
    }
    if (t.st_RUNNING.value) {
      IEC_STORE(t.st_ET, iec_cycle_ns - t.st_START.value);
      if (t.st_ET.value >= t.st_PT.value) {
        IEC_STORE(t.st_ET, t.st_PT.value);
        // Clearing RUNNING ends the measurement, so later calls with IN still low leave ET at PT
        // and Q at zero.
        IEC_STORE(t.st_RUNNING, IEC_BOOL{0});
        IEC_STORE(t.st_Q, IEC_BOOL{0});
      }
    }
  }
  // This must come after the edge test above, which needs the previous call's value.
  IEC_STORE(t.st_IN_M, t.st_IN.value);
}

// Text into a STRING: a literal, then an unsigned number's digits.
inline void put_text(IecString &s, const char *text, int length) {
  // No terminator is written, since the length field marks the end. The caller's count must match
  // the literal and fit the array, because nothing here checks it.
  std::memcpy(s.chars, text, static_cast<size_t>(length));
  s.length = static_cast<int8_t>(length);
}

inline void append_number(IecString &s, uint32_t v) {
  // Ten places hold the largest 32-bit value, 4294967295. Digits come out lowest first and are
  // copied back in reverse, and the do loop makes zero give one digit.
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  // The length is an int8_t, so appending stops at 126 and drops any digits left over, which keeps
  // the count from overflowing.
  while (n > 0 && s.length < 126)
    s.chars[s.length++] = digits[--n];
}

void hand_body(FILLING_STATION *p) {
  // START_EDGE(CLK := START_BUTTON)
  IEC_STORE(p->st_START_EDGE.st_CLK, p->st_START_BUTTON.value);
  if (enabled(p->st_START_EDGE)) {
    // Q is one only in the call where CLK rises. M must be updated after this store, or the
    // comparison would see the new value and no edge would appear.
    IEC_STORE(p->st_START_EDGE.st_Q,
              iec_bool(p->st_START_EDGE.st_CLK.value && !p->st_START_EDGE.st_M.value));
    IEC_STORE(p->st_START_EDGE.st_M, p->st_START_EDGE.st_CLK.value);
  }
  // Cleared before the switch, so the one stored when a bottle is finished lasts a single cycle.
  // The counter and the label below both react to that pulse.
  IEC_STORE(p->st_BOTTLE_DONE, IEC_BOOL{0});

  switch (p->st_STATE.value) {
    case kIdle:
      if (p->st_START_EDGE.st_Q.value) {
        IEC_STORE(p->st_LEVEL, 0.0f);
        IEC_STORE(p->st_STATE, kFilling);
      }
      break;
    case kFilling:
      IEC_STORE(p->st_LEVEL, p->st_LEVEL.value + p->st_FLOW_RATE.value);
      // The timers are called after the switch, so the timer outputs read in its cases are those
      // of the previous cycle.
      if (p->st_LEVEL.value >= p->st_SET_POINT.value || p->st_FILL_TIMEOUT.st_Q.value)
        IEC_STORE(p->st_STATE, kSettling);
      break;
    case kSettling:
      if (p->st_SETTLE_TIMER.st_Q.value) {
        // SLOT counts from 1 while the array counts from 0. The range test keeps a value outside 1
        // to 4 from writing beyond LEVELS.
        int slot = p->st_SLOT.value;
        if (slot >= 1 && slot <= 4)
          IEC_STORE(p->st_LEVELS[slot - 1], p->st_LEVEL.value);
        // The slot runs 1, 2, 3, 4 and back to 1: 4 % 4 + 1 is 1.
        IEC_STORE(p->st_SLOT, static_cast<int16_t>(p->st_SLOT.value % 4 + 1));
        IEC_STORE(p->st_STATE, kMoving);
      }
      break;
    case kMoving:
      if (p->st_MOVE_TIMER.st_Q.value) {
        IEC_STORE(p->st_PRODUCED, p->st_PRODUCED.value + 1);
        IEC_STORE(p->st_BOTTLE_DONE, IEC_BOOL{1});
        IEC_STORE(p->st_STATE, kIdle);
      }
      break;
  }

  // Read after the switch, so a state entered in this cycle drives the outputs and starts its
  // timer in the same cycle.
  const int32_t state = p->st_STATE.value;
  IEC_STORE(p->st_VALVE_OPEN, iec_bool(state == kFilling));
  IEC_STORE(p->st_CONVEYOR_ON, iec_bool(state == kMoving));
  IEC_STORE(p->st_FILL_TIMEOUT.st_IN, iec_bool(state == kFilling));
  // Times are in nanoseconds, like iec_cycle_ns. These 3 s are 150 cycles of 20 ms.
  IEC_STORE(p->st_FILL_TIMEOUT.st_PT, int64_t{3000000000});
  on_delay(p->st_FILL_TIMEOUT);
  IEC_STORE(p->st_SETTLE_TIMER.st_IN, iec_bool(state == kSettling));
  IEC_STORE(p->st_SETTLE_TIMER.st_PT, int64_t{200000000});
  on_delay(p->st_SETTLE_TIMER);
  IEC_STORE(p->st_MOVE_TIMER.st_IN, iec_bool(state == kMoving));
  IEC_STORE(p->st_MOVE_TIMER.st_PT, int64_t{300000000});
  on_delay(p->st_MOVE_TIMER);
  IEC_STORE(p->st_LAMP_DELAY.st_IN, iec_bool(state != kIdle));
  IEC_STORE(p->st_LAMP_DELAY.st_PT, int64_t{500000000});
  off_delay(p->st_LAMP_DELAY);
  IEC_STORE(p->st_BUSY_LAMP, p->st_LAMP_DELAY.st_Q.value);

  // BATCH(CU := BOTTLE_DONE, R := BATCH_FULL, PV := 6)
  CTU &batch = p->st_BATCH;
  IEC_STORE(batch.st_CU, p->st_BOTTLE_DONE.value);
  // BATCH_FULL still holds the previous cycle's Q. The sixth bottle sets it, and the next call
  // resets CV to 0 and drops Q, so it stays set for one cycle.
  IEC_STORE(batch.st_R, p->st_BATCH_FULL.value);
  IEC_STORE(batch.st_PV, int16_t{6});
  if (enabled(batch)) {
    // Reset is tested before the count, so a rising CU in the same call is not counted.
    if (batch.st_R.value)
      IEC_STORE(batch.st_CV, int16_t{0});
    else if (batch.st_CU.value && !batch.st_CU_M.value && batch.st_CV.value < 32767)
      IEC_STORE(batch.st_CV, static_cast<int16_t>(batch.st_CV.value + 1));
    IEC_STORE(batch.st_CU_M, batch.st_CU.value);
    IEC_STORE(batch.st_Q, iec_bool(batch.st_CV.value >= batch.st_PV.value));
  }
  IEC_STORE(p->st_BATCH_FULL, batch.st_Q.value);

  // The text is built in place rather than through IEC_STORE, so the forced bit has to be tested
  // here by hand.
  if (!cell_forced(p->st_STATE_TEXT)) {
    IecString &text = p->st_STATE_TEXT.value;
    switch (p->st_STATE.value) {
      case kIdle:
        put_text(text, "idle, bottles made: ", 20);
        append_number(text, p->st_PRODUCED.value);
        break;
      case kFilling: put_text(text, "filling", 7); break;
      case kSettling: {
        char number[32];
        int n =
            std::snprintf(number, sizeof number, "%.9g", static_cast<double>(p->st_LEVEL.value));
        put_text(text, "settling at ", 12);
        // The number and the unit are placed by offset. A level of 250 gives "settling at 250 ml"
        // with length 12 + 3 + 3 = 18.
        std::memcpy(text.chars + 12, number, static_cast<size_t>(n));
        std::memcpy(text.chars + 12 + n, " ml", 3);
        text.length = static_cast<int8_t>(12 + n + 3);
        break;
      }
      case kMoving: put_text(text, "moving the bottle on", 20); break;
    }
  }
  // The trigger compares with the state of the previous cycle, so LAST_STATE may be updated only
  // after the logger has been called.
  IEC_STORE(p->st_STATE_LOG.TRIGGER, iec_bool(p->st_STATE.value != p->st_LAST_STATE.value));
  IEC_STORE(p->st_STATE_LOG.TEXT, p->st_STATE_TEXT.value);
  IEC_STORE(p->st_STATE_LOG.LOG_LEVEL, int32_t{2});
  LOGGER_body__(&p->st_STATE_LOG);
  IEC_STORE(p->st_LAST_STATE, p->st_STATE.value);

  IEC_STORE(p->st_LABEL.TRIGGER, p->st_BOTTLE_DONE.value);
  if (!cell_forced(p->st_LABEL.SCRIPT)) {
    put_text(p->st_LABEL.SCRIPT.value, "\"bottle %d of the station\" % ", 29);
    append_number(p->st_LABEL.SCRIPT.value, p->st_PRODUCED.value);
  }
  PYTHON_EVAL_body__(&p->st_LABEL);
  // DONE and ANSWER are copied after the call, so the station sees what this cycle's call left in
  // them.
  IEC_STORE(p->st_LABEL_DONE, p->st_LABEL.DONE.value);
  IEC_STORE(p->st_LABEL_TEXT, p->st_LABEL.ANSWER.value);
}

// ---- the measured runs ------------------------------------------------------------------------

FILLING_STATION station;

// The clock runs on from one measured run to the next. That doesn't upset the comparison, since
// the timers use only differences from their own START.
template <typename Body>
void drive(Body body, int cycles) {
  for (int k = 0; k < cycles; ++k) {
    iec_cycle_ns += kPeriodNs;
    // The button is set for one cycle and low for the next 59, which gives the edge detector a
    // fresh rising edge every 1.2 s.
    station.st_START_BUTTON.value = iec_bool(k % 60 == 0);
    body(&station);
  }
}

// C linkage and noinline keep a plain symbol for each run. The collection pattern given to
// callgrind and the lookup of costs in measure() both rely on these names.
extern "C" __attribute__((noinline)) void bench_generated_body(int cycles) {
  drive(FILLING_STATION_body__, cycles);
}

extern "C" __attribute__((noinline)) void bench_hand_body(int cycles) { drive(hand_body, cycles); }

int run() {
  FILLING_STATION_init__(&station, 0);
  bench_generated_body(kCycles);
  uint32_t generated = station.st_PRODUCED.value;
  // The record is initialised again so that the hand-written body starts from the same state as
  // the generated one.
  FILLING_STATION_init__(&station, 0);
  bench_hand_body(kCycles);
  std::printf("bottles %u %u\n", generated, station.st_PRODUCED.value);
  return generated == station.st_PRODUCED.value && generated > 0 ? 0 : 1;
}

// ---- the driver -------------------------------------------------------------------------------

int measure(double bound) {
  // readlink adds no terminator, so one byte is held back for it.
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0)
    return 1;
  self[n] = '\0';
  char scratch[] = "/tmp/karvon-st-body-XXXXXX";
  if (mkdtemp(scratch) == nullptr)
    return 1;
  std::string out_file = std::string(scratch) + "/callgrind.out";
  // LD_BIND_NOW resolves library symbols at startup, which keeps lazy binding out of the counted
  // calls. The quotes around the pattern stop the shell from expanding it.
  std::string output = read_command("cd " + std::string(scratch) +
                                    " && LD_BIND_NOW=1 valgrind -q --tool=callgrind"
                                    " --toggle-collect='bench_*_body' --callgrind-out-file=" +
                                    out_file + " " + self + " --run 2>&1");
  std::map<std::string, double> costs =
      inclusive_costs(out_file, {"bench_generated_body", "bench_hand_body"});
  // The output file has to go first, because rmdir removes only an empty directory.
  std::remove(out_file.c_str());
  rmdir(scratch);
  double generated = costs["bench_generated_body"];
  double hand = costs["bench_hand_body"];
  // A name missing from the map reads as 0, so a run that left no cost fails here. The "bottles"
  // line shows that the child got to the end of both runs.
  if (generated <= 0 || hand <= 0 || output.find("bottles") == std::string::npos) {
    std::printf("the callgrind run failed (is valgrind installed?)\n%s", output.c_str());
    return 1;
  }
  generated /= kCycles;
  hand /= kCycles;
  double ratio = generated / hand;
  std::printf("Instructions per cycle of examples/demo.st's body (callgrind, %d cycles):\n",
              kCycles);
  std::printf("  %-44s %8.0f\n", "generated by karvon-stc", generated);
  std::printf("  floor: %-37s %8.0f\n", "the same logic by hand", hand);
  std::printf("  generated / by hand: %.2fx\n", ratio);
  // The call without arguments passes 0, which prints the figures and applies no limit.
  if (bound <= 0)
    return 0;
  std::printf("bound: generated / by hand <= %.2f: %s\n", bound,
              ratio <= bound ? "met" : "NOT met");
  return ratio <= bound ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--run") == 0)
    return run();
  if (argc == 3 && std::strcmp(argv[1], "--bound") == 0)
    return measure(std::atof(argv[2]));
  if (argc == 1)
    return measure(0);
  std::printf("usage: %s [--bound RATIO | --run]\n", argv[0]);
  return 2;
}
