// The debugger: the table walk, trace and force registration, the publish step's passes and
// the retained-variable walks, first on the test thread alone (each publish runs as the PLC
// thread would run it, over semaphores the fixture creates), then with the real PLC thread.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "application/res0.h"
#include "debugger/plc_debugger.h"
#include "runtime/plc_main.h"
#include "tests/fixtures.h"

#ifndef _WIN32
#include "platform/posix/seams.h"
#endif

namespace {

// ---- a table of every code ------------------------------------------------------------------

constexpr uint32_t kCodes = 60;

// One variable of a base slot in each of the three forms.
template <typename T>
struct Forms {
  ValueCell<T> value{};
  T ref_own{};
  ReferenceCell<T> ref{&ref_own, 0};
  T wb_own{};
  ReferenceCell<T> wb{&wb_own, 0};
};

struct AllForms {
  Forms<uint32_t> s0;
  Forms<double> s1;
  Forms<uint8_t> s2;
  Forms<uint16_t> s3;
  Forms<int32_t> s4;
  Forms<int64_t> s5;
  Forms<int8_t> s6;
  Forms<int16_t> s7;
  Forms<float> s8;
  Forms<uint64_t> s9;
  Forms<uint64_t> s10;
  Forms<IEC_BOOL> s11;
  Forms<uint16_t> s12;
  Forms<uint32_t> s13;
  Forms<uint64_t> s14;
  Forms<uint8_t> s15;
  Forms<IecString> s16;
  Forms<uint64_t> s17;
  Forms<uint64_t> s18;
  Forms<uint64_t> s19;
};

std::vector<uint8_t> bytes_of(const void *p, size_t n) {
  auto *b = static_cast<const uint8_t *>(p);
  return std::vector<uint8_t>(b, b + n);
}

// Rows 0-59 hold the variable of that code; then a row of code 60, one of 61 and one of
// 0xFFFFFFFF, all three on the value cell of slot 0.
class TestTable {
 public:
  struct Var {
    void *cell;
    uint8_t *own;  // the value cell's value, or the reference cell's own location
    uint8_t *flags;
    uint32_t width;
  };

  TestTable() {
    add(vars.s0, 0), add(vars.s1, 1), add(vars.s2, 2), add(vars.s3, 3), add(vars.s4, 4);
    add(vars.s5, 5), add(vars.s6, 6), add(vars.s7, 7), add(vars.s8, 8), add(vars.s9, 9);
    add(vars.s10, 10), add(vars.s11, 11), add(vars.s12, 12), add(vars.s13, 13);
    add(vars.s14, 14), add(vars.s15, 15), add(vars.s16, 16), add(vars.s17, 17);
    add(vars.s18, 18), add(vars.s19, 19);
    for (uint32_t code = 0; code < kCodes; ++code)
      rows.push_back({var[code].cell, code});
    for (VariableType code : {60u, 61u, 0xFFFFFFFFu})
      rows.push_back({&vars.s0.value, code});
  }
  TestTable(const TestTable &) = delete;
  TestTable &operator=(const TestTable &) = delete;

  void install() const { debug_use_table(rows.data(), static_cast<uint32_t>(rows.size())); }

  void *target(uint32_t code) const {
    void *p;
    std::memcpy(&p, var[code].cell, sizeof p);
    return p;
  }

  // A value of the code's width; a STRING gets `length`, by default 3, 126 and 0 in the three
  // forms.
  static std::vector<uint8_t> pattern(uint32_t code, uint8_t seed, int length = -1) {
    std::vector<uint8_t> v(karvon_type_width(code));
    for (size_t i = 0; i < v.size(); ++i)
      v[i] = static_cast<uint8_t>(seed + code * 13 + i * 7 + 1);
    if (code % 20 == 16)
      v[0] = static_cast<uint8_t>(length >= 0 ? length : code == 16 ? 3 : code == 36 ? 126 : 0);
    return v;
  }
  void fill(uint32_t code, uint8_t seed, int length = -1) {
    std::vector<uint8_t> v = pattern(code, seed, length);
    std::memcpy(var[code].own, v.data(), v.size());
  }
  std::vector<uint8_t> own_bytes(uint32_t code) const {
    return bytes_of(var[code].own, var[code].width);
  }
  // How the host finds a value in the trace buffer.
  static std::vector<uint8_t> encode(uint32_t code, const std::vector<uint8_t> &value) {
    if (code % 20 != 16)
      return value;
    return std::vector<uint8_t>(value.begin(), value.begin() + 1 + value[0]);
  }

  AllForms vars;
  Var var[kCodes];
  std::vector<VariableDescriptor> rows;

 private:
  template <typename T>
  void add(Forms<T> &f, uint32_t slot) {
    EXPECT_EQ(sizeof(T), karvon_type_width(slot)) << slot;
    var[slot] = {&f.value, reinterpret_cast<uint8_t *>(&f.value.value), &f.value.flags,
                 karvon_type_width(slot)};
    var[20 + slot] = {&f.ref, reinterpret_cast<uint8_t *>(&f.ref_own), &f.ref.flags,
                      karvon_type_width(slot)};
    var[40 + slot] = {&f.wb, reinterpret_cast<uint8_t *>(&f.wb_own), &f.wb.flags,
                      karvon_type_width(slot)};
  }
};

// ---- the debugger alone -----------------------------------------------------------------------

// The semaphores startPLC would create, with debugging on and no PLC thread.
class DebugFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    debug_sem = CreateSemaphoreA(nullptr, 1, 1, nullptr);
    debug_wait_sem = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    ASSERT_NE(debug_sem, nullptr);
    ASSERT_NE(debug_wait_sem, nullptr);
    resumeDebug();
  }
  void TearDown() override {
    if (started_)
      __cleanup_debug();
    debug_use_table(nullptr, 0);
    plc_store(__DEBUG, uint8_t{0});
    CloseHandle(debug_wait_sem);
    CloseHandle(debug_sem);
    debug_wait_sem = nullptr;
    debug_sem = nullptr;
  }
  void start(const VariableDescriptor *rows, uint32_t count) {
    debug_use_table(rows, count);
    __init_debug();
    started_ = true;
  }

  // Whether the last publish signalled the host; the signal stays pending.
  static bool signalled() {
    if (WaitForSingleObject(debug_wait_sem, 0) != WAIT_OBJECT_0)
      return false;
    ReleaseSemaphore(debug_wait_sem, 1, nullptr);
    return true;
  }

  // What GetDebugData hands over; its outputs are fenced by guard words.
  struct Handed {
    int result;
    uint32_t tick;
    std::vector<uint8_t> data;
  };
  static Handed get_debug_data() {
    struct {
      uint32_t g0 = 0xA5A5A5A5;
      uint32_t tick = 0xEEEEEEEE;
      uint32_t g1 = 0xA5A5A5A5;
      uint32_t size = 0xEEEEEEEE;
      uint32_t g2 = 0xA5A5A5A5;
      void *data = nullptr;
      uint32_t g3 = 0xA5A5A5A5;
    } out;
    Handed h{GetDebugData(&out.tick, &out.size, &out.data), out.tick, {}};
    EXPECT_EQ(out.g0 & out.g1 & out.g2 & out.g3, 0xA5A5A5A5u);
    if (h.result == 0) {
      EXPECT_EQ(out.data, static_cast<void *>(trace_buffer));
      EXPECT_LE(out.size, 4095u);
      h.data = bytes_of(out.data, out.size);
    } else {
      EXPECT_EQ(out.size, 0xEEEEEEEEu) << "a failed wait writes no size";
      EXPECT_EQ(out.data, nullptr) << "a failed wait writes no address";
    }
    return h;
  }

  // One cycle's publish step; the data handed over, released unless `keep`.
  static std::optional<std::vector<uint8_t>> publish(bool keep = false) {
    __publish_debug();
    if (!signalled())
      return std::nullopt;
    Handed h = get_debug_data();
    EXPECT_EQ(h.result, 0);
    if (!keep) {
      EXPECT_EQ(FreeDebugData(), 1);
    }
    return h.data;
  }

  bool started_ = false;
};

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
      auto v = TestTable::encode(code, bytes_of(code >= 20 ? static_cast<uint8_t *>(table.target(code))
                                                           : table.var[code].own,
                                                karvon_type_width(code)));
      all.insert(all.end(), v.begin(), v.end());
    }
    return all;
  };
  auto data = publish();
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, encoded({3, 24, 36}, t));

  trace_list[0] = 44;                       // another row
  trace_list[1] = 0xFFFFFFFFu;              // out of range: packs nothing
  trace_list[2] = kCodes;                   // code 60: packs nothing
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
  uint8_t toggle = RES0__INSTANCE0.TOGGLE_STATE.value;
  for (uint32_t tick = 1; tick <= 4; ++tick) {
    config_run__(tick);
    EXPECT_EQ(RES0__INSTANCE0.ONES_WORD.value, 0);
    EXPECT_EQ(RES0__INSTANCE0.CLOCK_EDGE.value, 1);
    EXPECT_NE(RES0__INSTANCE0.TOGGLE_STATE.value, toggle) << "toggles on every execution";
    toggle = RES0__INSTANCE0.TOGGLE_STATE.value;
  }
  ResetDebugVariables();
  EXPECT_EQ(RES0__INSTANCE0.ONES_WORD.value, 0) << "until the program stores again";
  EXPECT_EQ(RES0__INSTANCE0.ONES_WORD.flags, 0);
  config_run__(5);
  EXPECT_EQ(RES0__INSTANCE0.ONES_WORD.value, 0xFFFF);
  EXPECT_EQ(RES0__INSTANCE0.CLOCK_EDGE.value, 0) << "CLOCK_WORD stayed 0: no new edge";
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

TEST_F(AppDebug, AFailedWaitWritesOnlyTheTick) {
  HANDLE sem = debug_wait_sem;
  debug_wait_sem = nullptr;  // as before startPLC
  Handed h = get_debug_data();
  debug_wait_sem = sem;
  EXPECT_EQ(h.result, 1);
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

  plc_store(__DEBUG, uint8_t{0});  // the save runs whatever the debugger does
  plc_store(PLC_shutdown, 1);      // as in the final cycle: a save is due at once
  __publish_debug();
  std::vector<uint8_t> file = read_file("retain_buffer_file");
  std::vector<uint8_t> saved = retained_bytes();
  ASSERT_EQ(file.size(), 8u + 142u + 4u);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 8, file.end() - 4), saved);

  __cleanup_debug();
  set_values(2);
  __init_debug();
  EXPECT_EQ(GetLogCount(1), warnings + 1) << "a valid file: no warning";
  EXPECT_EQ(retained_bytes(), saved);
  EXPECT_EQ(t.own_bytes(3), TestTable::pattern(3, 2)) << "not retained";
  EXPECT_EQ(t.own_bytes(13), TestTable::pattern(13, 2)) << "not retained";
  EXPECT_EQ(retain_buffer, nullptr) << "the validated stream is closed before the first save";
}

TEST_F(AppDebug, NothingRetainedTouchesNoFileAndLogsNothing) {
  ScopedTempDir dir;
  __cleanup_debug();
  uint32_t warnings = GetLogCount(1);
  __init_debug();
  EXPECT_EQ(GetLogCount(1), warnings);
  plc_store(PLC_shutdown, 1);
  __publish_debug();
  plc_store(PLC_shutdown, 0);
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::current_path()));
}

// ---- with the PLC thread ----------------------------------------------------------------------

// The 15 rows of STEP1 as one buffer holds them.
constexpr uint32_t kStep1Width[15] = {2, 2, 2, 1, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1};
enum Step1Row {
  SET_WORD, GATE_WORD, CLOCK_WORD, LATCH_OUT, HOLD_OUT, TOGGLE_WORD, ONES_WORD, SET_ACTIVE,
  GATE_ACTIVE, CLOCK_ACTIVE, LATCH_STATE, HOLD_STATE, CLOCK_EDGE, CLOCK_MEMORY, TOGGLE_STATE
};
using Step1Values = std::array<uint32_t, 15>;

Step1Values decode_step1(const std::vector<uint8_t> &data) {
  Step1Values v{};
  size_t at = 0;
  for (size_t row = 0; row < 15 && at + kStep1Width[row] <= data.size(); ++row) {
    v[row] = static_cast<uint32_t>(read_le(&data[at], kStep1Width[row]));
    at += kStep1Width[row];
  }
  return v;
}

// A host at a 1 ms period, on the test thread.
class LiveDebug : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ticktime_ = common_ticktime__;
    saved_plc_id_ = PLC_ID;
    common_ticktime__ = 1000000;
    PLC_ID = nullptr;
    plc_store(__DEBUG, uint8_t{0});
  }
  void TearDown() override {
    stopPLC();
    common_ticktime__ = saved_ticktime_;
    PLC_ID = saved_plc_id_;
    debug_use_table(nullptr, 0);
    plc_store(__DEBUG, uint8_t{0});
  }
  static void start() { ASSERT_EQ(startPLC(0, nullptr), 0); }

  // Replaces the registrations under the debug section, as a host does.
  template <typename F>
  static void registered(F &&register_all) {
    suspendDebug(0);
    ResetDebugVariables();
    register_all();
    resumeDebug();
  }

  struct Buffer {
    uint32_t tick = 0;
    std::vector<uint8_t> data;
  };
  // The next buffer a cycle hands over; released unless `keep`.
  static Buffer next(bool keep = false) {
    Buffer b;
    uint32_t size = 0;
    void *data = nullptr;
    EXPECT_EQ(GetDebugData(&b.tick, &size, &data), 0);
    if (data != nullptr)
      b.data = bytes_of(data, size);
    if (!keep) {
      EXPECT_EQ(FreeDebugData(), 1);
    }
    return b;
  }
  static void wait_ticks_after(uint32_t tick, uint32_t n) {
    while (plc_current_tick() < tick + n)
      std::this_thread::yield();
  }

  // Outlive TearDown, which stops the PLC and releases the forces over the table.
  std::optional<ScopedTempDir> dir;
  TestTable t;
  uint64_t saved_ticktime_ = 0;
  const char *saved_plc_id_ = nullptr;
};

void trace_step1() {
  for (uint32_t row = 0; row < 15; ++row)
    ASSERT_EQ(RegisterDebugVariable(row, nullptr), 0);
}

TEST_F(LiveDebug, EveryBufferHoldsTheFifteenRowsAtTheEndOfItsCycle) {
  start();
  registered(trace_step1);
  uint32_t last = 0;
  for (int i = 0; i < 50; ++i) {
    Buffer b = next();
    ASSERT_EQ(b.data.size(), 20u);
    if (i > 0) {
      EXPECT_GT(b.tick, last);
    }
    last = b.tick;
    Step1Values v = decode_step1(b.data);
    EXPECT_EQ(v[ONES_WORD], 0xFFFFu);
    EXPECT_EQ(v[LATCH_OUT], v[LATCH_STATE] ? 0u : 1u);
    EXPECT_EQ(v[HOLD_OUT], v[HOLD_STATE] ? 0u : 1u);
    EXPECT_EQ(v[TOGGLE_WORD], v[TOGGLE_STATE] ? 0u : 0xFFFFu);
    EXPECT_EQ(v[SET_ACTIVE], v[SET_WORD] == 0 ? 1u : 0u);
    EXPECT_EQ(v[CLOCK_MEMORY], v[CLOCK_ACTIVE]);
  }
}

TEST_F(LiveDebug, ForcedInputsDriveTheOutputs) {
  start();
  auto force_inputs = [](uint16_t set, uint16_t gate, uint16_t clock) {
    registered([&] {
      trace_step1();
      ASSERT_EQ(RegisterDebugVariable(SET_WORD, &set), 0);
      ASSERT_EQ(RegisterDebugVariable(GATE_WORD, &gate), 0);
      ASSERT_EQ(RegisterDebugVariable(CLOCK_WORD, &clock), 0);
    });
  };
  // The program needs up to two executions to follow; the bound only ends a failing test.
  auto settle = [](auto &&done) {
    for (int i = 0; i < 1000; ++i) {
      Step1Values v = decode_step1(next().data);
      if (done(v))
        return v;
    }
    ADD_FAILURE() << "the outputs never followed";
    return Step1Values{};
  };
  auto stays = [](auto &&holds) {
    for (int i = 0; i < 5; ++i)
      EXPECT_TRUE(holds(decode_step1(next().data))) << i;
  };

  uint16_t zero = 0;
  registered([&] {  // an output held against the program's stores, then released
    trace_step1();
    ASSERT_EQ(RegisterDebugVariable(ONES_WORD, &zero), 0);
  });
  stays([](const Step1Values &v) { return v[ONES_WORD] == 0; });
  force_inputs(0, 1, 0);  // set with the gate closed: the latch sets
  settle([](const Step1Values &v) { return v[ONES_WORD] == 0xFFFF; });
  // Seen set in a cycle that ran with the gate closed, it holds from then on.
  settle([](const Step1Values &v) { return v[GATE_ACTIVE] == 0 && v[LATCH_STATE] == 1; });
  force_inputs(1, 1, 0);  // set released: the latch holds
  stays([](const Step1Values &v) { return v[LATCH_STATE] == 1 && v[LATCH_OUT] == 0; });
  force_inputs(1, 0, 0);  // the gate opens: the latch resets, the hold follows the set
  Step1Values v = settle([](const Step1Values &v) { return v[LATCH_OUT] == 1; });
  EXPECT_EQ(v[HOLD_OUT], 1u);

  uint32_t toggle = v[TOGGLE_WORD];
  force_inputs(1, 0, 9);  // the clock leaves zero: no toggle
  v = settle([](const Step1Values &v) { return v[CLOCK_ACTIVE] == 0; });
  EXPECT_EQ(v[TOGGLE_WORD], toggle);
  force_inputs(1, 0, 0);  // and returns to zero: one toggle
  settle([](const Step1Values &v) { return v[CLOCK_ACTIVE] == 1; });
  stays([&](const Step1Values &v) { return v[TOGGLE_WORD] == (toggle ^ 0xFFFFu); });
}

TEST_F(LiveDebug, NoNewBufferUntilTheHostFreesIt) {
  start();
  IEC_BOOL on = 1;
  registered([&] {
    ASSERT_EQ(RegisterDebugVariable(CLOCK_EDGE, &on), 0);  // TOGGLE_STATE flips every cycle
    ASSERT_EQ(RegisterDebugVariable(TOGGLE_STATE, nullptr), 0);
  });
  Buffer held = next(/*keep=*/true);
  wait_ticks_after(held.tick, 5);
  EXPECT_EQ(WaitForSingleObject(debug_wait_sem, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "a buffer was signalled";
  EXPECT_EQ(bytes_of(trace_buffer, held.data.size()), held.data);
  EXPECT_EQ(FreeDebugData(), 1);
  EXPECT_GE(next().tick, held.tick + 5) << "only a cycle after the release hands over";
}

TEST_F(LiveDebug, ReferenceAndWriteBackForcesOverATableOfTheirOwn) {
  t.fill(16, 0x30, 0);    // an empty STRING takes one byte
  t.fill(36, 0x31, 126);  // a full one 127
  t.install();
  start();
  uint32_t wb = 0xC0FFEE00;
  uint16_t ref = 0x4242;
  std::vector<uint8_t> s = TestTable::pattern(56, 5, 9);
  registered([&] {
    ASSERT_EQ(RegisterDebugVariable(40, &wb), 0);
    ASSERT_EQ(RegisterDebugVariable(23, &ref), 0);
    ASSERT_EQ(RegisterDebugVariable(56, s.data()), 0);
    ASSERT_EQ(RegisterDebugVariable(16, nullptr), 0);
    ASSERT_EQ(RegisterDebugVariable(36, nullptr), 0);
  });
  std::vector<uint8_t> expected = bytes_of(&wb, 4);
  for (const auto &part : {bytes_of(&ref, 2), TestTable::encode(56, s),
                           TestTable::encode(16, t.own_bytes(16)),
                           TestTable::encode(36, t.own_bytes(36))})
    expected.insert(expected.end(), part.begin(), part.end());
  ASSERT_EQ(expected.size(), 4u + 2u + 10u + 1u + 127u);

  Buffer held = next(/*keep=*/true);  // the variables are the host's until it frees the buffer
  EXPECT_EQ(held.data, expected);
  EXPECT_EQ(t.vars.s0.wb_own, wb);
  EXPECT_EQ(t.own_bytes(56), s);
  EXPECT_EQ(t.vars.s3.ref_own, 0u) << "a reference force never reaches the variable";
  t.vars.s0.wb_own = 1;
  wait_ticks_after(held.tick, 3);
  EXPECT_EQ(t.vars.s0.wb_own, 1u) << "no write-back while the host holds the buffer";
  EXPECT_EQ(FreeDebugData(), 1);
  held = next(/*keep=*/true);
  EXPECT_EQ(held.data, expected);
  EXPECT_EQ(t.vars.s0.wb_own, wb);
  EXPECT_EQ(FreeDebugData(), 1);
}

TEST_F(LiveDebug, FiveHundredTwelveEightByteValuesHandOver4088Bytes) {
  t.install();
  start();
  registered([] {
    for (int i = 0; i < 512; ++i)
      ASSERT_EQ(RegisterDebugVariable(9, nullptr), 0);
  });
  EXPECT_EQ(next().data.size(), 4088u);
  EXPECT_EQ(next().data.size(), 4088u);
}

TEST_F(LiveDebug, StopReleasesAHostThreadWaitingWithAnEmptyBuffer) {
#ifdef _WIN32
  GTEST_SKIP() << "needs the platform layer's seam to see the host thread wait";
#else
  start();  // debugging off: no cycle hands over a buffer
  std::atomic<int> result{-1};
  std::atomic<uint32_t> size{99}, tick{0};
  std::thread host([&] {
    uint32_t t = 0, n = 99;
    void *data = nullptr;
    result = GetDebugData(&t, &n, &data);
    size = n;
    tick = t;
  });
  ASSERT_TRUE(seam_wait_for_waiters(debug_wait_sem, 1));
  stopPLC();
  host.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(size.load(), 0u);
  EXPECT_EQ(tick.load(), plc_current_tick()) << "the tick of the final cycle";
#endif
}

TEST_F(LiveDebug, ARetainedVariableIsKeptAcrossStopAndStart) {
  dir.emplace();
  for (uint32_t code : {0u, 16u, 23u})
    *t.var[code].flags |= CELL_RETAIN;
  for (uint32_t code : {0u, 16u, 23u})
    t.fill(code, 1);
  t.install();
  uint32_t warnings = GetLogCount(1);
  start();
  EXPECT_EQ(GetLogCount(1), warnings + 1) << "no file at the first start";
  stopPLC();  // the final cycle saves
  EXPECT_EQ(read_file("retain_buffer_file").size(), 8u + 4u + 127u + 2u + 4u);
  for (uint32_t code : {0u, 16u, 23u})
    t.fill(code, 2);
  start();
  EXPECT_EQ(GetLogCount(1), warnings + 1);
  for (uint32_t code : {0u, 16u, 23u})
    EXPECT_EQ(t.own_bytes(code), TestTable::pattern(code, 1)) << code;
  stopPLC();
}

}  // namespace
