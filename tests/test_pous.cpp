// The standard functions and the function blocks LOGGER, PYTHON_EVAL/PYTHON_POLL (their frame and
// init; the bridge's part is in test_py_ext.cpp) and PYTHON_GEAR.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "blocks/pous.h"
#include "runtime/internal.h"
#include "tests/iec_text.h"

namespace {

// ---- standard functions ------------------------------------------------------------------

struct FunctionCase {
  const char *name;
  std::function<int(IEC_BOOL en, IEC_BOOL *eno)> call;
  int expected;
};

// Each case calls `function` with the frame's EN and ENO, then count and operands. A count far
// beyond the operands given marks the cases where the function must stop reading: one that
// read on past its decision would walk off the argument list.
#define CASE(name, expected, function, ...)                                                        \
  {                                                                                                \
    name, [](IEC_BOOL en, IEC_BOOL *eno) { return int(function(en, eno, __VA_ARGS__)); }, expected \
  }
const FunctionCase kFunctionCases[] = {
    CASE("ADD wraps at 16 bits", 0, ADD__UINT__UINT, 2, 65535, 1),
    CASE("ADD of three wraps", 1, ADD__UINT__UINT, 3, 1000, 2000, 62537),
    CASE("ADD of three, no wrap", 6, ADD__UINT__UINT, 3, 1, 2, 3),
    CASE("ADD count 1", 7, ADD__UINT__UINT, 1, 7, 5),
    CASE("ADD count 0", 7, ADD__UINT__UINT, 0, 7),
    CASE("EQ differs last", 0, EQ__BOOL__UINT, 3, 5, 5, 6),
    CASE("EQ all equal", 1, EQ__BOOL__UINT, 3, 7, 7, 7),
    CASE("EQ count 1", 1, EQ__BOOL__UINT, 1, 9, 3),
    CASE("EQ count 0", 1, EQ__BOOL__UINT, 0, 9),
    CASE("EQ compares 16 bits", 1, EQ__BOOL__UINT, 2, 1, 65537),
    CASE("EQ stops at first difference", 0, EQ__BOOL__UINT, 65535, 5, 6),
    CASE("AND true, false", 0, AND__BOOL__BOOL, 2, 1, 0),
    CASE("AND false reads nothing more", 0, AND__BOOL__BOOL, 65535, 0),
    CASE("AND stops at its first false", 0, AND__BOOL__BOOL, 65535, 1, 0),
    CASE("AND of non-zero bytes is TRUE", 1, AND__BOOL__BOOL, 3, 2, 1, 0x80),
    CASE("AND count 1 keeps the byte", 2, AND__BOOL__BOOL, 1, 2, 0),
};
#undef CASE

TEST(StandardFunctions, ResultsAndEnableFrame) {
  for (const FunctionCase &c : kFunctionCases) {
    SCOPED_TRACE(c.name);
    IEC_BOOL eno = 0;
    EXPECT_EQ(c.call(1, &eno), c.expected);
    EXPECT_EQ(eno, 1);
    EXPECT_EQ(c.call(1, nullptr), c.expected);
    eno = 1;
    EXPECT_EQ(c.call(0, &eno), 0);  // disabled: 0 whatever the operands
    EXPECT_EQ(eno, 0);
    EXPECT_EQ(c.call(0, nullptr), 0);
  }
}

// ---- LOGGER ------------------------------------------------------------------------------

class Logger : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogCount();
    std::memset(&fb, 0x49, sizeof fb);
    LOGGER_init__(&fb, 0);
  }
  uint32_t logged(uint8_t level = 2) { return GetLogCount(level); }
  LOGGER fb;
};

TEST_F(Logger, InitialValuesAndRetain) {
  std::memset(&fb, 0xFF, sizeof fb);
  fb.LOG_LEVEL.flags = CELL_FORCED | 0x01;
  LOGGER_init__(&fb, 1);
  EXPECT_EQ(fb.EN.value, 1);
  EXPECT_EQ(fb.ENO.value, 1);
  EXPECT_EQ(fb.TRIGGER.value, 0);
  EXPECT_EQ(fb.LOG_LEVEL.value, 2);  // also into the forced cell
  EXPECT_EQ(fb.LOG_LEVEL.flags, CELL_FORCED | CELL_RETAIN | 0x01);
  EXPECT_EQ(fb.TRIGGER_PREV.value, 0);
  const IecString empty{};
  EXPECT_EQ(std::memcmp(&fb.TEXT.value, &empty, sizeof empty), 0);
  EXPECT_EQ(fb.EN.flags, 0xFF);  // retain adds a bit, clears none
  fb.TRIGGER.flags = CELL_RETAIN;
  LOGGER_init__(&fb, 0);
  EXPECT_EQ(fb.TRIGGER.flags, CELL_RETAIN);
}

// Steps of EN and TRIGGER with the number of messages written so far: the edge memory stands
// still while the block is disabled, in both directions.
TEST_F(Logger, OneMessagePerRisingEdgeAcrossDisabledStretches) {
  struct Step {
    IEC_BOOL en, trigger;
    uint32_t messages;
    IEC_BOOL eno;
  };
  const Step steps[] = {
      {1, 0, 0, 1}, {1, 1, 1, 1}, {1, 1, 1, 1},  // held TRUE: one message
      {1, 0, 1, 1}, {0, 1, 1, 0}, {0, 0, 1, 0},  // disabled around a pulse: no message
      {0, 1, 1, 0}, {1, 1, 2, 1},                // FALSE when last enabled, TRUE now: written
      {0, 0, 2, 0}, {1, 1, 2, 1},                // TRUE when last enabled: no new edge
  };
  set_text(fb.TEXT, "pump");
  for (size_t i = 0; i < std::size(steps); i++) {
    SCOPED_TRACE(i);
    fb.EN.value = steps[i].en;
    fb.TRIGGER.value = steps[i].trigger;
    LOGGER_body__(&fb);
    EXPECT_EQ(logged(), steps[i].messages);
    EXPECT_EQ(fb.ENO.value, steps[i].eno);
  }
}

TEST_F(Logger, WritesTextAtTheLowByteOfTheLevel) {
  struct Case {
    int32_t level;
    std::string text;
    int8_t length;
    uint8_t ring;
    uint32_t size;
  };
  const std::string full(126, 'q');
  const Case cases[] = {
      {0x101, "valve open", 10, 1, 10},
      {3, "", 0, 3, 0},        // an empty text gives an empty message
      {0, full, 127, 0, 126},  // a length past the characters takes only the characters
      {2, "abc", -1, 2, 0},    // a negative length is an empty text, as elsewhere
      {1, full, -128, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.level);
    ResetLogCount();
    fb.LOG_LEVEL.value = c.level;
    set_text(fb.TEXT, c.text);
    fb.TEXT.value.length = c.length;
    fb.TRIGGER.value = 1;
    LOGGER_body__(&fb);
    fb.TRIGGER.value = 0;
    LOGGER_body__(&fb);
    ASSERT_EQ(GetLogCount(c.ring), 1u);
    EXPECT_EQ(GetLogCount(0), c.ring == 0 ? 1u : 0u);  // no "message too big" report
    char buf[200];
    uint32_t tick;
    int32_t sec, nsec;
    EXPECT_EQ(GetLogMessage(c.ring, 0, buf, sizeof buf, &tick, &sec, &nsec), c.size);
    EXPECT_EQ(std::string(buf, c.size), c.text.substr(0, c.size));
  }
}

TEST_F(Logger, LevelAboveThreeIsPassedOnAndRefused) {
  fb.LOG_LEVEL.value = 7;
  set_text(fb.TEXT, "x");
  fb.TRIGGER.value = 1;
  LOGGER_body__(&fb);
  for (uint8_t level = 0; level < 8; level++)
    EXPECT_EQ(GetLogCount(level), 0u) << int(level);
  EXPECT_EQ(fb.TRIGGER_PREV.value, 1);
}

TEST_F(Logger, ForcedEdgeMemoryAndEnoStayForced) {
  fb.TRIGGER_PREV.flags |= CELL_FORCED;  // forced FALSE: every TRUE execution is an edge
  fb.TRIGGER.value = 1;
  LOGGER_body__(&fb);
  LOGGER_body__(&fb);
  EXPECT_EQ(logged(), 2u);
  EXPECT_EQ(fb.TRIGGER_PREV.value, 0);
  fb.ENO.flags |= CELL_FORCED;
  fb.EN.value = 0;
  LOGGER_body__(&fb);
  EXPECT_EQ(fb.ENO.value, 1);
}

// ---- PYTHON_EVAL / PYTHON_POLL frame -----------------------------------------------------

TEST(PythonEvalBlock, InitAndDisabledExecution) {
  PYTHON_EVAL fb;
  std::memset(&fb, 0x49, sizeof fb);  // stray bits, none of them CELL_FORCED
  PYTHON_POLL_init__(&fb, 1);
  EXPECT_EQ(fb.EN.value, 1);
  EXPECT_EQ(fb.ENO.value, 1);
  EXPECT_EQ(fb.PHASE.value, PHASE_IDLE);
  const IecString empty{};
  for (const StringCell *s : {&fb.SCRIPT, &fb.ANSWER, &fb.EXCHANGE, &fb.STAGED})
    EXPECT_EQ(std::memcmp(&s->value, &empty, sizeof empty), 0);
  for (const BoolCell *b : {&fb.TRIGGER, &fb.DONE, &fb.TRIGGER_PREV, &fb.REQUESTED}) {
    EXPECT_EQ(b->value, 0);
    EXPECT_EQ(b->flags, 0x49 | CELL_RETAIN);
  }

  // Disabled: ENO falls and the trigger is not even captured.
  __init_py_ext(0, nullptr);
  fb.EN.value = 0;
  fb.TRIGGER.value = 1;
  PYTHON_EVAL_body__(&fb);
  PYTHON_POLL_body__(&fb);
  EXPECT_EQ(fb.ENO.value, 0);
  EXPECT_EQ(fb.TRIGGER_PREV.value, 0);
  EXPECT_EQ(fb.REQUESTED.value, 0);
  fb.EN.value = 1;
  PYTHON_EVAL_body__(&fb);  // no cycle holds the lock: captured only
  EXPECT_EQ(fb.ENO.value, 1);
  EXPECT_EQ(fb.REQUESTED.value, 1);
  EXPECT_EQ(fb.PHASE.value, PHASE_IDLE);
}

// ---- PYTHON_GEAR -------------------------------------------------------------------------

class Gear : public ::testing::Test {
 protected:
  void SetUp() override {
    __init_py_ext(0, nullptr);  // no cycle holds the Python lock: the inner block only captures
    std::memset(&fb, 0x11, sizeof fb);  // stray bits, none of them CELL_FORCED
    PYTHON_GEAR_init__(&fb, 0);
  }
  PYTHON_GEAR fb;
};

// Executions with TRIGGER as given: the count after each and whether FIRE pulsed.
TEST_F(Gear, DividerPulsesTheEvaluator) {
  struct Case {
    const char *name;
    uint16_t divider, start_count;
    std::string triggers;  // '1' TRUE, '0' FALSE, one per execution
    std::vector<uint16_t> counts;
    std::string fires;
  };
  const Case cases[] = {
      {"divider 3", 3, 0, "111111", {1, 2, 0, 1, 2, 0}, "001001"},
      {"divider 3, trigger off at the pulse", 3, 0, "110111", {1, 2, 0, 1, 2, 0}, "000001"},
      {"divider 1 follows TRIGGER", 1, 0, "1101", {0, 0, 0, 0}, "1101"},
      {"divider 0 wraps first", 0, 65534, "111", {65535, 0, 1}, "010"},
      {"divider lowered below the count", 3, 5, "11", {6, 7}, "00"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PYTHON_GEAR_init__(&fb, 0);
    fb.DIVIDER.value = c.divider;
    fb.CYCLE_COUNT.value = c.start_count;
    std::string fires;
    for (size_t i = 0; i < c.triggers.size(); i++) {
      fb.TRIGGER.value = c.triggers[i] == '1';
      PYTHON_GEAR_body__(&fb);
      EXPECT_EQ(fb.CYCLE_COUNT.value, c.counts[i]) << "execution " << i;
      EXPECT_EQ(fb.EVALUATOR.TRIGGER.value, fb.FIRE.value);
      fires += fb.FIRE.value ? '1' : '0';
    }
    EXPECT_EQ(fires, c.fires);
  }
}

TEST_F(Gear, DividerZeroPulsesOnceIn65536Executions) {
  fb.TRIGGER.value = 1;
  std::vector<uint32_t> pulses;
  for (uint32_t i = 1; i <= 2 * 65536; i++) {
    PYTHON_GEAR_body__(&fb);
    if (fb.PERIOD_REACHED.value)
      pulses.push_back(i);
  }
  EXPECT_EQ(pulses, (std::vector<uint32_t>{65536, 2 * 65536}));
}

TEST_F(Gear, ForcedNextCountSkipsTheAdd) {
  fb.DIVIDER.value = 3;
  fb.NEXT_COUNT.value = 3;
  fb.NEXT_COUNT.flags |= CELL_FORCED;
  fb.TRIGGER.value = 1;
  for (int i = 0; i < 3; i++) {
    PYTHON_GEAR_body__(&fb);
    EXPECT_EQ(fb.NEXT_COUNT.value, 3);
    EXPECT_EQ(fb.PERIOD_REACHED.value, 1);  // DIVIDER compared with the forced value
    EXPECT_EQ(fb.CYCLE_COUNT.value, 0);
    EXPECT_EQ(fb.FIRE.value, 1);
  }
}

TEST_F(Gear, WiresScriptAndOutputsThroughTheEvaluator) {
  fb.DIVIDER.value = 2;
  fb.TRIGGER.value = 1;
  set_text(fb.SCRIPT, "1+1");
  set_text(fb.EVALUATOR.ANSWER, "2");
  fb.EVALUATOR.DONE.value = 1;
  PYTHON_GEAR_body__(&fb);  // no pulse yet
  EXPECT_EQ(text_of(fb.EVALUATOR.SCRIPT), "1+1");
  EXPECT_EQ(text_of(fb.ANSWER), "2");
  EXPECT_EQ(fb.DONE.value, 0);  // the inner TRIGGER was FALSE, which clears its DONE
  EXPECT_EQ(fb.EVALUATOR.REQUESTED.value, 0);
  PYTHON_GEAR_body__(&fb);  // pulse: a rising edge for the inner block
  EXPECT_EQ(fb.EVALUATOR.REQUESTED.value, 1);
  EXPECT_EQ(text_of(fb.EVALUATOR.STAGED), "1+1");

  // Disabled: nothing moves, the inner block included.
  fb.EN.value = 0;
  PYTHON_GEAR_body__(&fb);
  PYTHON_GEAR_body__(&fb);
  EXPECT_EQ(fb.ENO.value, 0);
  EXPECT_EQ(fb.CYCLE_COUNT.value, 0);
  EXPECT_EQ(fb.EVALUATOR.TRIGGER.value, 1);
}

TEST_F(Gear, InitReachesTheEvaluator) {
  std::memset(&fb, 0, sizeof fb);
  PYTHON_GEAR_init__(&fb, 1);
  EXPECT_EQ(fb.EVALUATOR.EN.value, 1);
  EXPECT_EQ(fb.EVALUATOR.ENO.value, 1);
  EXPECT_EQ(fb.EVALUATOR.REQUESTED.flags, CELL_RETAIN);
  EXPECT_EQ(fb.FIRE.flags, CELL_RETAIN);
  EXPECT_EQ(fb.DIVIDER.flags, CELL_RETAIN);
}

}  // namespace
