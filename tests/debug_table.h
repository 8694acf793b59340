// The test harness of the debugger's suites: one variable of every type code (each base slot
// in its value, reference and write-back form) behind a variable table the debugger can be
// pointed at, with the value patterns and the trace encoding the tests compare against.
#ifndef KARVON_TESTS_DEBUG_TABLE_H
#define KARVON_TESTS_DEBUG_TABLE_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "application/iec_cells.h"
#include "runtime/internal.h"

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

#endif  // KARVON_TESTS_DEBUG_TABLE_H
