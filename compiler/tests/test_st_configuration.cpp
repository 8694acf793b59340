// A configuration of two tasks (tasks.st) through its generated units: the base tick, which
// task runs on which cycle, globals shared through VAR_EXTERNAL and VAR_IN_OUT, the retained
// global, and the rows of the debug table and the variables file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "karvon_app.h"
#include "plc_app.h"

namespace {

using namespace plc;  // the records of the generated program

// Each task counts its own ticks: the tick number handed in is not consulted, so __tick never
// has to wrap for the tasks to keep their rhythm (greatest_tick_count__ stays 0).
TEST(StConfiguration, TasksRunOnTheTicksOfTheirIntervals) {
  EXPECT_EQ(common_ticktime__, 10000000u);  // the greatest common divisor of 20 ms and 50 ms
  EXPECT_EQ(greatest_tick_count__, 0u);
  config_init__();
  for (uint32_t tick : {1u, 0u, 1u, 0u, 7u, 7u, 0u, 4294967295u, 3u, 0u})
    RES0_run__(tick);
  EXPECT_EQ(RES0__F0.st_RUNS.value, 5);
  EXPECT_EQ(RES0__S0.st_RUNS.value, 2);
  EXPECT_EQ(RES0__SHARED.value, 50);      // written by the fast program through VAR_IN_OUT
  EXPECT_EQ(RES0__S0.st_SEEN.value, 50);  // read by the slow one at tick 10, after the fast one
  EXPECT_EQ(CONFIG__KEPT.value, 9);
  EXPECT_EQ(CONFIG__KEPT.flags & CELL_RETAIN, CELL_RETAIN);
  EXPECT_EQ(RES0__SHARED.flags & CELL_RETAIN, 0);
  EXPECT_EQ(FAST, 1);
  EXPECT_EQ(SLOW, 1);
  RES0_run__(11);
  EXPECT_EQ(FAST, 0);
  EXPECT_EQ(SLOW, 0);
  // A new start begins each task's count again: the fast task runs on the second call.
  config_init__();
  RES0_run__(12);
  EXPECT_EQ(RES0__F0.st_RUNS.value, 0);
  RES0_run__(13);
  EXPECT_EQ(RES0__F0.st_RUNS.value, 1);
  EXPECT_EQ(RES0__S0.st_RUNS.value, 0);
}

TEST(StConfiguration, EveryElementFieldAndBlockVariableIsARow) {
  ASSERT_EQ(dbgvardsc_count, 12u);
  EXPECT_EQ(dbgvardsc[0].cell, &CONFIG__KEPT);
  EXPECT_EQ(dbgvardsc[0].type, 7u);  // INT
  EXPECT_EQ(dbgvardsc[5].cell, &RES0__F0.st_B.st_STEP);
  EXPECT_EQ(dbgvardsc[5].type, 4u);  // DINT
  EXPECT_EQ(dbgvardsc[9].cell, &RES0__S0.st_P.st_B);
  EXPECT_EQ(dbgvardsc[9].type, 15u);  // BOOL
  EXPECT_EQ(dbgvardsc[11].cell, &RES0__S0.st_V[1]);
  // Room for the retain unit's plan: the one retained row, KEPT.
  EXPECT_EQ(retain_plan_room_count, 1u);

  std::ifstream in(KARVON_TASKS_VARS);
  std::stringstream text;
  text << in.rdbuf();
  std::string vars = text.str();
  // A block's EN and ENO are its own cells, its input is not.
  for (const char *row : {"\n0 KEPT 7 INT\n", "\n1 RES0.SHARED 4 DINT\n",
                          "\n3 F0.B.EN 15 BOOL inner\n", "\n4 F0.B.ENO 15 BOOL inner\n",
                          "\n5 F0.B.STEP 4 DINT\n", "\n8 S0.P.A 7 INT\n", "\n11 S0.V[1] 7 INT\n"})
    EXPECT_NE(vars.find(row), std::string::npos) << row;
}

}  // namespace
