// The test harness of the debugger's suites: one variable of every type code (each base slot
// in its value, reference and write-back form) behind a variable table the debugger can be
// pointed at, with the value patterns and the trace encoding the tests compare against.
#ifndef KARVON_TESTS_DEBUG_TABLE_H
#define KARVON_TESTS_DEBUG_TABLE_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "blocks/iec_cells.h"
#include "runtime/internal.h"
#include "tests/fixtures.h"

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

// Each slot's variable in a C type of its width: the tests treat values as bytes.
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

inline std::vector<uint8_t> bytes_of(const void *p, size_t n) {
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
  static bool is_string(uint32_t code) { return code % KARVON_TYPE_SLOTS == KARVON_TYPE_STRING; }
  TestTable(const TestTable &) = delete;
  TestTable &operator=(const TestTable &) = delete;

  // The debugger and the retain unit work over this table from now on.
  void install() {
    room.assign(rows.size(), RetainedCell{});
    debug_use_table(rows.data(), static_cast<uint32_t>(rows.size()));
    retain_use_table(rows.data(), static_cast<uint32_t>(rows.size()), room.data(),
                     static_cast<uint32_t>(room.size()));
  }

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
    if (is_string(code))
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
    if (!is_string(code))
      return value;
    return std::vector<uint8_t>(value.begin(), value.begin() + 1 + value[0]);
  }

  AllForms vars;
  Var var[kCodes];
  std::vector<VariableDescriptor> rows;
  std::vector<RetainedCell> room;  // the retain unit's plan, a row for every row at most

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

// The semaphores startPLC would create, with debugging on and no PLC thread; start and stop run
// the debugger's and the retain unit's hooks as startPLC's initialisation and stopPLC's cleanup
// do.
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
      stop();
    debug_use_table(nullptr, 0);
    retain_use_table(nullptr, 0, nullptr, 0);
    plc_store(__DEBUG, uint8_t{0});
    CloseHandle(debug_wait_sem);
    CloseHandle(debug_sem);
    debug_wait_sem = nullptr;
    debug_sem = nullptr;
  }
  void start(const VariableDescriptor *rows, uint32_t count) {
    debug_use_table(rows, count);
    room_.assign(count, RetainedCell{});
    retain_use_table(rows, count, room_.data(), count);
    restart();
  }
  // Another start over the same table, as startPLC's __init runs it.
  void restart() {
    __init_debug();
    retain_start();
    started_ = true;
  }
  // As stopPLC's __cleanup.
  void stop() {
    __cleanup_debug();
    CleanupRetain();
    started_ = false;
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
    for (uint32_t guard : {out.g0, out.g1, out.g2, out.g3})
      EXPECT_EQ(guard, 0xA5A5A5A5u) << "a write beside an output";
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
  std::vector<RetainedCell> room_;
};

#endif  // KARVON_TESTS_DEBUG_TABLE_H
