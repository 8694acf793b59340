// examples/demo.st built into a PLC library: one bottle through the filling station's states
// with the log messages of each change, and the retained production counter across a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "karvon_app.h"
#include "plc_app.h"
#include "runtime/internal.h"
#include "tests/iec_text.h"

namespace {

using namespace plc;  // the records of the generated program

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
  EXPECT_EQ(s.st_STATE.value, 0);
  s.st_START_BUTTON.value = 1;
  cycle();
  EXPECT_EQ(s.st_VALVE_OPEN.value, 1);
  EXPECT_EQ(s.st_BUSY_LAMP.value, 1);
  int cycles = 0;
  while (s.st_STATE.value != 0 && cycles < 500) {
    cycle();
    cycles++;
  }
  EXPECT_EQ(s.st_STATE.value, 0);
  EXPECT_EQ(s.st_PRODUCED.value, 1u);
  EXPECT_FLOAT_EQ(s.st_LEVELS[0].value, 250.0f);
  EXPECT_EQ(s.st_SLOT.value, 2);
  EXPECT_EQ(s.st_BATCH.st_CV.value, 1);
  EXPECT_EQ(s.st_BUSY_LAMP.value, 1);  // the lamp's off-delay still runs
  for (int i = 0; i < 30; i++)
    cycle();
  EXPECT_EQ(s.st_BUSY_LAMP.value, 0);
  EXPECT_EQ(messages(2),
            (std::vector<std::string>{"filling", "settling at 250 ml", "moving the bottle on",
                                      "idle, bottles made: 1"}));
  EXPECT_EQ(s.st_PRODUCED.flags & CELL_RETAIN, CELL_RETAIN);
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
  int row = row_of(&s.st_PRODUCED);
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
  EXPECT_EQ(s.st_PRODUCED.value, 41u);

  run_a_few_cycles();  // init writes 0, the retain file gives 41 back
  EXPECT_EQ(s.st_PRODUCED.value, 41u);
  std::remove("retain_buffer_file");
  std::remove("retain_buffer_file.bak");
  run_a_few_cycles();
  EXPECT_EQ(s.st_PRODUCED.value, 0u);
  PLC_ID = nullptr;
}

// Waits for a condition the PLC thread brings about, with a generous timeout so that a fault
// fails the test instead of hanging it.
template <typename F>
bool wait_for(F &&condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition())
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    else
      std::this_thread::yield();
  return true;
}

// The whole library at work: the start button pressed through a force, one bottle made on
// the PLC thread, its label script answered by a Python thread of the test, as a host's.
TEST(Demo, ABottleOnTheRunningPlcGetsItsLabelFromThePythonThread) {
  std::remove("retain_buffer_file");
  std::remove("retain_buffer_file.bak");
  ResetLogCount();
  common_ticktime__ = kMs;
  PLC_ID = nullptr;
  FILLING_STATION &s = RES0__STATION0;
  ASSERT_EQ(startPLC(0, nullptr), 0);
  std::string script;
  std::thread python([&script] {
    std::string answer;
    for (char *next = PythonIterator(nullptr, nullptr); next != nullptr;
         next = PythonIterator(answer.data(), nullptr)) {
      script = next;
      answer = "bottle 1 of the station";
    }
  });
  IEC_BOOL pressed = 1;
  suspendDebug(0);
  ResetDebugVariables();
  EXPECT_EQ(RegisterDebugVariable(static_cast<uint32_t>(row_of(&s.st_START_BUTTON)), &pressed), 0);
  EXPECT_EQ(RegisterDebugVariable(static_cast<uint32_t>(row_of(&s.st_LABEL_DONE)), nullptr), 0);
  resumeDebug();
  // LABEL_DONE read as a host reads it, from the trace buffer behind the forced START_BUTTON:
  // the PLC thread writes the cell itself unsynchronised.
  EXPECT_TRUE(wait_for([&] {
    uint32_t tick = 0, size = 0;
    void *data = nullptr;
    if (GetDebugData(&tick, &size, &data) != 0)
      return false;
    bool done = size >= 2 && static_cast<const uint8_t *>(data)[1] != 0;
    FreeDebugData();
    return done;
  }));
  // The station goes back to idle, and says so, some cycles after the label: a loaded machine
  // may not have got there yet.
  EXPECT_TRUE(wait_for([] {
    std::vector<std::string> logged = messages(2);
    return !logged.empty() && logged.back() == "idle, bottles made: 1";
  }));
  suspendDebug(0);
  ResetDebugVariables();
  resumeDebug();
  suspendDebug(1);
  stopPLC();
  python.join();
  EXPECT_EQ(s.st_PRODUCED.value, 1u);
  EXPECT_EQ(script, "\"bottle %d of the station\" % 1");
  EXPECT_EQ(text_of(s.st_LABEL_TEXT), "bottle 1 of the station");
  std::vector<std::string> logged = messages(2);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back(), "idle, bottles made: 1");
  std::remove("retain_buffer_file");
  std::remove("retain_buffer_file.bak");
}

}  // namespace
