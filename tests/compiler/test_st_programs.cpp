// The small programs of cases.st, run in-process through their generated units: each program's
// init function, then its body for a number of cycles, and the values it must hold then.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "plc_app.h"
#include "tests/iec_text.h"

namespace {

using namespace plc;

template <typename Record>
void run(Record &r, void (*init)(Record *, IEC_BOOL), void (*body)(Record *), int cycles) {
  init(&r, 0);
  for (int i = 0; i < cycles; i++)
    body(&r);
}

std::string last_log(uint8_t level) {
  uint32_t n = GetLogCount(level);
  if (n == 0)
    return "";
  char buf[200];
  uint32_t size = GetLogMessage(level, n - 1, buf, sizeof buf, nullptr, nullptr, nullptr);
  return std::string(buf, size < sizeof buf ? size : sizeof buf);
}

TEST(StPrograms, IntegersWrapAtTheirWidth) {
  P_WRAP p{};
  run(p, P_WRAP_init__, P_WRAP_body__, 1);
  EXPECT_EQ(p.I.value, -32768);
  EXPECT_EQ(p.S.value, 127);
  EXPECT_EQ(p.D.value, INT32_MIN);
  EXPECT_EQ(p.U.value, 65535);
  EXPECT_EQ(p.B.value, 144);  // 400 mod 256
  EXPECT_EQ(p.L.value, INT64_MIN);
  EXPECT_EQ(p.Q.value, -32768);  // the most negative INT divided by -1 wraps
  EXPECT_EQ(p.N.value, -32768);  // negated as an INT, then widened
  EXPECT_EQ(p.W.value, 0x7FFE);
  EXPECT_EQ(p.UL.value, 0u);
  EXPECT_EQ(p.LW.value, UINT64_MAX);
}

TEST(StPrograms, DivisionByZeroGivesZeroAndLogsOncePerSite) {
  ResetLogCount();
  P_DIV p{};
  run(p, P_DIV_init__, P_DIV_body__, 3);
  EXPECT_EQ(p.Q.value, 0);
  EXPECT_EQ(p.R.value, 0);
  EXPECT_EQ(p.MQ.value, -3);  // towards zero
  EXPECT_EQ(p.MR.value, -1);
  EXPECT_TRUE(std::isinf(p.FQ.value));  // a real division by zero is IEEE's
  EXPECT_EQ(p.TQ.value, 250000000);
  EXPECT_FLOAT_EQ(p.F.value, 4.5f);
  // Two sites, each once in three cycles, naming the POU, the variable and the line.
  ASSERT_EQ(GetLogCount(0), 2u);
  EXPECT_EQ(last_log(0), "P_DIV: division by zero in R at line 31");
}

TEST(StPrograms, ShiftsAndRotationsByTheWidthOrMore) {
  P_BITS p{};
  run(p, P_BITS_init__, P_BITS_body__, 1);
  EXPECT_EQ(p.A.value, 0x8000);
  EXPECT_EQ(p.B.value, 0);
  EXPECT_EQ(p.C.value, 0);
  EXPECT_EQ(p.D.value, 0x03);
  EXPECT_EQ(p.E.value, 0xC0);
  EXPECT_EQ(p.F.value, 0x8001u);
  EXPECT_EQ(p.G.value, 0x1001);  // AND before OR
  EXPECT_EQ(p.H.value, 1);
  EXPECT_EQ(p.K.value, 1u);
}

TEST(StPrograms, RealsRoundToNearestEvenAndConvert) {
  P_REAL p{};
  run(p, P_REAL_init__, P_REAL_body__, 1);
  EXPECT_EQ(p.R1.value, 2);
  EXPECT_EQ(p.R2.value, 4);
  EXPECT_EQ(p.R3.value, -2);
  EXPECT_EQ(p.R4.value, static_cast<int32_t>(static_cast<uint32_t>(10000000000LL)));  // wraps
  EXPECT_EQ(p.T1.value, -2);
  EXPECT_DOUBLE_EQ(p.X.value, 1028.0);
  EXPECT_FLOAT_EQ(p.Y.value, 30.0f);
  EXPECT_FLOAT_EQ(p.Z.value, 3.25f);
  EXPECT_NEAR(p.E.value, 2.0, 1e-12);
  EXPECT_EQ(p.BIG.value, 44);  // 300 mod 256
  EXPECT_FLOAT_EQ(p.I2R.value, 7.0f);
  EXPECT_NEAR(p.K.value, 1.0, 1e-12);
}

TEST(StPrograms, StringFunctionsAndTheLengthLimit) {
  P_STR p{};
  run(p, P_STR_init__, P_STR_body__, 1);
  EXPECT_EQ(text_of(p.C), "Hello, World");
  EXPECT_EQ(p.N.value, 12);
  EXPECT_EQ(text_of(p.L), "Hel");
  EXPECT_EQ(text_of(p.R), "rld");
  EXPECT_EQ(text_of(p.M), "lo");  // 2 characters from the 4th
  EXPECT_EQ(p.F.value, 8);
  EXPECT_EQ(text_of(p.I), "HeXXllo");
  EXPECT_EQ(text_of(p.D), "Hello");  // 7 characters from the 6th
  EXPECT_EQ(text_of(p.P), "Hello, There");
  EXPECT_EQ(p.LONG.value.length, 126);  // 140 characters cut to the 126 a STRING holds
  EXPECT_EQ(text_of(p.ESC), "'\n$");
  EXPECT_EQ(text_of(p.NUM), "-42");
  // Integers to text at the ends of their widths.
  EXPECT_EQ(text_of(p.LMIN), "-9223372036854775808");
  EXPECT_EQ(text_of(p.UMAX), "18446744073709551615");
  EXPECT_EQ(text_of(p.ZERO), "0");
  EXPECT_EQ(text_of(p.SMIN), "-128");
  EXPECT_EQ(p.BACK.value, -42);
  EXPECT_EQ(p.EQ.value, 1);
  EXPECT_EQ(p.LT.value, 1);
  EXPECT_EQ(text_of(p.SHORT), "abcd");  // STRING[4] keeps 4 characters, also of its initial value
  EXPECT_EQ(text_of(p.SHORTER[1]), "ab");
}

TEST(StPrograms, EveryStatementForm) {
  P_FLOW p{};
  P_FLOW_init__(&p, 0);
  const int16_t case_out[] = {10, 20, 20, 30, 30, 30, -1};
  for (int cycle = 0; cycle < 7; cycle++) {
    P_FLOW_body__(&p);
    EXPECT_EQ(p.CASE_OUT.value, case_out[cycle]) << "cycle " << cycle;
    EXPECT_EQ(p.ELSIF_OUT.value, cycle < 2 ? cycle + 1 : 3);
    EXPECT_EQ(p.X.value, cycle < 2 ? 2 : 1) << "RETURN from cycle 3 on";
  }
  EXPECT_EQ(p.MODE_OUT.value, 2);
  EXPECT_EQ(p.SUM.value, 55);
  EXPECT_EQ(p.I.value, -2);  // the value that ended the last loop
  EXPECT_EQ(p.BY2.value, 6);
  EXPECT_EQ(p.DOWN.value, 10070401);  // 10, 7, 4, 1
  EXPECT_EQ(p.W.value, 56);           // EXIT at the first value above 50
  EXPECT_EQ(p.R.value, 5);
}

TEST(StPrograms, ArrayIndexOutOfRangeReadsZeroAndWritesNothing) {
  ResetLogCount();
  P_ARRAY p{};
  run(p, P_ARRAY_init__, P_ARRAY_body__, 1);
  EXPECT_EQ(p.OUTSIDE.value, 0);
  EXPECT_EQ(p.A[3].value, 44);  // A[4]
  EXPECT_EQ(p.INSIDE.value, 44);
  EXPECT_EQ(p.SUM.value, 10 + 20 + 30 + 44);
  EXPECT_EQ(p.P[1].X.value, 2);
  EXPECT_EQ(p.P[0].X.value, 1);
  EXPECT_FLOAT_EQ(p.P[0].Y.value, 2.5f);
  EXPECT_FLOAT_EQ(p.PT.Y.value, 5.0f);
  EXPECT_EQ(p.GIVEN.X.value, 1);  // the type's initial value where the declaration gives none
  EXPECT_FLOAT_EQ(p.GIVEN.Y.value, -1.0f);
  EXPECT_EQ(p.GIVEN_ALL[0].X.value, 5);
  EXPECT_FLOAT_EQ(p.GIVEN_ALL[0].Y.value, 0.5f);
  EXPECT_EQ(p.GIVEN_ALL[1].X.value, 6);
  EXPECT_FLOAT_EQ(p.GIVEN_ALL[1].Y.value, 2.5f);
  EXPECT_EQ(GetLogCount(0), 2u);  // the read and the write of A[7]
  EXPECT_EQ(last_log(0), "P_ARRAY: A index out of range at line 157");
}

TEST(StPrograms, FunctionsAndBlocksCalledByNameAndPosition) {
  P_CALLS p{};
  run(p, P_CALLS_init__, P_CALLS_body__, 3);
  EXPECT_EQ(p.T.value, 15);
  EXPECT_EQ(p.C.value, 3);
  EXPECT_FLOAT_EQ(p.S1.value, 4.5f);
  EXPECT_FLOAT_EQ(p.S2.value, 8.0f);
  EXPECT_EQ(p.OFF.CALLS.value, 0);  // EN FALSE: the body does not run
  EXPECT_EQ(p.OFF.ENO.value, 0);
  EXPECT_EQ(p.ACC.ENO.value, 1);
  EXPECT_EQ(p.MX.value, 9);
  EXPECT_EQ(p.MN.value, 2);
  EXPECT_EQ(p.LIM.value, 100);
  EXPECT_EQ(p.MUXED.value, 30);
  EXPECT_EQ(p.SELECTED.value, 2);
  EXPECT_EQ(p.GT3.value, 1);
}

TEST(StPrograms, FunctionOutputsAndInOuts) {
  P_FUNC_PARAMS p{};
  P_FUNC_PARAMS_init__(&p, 0);
  p.FORCED_Q.flags |= CELL_FORCED;  // an output taken with '=>' keeps a forced value
  p.FORCED_Q.value = 33;
  P_FUNC_PARAMS_body__(&p);
  EXPECT_EQ(p.OK.value, 1);
  EXPECT_EQ(p.QQ.value, 3);
  EXPECT_EQ(p.RR.value, 2);  // INT widened into a DINT
  EXPECT_EQ(p.BAD.value, 0);
  EXPECT_EQ(p.ZQ.value, -1);     // handed over by the RETURN
  EXPECT_EQ(p.COUNT.value, 16);  // the caller's cell, by position and by name
  EXPECT_EQ(p.SEEN.value, 15 + 16);
  EXPECT_EQ(p.SLOTS[1].value, 4);  // SLOTS[2]
  // SLOTS[9] is out of range: the function works on a zero of its own, nothing of the
  // program's is written, and the site is reported.
  EXPECT_EQ(p.FAR_SEEN.value, 1);
  EXPECT_EQ(p.SLOTS[0].value, 0);
  EXPECT_EQ(p.SLOTS[2].value, 0);
  EXPECT_EQ(p.FAR.value, 9);
  EXPECT_EQ(text_of(p.SHORT), "ab");  // the STRING[3] input keeps 'abc', SHORT two of them
  EXPECT_EQ(text_of(p.LONGER), "xy");
  EXPECT_EQ(p.LENGTHS.value, 3 + 2);
  EXPECT_EQ(p.FORCED_Q.value, 33);
  EXPECT_EQ(p.IDX_Q[0].value, 0);
  EXPECT_EQ(p.IDX_Q[1].value, 0);
}

constexpr int64_t kMs = 1000000;

// The timers against their timing charts, on the monotonic time of the cycle.
TEST(StPrograms, TimersFollowTheirCharts) {
  P_TIMERS p{};
  P_TIMERS_init__(&p, 0);
  struct Step {
    int64_t at_ms;
    bool in;
    bool ton_q, tof_q, tp_q;
    int64_t ton_et_ms, tp_et_ms;
  } chart[] = {
      {0, false, false, false, false, 0, 0},    {10, true, false, true, true, 0, 0},
      {60, true, false, true, true, 50, 50},    {110, true, true, true, false, 100, 100},
      {500, true, true, true, false, 100, 100}, {510, false, false, true, false, 0, 0},
      {560, true, false, true, true, 0, 0},     {570, false, false, true, true, 0, 10},
      {700, false, false, false, false, 0, 0},
  };
  for (const Step &s : chart) {
    iec_cycle_ns = 1000 * kMs + s.at_ms * kMs;
    p.IN.value = s.in;
    P_TIMERS_body__(&p);
    EXPECT_EQ(p.TON_Q.value, s.ton_q) << "at " << s.at_ms;
    EXPECT_EQ(p.TOF_Q.value, s.tof_q) << "at " << s.at_ms;
    EXPECT_EQ(p.TP_Q.value, s.tp_q) << "at " << s.at_ms;
    EXPECT_EQ(p.TON_ET.value, s.ton_et_ms * kMs) << "at " << s.at_ms;
    EXPECT_EQ(p.TP_ET.value, s.tp_et_ms * kMs) << "at " << s.at_ms;
  }
}

TEST(StPrograms, CountersEdgesAndLatches) {
  P_COUNTERS p{};
  P_COUNTERS_init__(&p, 0);
  p.RESET.value = 1;  // loads CTD with PV
  P_COUNTERS_body__(&p);
  EXPECT_EQ(p.DOWN_CV.value, 2);
  p.RESET.value = 0;
  for (int i = 0; i < 4; i++) {
    p.PULSE.value = 1;
    P_COUNTERS_body__(&p);
    p.PULSE.value = 0;
    P_COUNTERS_body__(&p);
  }
  EXPECT_EQ(p.UP_CV.value, 4);
  EXPECT_EQ(p.UP_Q.value, 1);
  EXPECT_EQ(p.DOWN_CV.value, -2);
  EXPECT_EQ(p.DOWN_Q.value, 1);
  EXPECT_EQ(p.BOTH_CV.value, 4);
  EXPECT_EQ(p.RISES.value, 4);
  EXPECT_EQ(p.FALLS.value, 4);
  p.SET.value = 1;
  P_COUNTERS_body__(&p);
  EXPECT_EQ(p.SR_Q.value, 1);  // set wins
  EXPECT_EQ(p.RS_Q.value, 0);  // reset wins
  p.RESET.value = 1;
  P_COUNTERS_body__(&p);
  EXPECT_EQ(p.UP_CV.value, 0);
  EXPECT_EQ(p.UP_Q.value, 0);
}

TEST(StPrograms, ForcedVariablesKeepTheirValueUnderEveryStatement) {
  P_FORCED p{};
  P_FORCED_init__(&p, 0);
  p.V.flags |= CELL_FORCED | 0x08;
  p.V.value = 42;
  p.I.flags |= CELL_FORCED;  // a forced FOR control variable cannot hold the loop
  p.I.value = 2;
  p.TQ.flags |= CELL_FORCED;    // nor an output written through '=>'
  p.T.IN.flags |= CELL_FORCED;  // nor a block input written by the call
  p.CALLED.flags |= CELL_FORCED;
  p.BB.flags |= CELL_FORCED;  // a BOOL byte of 2, as a force may leave it, reads as TRUE
  p.BB.value = 2;
  for (int i = 0; i < 3; i++)
    P_FORCED_body__(&p);
  EXPECT_EQ(p.V.value, 42);
  EXPECT_EQ(p.V.flags, CELL_FORCED | 0x08);
  EXPECT_EQ(p.COUNT.value, 3);
  EXPECT_EQ(p.LOOPS.value, 3);
  EXPECT_EQ(p.I.value, 2);
  EXPECT_EQ(p.T.IN.value, 0);
  EXPECT_EQ(p.TQ.value, 0);
  EXPECT_EQ(p.CALLED.value, 0);
  EXPECT_EQ(p.BW.value, 1);
  // Init writes even a forced cell and leaves it forced.
  P_FORCED_init__(&p, 0);
  EXPECT_EQ(p.V.value, 0);
  EXPECT_EQ(p.V.flags, CELL_FORCED | 0x08);
}

TEST(StPrograms, LiteralsOfEveryForm) {
  P_LITERALS p{};
  run(p, P_LITERALS_init__, P_LITERALS_body__, 1);
  EXPECT_EQ(p.T1.value, ((3600 + 120 + 3) * 1000 + 4) * kMs);
  EXPECT_EQ(p.T2.value, -1500 * kMs);
  EXPECT_EQ(p.D1.value, 86400 * 1000 * kMs);
  EXPECT_EQ(p.TD.value, 3600 * 1000 * kMs);
  EXPECT_EQ(p.DT1.value, 60 * 1000 * kMs);
  EXPECT_EQ(p.B2.value, 0xAA);
  EXPECT_EQ(p.O8.value, 511);
  EXPECT_EQ(p.H.value, 0xFF);
  EXPECT_EQ(p.U.value, 1000000);
  EXPECT_EQ(p.MS.value, 3723004);
  EXPECT_EQ(p.SUM.value, (3723004 + 1000 - 1500 - 4) * kMs);
  EXPECT_EQ(p.ENUMV.value, 0);  // the enumeration's declared initial value
}

TEST(StPrograms, OperatorsBindInIecOrder) {
  P_PRECEDENCE p{};
  run(p, P_PRECEDENCE_init__, P_PRECEDENCE_body__, 1);
  EXPECT_EQ(p.A.value, 11);
  EXPECT_DOUBLE_EQ(p.B.value, -4.0);
  EXPECT_EQ(p.C.value, 1);
  EXPECT_EQ(p.D.value, 1);
  EXPECT_EQ(p.E.value, 6);
  EXPECT_EQ(p.F.value, 1);
  EXPECT_EQ(p.G.value, 0xFC);
}

TEST(StPrograms, RetainedVariablesCarryTheRetainFlag) {
  P_RETAIN p{};
  P_RETAIN_init__(&p, 0);
  EXPECT_EQ(p.KEPT.flags & CELL_RETAIN, CELL_RETAIN);
  EXPECT_EQ(p.PLAIN.flags & CELL_RETAIN, 0);
  EXPECT_EQ(p.KEPT.value, 3);
}

TEST(StPrograms, BcdConvertsEveryWidthAndFaultsToZero) {
  ResetLogCount();
  P_BCD p{};
  run(p, P_BCD_init__, P_BCD_body__, 3);
  EXPECT_EQ(p.COUNT.value, 0x0021);  // 3 * 7, encoded on the third cycle
  EXPECT_EQ(p.BACK.value, 21);
  EXPECT_EQ(p.B0.value, 0);
  EXPECT_EQ(p.B99.value, 99);
  EXPECT_EQ(p.W.value, 9999);
  EXPECT_EQ(p.D.value, 12345678u);
  EXPECT_EQ(p.L.value, 9999999999999999u);
  EXPECT_EQ(p.E0.value, 0);
  EXPECT_EQ(p.E99.value, 0x99);
  EXPECT_EQ(p.EW.value, 0x9999);
  EXPECT_EQ(p.ED.value, 0x99999999u);
  EXPECT_EQ(p.EL.value, 0x9999999999999999u);
  EXPECT_EQ(p.ROUND.value, 12345678u);
  // A nibble above 9 in either place, a number past the width's digits: 0, not a wrap.
  EXPECT_EQ(p.TOP_NIBBLE.value, 0);
  EXPECT_EQ(p.LOW_NIBBLE.value, 0);
  EXPECT_EQ(p.TOO_BIG.value, 0);
  EXPECT_EQ(p.TOO_BIG_L.value, 0u);
  EXPECT_EQ(p.WIDE.value, 0u);  // the call's own BYTE counts the digits, not the DWORD
  // Five sites, each once in three cycles.
  ASSERT_EQ(GetLogCount(0), 5u);
  EXPECT_EQ(last_log(0), "P_BCD: value too large for BCD in WIDE at line 339");
}

}  // namespace
