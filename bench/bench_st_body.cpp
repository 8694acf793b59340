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

constexpr int kCycles = 2400;  // fifty bottles
constexpr int64_t kPeriodNs = 20000000;

// ---- the same logic by hand
// ----------------------------------------------------------------------

enum : int32_t { kIdle, kFilling, kSettling, kMoving };

// A block's enable frame: ENO is a cell of its own, stored on every call.
template <typename Block>
inline bool enabled(Block &b) {
  // With EN off the caller must skip the rest of the block's body, so its outputs and memory keep
  // their last values and ENO alone changes.
  if (!b.EN.value) {
    IEC_STORE(b.ENO, IEC_BOOL{0});
    return false;
  }
  IEC_STORE(b.ENO, IEC_BOOL{1});
  return true;
}

// START is taken from the cycle clock on the first call with IN on, and ET is the distance from
// it, so elapsed time follows iec_cycle_ns and not the number of calls. With PT at 200 ms and 20
// ms cycles the first call gives ET 0; the eleventh gives 200 ms and turns Q on.
inline void on_delay(TON &t) {
  if (!enabled(t))
    return;
  if (t.IN.value) {
    if (!t.RUNNING.value) {
      IEC_STORE(t.START, iec_cycle_ns);
      IEC_STORE(t.RUNNING, IEC_BOOL{1});
    }
    IEC_STORE(t.ET, iec_cycle_ns - t.START.value);
    // The comparison reads the ET cell back, so a forced ET decides Q as well.
    if (t.ET.value >= t.PT.value) {
      IEC_STORE(t.ET, t.PT.value);
      IEC_STORE(t.Q, IEC_BOOL{1});
    } else {
      IEC_STORE(t.Q, IEC_BOOL{0});
    }
  } else {
    IEC_STORE(t.RUNNING, IEC_BOOL{0});
    IEC_STORE(t.Q, IEC_BOOL{0});
    IEC_STORE(t.ET, int64_t{0});
  }
}

inline void off_delay(TOF &t) {
  if (!enabled(t))
    return;
  if (t.IN.value) {
    IEC_STORE(t.Q, IEC_BOOL{1});
    IEC_STORE(t.ET, int64_t{0});
    IEC_STORE(t.RUNNING, IEC_BOOL{0});
  } else {
    // IN_M is IN as the previous call left it, so START is taken once, on the falling edge. While
    // RUNNING is off and there is no such edge, Q and ET stay as they are.
    if (t.IN_M.value) {
      IEC_STORE(t.START, iec_cycle_ns);
      IEC_STORE(t.RUNNING, IEC_BOOL{1});
    }
    if (t.RUNNING.value) {
      IEC_STORE(t.ET, iec_cycle_ns - t.START.value);
      if (t.ET.value >= t.PT.value) {
        IEC_STORE(t.ET, t.PT.value);
        IEC_STORE(t.RUNNING, IEC_BOOL{0});
        IEC_STORE(t.Q, IEC_BOOL{0});
      }
    }
  }
  // Must follow the edge test above, which needs the old value.
  IEC_STORE(t.IN_M, t.IN.value);
}

// Text into a STRING: a literal, then an unsigned number's digits.
inline void put_text(IecString &s, const char *text, int length) {
  std::memcpy(s.chars, text, static_cast<size_t>(length));
  s.length = static_cast<int8_t>(length);
}

inline void append_number(IecString &s, uint32_t v) {
  // Digits come out lowest first and are then copied backwards. Ten places hold the largest
  // uint32_t, 4294967295, and the do loop makes 0 print as "0". Digits that would pass 126
  // characters are dropped.
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0 && s.length < 126)
    s.chars[s.length++] = digits[--n];
}

void hand_body(FILLING_STATION *p) {
  // START_EDGE(CLK := START_BUTTON)
  IEC_STORE(p->START_EDGE.CLK, p->START_BUTTON.value);
  if (enabled(p->START_EDGE)) {
    // Q is on for the one cycle in which CLK rises; M has to be updated after it, or the edge
    // would never be seen.
    IEC_STORE(p->START_EDGE.Q, iec_bool(p->START_EDGE.CLK.value && !p->START_EDGE.M.value));
    IEC_STORE(p->START_EDGE.M, p->START_EDGE.CLK.value);
  }
  // Cleared before the switch, so a finished bottle shows as a pulse of one cycle.
  IEC_STORE(p->BOTTLE_DONE, IEC_BOOL{0});

  // The timers are called further down, so the Q values tested here are those of the previous
  // cycle.
  switch (p->STATE.value) {
    case kIdle:
      if (p->START_EDGE.Q.value) {
        IEC_STORE(p->LEVEL, 0.0f);
        IEC_STORE(p->STATE, kFilling);
      }
      break;
    case kFilling:
      IEC_STORE(p->LEVEL, p->LEVEL.value + p->FLOW_RATE.value);
      if (p->LEVEL.value >= p->SET_POINT.value || p->FILL_TIMEOUT.Q.value)
        IEC_STORE(p->STATE, kSettling);
      break;
    case kSettling:
      if (p->SETTLE_TIMER.Q.value) {
        int slot = p->SLOT.value;
        // A SLOT outside 1 to 4 writes no level; the array counts from 0, the slot from 1.
        if (slot >= 1 && slot <= 4)
          IEC_STORE(p->LEVELS[slot - 1], p->LEVEL.value);
        // Runs 1, 2, 3, 4 and back to 1: 4 % 4 + 1 is 1.
        IEC_STORE(p->SLOT, static_cast<int16_t>(p->SLOT.value % 4 + 1));
        IEC_STORE(p->STATE, kMoving);
      }
      break;
    case kMoving:
      if (p->MOVE_TIMER.Q.value) {
        IEC_STORE(p->PRODUCED, p->PRODUCED.value + 1);
        IEC_STORE(p->BOTTLE_DONE, IEC_BOOL{1});
        IEC_STORE(p->STATE, kIdle);
      }
      break;
  }

  // Read after the switch, so outputs and timer inputs follow a transition in the same cycle. A
  // timer whose state was just left gets IN off and resets in that call.
  const int32_t state = p->STATE.value;
  IEC_STORE(p->VALVE_OPEN, iec_bool(state == kFilling));
  IEC_STORE(p->CONVEYOR_ON, iec_bool(state == kMoving));
  IEC_STORE(p->FILL_TIMEOUT.IN, iec_bool(state == kFilling));
  IEC_STORE(p->FILL_TIMEOUT.PT, int64_t{3000000000});
  on_delay(p->FILL_TIMEOUT);
  IEC_STORE(p->SETTLE_TIMER.IN, iec_bool(state == kSettling));
  IEC_STORE(p->SETTLE_TIMER.PT, int64_t{200000000});
  on_delay(p->SETTLE_TIMER);
  IEC_STORE(p->MOVE_TIMER.IN, iec_bool(state == kMoving));
  IEC_STORE(p->MOVE_TIMER.PT, int64_t{300000000});
  on_delay(p->MOVE_TIMER);
  IEC_STORE(p->LAMP_DELAY.IN, iec_bool(state != kIdle));
  IEC_STORE(p->LAMP_DELAY.PT, int64_t{500000000});
  off_delay(p->LAMP_DELAY);
  IEC_STORE(p->BUSY_LAMP, p->LAMP_DELAY.Q.value);

  // BATCH(CU := BOTTLE_DONE, R := BATCH_FULL, PV := 6)
  CTU &batch = p->BATCH;
  IEC_STORE(batch.CU, p->BOTTLE_DONE.value);
  // BATCH_FULL still holds the previous cycle's Q. When CV reaches 6 it turns on, and the next
  // cycle resets CV to 0 and turns it off again.
  IEC_STORE(batch.R, p->BATCH_FULL.value);
  IEC_STORE(batch.PV, int16_t{6});
  if (enabled(batch)) {
    // Reset wins over counting, and the count stops at 32767 so that the int16_t cannot overflow.
    if (batch.R.value)
      IEC_STORE(batch.CV, int16_t{0});
    else if (batch.CU.value && !batch.CU_M.value && batch.CV.value < 32767)
      IEC_STORE(batch.CV, static_cast<int16_t>(batch.CV.value + 1));
    IEC_STORE(batch.CU_M, batch.CU.value);
    IEC_STORE(batch.Q, iec_bool(batch.CV.value >= batch.PV.value));
  }
  IEC_STORE(p->BATCH_FULL, batch.Q.value);

  // The text is built in place instead of going through IEC_STORE, so the forced bit has to be
  // tested by hand.
  if (!cell_forced(p->STATE_TEXT)) {
    IecString &text = p->STATE_TEXT.value;
    switch (p->STATE.value) {
      case kIdle:
        put_text(text, "idle, bottles made: ", 20);
        append_number(text, p->PRODUCED.value);
        break;
      case kFilling: put_text(text, "filling", 7); break;
      case kSettling: {
        char number[32];
        // Nine significant digits identify a float exactly, and the result fits well within 32
        // characters. A level of 50 gives "settling at 50 ml", 12 + 2 + 3 = 17 characters.
        int n = std::snprintf(number, sizeof number, "%.9g", static_cast<double>(p->LEVEL.value));
        put_text(text, "settling at ", 12);
        std::memcpy(text.chars + 12, number, static_cast<size_t>(n));
        std::memcpy(text.chars + 12 + n, " ml", 3);
        text.length = static_cast<int8_t>(12 + n + 3);
        break;
      }
      case kMoving: put_text(text, "moving the bottle on", 20); break;
    }
  }
  // Compared before LAST_STATE is updated below, so the trigger is on for just the cycle in which
  // the state changed.
  IEC_STORE(p->STATE_LOG.TRIGGER, iec_bool(p->STATE.value != p->LAST_STATE.value));
  IEC_STORE(p->STATE_LOG.TEXT, p->STATE_TEXT.value);
  IEC_STORE(p->STATE_LOG.LOG_LEVEL, int32_t{2});
  LOGGER_body__(&p->STATE_LOG);
  IEC_STORE(p->LAST_STATE, p->STATE.value);

  IEC_STORE(p->LABEL.TRIGGER, p->BOTTLE_DONE.value);
  if (!cell_forced(p->LABEL.SCRIPT)) {
    put_text(p->LABEL.SCRIPT.value, "\"bottle %d of the station\" % ", 29);
    append_number(p->LABEL.SCRIPT.value, p->PRODUCED.value);
  }
  PYTHON_EVAL_body__(&p->LABEL);
  IEC_STORE(p->LABEL_DONE, p->LABEL.DONE.value);
  IEC_STORE(p->LABEL_TEXT, p->LABEL.ANSWER.value);
}

// ---- the measured runs ------------------------------------------------------------------------

FILLING_STATION station;

template <typename Body>
void drive(Body body, int cycles) {
  for (int k = 0; k < cycles; ++k) {
    // The clock runs on from one measured run into the next; the timers use differences from
    // START, so the starting value does not matter.
    iec_cycle_ns += kPeriodNs;
    station.START_BUTTON.value = iec_bool(k % 60 == 0);
    body(&station);
  }
}

// The unmangled name and noinline keep this a function of its own in the profile, where measure()
// looks for it by name. It must also match the pattern bench_*_body that switches collection on.
extern "C" __attribute__((noinline)) void bench_generated_body(int cycles) {
  drive(FILLING_STATION_body__, cycles);
}

extern "C" __attribute__((noinline)) void bench_hand_body(int cycles) { drive(hand_body, cycles); }

int run() {
  // Both runs start from a freshly initialised station, and the initialisation lies outside the
  // counted functions. Differing bottle counts, or none at all, fail the run.
  FILLING_STATION_init__(&station, 0);
  bench_generated_body(kCycles);
  uint32_t generated = station.PRODUCED.value;
  FILLING_STATION_init__(&station, 0);
  bench_hand_body(kCycles);
  std::printf("bottles %u %u\n", generated, station.PRODUCED.value);
  return generated == station.PRODUCED.value && generated > 0 ? 0 : 1;
}

// ---- the driver -------------------------------------------------------------------------------

int measure(double bound) {
  char self[4096];
  // readlink adds no terminator, so one byte is kept back for it.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0)
    return 1;
  self[n] = '\0';
  char scratch[] = "/tmp/karvon-st-body-XXXXXX";
  if (mkdtemp(scratch) == nullptr)
    return 1;
  std::string out_file = std::string(scratch) + "/callgrind.out";
  // LD_BIND_NOW resolves library symbols at start-up, so that lazy binding is not counted in
  // whichever body calls a function first. Standard error is captured too, for the failure message
  // below.
  std::string output = read_command("cd " + std::string(scratch) +
                                    " && LD_BIND_NOW=1 valgrind -q --tool=callgrind"
                                    " --toggle-collect='bench_*_body' --callgrind-out-file=" +
                                    out_file + " " + self + " --run 2>&1");
  // The profile must be read before it and its directory are removed.
  std::map<std::string, double> costs =
      inclusive_costs(out_file, {"bench_generated_body", "bench_hand_body"});
  std::remove(out_file.c_str());
  rmdir(scratch);
  double generated = costs["bench_generated_body"];
  double hand = costs["bench_hand_body"];
  // A function missing from the profile costs 0 here, and the "bottles" line shows that run() got
  // as far as printing its result.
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
  // Zero stands for no bound: the figures are printed and nothing is judged.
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
