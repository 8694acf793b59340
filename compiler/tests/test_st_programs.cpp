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
  EXPECT_EQ(p.st_I.value, -32768);
  EXPECT_EQ(p.st_S.value, 127);
  EXPECT_EQ(p.st_D.value, INT32_MIN);
  EXPECT_EQ(p.st_U.value, 65535);
  EXPECT_EQ(p.st_B.value, 144);  // 400 mod 256
  EXPECT_EQ(p.st_L.value, INT64_MIN);
  EXPECT_EQ(p.st_Q.value, -32768);  // the most negative INT divided by -1 wraps
  EXPECT_EQ(p.st_N.value, -32768);  // negated as an INT, then widened
  EXPECT_EQ(p.st_W.value, 0x7FFE);
  EXPECT_EQ(p.st_UL.value, 0u);
  EXPECT_EQ(p.st_LW.value, UINT64_MAX);
}

TEST(StPrograms, DivisionByZeroGivesZeroAndLogsOncePerSite) {
  ResetLogCount();
  P_DIV p{};
  run(p, P_DIV_init__, P_DIV_body__, 3);
  EXPECT_EQ(p.st_Q.value, 0);
  EXPECT_EQ(p.st_R.value, 0);
  EXPECT_EQ(p.st_MQ.value, -3);  // towards zero
  EXPECT_EQ(p.st_MR.value, -1);
  EXPECT_TRUE(std::isinf(p.st_FQ.value));  // a real division by zero is IEEE's
  EXPECT_EQ(p.st_TQ.value, 250000000);
  EXPECT_FLOAT_EQ(p.st_F.value, 4.5f);
  // Two sites, each once in three cycles, naming the POU, the variable and the line.
  ASSERT_EQ(GetLogCount(0), 2u);
  EXPECT_EQ(last_log(0), "P_DIV: division by zero in R at line 31");
}

TEST(StPrograms, ShiftsAndRotationsByTheWidthOrMore) {
  P_BITS p{};
  run(p, P_BITS_init__, P_BITS_body__, 1);
  EXPECT_EQ(p.st_A.value, 0x8000);
  EXPECT_EQ(p.st_B.value, 0);
  EXPECT_EQ(p.st_C.value, 0);
  EXPECT_EQ(p.st_D.value, 0x03);
  EXPECT_EQ(p.st_E.value, 0xC0);
  EXPECT_EQ(p.st_F.value, 0x8001u);
  EXPECT_EQ(p.st_G.value, 0x1001);  // AND before OR
  EXPECT_EQ(p.st_H.value, 1);
  EXPECT_EQ(p.st_K.value, 1u);
}

TEST(StPrograms, RealsRoundToNearestEvenAndConvert) {
  P_REAL p{};
  run(p, P_REAL_init__, P_REAL_body__, 1);
  EXPECT_EQ(p.st_R1.value, 2);
  EXPECT_EQ(p.st_R2.value, 4);
  EXPECT_EQ(p.st_R3.value, -2);
  EXPECT_EQ(p.st_R4.value, INT32_MAX);  // out of range: stops at its end
  EXPECT_EQ(p.st_T1.value, -2);
  EXPECT_DOUBLE_EQ(p.st_X.value, 1028.0);
  EXPECT_FLOAT_EQ(p.st_Y.value, 30.0f);
  EXPECT_FLOAT_EQ(p.st_Z.value, 3.25f);
  EXPECT_NEAR(p.st_E.value, 2.0, 1e-12);
  EXPECT_EQ(p.st_BIG.value, 44);  // 300 mod 256
  EXPECT_FLOAT_EQ(p.st_I2R.value, 7.0f);
  EXPECT_NEAR(p.st_K.value, 1.0, 1e-12);
}

TEST(StPrograms, StringFunctionsAndTheLengthLimit) {
  P_STR p{};
  run(p, P_STR_init__, P_STR_body__, 1);
  EXPECT_EQ(text_of(p.st_C), "Hello, World");
  EXPECT_EQ(p.st_N.value, 12);
  EXPECT_EQ(text_of(p.st_L), "Hel");
  EXPECT_EQ(text_of(p.st_R), "rld");
  EXPECT_EQ(text_of(p.st_M), "lo");  // 2 characters from the 4th
  EXPECT_EQ(p.st_F.value, 8);
  EXPECT_EQ(text_of(p.st_I), "HeXXllo");
  EXPECT_EQ(text_of(p.st_D), "Hello");  // 7 characters from the 6th
  EXPECT_EQ(text_of(p.st_P), "Hello, There");
  EXPECT_EQ(p.st_LONG.value.length, 126);  // 140 characters cut to the 126 a STRING holds
  EXPECT_EQ(text_of(p.st_ESC), "'\n$");
  EXPECT_EQ(text_of(p.st_NUM), "-42");
  // Integers to text at the ends of their widths.
  EXPECT_EQ(text_of(p.st_LMIN), "-9223372036854775808");
  EXPECT_EQ(text_of(p.st_UMAX), "18446744073709551615");
  EXPECT_EQ(text_of(p.st_ZERO), "0");
  EXPECT_EQ(text_of(p.st_SMIN), "-128");
  EXPECT_EQ(p.st_BACK.value, -42);
  EXPECT_EQ(p.st_EQ.value, 1);
  EXPECT_EQ(p.st_LT.value, 1);
  EXPECT_EQ(text_of(p.st_SHORT),
            "abcd");  // STRING[4] keeps 4 characters, also of its initial value
  EXPECT_EQ(text_of(p.st_SHORTER[1]), "ab");
}

TEST(StPrograms, EveryStatementForm) {
  P_FLOW p{};
  P_FLOW_init__(&p, 0);
  const int16_t case_out[] = {10, 20, 20, 30, 30, 30, -1};
  for (int cycle = 0; cycle < 7; cycle++) {
    P_FLOW_body__(&p);
    EXPECT_EQ(p.st_CASE_OUT.value, case_out[cycle]) << "cycle " << cycle;
    EXPECT_EQ(p.st_ELSIF_OUT.value, cycle < 2 ? cycle + 1 : 3);
    EXPECT_EQ(p.st_X.value, cycle < 2 ? 2 : 1) << "RETURN from cycle 3 on";
  }
  EXPECT_EQ(p.st_MODE_OUT.value, 2);
  EXPECT_EQ(p.st_SUM.value, 55);
  EXPECT_EQ(p.st_I.value, -2);  // the value that ended the last loop
  EXPECT_EQ(p.st_BY2.value, 6);
  EXPECT_EQ(p.st_DOWN.value, 10070401);  // 10, 7, 4, 1
  EXPECT_EQ(p.st_W.value, 56);           // EXIT at the first value above 50
  EXPECT_EQ(p.st_R.value, 5);
}

TEST(StPrograms, ArrayIndexOutOfRangeReadsZeroAndWritesNothing) {
  ResetLogCount();
  P_ARRAY p{};
  run(p, P_ARRAY_init__, P_ARRAY_body__, 1);
  EXPECT_EQ(p.st_OUTSIDE.value, 0);
  EXPECT_EQ(p.st_A[3].value, 44);  // A[4]
  EXPECT_EQ(p.st_INSIDE.value, 44);
  EXPECT_EQ(p.st_SUM.value, 10 + 20 + 30 + 44);
  EXPECT_EQ(p.st_P[1].st_X.value, 2);
  EXPECT_EQ(p.st_P[0].st_X.value, 1);
  EXPECT_FLOAT_EQ(p.st_P[0].st_Y.value, 2.5f);
  EXPECT_FLOAT_EQ(p.st_PT.st_Y.value, 5.0f);
  EXPECT_EQ(p.st_GIVEN.st_X.value, 1);  // the type's initial value where the declaration gives none
  EXPECT_FLOAT_EQ(p.st_GIVEN.st_Y.value, -1.0f);
  EXPECT_EQ(p.st_GIVEN_ALL[0].st_X.value, 5);
  EXPECT_FLOAT_EQ(p.st_GIVEN_ALL[0].st_Y.value, 0.5f);
  EXPECT_EQ(p.st_GIVEN_ALL[1].st_X.value, 6);
  EXPECT_FLOAT_EQ(p.st_GIVEN_ALL[1].st_Y.value, 2.5f);
  EXPECT_EQ(GetLogCount(0), 2u);  // the read and the write of A[7]
  EXPECT_EQ(last_log(0), "P_ARRAY: A index out of range at line 157");
}

TEST(StPrograms, FunctionsAndBlocksCalledByNameAndPosition) {
  P_CALLS p{};
  run(p, P_CALLS_init__, P_CALLS_body__, 3);
  EXPECT_EQ(p.st_T.value, 15);
  EXPECT_EQ(p.st_C.value, 3);
  EXPECT_FLOAT_EQ(p.st_S1.value, 4.5f);
  EXPECT_FLOAT_EQ(p.st_S2.value, 8.0f);
  EXPECT_EQ(p.st_OFF.st_CALLS.value, 0);  // EN FALSE: the body does not run
  EXPECT_EQ(p.st_OFF.st_ENO.value, 0);
  EXPECT_EQ(p.st_ACC.st_ENO.value, 1);
  EXPECT_EQ(p.st_MX.value, 9);
  EXPECT_EQ(p.st_MN.value, 2);
  EXPECT_EQ(p.st_LIM.value, 100);
  EXPECT_EQ(p.st_MUXED.value, 30);
  EXPECT_EQ(p.st_SELECTED.value, 2);
  EXPECT_EQ(p.st_GT3.value, 1);
}

TEST(StPrograms, FunctionOutputsAndInOuts) {
  P_FUNC_PARAMS p{};
  P_FUNC_PARAMS_init__(&p, 0);
  p.st_FORCED_Q.flags |= CELL_FORCED;  // an output taken with '=>' keeps a forced value
  p.st_FORCED_Q.value = 33;
  P_FUNC_PARAMS_body__(&p);
  EXPECT_EQ(p.st_OK.value, 1);
  EXPECT_EQ(p.st_QQ.value, 3);
  EXPECT_EQ(p.st_RR.value, 2);  // INT widened into a DINT
  EXPECT_EQ(p.st_BAD.value, 0);
  EXPECT_EQ(p.st_ZQ.value, -1);     // handed over by the RETURN
  EXPECT_EQ(p.st_COUNT.value, 16);  // the caller's cell, by position and by name
  EXPECT_EQ(p.st_SEEN.value, 15 + 16);
  EXPECT_EQ(p.st_SLOTS[1].value, 4);  // SLOTS[2]
  // SLOTS[9] is out of range: the function works on a zero of its own, nothing of the
  // program's is written, and the site is reported.
  EXPECT_EQ(p.st_FAR_SEEN.value, 1);
  EXPECT_EQ(p.st_SLOTS[0].value, 0);
  EXPECT_EQ(p.st_SLOTS[2].value, 0);
  EXPECT_EQ(p.st_FAR.value, 9);
  EXPECT_EQ(text_of(p.st_SHORT), "ab");  // the STRING[3] input keeps 'abc', SHORT two of them
  EXPECT_EQ(text_of(p.st_LONGER), "xy");
  EXPECT_EQ(p.st_LENGTHS.value, 3 + 2);
  EXPECT_EQ(p.st_FORCED_Q.value, 33);
  EXPECT_EQ(p.st_IDX_Q[0].value, 0);
  EXPECT_EQ(p.st_IDX_Q[1].value, 0);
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
    p.st_IN.value = s.in;
    P_TIMERS_body__(&p);
    EXPECT_EQ(p.st_TON_Q.value, s.ton_q) << "at " << s.at_ms;
    EXPECT_EQ(p.st_TOF_Q.value, s.tof_q) << "at " << s.at_ms;
    EXPECT_EQ(p.st_TP_Q.value, s.tp_q) << "at " << s.at_ms;
    EXPECT_EQ(p.st_TON_ET.value, s.ton_et_ms * kMs) << "at " << s.at_ms;
    EXPECT_EQ(p.st_TP_ET.value, s.tp_et_ms * kMs) << "at " << s.at_ms;
  }
}

TEST(StPrograms, CountersEdgesAndLatches) {
  P_COUNTERS p{};
  P_COUNTERS_init__(&p, 0);
  p.st_RESET.value = 1;  // loads CTD with PV
  P_COUNTERS_body__(&p);
  EXPECT_EQ(p.st_DOWN_CV.value, 2);
  p.st_RESET.value = 0;
  for (int i = 0; i < 4; i++) {
    p.st_PULSE.value = 1;
    P_COUNTERS_body__(&p);
    p.st_PULSE.value = 0;
    P_COUNTERS_body__(&p);
  }
  EXPECT_EQ(p.st_UP_CV.value, 4);
  EXPECT_EQ(p.st_UP_Q.value, 1);
  EXPECT_EQ(p.st_DOWN_CV.value, -2);
  EXPECT_EQ(p.st_DOWN_Q.value, 1);
  EXPECT_EQ(p.st_BOTH_CV.value, 4);
  EXPECT_EQ(p.st_RISES.value, 4);
  EXPECT_EQ(p.st_FALLS.value, 4);
  p.st_SET.value = 1;
  P_COUNTERS_body__(&p);
  EXPECT_EQ(p.st_SR_Q.value, 1);  // set wins
  EXPECT_EQ(p.st_RS_Q.value, 0);  // reset wins
  p.st_RESET.value = 1;
  P_COUNTERS_body__(&p);
  EXPECT_EQ(p.st_UP_CV.value, 0);
  EXPECT_EQ(p.st_UP_Q.value, 0);
}

TEST(StPrograms, ForcedVariablesKeepTheirValueUnderEveryStatement) {
  P_FORCED p{};
  P_FORCED_init__(&p, 0);
  p.st_V.flags |= CELL_FORCED | 0x08;
  p.st_V.value = 42;
  p.st_I.flags |= CELL_FORCED;  // a forced FOR control variable cannot hold the loop
  p.st_I.value = 2;
  p.st_TQ.flags |= CELL_FORCED;       // nor an output written through '=>'
  p.st_T.st_IN.flags |= CELL_FORCED;  // nor a block input written by the call
  p.st_CALLED.flags |= CELL_FORCED;
  p.st_BB.flags |= CELL_FORCED;  // a BOOL byte of 2, as a force may leave it, reads as TRUE
  p.st_BB.value = 2;
  for (int i = 0; i < 3; i++)
    P_FORCED_body__(&p);
  EXPECT_EQ(p.st_V.value, 42);
  EXPECT_EQ(p.st_V.flags, CELL_FORCED | 0x08);
  EXPECT_EQ(p.st_COUNT.value, 3);
  EXPECT_EQ(p.st_LOOPS.value, 3);
  EXPECT_EQ(p.st_I.value, 2);
  EXPECT_EQ(p.st_T.st_IN.value, 0);
  EXPECT_EQ(p.st_TQ.value, 0);
  EXPECT_EQ(p.st_CALLED.value, 0);
  EXPECT_EQ(p.st_BW.value, 1);
  // Init writes even a forced cell and leaves it forced.
  P_FORCED_init__(&p, 0);
  EXPECT_EQ(p.st_V.value, 0);
  EXPECT_EQ(p.st_V.flags, CELL_FORCED | 0x08);
}

TEST(StPrograms, LiteralsOfEveryForm) {
  P_LITERALS p{};
  run(p, P_LITERALS_init__, P_LITERALS_body__, 1);
  EXPECT_EQ(p.st_T1.value, ((3600 + 120 + 3) * 1000 + 4) * kMs);
  EXPECT_EQ(p.st_T2.value, -1500 * kMs);
  EXPECT_EQ(p.st_D1.value, 86400 * 1000 * kMs);
  EXPECT_EQ(p.st_TD.value, 3600 * 1000 * kMs);
  EXPECT_EQ(p.st_DT1.value, 60 * 1000 * kMs);
  EXPECT_EQ(p.st_B2.value, 0xAA);
  EXPECT_EQ(p.st_O8.value, 511);
  EXPECT_EQ(p.st_H.value, 0xFF);
  EXPECT_EQ(p.st_U.value, 1000000);
  EXPECT_EQ(p.st_MS.value, 3723004);
  EXPECT_EQ(p.st_SUM.value, (3723004 + 1000 - 1500 - 4) * kMs);
  EXPECT_EQ(p.st_ENUMV.value, 0);  // the enumeration's declared initial value
}

TEST(StPrograms, OperatorsBindInIecOrder) {
  P_PRECEDENCE p{};
  run(p, P_PRECEDENCE_init__, P_PRECEDENCE_body__, 1);
  EXPECT_EQ(p.st_A.value, 11);
  EXPECT_DOUBLE_EQ(p.st_B.value, -4.0);
  EXPECT_EQ(p.st_C.value, 1);
  EXPECT_EQ(p.st_D.value, 1);
  EXPECT_EQ(p.st_E.value, 6);
  EXPECT_EQ(p.st_F.value, 1);
  EXPECT_EQ(p.st_G.value, 0xFC);
}

TEST(StPrograms, RetainedVariablesCarryTheRetainFlag) {
  P_RETAIN p{};
  P_RETAIN_init__(&p, 0);
  EXPECT_EQ(p.st_KEPT.flags & CELL_RETAIN, CELL_RETAIN);
  EXPECT_EQ(p.st_PLAIN.flags & CELL_RETAIN, 0);
  EXPECT_EQ(p.st_KEPT.value, 3);
}

TEST(StPrograms, BcdConvertsEveryWidthAndFaultsToZero) {
  ResetLogCount();
  P_BCD p{};
  run(p, P_BCD_init__, P_BCD_body__, 3);
  EXPECT_EQ(p.st_COUNT.value, 0x0021);  // 3 * 7, encoded on the third cycle
  EXPECT_EQ(p.st_BACK.value, 21);
  EXPECT_EQ(p.st_B0.value, 0);
  EXPECT_EQ(p.st_B99.value, 99);
  EXPECT_EQ(p.st_W.value, 9999);
  EXPECT_EQ(p.st_D.value, 12345678u);
  EXPECT_EQ(p.st_L.value, 9999999999999999u);
  EXPECT_EQ(p.st_E0.value, 0);
  EXPECT_EQ(p.st_E99.value, 0x99);
  EXPECT_EQ(p.st_EW.value, 0x9999);
  EXPECT_EQ(p.st_ED.value, 0x99999999u);
  EXPECT_EQ(p.st_EL.value, 0x9999999999999999u);
  EXPECT_EQ(p.st_ROUND.value, 12345678u);
  // A nibble above 9 in either place, a number past the width's digits: 0, not a wrap.
  EXPECT_EQ(p.st_TOP_NIBBLE.value, 0);
  EXPECT_EQ(p.st_LOW_NIBBLE.value, 0);
  EXPECT_EQ(p.st_TOO_BIG.value, 0);
  EXPECT_EQ(p.st_TOO_BIG_L.value, 0u);
  EXPECT_EQ(p.st_WIDE.value, 0u);  // the call's own BYTE counts the digits, not the DWORD
  // Five sites, each once in three cycles.
  ASSERT_EQ(GetLogCount(0), 5u);
  EXPECT_EQ(last_log(0), "P_BCD: value too large for BCD in WIDE at line 339");
}

}  // namespace

namespace {

TEST(StPrograms, NamesOfCAndWindowsMacrosAndKeywordsAreTheProgramsOwn) {
  P_NAMES p{};
  run(p, P_NAMES_init__, P_NAMES_body__, 2);
  EXPECT_EQ(p.st_MIN.value, 9);
  EXPECT_EQ(p.st_ERRNO.value, 9);
  EXPECT_FLOAT_EQ(p.st_NAN.value, 6.0f);
  EXPECT_EQ(p.st_SELF_EQUAL.value, 1);
  EXPECT_EQ(p.st_SELF_LESS.value, 0);
  EXPECT_EQ(p.st_NEVER_NEGATIVE.value, 1);
  EXPECT_EQ(p.st_P.value, 9);
  EXPECT_EQ(p.st_STDIN.st_STDIN.value, 4 + 2 * 8);
  EXPECT_FLOAT_EQ(p.st_STDIN.st_EOF.value, 0.5f);
  EXPECT_EQ(p.st_NULL_.value, 0);  // NEAR
  EXPECT_EQ(p.st_EOF_OUT.value, 12);
  EXPECT_EQ(p.st_DIFF.value, 8);
  EXPECT_EQ(p.st_OUT.value, 2 + 2);  // IN * 2 plus two calls
}

}  // namespace

namespace {

TEST(StPrograms, LiteralsTakeTheTypeOfTheirPlaceAndRealsStopAtTheIntegersRange) {
  ResetLogCount();
  P_IEC_LITERALS p{};
  run(p, P_IEC_LITERALS_init__, P_IEC_LITERALS_body__, 2);
  EXPECT_FLOAT_EQ(p.st_R_SQRT.value, 1.41421356f);
  EXPECT_FLOAT_EQ(p.st_R_ABS.value, 1.5f);
  EXPECT_FLOAT_EQ(p.st_R_EXPT.value, 8.0f);
  EXPECT_FLOAT_EQ(p.st_R_SIN.value, 0.0f);
  EXPECT_FLOAT_EQ(p.st_R_POW.value, 2.0f);
  EXPECT_FLOAT_EQ(p.st_R_LN.value, 1.38629436f);
  EXPECT_EQ(p.st_I_LEN.value, 3);
  EXPECT_EQ(p.st_I_FIND.value, 3);
  EXPECT_EQ(p.st_I_ABS.value, 5);
  EXPECT_FLOAT_EQ(p.st_POW_LEFT.value, 64.0f);  // (2 ** 2) ** 3
  EXPECT_FLOAT_EQ(p.st_NEG_EXP.value, 0.5f);
  EXPECT_EQ(p.st_D1.value, INT32_MAX);
  EXPECT_EQ(p.st_I1.value, 32767);
  EXPECT_EQ(p.st_I2.value, -32768);
  EXPECT_EQ(p.st_U1.value, 0);
  EXPECT_EQ(p.st_L1.value, INT64_MAX);
  EXPECT_EQ(p.st_T1.value, INT32_MIN);
  EXPECT_EQ(p.st_D2.value, 32767);  // the call's own INT, then widened
  EXPECT_EQ(p.st_IN_RANGE.value, -32768);
  EXPECT_EQ(p.st_L2.value, INT64_MIN);
  // Seven sites out of range, each logged once in two cycles.
  ASSERT_EQ(GetLogCount(0), 7u);
  EXPECT_EQ(last_log(0), "P_IEC_LITERALS: value out of range for INT in D2 at line 415");
}

}  // namespace

namespace {

TEST(StPrograms, BitsAreReadAndStoredThroughTheirWholeWord) {
  ResetLogCount();
  P_BIT_ACCESS p{};
  P_BIT_ACCESS_init__(&p, 0);
  p.st_HELD.flags |= CELL_FORCED;  // a forced word keeps its value through a bit store
  P_BIT_ACCESS_body__(&p);
  EXPECT_EQ(p.st_B0.value, 0);
  EXPECT_EQ(p.st_B4.value, 1);
  EXPECT_EQ(p.st_B15.value, 1);  // the sign bit of an INT
  EXPECT_EQ(p.st_SET.value, 0x8008);
  EXPECT_EQ(p.st_CLR.value, -2);
  EXPECT_EQ(p.st_HELD.value, 0x0001);
  EXPECT_EQ(p.st_BYTES[0].value, 0);
  EXPECT_EQ(p.st_BYTES[1].value, 0x80);
  EXPECT_EQ(p.st_L.value, 0x8000000000000000u);
  EXPECT_EQ(p.st_TESTS.value, 1);
  ASSERT_EQ(GetLogCount(0), 1u);
  EXPECT_EQ(last_log(0), "P_BIT_ACCESS: BYTES index out of range at line 432");
  p.st_HELD.flags = 0;
  P_BIT_ACCESS_body__(&p);
  EXPECT_EQ(p.st_HELD.value, 0x0003);
}

TEST(StPrograms, OperatorsAsFunctionsExtendToMoreInputs) {
  ResetLogCount();
  P_OPERATOR_FUNCTIONS p{};
  run(p, P_OPERATOR_FUNCTIONS_init__, P_OPERATOR_FUNCTIONS_body__, 1);
  EXPECT_EQ(p.st_M.value, 1);
  EXPECT_EQ(p.st_MN.value, -1);
  EXPECT_EQ(p.st_S.value, 11);  // 1 + 2 + 3 + 4, then one more under IF AND(...)
  EXPECT_EQ(p.st_PR.value, 24);
  EXPECT_EQ(p.st_D.value, 6);
  EXPECT_EQ(p.st_Q.value, 3);
  EXPECT_EQ(p.st_Z.value, 0);
  EXPECT_EQ(p.st_Z2.value, 0);
  EXPECT_EQ(p.st_BA.value, 0);
  EXPECT_EQ(p.st_BO.value, 1);
  EXPECT_EQ(p.st_BX.value, 0);
  EXPECT_EQ(p.st_X3.value, 1);  // an odd count of TRUE
  EXPECT_EQ(p.st_WA.value, 0x0030);
  EXPECT_EQ(p.st_WN.value, 0xEDCB);
  EXPECT_EQ(p.st_NB.value, 1);
  EXPECT_EQ(p.st_G.value, 1);
  EXPECT_EQ(p.st_G2.value, 0);
  EXPECT_EQ(p.st_E.value, 1);
  EXPECT_EQ(p.st_NE_.value, 1);
  EXPECT_EQ(p.st_LT_.value, 1);
  ASSERT_EQ(GetLogCount(0), 2u);
  EXPECT_EQ(last_log(0), "P_OPERATOR_FUNCTIONS: division by zero in Z2 at line 451");
}

TEST(StPrograms, ContinueGoesOnWithTheNextPassOfEachLoop) {
  P_CONTINUE p{};
  run(p, P_CONTINUE_init__, P_CONTINUE_body__, 1);
  EXPECT_EQ(p.st_FOR_SUM.value, 1 + 3 + 5);
  EXPECT_EQ(p.st_I.value, 7);  // the step is taken after a CONTINUE too
  EXPECT_EQ(p.st_WHILE_SUM.value, 1 + 2 + 4 + 5 + 6);
  EXPECT_EQ(p.st_REPEAT_SUM.value, 3 + 4);
  EXPECT_EQ(p.st_N.value, 4);
}

TEST(StPrograms, StructuresArraysAndBlockInstancesNestInEachOther) {
  ResetLogCount();
  P_STRUCTURED p{};
  P_STRUCTURED_init__(&p, 0);
  P_STRUCTURED_body__(&p);
  EXPECT_EQ(p.st_Q2.value, 1);  // CONVEYORS[2]'s rising edge
  EXPECT_EQ(p.st_EDGE_Q.value, 1);
  P_STRUCTURED_body__(&p);
  EXPECT_EQ(p.st_Q1.value, 0);
  EXPECT_EQ(p.st_Q2.value, 0);
  EXPECT_EQ(p.st_EDGE_Q.value, 0);
  // Initial values of fields, of a field given in the structure's initial value, of a matrix.
  EXPECT_EQ(p.st_S.st_A[0].st_V[1].value, 2);
  EXPECT_EQ(p.st_S.st_S.st_V[0].value, 4);
  EXPECT_EQ(p.st_S.st_S.st_V[1].value, 0);
  EXPECT_EQ(p.st_M[0][1].value, 2);
  EXPECT_EQ(p.st_M[2][9].value, 0);
  // Stores through constant and variable indices at every level.
  EXPECT_EQ(p.st_S.st_A[1].st_F.value, 4);
  EXPECT_EQ(p.st_S.st_A[1].st_V[2].value, 9);
  EXPECT_EQ(p.st_M[0][3].value, 5);
  EXPECT_EQ(p.st_M[1][3].value, 6);
  EXPECT_EQ(p.st_X.value, 5 + 6 + 1);
  EXPECT_EQ(p.st_NESTED[1][0].value, 3);
  // Each element of the array of blocks is an instance of its own; the in-outs are the
  // caller's structure, array and instance.
  EXPECT_EQ(p.st_CONVEYORS[1].st_COUNT.value, 2);
  EXPECT_EQ(p.st_CONVEYORS[0].st_COUNT.value, 2);
  EXPECT_EQ(p.st_Q3.value, 1);
  EXPECT_EQ(p.st_S.st_S.st_F.value, 7 + 2);
  EXPECT_EQ(p.st_LIST[0].value, 0);
  EXPECT_EQ(p.st_LIST[1].value, 26);
  EXPECT_EQ(p.st_TOTAL.value, 0 + 26 + 7);
  EXPECT_EQ(p.st_COPY.st_S.st_F.value, 9);
  EXPECT_EQ(p.st_COPY.st_A[1].st_V[2].value, 9);
  ASSERT_EQ(GetLogCount(0), 2u);
  EXPECT_EQ(last_log(0), "P_STRUCTURED: CONVEYORS index out of range at line 552");
}

TEST(StPrograms, ReferencesReachTheirVariableAndANullOneIsAFault) {
  ResetLogCount();
  P_REFERENCES p{};
  run(p, P_REFERENCES_init__, P_REFERENCES_body__, 2);
  EXPECT_EQ(p.st_WAS_NULL.value, 1);
  EXPECT_EQ(p.st_NULL_READ.value, 0);
  EXPECT_EQ(p.st_R.value, &p.st_X);
  EXPECT_EQ(p.st_X.value, 21);
  EXPECT_EQ(p.st_SAME.value, 1);
  EXPECT_EQ(p.st_PARTS[1].st_F.value, 4);
  EXPECT_EQ(p.st_PARTS[1].st_V[2].value, 8);
  EXPECT_EQ(p.st_SECOND.st_VALUE.value, 42);
  EXPECT_EQ(p.st_DRIVES[1].st_COUNT.value, 2);
  EXPECT_EQ(p.st_FAR.value, nullptr);
  // Four sites, each once in two cycles: the null read, the null store, the index, FAR^.
  ASSERT_EQ(GetLogCount(0), 4u);
  EXPECT_EQ(last_log(0), "P_REFERENCES: null reference FAR at line 581");
  // A store through a reference is the target's own guarded store.
  p.st_X.flags |= CELL_FORCED;
  p.st_X.value = 99;
  p.st_SECOND.st_VALUE.flags |= CELL_FORCED;
  p.st_SECOND.st_VALUE.value = 1;
  P_REFERENCES_body__(&p);
  EXPECT_EQ(p.st_X.value, 99);
  EXPECT_EQ(p.st_SECOND.st_VALUE.value, 1);
}

}  // namespace

namespace {

TEST(StPrograms, InstancesAndReferencesReachBlocksDeclaredLater) {
  P_FORWARD p{};
  run(p, P_FORWARD_init__, P_FORWARD_body__, 2);
  EXPECT_EQ(p.st_LATER.st_N.value, 2);
  EXPECT_EQ(p.st_GOT.value, &p.st_USER.st_KEPT);
  EXPECT_EQ(p.st_VALUE.value, 4);
  EXPECT_EQ(p.st_USER.st_KEPT.value, 5);
}

}  // namespace
