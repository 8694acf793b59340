// The generated application: cell rules, STEP1's logic, the resource and the configuration.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "karvon_app.h"

// The program's generated header comes last: it takes back macro names an IEC name may use
// (INFINITE, BUFSIZ, ...), which the headers above still need.
#include "plc_app.h"

namespace {

// Drives the one global STEP1 instance directly, with no running PLC thread, and compares its
// cells with what each execution should leave. Latch, hold, toggle and clock memory live in that
// instance, so a result depends on the executions before it as well as on the inputs. The fixture
// therefore wipes the instance before each of its tests, and scripted tests feed inputs row by row
// in a fixed order. The remaining tests check the debug table's layout and the store and init
// rules for cells, which decide how forced and retained cells behave.
STEP1 &prog() { return RES0__INSTANCE0; }

struct Inputs {
  uint16_t set, gate, clock;
};

// The outputs are inverted against their state cells: LATCH_STATE 1 gives latch_out 0, and
// TOGGLE_STATE 1 gives toggle_word 0, while state 0 gives 0xFFFF.
struct Outputs {
  int latch_out, hold_out;
  uint16_t toggle_word;
};

// Inputs are written straight to the values, past the forced-cell check of IEC_STORE. Nothing is
// reset here, so consecutive calls act as consecutive scans.
Outputs run_once(Inputs in) {
  prog().st_SET_WORD.value = in.set;
  prog().st_GATE_WORD.value = in.gate;
  prog().st_CLOCK_WORD.value = in.clock;
  STEP1_body__(&prog());
  return {prog().st_LATCH_OUT.value, prog().st_HOLD_OUT.value, prog().st_TOGGLE_WORD.value};
}

class Step1 : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the init: initialising a cell keeps its forced and other flag bits, so a
    // force left by an earlier test would otherwise survive into this one.
    std::memset(&prog(), 0, sizeof(STEP1));
    config_init__();
  }
};

TEST_F(Step1, FirstTwoExecutionsWithAllInputsZero) {
  STEP1_body__(&prog());
  EXPECT_EQ(prog().st_SET_ACTIVE.value, 1);
  EXPECT_EQ(prog().st_LATCH_STATE.value, 1);
  EXPECT_EQ(prog().st_GATE_ACTIVE.value, 1);
  EXPECT_EQ(prog().st_HOLD_STATE.value, 1);
  EXPECT_EQ(prog().st_CLOCK_ACTIVE.value, 1);
  // The clock memory starts at 0, so a clock word already at zero counts as a fall on the first
  // execution and moves the toggle from 0 to 1.
  EXPECT_EQ(prog().st_CLOCK_EDGE.value, 1);
  EXPECT_EQ(prog().st_CLOCK_MEMORY.value, 1);
  EXPECT_EQ(prog().st_TOGGLE_STATE.value, 1);
  EXPECT_EQ(prog().st_LATCH_OUT.value, 0);
  EXPECT_EQ(prog().st_HOLD_OUT.value, 0);
  EXPECT_EQ(prog().st_TOGGLE_WORD.value, 0);
  EXPECT_EQ(prog().st_ONES_WORD.value, 0xFFFF);

  STEP1_body__(&prog());  // now sees GATE_ACTIVE from the first execution: reset wins
  EXPECT_EQ(prog().st_LATCH_STATE.value, 0);
  EXPECT_EQ(prog().st_LATCH_OUT.value, 1);
  // The memory is now 1, so a clock that stays at zero gives no second edge and the toggle keeps
  // its 1.
  EXPECT_EQ(prog().st_CLOCK_EDGE.value, 0);
  EXPECT_EQ(prog().st_TOGGLE_STATE.value, 1);
  EXPECT_EQ(prog().st_HOLD_STATE.value, 1);
  EXPECT_EQ(prog().st_TOGGLE_WORD.value, 0);
}

// Each row is one execution: inputs, then the outputs expected after it.
struct Step {
  Inputs in;
  Outputs out;
};

// The steps share one instance, so a row cannot be moved or removed without rechecking the rows
// after it.
void run_script(const std::vector<Step> &steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    Outputs got = run_once(steps[i].in);
    EXPECT_EQ(got.latch_out, steps[i].out.latch_out) << "latch_out, execution " << i;
    EXPECT_EQ(got.hold_out, steps[i].out.hold_out) << "hold_out, execution " << i;
    EXPECT_EQ(got.toggle_word, steps[i].out.toggle_word) << "toggle_word, execution " << i;
  }
}

TEST_F(Step1, LatchSetsWithGateOpenAndResetsOneExecutionAfterTheGateCloses) {
  run_script({
      {{1, 1, 1}, {1, 1, 0xFFFF}},  // nothing active
      {{0, 1, 1}, {0, 1, 0xFFFF}},  // set
      {{1, 1, 1}, {0, 1, 0xFFFF}},  // set released: latch holds
      {{1, 0, 1}, {0, 1, 0xFFFF}},  // gate to zero: reset seen only next execution
      {{1, 0, 1}, {1, 1, 0xFFFF}},  // reset
      {{0, 0, 1}, {1, 0, 0xFFFF}},  // reset wins over set; hold follows set while gated
  });
}

// Hold uses the gate of the same execution: in the last row it follows at once. The latch uses the
// previous one, which is why latch_out goes to 1 in the second row although the gate has just
// opened.
TEST_F(Step1, HoldFollowsSetOnlyWhileTheGateIsZero) {
  run_script({
      {{0, 0, 1}, {0, 0, 0xFFFF}},  // gated: hold = set active
      {{0, 5, 1}, {1, 0, 0xFFFF}},  // gate open: hold keeps TRUE whatever set does
      {{1, 5, 1}, {1, 0, 0xFFFF}},
      {{1, 0, 1}, {1, 1, 0xFFFF}},  // gated again: follows set inactive
  });
}

TEST_F(Step1, ToggleFlipsOnEachFallOfTheClockToZeroOnly) {
  // Starting at 7 keeps the first execution from counting as a fall, so the toggle begins at state
  // 0, word 0xFFFF.
  run_script({
      {{1, 1, 7}, {1, 1, 0xFFFF}},
      {{1, 1, 0}, {1, 1, 0}},       // falls to zero: toggle
      {{1, 1, 0}, {1, 1, 0}},       // stays zero: nothing more
      {{1, 1, 0x8000}, {1, 1, 0}},  // zero to non-zero: nothing
      {{1, 1, 3}, {1, 1, 0}},
      {{1, 1, 0}, {1, 1, 0xFFFF}},  // falls again: toggles back
  });
}

TEST_F(Step1, AnyNonZeroBitCountsAsNonZero) {
  for (uint16_t v : {uint16_t{1}, uint16_t{0x8000}, uint16_t{0xFFFF}}) {
    prog().st_SET_WORD.value = v;
    STEP1_body__(&prog());
    EXPECT_EQ(prog().st_SET_ACTIVE.value, 0) << v;
  }
}

TEST_F(Step1, ForcedClockEdgeTogglesEveryExecutionAndForcedOnesStaysZero) {
  prog().st_CLOCK_WORD.value = 1;
  // The forced flag makes the program's own stores skip this cell, so the edge stays 1 although
  // the clock never falls, and the toggle flips on each pass.
  prog().st_CLOCK_EDGE.flags |= CELL_FORCED;
  prog().st_CLOCK_EDGE.value = 1;
  prog().st_ONES_WORD.flags |= CELL_FORCED;
  prog().st_ONES_WORD.value = 0;
  IEC_BOOL expected = prog().st_TOGGLE_STATE.value;
  for (int i = 0; i < 4; ++i) {
    STEP1_body__(&prog());
    expected = !expected;
    EXPECT_EQ(prog().st_TOGGLE_STATE.value, expected);
    EXPECT_EQ(prog().st_CLOCK_EDGE.value, 1);
    EXPECT_EQ(prog().st_ONES_WORD.value, 0);
  }
}

TEST_F(Step1, ClockMemoryCopiesTheActiveByteUnchanged) {
  prog().st_CLOCK_ACTIVE.flags |= CELL_FORCED;
  // A byte that is neither 0 nor 1 shows that the memory takes a plain copy, while the edge
  // computed from it still comes out as exactly 1.
  prog().st_CLOCK_ACTIVE.value = 0x5A;
  STEP1_body__(&prog());
  EXPECT_EQ(prog().st_CLOCK_MEMORY.value, 0x5A);
  EXPECT_EQ(prog().st_CLOCK_EDGE.value, 1);
}

TEST_F(Step1, ResourceRunsTheProgramWhateverTheTickAndSetsTheTask) {
  EXPECT_EQ(TASK0, 0);
  for (uint32_t tick : {0u, 1u, 0xFFFFFFFFu}) {
    // Cleared before each run, so 0xFFFF afterwards proves that the body ran for this tick and is
    // not left over from the last one.
    prog().st_ONES_WORD.value = 0;
    config_run__(tick);
    EXPECT_EQ(TASK0, 1);
    EXPECT_EQ(prog().st_ONES_WORD.value, 0xFFFF) << tick;
  }
  config_init__();
  EXPECT_EQ(TASK0, 0);
}

// A debugger host names a variable by its row number, so reordering rows would make the same
// number trace or force another cell. WORD cells carry code 3 and BOOL cells code 15.
TEST(DebugTable, FifteenRowsInDeclarationOrderWithTheirCodes) {
  ASSERT_EQ(dbgvardsc_count, 15u);
  const uint32_t codes[15] = {3, 3, 3, 15, 15, 3, 3, 15, 15, 15, 15, 15, 15, 15, 15};
  const void *cells[15] = {
      &prog().st_SET_WORD,     &prog().st_GATE_WORD,    &prog().st_CLOCK_WORD,
      &prog().st_LATCH_OUT,    &prog().st_HOLD_OUT,     &prog().st_TOGGLE_WORD,
      &prog().st_ONES_WORD,    &prog().st_SET_ACTIVE,   &prog().st_GATE_ACTIVE,
      &prog().st_CLOCK_ACTIVE, &prog().st_LATCH_STATE,  &prog().st_HOLD_STATE,
      &prog().st_CLOCK_EDGE,   &prog().st_CLOCK_MEMORY, &prog().st_TOGGLE_STATE};
  for (uint32_t i = 0; i < 15; ++i) {
    EXPECT_EQ(dbgvardsc[i].type, codes[i]) << i;
    EXPECT_EQ(dbgvardsc[i].cell, cells[i]) << i;
  }
}

// ---- cell rules ----

TEST(Cells, StoreIntoForcedCellIsSkippedWithoutEvaluatingTheRightHandSide) {
  // The value equals what the right-hand side would give, so only the evaluation counter can
  // reveal a store that should have been skipped.
  UintCell cell{7, CELL_FORCED | 0x01 | 0x08};
  int evaluated = 0;
  auto rhs = [&] {
    ++evaluated;
    return uint16_t{7};
  };
  IEC_STORE(cell, rhs());
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(cell.value, 7);
  EXPECT_EQ(cell.flags, CELL_FORCED | 0x01 | 0x08);

  cell.flags = 0x01 | 0x08;
  IEC_STORE(cell, rhs() + 1);
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(cell.value, 8);
  EXPECT_EQ(cell.flags, 0x01 | 0x08);  // a store never touches the flags
}

// Unlike a store, init writes through a force. A retain argument of 0 does not clear a retain bit
// that is already set, as the third case shows.
TEST(Cells, InitWritesForcedCellsAndOnlyEverAddsTheRetainBit) {
  struct Case {
    uint8_t flags_before;
    IEC_BOOL retain;
    uint8_t flags_after;
  };
  const Case cases[] = {
      {0, 0, 0},
      {0, 1, CELL_RETAIN},
      {CELL_RETAIN, 0, CELL_RETAIN},
      {CELL_FORCED | 0x01 | 0x08, 0, CELL_FORCED | 0x01 | 0x08},
      {CELL_FORCED | 0x80, 1, CELL_FORCED | CELL_RETAIN | 0x80},
  };
  for (const Case &c : cases) {
    UintCell cell{1234, c.flags_before};
    iec_init(cell, uint16_t{0}, c.retain);
    EXPECT_EQ(cell.value, 0);
    EXPECT_EQ(cell.flags, c.flags_after) << int(c.flags_before) << " retain " << int(c.retain);
  }
}

TEST(Cells, StringStoreCopiesAllBytesWhateverTheLength) {
  StringCell src{}, dst{};
  src.value.length = 3;
  // Length 3 covers only "abc"; the bytes of "STALE" behind it must arrive too, because the whole
  // string value is copied.
  std::memcpy(src.value.chars, "abcSTALE", 8);
  std::memset(dst.value.chars, 'x', sizeof dst.value.chars);
  IEC_STORE(dst, src.value);
  EXPECT_EQ(std::memcmp(&dst.value, &src.value, sizeof(IecString)), 0);

  StringCell init{};
  std::memset(&init.value, 0x55, sizeof(IecString));
  init.flags = CELL_FORCED;
  // The second argument is the retain flag, not a value: a string always starts as all zero bytes,
  // length included, and the 0x55 fill exposes any byte missed.
  iec_init(init, 1);
  IecString zero{};
  EXPECT_EQ(std::memcmp(&init.value, &zero, sizeof zero), 0);
  EXPECT_EQ(init.flags, CELL_FORCED | CELL_RETAIN);
}

TEST(Cells, Step1InitRetainMarksEveryCellAndZeroesForcedOnes) {
  prog().st_LATCH_OUT.value = 1;
  prog().st_LATCH_OUT.flags = CELL_FORCED;
  STEP1_init__(&prog(), 1);
  EXPECT_EQ(prog().st_LATCH_OUT.value, 0);
  EXPECT_EQ(prog().st_LATCH_OUT.flags, CELL_FORCED | CELL_RETAIN);
  EXPECT_EQ(prog().st_TOGGLE_STATE.flags & CELL_RETAIN, CELL_RETAIN);
  // This test has no fixture to clean up for it, and init leaves flags set, so the forced and
  // retain bits are wiped here before other tests use the shared instance.
  std::memset(&prog(), 0, sizeof(STEP1));
}

}  // namespace
