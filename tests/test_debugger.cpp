// The debugger on the test thread alone: the table walk, trace and force registration, the
// publish step's passes, and the retain unit's walks over the same table, each publish run as
// the PLC thread would run it, over semaphores the fixture creates.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "karvon_app.h"
#include "runtime/internal.h"
#include "tests/debug_table.h"
#include "tests/fixtures.h"

// The program's generated header comes last: it takes back macro names an IEC name may use
// (INFINITE, BUFSIZ, ...), which the headers above still need.
#include "plc_app.h"

namespace {

class AppDebug : public DebugFixture {
 protected:
  void SetUp() override {
    DebugFixture::SetUp();
    config_init__();
    start(nullptr, 0);
  }
};

class TableDebug : public DebugFixture {
 protected:
  void SetUp() override {
    DebugFixture::SetUp();
    start(t.rows.data(), static_cast<uint32_t>(t.rows.size()));
  }
  TestTable t;
};

std::vector<const VariableDescriptor *> visited;
void record_visit(const VariableDescriptor *row) { visited.push_back(row); }

TEST_F(AppDebug, WalkVisitsTheFifteenRowsInOrder) {
  visited.clear();
  __for_each_variable_do(record_visit);
  ASSERT_EQ(visited.size(), 15u);
  for (size_t i = 0; i < 15; ++i)
    EXPECT_EQ(visited[i], &dbgvardsc[i]) << i;
}

TEST_F(TableDebug, WalkPassesOverCodeSixtyOnly) {
  visited.clear();
  __for_each_variable_do(record_visit);
  ASSERT_EQ(visited.size(), t.rows.size() - 1);
  for (uint32_t code = 0; code < kCodes; ++code)
    EXPECT_EQ(visited[code], &t.rows[code]);
  EXPECT_EQ(visited[60]->type, 61u);
  EXPECT_EQ(visited[61]->type, 0xFFFFFFFFu);
}

TEST_F(AppDebug, RetainSizeIsZeroAndPrintedAtEveryCall) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(GetRetainSize(), 0);
  EXPECT_EQ(GetRetainSize(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Retain size 0 \nRetain size 0 \n");
}

TEST_F(AppDebug, RowsOutOfRangeRegisterNothing) {
  ASSERT_EQ(RegisterDebugVariable(5, nullptr), 0);
  auto before = bytes_of(&RES0__INSTANCE0, sizeof RES0__INSTANCE0);
  uint16_t value = 0x1234;
  for (uint32_t row : {15u, 16u, 1000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(RegisterDebugVariable(row, nullptr), 0) << row;
    EXPECT_EQ(RegisterDebugVariable(row, &value), 0) << row;
  }
  EXPECT_EQ(bytes_of(&RES0__INSTANCE0, sizeof RES0__INSTANCE0), before);
  auto data = publish();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), 2u) << "only row 5, registered before";
}

TEST_F(TableDebug, RowsWithoutWidthRegisterNothing) {
  uint64_t value = ~0ull;
  auto before = bytes_of(&t.vars, sizeof t.vars);
  for (uint32_t row = kCodes; row < t.rows.size(); ++row) {
    EXPECT_EQ(RegisterDebugVariable(row, nullptr), 0);
    EXPECT_EQ(RegisterDebugVariable(row, &value), 0);
  }
  EXPECT_EQ(bytes_of(&t.vars, sizeof t.vars), before);
  auto data = publish();
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->empty());
}

// What the collect pass learned of an entry holds only while the entry names the same row of
// the same table: a host rewriting trace_list, or another table under the same row numbers,
// is traced by what it names now.
TEST_F(TableDebug, TracedRowsAreLookedUpAgainWhenTheListOrTheTableChanges) {
  t.fill(3, 1);
  t.fill(24, 2);
  t.fill(36, 3, 5);
  ASSERT_EQ(RegisterDebugVariable(3, nullptr), 0);
  ASSERT_EQ(RegisterDebugVariable(24, nullptr), 0);
  ASSERT_EQ(RegisterDebugVariable(36, nullptr), 0);
  auto encoded = [&](std::initializer_list<uint32_t> codes, const TestTable &table) {
    std::vector<uint8_t> all;
    for (uint32_t code : codes) {
      auto v = TestTable::encode(
          code,
          bytes_of(code >= 20 ? static_cast<uint8_t *>(table.target(code)) : table.var[code].own,
                   karvon_type_width(code)));
      all.insert(all.end(), v.begin(), v.end());
    }
    return all;
  };
  auto data = publish();
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, encoded({3, 24, 36}, t));

  trace_list[0] = 44;           // another row
  trace_list[1] = 0xFFFFFFFFu;  // out of range: packs nothing
  trace_list[2] = kCodes;       // code 60: packs nothing
  t.fill(44, 4);
  data = publish();
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, encoded({44}, t));

  TestTable other;
  other.fill(3, 9);
  other.install();
  ASSERT_EQ(RegisterDebugVariable(3, nullptr), 0);
  data = publish();
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, encoded({3}, other));
  EXPECT_NE(*data, encoded({3}, t));
}

// Every code forced at once: the value form in its cell, the reference forms each in the next
// slot of the force buffer; traced as the host decodes them; released by the reset.
TEST_F(TableDebug, EveryCodeForcesTracesAndReleasesByItsForm) {
  for (uint32_t code = 0; code < kCodes; ++code) {
    *t.var[code].flags = 0x01 | 0x08;  // bits nobody owns stay as they are
    t.fill(code, 0x40);
  }
  std::memset(force_buffer, 0xEE, sizeof force_buffer);
  std::memset(trace_buffer, 0xDD, sizeof trace_buffer);
  std::vector<std::vector<uint8_t>> forced(kCodes);
  for (uint32_t code = 0; code < kCodes; ++code)
    forced[code] = TestTable::pattern(code, 0x90);

  // Expected afterwards: only the value cells, the flags bytes and the targets change.
  auto expected_vars = bytes_of(&t.vars, sizeof t.vars);
  auto at = [&](const void *p) {
    return static_cast<size_t>(static_cast<const uint8_t *>(p) -
                               reinterpret_cast<const uint8_t *>(&t.vars));
  };
  uint32_t slot = 0;
  std::vector<uint32_t> slot_of(kCodes);
  for (uint32_t code = 0; code < kCodes; ++code) {
    const auto &v = t.var[code];
    expected_vars[at(v.flags)] |= CELL_FORCED;
    if (code < 20) {
      std::memcpy(&expected_vars[at(v.own)], forced[code].data(), v.width);
    } else {
      void *target = force_buffer + slot;
      std::memcpy(&expected_vars[at(v.cell)], &target, sizeof target);
      slot_of[code] = slot;
      slot += v.width;
    }
  }

  for (uint32_t code = 0; code < kCodes; ++code)
    ASSERT_EQ(RegisterDebugVariable(code, forced[code].data()), 0) << code;
  EXPECT_EQ(bytes_of(&t.vars, sizeof t.vars), expected_vars);
  for (uint32_t code = 20; code < kCodes; ++code)
    EXPECT_EQ(bytes_of(force_buffer + slot_of[code], t.var[code].width), forced[code]) << code;
  for (uint32_t i = slot; i < sizeof force_buffer; ++i)
    ASSERT_EQ(force_buffer[i], 0xEE) << "force buffer written at " << i;

  std::vector<uint8_t> expected;
  for (uint32_t code = 0; code < kCodes; ++code) {
    auto e = TestTable::encode(code, forced[code]);
    expected.insert(expected.end(), e.begin(), e.end());
  }
  auto data = publish();
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, expected);
  for (size_t i = expected.size(); i < sizeof trace_buffer; ++i)
    ASSERT_EQ(trace_buffer[i], 0xDD) << "trace buffer written at " << i;
  for (uint32_t code = 20; code < kCodes; ++code) {
    if (code < 40)
      EXPECT_EQ(t.own_bytes(code), TestTable::pattern(code, 0x40)) << "reference " << code;
    else
      EXPECT_EQ(t.own_bytes(code), forced[code]) << "write-back " << code;
  }

  ResetDebugVariables();
  for (uint32_t code = 0; code < kCodes; ++code) {
    EXPECT_EQ(*t.var[code].flags, 0x01 | 0x08) << code;
    if (code < 20)
      EXPECT_EQ(t.own_bytes(code), forced[code]) << "kept until the program stores " << code;
    else
      EXPECT_EQ(t.target(code), t.var[code].own) << code;
  }
  data = publish();
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->empty());

  // Traced again, the reference forms read their own locations.
  expected.clear();
  for (uint32_t code = 20; code < 40; ++code) {
    ASSERT_EQ(RegisterDebugVariable(code, nullptr), 0);
    auto e = TestTable::encode(code, TestTable::pattern(code, 0x40));
    expected.insert(expected.end(), e.begin(), e.end());
  }
  data = publish();
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, expected);
}

TEST_F(AppDebug, TracedThenForcedIsTracedTwice) {
  uint16_t forced = 0xBEEF;
  ASSERT_EQ(RegisterDebugVariable(5, nullptr), 0);
  ASSERT_EQ(RegisterDebugVariable(5, &forced), 0);
  auto data = publish();
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, (std::vector<uint8_t>{0xEF, 0xBE, 0xEF, 0xBE}));
}

TEST_F(AppDebug, ValueForceHoldsAgainstTheProgramUntilReset) {
  uint16_t zero = 0;
  IEC_BOOL on = 1;
  ASSERT_EQ(RegisterDebugVariable(6, &zero), 0);  // ONES_WORD
  ASSERT_EQ(RegisterDebugVariable(12, &on), 0);   // CLOCK_EDGE
  uint8_t toggle = RES0__INSTANCE0.st_TOGGLE_STATE.value;
  for (uint32_t tick = 1; tick <= 4; ++tick) {
    config_run__(tick);
    EXPECT_EQ(RES0__INSTANCE0.st_ONES_WORD.value, 0);
    EXPECT_EQ(RES0__INSTANCE0.st_CLOCK_EDGE.value, 1);
    EXPECT_NE(RES0__INSTANCE0.st_TOGGLE_STATE.value, toggle) << "toggles on every execution";
    toggle = RES0__INSTANCE0.st_TOGGLE_STATE.value;
  }
  ResetDebugVariables();
  EXPECT_EQ(RES0__INSTANCE0.st_ONES_WORD.value, 0) << "until the program stores again";
  EXPECT_EQ(RES0__INSTANCE0.st_ONES_WORD.flags, 0);
  config_run__(5);
  EXPECT_EQ(RES0__INSTANCE0.st_ONES_WORD.value, 0xFFFF);
  EXPECT_EQ(RES0__INSTANCE0.st_CLOCK_EDGE.value, 0) << "CLOCK_WORD stayed 0: no new edge";
}

// A failed registration undoes everything, also the forces of earlier calls. A buffer the host
// holds stays its own: no cycle repacks it under the host before its FreeDebugData.
struct FillCase {
  const char *name;
  int expected;
  uint32_t successes;  // registrations that still succeed after the three forces
  bool forcing;        // whether the filling registrations force
  bool holding;        // whether the host holds the last buffer when the registration fails
};

class FailedRegistration : public TableDebug, public testing::WithParamInterface<FillCase> {};

TEST_P(FailedRegistration, ResetsEverythingButNotTheHostsBuffer) {
  const FillCase &c = GetParam();
  uint32_t v = 0x11223344;
  std::vector<uint8_t> s = TestTable::pattern(56, 1);
  ASSERT_EQ(RegisterDebugVariable(0, &v), 0);
  ASSERT_EQ(RegisterDebugVariable(20, &v), 0);
  ASSERT_EQ(RegisterDebugVariable(56, s.data()), 0);
  auto held = publish(/*keep=*/c.holding);
  ASSERT_TRUE(held);

  uint8_t b = 7;
  for (uint32_t i = 0; i < c.successes; ++i)
    ASSERT_EQ(RegisterDebugVariable(2, c.forcing ? &b : nullptr), 0) << i;
  EXPECT_EQ(RegisterDebugVariable(2, c.forcing ? &b : nullptr), c.expected);

  for (uint32_t code : {0u, 20u, 56u, 2u})
    EXPECT_EQ(*t.var[code].flags, 0) << code;
  EXPECT_EQ(t.target(20), t.var[20].own);
  EXPECT_EQ(t.target(56), t.var[56].own);
  if (c.holding) {
    EXPECT_FALSE(publish()) << "the held buffer was repacked";
    EXPECT_EQ(bytes_of(trace_buffer, held->size()), *held);
    EXPECT_EQ(FreeDebugData(), 1) << "the buffer was still the host's";
  }
  auto data = publish();
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->empty());
}

INSTANTIATE_TEST_SUITE_P(
    Lists, FailedRegistration,
    testing::Values(FillCase{"TraceListFull", 1, 1024 - 3, false, true},
                    FillCase{"ForceListFull", 2, 256 - 3, true, true},
                    FillCase{"TraceListFullNothingHeld", 1, 1024 - 3, false, false},
                    FillCase{"ForceListFullNothingHeld", 2, 256 - 3, true, false}),
    [](const testing::TestParamInfo<FillCase> &info) { return std::string(info.param.name); });

TEST_F(TableDebug, ForceBufferFillsToItsLastByte) {
  std::vector<std::vector<uint8_t>> strings;
  for (uint32_t i = 0; i < 8; ++i)  // the same two variables, each forced four times
    strings.push_back(TestTable::pattern(i % 2 ? 56 : 36, static_cast<uint8_t>(i)));
  for (uint32_t i = 0; i < 8; ++i)
    ASSERT_EQ(RegisterDebugVariable(i % 2 ? 56 : 36, strings[i].data()), 0) << i;
  for (uint32_t i = 0; i < 8; ++i)
    EXPECT_EQ(bytes_of(force_buffer + 127 * i, 127), strings[i]) << i;

  uint64_t eight = 0x0102030405060708ull;
  uint32_t four = 0xCAFEF00D;
  EXPECT_EQ(RegisterDebugVariable(4, &four), 0) << "a value force needs no room";
  ASSERT_EQ(RegisterDebugVariable(29, &eight), 0) << "1016 + 8 ends on the last byte";
  EXPECT_EQ(bytes_of(force_buffer + 1016, 8), bytes_of(&eight, 8));
  EXPECT_EQ(t.target(29), force_buffer + 1016);
  ASSERT_TRUE(publish(/*keep=*/true));

  uint8_t one = 1;
  EXPECT_EQ(RegisterDebugVariable(22, &one), 3);
  for (uint32_t code : {36u, 56u, 29u, 4u, 22u})
    EXPECT_EQ(*t.var[code].flags, 0) << code;
  for (uint32_t code : {36u, 56u, 29u, 22u})
    EXPECT_EQ(t.target(code), t.var[code].own) << "back on its own location " << code;
  EXPECT_EQ(FreeDebugData(), 1) << "the held buffer stayed the host's";
}

TEST_F(TableDebug, NinthForcedStringFindsNoRoom) {
  std::vector<uint8_t> s = TestTable::pattern(36, 3);
  for (uint32_t i = 0; i < 8; ++i)
    ASSERT_EQ(RegisterDebugVariable(36, s.data()), 0) << i;
  EXPECT_EQ(RegisterDebugVariable(36, s.data()), 3);
  EXPECT_EQ(t.target(36), t.var[36].own);
  EXPECT_EQ(*t.var[36].flags, 0);
  for (uint32_t i = 0; i < 8; ++i)  // the buffer is empty again
    ASSERT_EQ(RegisterDebugVariable(56, s.data()), 0) << i;
}

// Forced twice without a reset, a reference cell reads its newest slot, a write-back copies
// that slot to the variable itself, and the reset brings both home.
TEST_F(TableDebug, ForcedTwiceTheNewestValueCountsAndTheResetGoesHome) {
  uint32_t first = 0x11111111, second = 0x22222222;
  ASSERT_EQ(RegisterDebugVariable(40, &first), 0);
  ASSERT_EQ(RegisterDebugVariable(40, &second), 0);
  ASSERT_EQ(RegisterDebugVariable(20, &first), 0);
  ASSERT_EQ(RegisterDebugVariable(20, &second), 0);
  auto data = publish();
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, std::vector<uint8_t>(16, 0x22));
  EXPECT_EQ(t.vars.s0.wb_own, second);
  EXPECT_EQ(t.vars.s0.ref_own, 0u);
  ResetDebugVariables();
  EXPECT_EQ(t.target(40), t.var[40].own);
  EXPECT_EQ(t.target(20), t.var[20].own);
}

// A restart empties the lists; the forces they held must not stay applied with no entry left
// to release them.
TEST_F(TableDebug, ASecondStartReleasesTheForcesOfTheFirst) {
  uint32_t v = 0x600DF00D;
  for (uint32_t code : {0u, 20u, 40u})
    ASSERT_EQ(RegisterDebugVariable(code, &v), 0);
  __cleanup_debug();
  __init_debug();
  for (uint32_t code : {0u, 20u, 40u})
    EXPECT_EQ(*t.var[code].flags, 0) << code;
  EXPECT_EQ(t.target(20), t.var[20].own);
  EXPECT_EQ(t.target(40), t.var[40].own);
  auto data = publish();
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->empty());
  EXPECT_EQ(t.vars.s0.wb_own, 0u) << "no write-back from a released force";
}

TEST_F(AppDebug, NothingRegisteredHandsOverEmptyBuffersWithTheCyclesTick) {
  for (uint32_t tick : {41u, 42u, 0xFFFFFFFFu}) {
    plc_store(__tick, tick);
    __publish_debug();
    Handed h = get_debug_data();
    EXPECT_EQ(h.result, 0);
    EXPECT_EQ(h.tick, tick);
    EXPECT_TRUE(h.data.empty());
    EXPECT_EQ(FreeDebugData(), 1);
    EXPECT_EQ(FreeDebugData(), 0) << "already free, and stays free";
  }
}

TEST_F(TableDebug, NoHandOverWhileDebuggingIsOffOrTheSectionIsHeld) {
  uint32_t forced = 0xABCD0123;
  ASSERT_EQ(RegisterDebugVariable(40, &forced), 0);
  suspendDebug(1);
  EXPECT_FALSE(publish());
  EXPECT_EQ(t.vars.s0.wb_own, 0u) << "no write-back without a hand-over";
  suspendDebug(0);  // the host holds the section, debugging on
  EXPECT_FALSE(publish());
  EXPECT_EQ(t.vars.s0.wb_own, 0u);
  resumeDebug();
  EXPECT_TRUE(publish());
  EXPECT_EQ(t.vars.s0.wb_own, forced);
}

TEST_F(TableDebug, AHeldBufferIsNeitherRefilledNorWrittenBack) {
  uint32_t forced = 0x5A5A5A5A;
  ASSERT_EQ(RegisterDebugVariable(40, &forced), 0);
  ASSERT_EQ(RegisterDebugVariable(0, nullptr), 0);
  t.vars.s0.value.value = 1;
  auto first = publish(/*keep=*/true);
  ASSERT_TRUE(first);
  t.vars.s0.wb_own = 7;
  t.vars.s0.value.value = 2;
  EXPECT_FALSE(publish());
  EXPECT_FALSE(publish());
  EXPECT_EQ(t.vars.s0.wb_own, 7u);
  EXPECT_EQ(bytes_of(trace_buffer, first->size()), *first);
  EXPECT_EQ(FreeDebugData(), 1);
  auto next = publish();
  ASSERT_TRUE(next);
  EXPECT_EQ(t.vars.s0.wb_own, forced);
  EXPECT_EQ((*next)[4], 2);
}

// The tick is the last transfer's, as a successful wait gives it; get_debug_data checks that
// the size and the address stay as they were.
TEST_F(AppDebug, AFailedWaitWritesOnlyTheTick) {
  plc_store(__tick, 1234u);
  InitiateDebugTransfer();
  ASSERT_EQ(WaitForSingleObject(debug_wait_sem, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  plc_store(__tick, 1235u);  // a later cycle, with no transfer of its own
  HANDLE sem = debug_wait_sem;
  debug_wait_sem = nullptr;  // as before startPLC
  Handed h = get_debug_data();
  debug_wait_sem = sem;
  EXPECT_EQ(h.result, 1);
  EXPECT_EQ(h.tick, 1234u);
}

TEST_F(AppDebug, CleanupReleasesAWaiterWithAnEmptyBuffer) {
  ASSERT_EQ(RegisterDebugVariable(0, nullptr), 0);
  ASSERT_TRUE(publish());
  plc_store(__tick, 77u);
  __cleanup_debug();
  started_ = false;
  Handed h = get_debug_data();
  EXPECT_EQ(h.result, 0);
  EXPECT_EQ(h.tick, 77u);
  EXPECT_TRUE(h.data.empty());
}

// Values are left out from the first one that would reach offset 4096, even when a later one
// would fit.
struct LimitCase {
  const char *name;
  std::vector<std::pair<uint32_t, uint32_t>> runs;  // (code, how many entries)
  uint32_t expected_size;
};

class TraceBufferLimit : public TableDebug, public testing::WithParamInterface<LimitCase> {};

TEST_P(TraceBufferLimit, StopsAtTheFirstValueThatDoesNotFit) {
  for (uint32_t code = 0; code < kCodes; ++code)
    t.fill(code, static_cast<uint8_t>(code));
  t.fill(16, 0x10, 6);  // a STRING of 6 characters takes 7 bytes
  t.fill(36, 0x20, 7);  // and one of 7 takes 8
  std::vector<uint8_t> expected;
  for (auto [code, n] : GetParam().runs)
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_EQ(RegisterDebugVariable(code, nullptr), 0);
      auto e = TestTable::encode(code, t.own_bytes(code));
      expected.insert(expected.end(), e.begin(), e.end());
    }
  expected.resize(GetParam().expected_size);
  std::memset(trace_buffer, 0xDD, sizeof trace_buffer);
  auto data = publish();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), GetParam().expected_size);
  EXPECT_EQ(*data, expected);
  for (size_t i = data->size(); i < sizeof trace_buffer; ++i)
    ASSERT_EQ(trace_buffer[i], 0xDD) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TraceBufferLimit,
    testing::Values(LimitCase{"FiveHundredTwelveEights", {{1, 512}}, 4088},
                    LimitCase{"ASmallerOneBehindIsLeftOutToo", {{9, 511}, {21, 1}, {2, 1}}, 4088},
                    LimitCase{"UpTo4095Fits", {{9, 511}, {0, 1}, {3, 1}, {2, 1}}, 4095},
                    LimitCase{"AStringEndingAt4095", {{49, 511}, {16, 1}}, 4095},
                    LimitCase{"AStringReaching4096", {{49, 511}, {36, 1}, {2, 1}}, 4088}),
    [](const testing::TestParamInfo<LimitCase> &info) { return std::string(info.param.name); });

// A STRING is traced as its length byte and that many characters; a forced length outside
// 0-126 is kept within the value.
struct StringCase {
  const char *name;
  int8_t length;
  uint8_t packed_length;
};

class StringTrace : public TableDebug, public testing::WithParamInterface<StringCase> {};

TEST_P(StringTrace, PacksTheLengthAndThatManyCharacters) {
  std::vector<uint8_t> forced = TestTable::pattern(16, 0x61);
  forced[0] = static_cast<uint8_t>(GetParam().length);
  uint8_t n = GetParam().packed_length;
  std::vector<uint8_t> expected(forced.begin(), forced.begin() + 1 + n);
  expected[0] = n;
  for (uint32_t code : {16u, 36u, 56u}) {
    ResetDebugVariables();
    ASSERT_EQ(RegisterDebugVariable(code, forced.data()), 0);
    std::memset(trace_buffer, 0xDD, sizeof trace_buffer);
    auto data = publish();
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, expected) << code;
    EXPECT_EQ(trace_buffer[data->size()], 0xDD) << code;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, StringTrace,
    testing::Values(StringCase{"Empty", 0, 0}, StringCase{"Three", 3, 3},
                    StringCase{"Full", 126, 126}, StringCase{"OneTooLong", 127, 126},
                    StringCase{"MinusOne", -1, 0}, StringCase{"MostNegative", -128, 0}),
    [](const testing::TestParamInfo<StringCase> &info) { return std::string(info.param.name); });

// Retained rows of several forms among rows that are not: saved in row order, each right
// behind the one before, and read back at the next start.
class RetainWalk : public DebugFixture {
 protected:
  void SetUp() override {
    DebugFixture::SetUp();
    saved_plc_id_ = PLC_ID;
    PLC_ID = nullptr;
    const auto &v = t.var;
    rows_ = {{v[0].cell, 0},   {v[3].cell, 3},   {v[16].cell, 16}, {v[23].cell, 23},
             {v[49].cell, 49}, {v[15].cell, 15}, {v[4].cell, 60},  {v[13].cell, 13}};
    for (uint32_t code : {0u, 16u, 23u, 49u, 15u, 4u})  // 4: the cell of the code-60 row
      *v[code].flags |= CELL_RETAIN;
  }
  void TearDown() override {
    plc_store(PLC_shutdown, 0);
    DebugFixture::TearDown();
    PLC_ID = saved_plc_id_;
  }
  void set_values(uint8_t seed) {
    for (uint32_t code : {0u, 3u, 16u, 23u, 49u, 15u, 4u, 13u})
      t.fill(code, seed);
  }
  std::vector<uint8_t> retained_bytes() const {
    std::vector<uint8_t> out;
    for (uint32_t code : {0u, 16u, 23u, 49u, 15u}) {
      auto b = t.own_bytes(code);
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  }
  ScopedTempDir dir_;
  TestTable t;
  std::vector<VariableDescriptor> rows_;
  const char *saved_plc_id_ = nullptr;
};

TEST_F(RetainWalk, SavesRetainedRowsInRowOrderAndRestoresThemAtTheNextStart) {
  set_values(1);
  uint32_t warnings = GetLogCount(1);
  testing::internal::CaptureStdout();
  start(rows_.data(), static_cast<uint32_t>(rows_.size()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Retain size 142 \n");
  ASSERT_EQ(GetLogCount(1), warnings + 1) << "no file yet: defaults used";
  char text[64];
  std::memset(text, 0x7F, sizeof text);
  uint32_t tick;
  int32_t sec, nsec;
  EXPECT_EQ(GetLogMessage(1, warnings, text, sizeof text, &tick, &sec, &nsec), 38u);
  EXPECT_STREQ(text, "RETAIN memory invalid - defaults used");

  *t.var[13].flags |= CELL_RETAIN;  // too late: the set was taken at the start
  testing::internal::CaptureStdout();
  EXPECT_EQ(GetRetainSize(), 142);
  testing::internal::GetCapturedStdout();
  *t.var[13].flags = 0;

  // The debugger's publish step alone saves nothing: the scan cycle brackets the save.
  plc_store(PLC_shutdown, 1);  // as in the final cycle: a save is due at once
  __publish_debug();
  EXPECT_FALSE(std::filesystem::exists("retain_buffer_file"));
  plc_store(__DEBUG, uint8_t{0});  // the save runs whatever the debugger does
  __run();
  std::vector<uint8_t> file = read_file("retain_buffer_file");
  std::vector<uint8_t> saved = retained_bytes();
  ASSERT_EQ(file.size(), 8u + 142u + 4u);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 8, file.end() - 4), saved);

  stop();
  set_values(2);
  restart();
  EXPECT_EQ(GetLogCount(1), warnings + 1) << "a valid file: no warning";
  EXPECT_EQ(retained_bytes(), saved);
  EXPECT_EQ(t.own_bytes(3), TestTable::pattern(3, 2)) << "not retained";
  EXPECT_EQ(t.own_bytes(13), TestTable::pattern(13, 2)) << "not retained";
  EXPECT_EQ(retain_buffer, nullptr) << "the validated stream is closed before the first save";
}

// With the writer running the save copies the retained cells into the image itself: a
// reference form is still read through the pointer its cell holds at that save, so a force
// made after the start is what gets saved.
TEST_F(RetainWalk, WithTheWriterRunningAForcedReferenceIsSavedWithItsForcedValue) {
  set_values(1);
  testing::internal::CaptureStdout();
  start(rows_.data(), static_cast<uint32_t>(rows_.size()));
  testing::internal::GetCapturedStdout();
  std::vector<uint8_t> forced = TestTable::pattern(23, 0x90);
  ASSERT_EQ(RegisterDebugVariable(3, forced.data()), 0);  // row 3: code 23, a reference
  ASSERT_TRUE(retain_writer_start());
  plc_store(__DEBUG, uint8_t{0});
  plc_store(PLC_shutdown, 1);
  __run();
  ASSERT_TRUE(retain_writer_flush());
  retain_writer_stop();

  std::vector<uint8_t> expected;
  for (uint32_t code : {0u, 16u, 23u, 49u, 15u}) {
    auto b = code == 23 ? forced : t.own_bytes(code);
    expected.insert(expected.end(), b.begin(), b.end());
  }
  std::vector<uint8_t> file = read_file("retain_buffer_file");
  ASSERT_EQ(file.size(), 8u + 142u + 4u);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 8, file.end() - 4), expected);
  uint32_t stored = file[150] | file[151] << 8 | file[152] << 16 | uint32_t{file[153]} << 24;
  EXPECT_EQ(GenerateCRC32Sum(file.data(), 150, 0), stored) << "the CRC of the in-order save";
}

TEST_F(AppDebug, NothingRetainedTouchesNoFileAndLogsNothing) {
  ScopedTempDir dir;
  stop();
  uint32_t warnings = GetLogCount(1);
  restart();
  EXPECT_EQ(GetLogCount(1), warnings);
  plc_store(PLC_shutdown, 1);
  __run();
  plc_store(PLC_shutdown, 0);
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::current_path()));
}
}  // namespace
