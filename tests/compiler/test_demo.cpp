// examples/demo.st built into a PLC library: one bottle through the filling station's states
// with the log messages of each change, and the retained production counter across a restart.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "plc_app.h"
#include "runtime/plc_main.h"
#include "tests/iec_text.h"

extern const VariableDescriptor dbgvardsc[];
extern const uint32_t dbgvardsc_count;

namespace {

constexpr int64_t kMs = 1000000;

std::vector<std::string> messages(uint8_t level) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < GetLogCount(level); i++) {
    char buf[200];
    uint32_t size = GetLogMessage(level, i, buf, sizeof buf, nullptr, nullptr, nullptr);
    out.emplace_back(buf, size < sizeof buf ? size : sizeof buf);
  }
  return out;
}

TEST(Demo, OneBottleThroughEveryStateWithAMessageAtEachChange) {
  ResetLogCount();
  config_init__();
  FILLING_STATION &s = RES0__STATION0;
  int64_t now = 5000 * kMs;
  auto cycle = [&] {
    iec_cycle_ns = now;
    now += 20 * kMs;
    FILLING_STATION_body__(&s);
  };
  cycle();
  EXPECT_EQ(s.STATE.value, 0);
  s.START_BUTTON.value = 1;
  cycle();
  EXPECT_EQ(s.VALVE_OPEN.value, 1);
  EXPECT_EQ(s.BUSY_LAMP.value, 1);
  int cycles = 0;
  while (s.STATE.value != 0 && cycles < 500) {
    cycle();
    cycles++;
  }
  EXPECT_EQ(s.STATE.value, 0);
  EXPECT_EQ(s.PRODUCED.value, 1u);
  EXPECT_FLOAT_EQ(s.LEVELS[0].value, 250.0f);
  EXPECT_EQ(s.SLOT.value, 2);
  EXPECT_EQ(s.BATCH.CV.value, 1);
  EXPECT_EQ(s.BUSY_LAMP.value, 1);  // the lamp's off-delay still runs
  for (int i = 0; i < 30; i++)
    cycle();
  EXPECT_EQ(s.BUSY_LAMP.value, 0);
  EXPECT_EQ(messages(2), (std::vector<std::string>{"filling", "settling at 250 ml", "moving the bottle on",
                                                   "idle, bottles made: 1"}));
  EXPECT_EQ(s.PRODUCED.flags & CELL_RETAIN, CELL_RETAIN);
}

int row_of(const void *cell) {
  for (uint32_t i = 0; i < dbgvardsc_count; i++)
    if (dbgvardsc[i].cell == cell)
      return static_cast<int>(i);
  return -1;
}

void run_a_few_cycles() {
  ASSERT_EQ(startPLC(0, nullptr), 0);
  uint32_t start = plc_current_tick();
  while (plc_current_tick() < start + 3)
    std::this_thread::yield();
  stopPLC();
}

// The counter is set through a force, as a host would, saved by the final cycle of a stop and
// restored by the next start.
TEST(Demo, TheProductionCounterSurvivesARestart) {
  std::remove("retain_buffer_file");
  std::remove("retain_buffer_file.bak");
  common_ticktime__ = kMs;
  PLC_ID = "0A1B2C3D";
  FILLING_STATION &s = RES0__STATION0;
  int row = row_of(&s.PRODUCED);
  ASSERT_GE(row, 0);

  ASSERT_EQ(startPLC(0, nullptr), 0);
  uint32_t produced = 41;
  suspendDebug(0);
  ResetDebugVariables();
  EXPECT_EQ(RegisterDebugVariable(static_cast<uint32_t>(row), &produced), 0);
  resumeDebug();
  uint32_t start = plc_current_tick();
  while (plc_current_tick() < start + 3)
    std::this_thread::yield();
  suspendDebug(0);
  ResetDebugVariables();
  resumeDebug();
  suspendDebug(1);
  stopPLC();
  EXPECT_EQ(s.PRODUCED.value, 41u);

  run_a_few_cycles();  // init writes 0, the retain file gives 41 back
  EXPECT_EQ(s.PRODUCED.value, 41u);
  std::remove("retain_buffer_file");
  std::remove("retain_buffer_file.bak");
  run_a_few_cycles();
  EXPECT_EQ(s.PRODUCED.value, 0u);
  PLC_ID = nullptr;
}

}  // namespace
