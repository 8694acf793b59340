// The exported force list is the host's to write. Whatever rows or addresses it puts there, the
// cycle writes back and a reset releases exactly what was registered, reading and writing
// nothing else.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <vector>

#include "blocks/iec_cells.h"
#include "runtime/internal.h"
#include "tests/debug_table.h"

namespace {

// One variable of each form, the write-back ones of two widths.
struct Vars {
  ValueCell<uint32_t> value{0x0A0A0A0A, 0};
  uint32_t ref_own = 0x0B0B0B0B;
  ReferenceCell<uint32_t> ref{&ref_own, 0};
  float wb4_own = 0;
  ReferenceCell<float> wb4{&wb4_own, 0};
  uint64_t wb8_own = 0x0D0D0D0D0D0D0D0D;
  ReferenceCell<uint64_t> wb8{&wb8_own, 0};
};

enum Row : uint32_t { kValue, kRef, kWb4, kWb8, kRows };

class ForceListRows : public DebugFixture {
 protected:
  void SetUp() override {
    DebugFixture::SetUp();
    start(rows_, kRows);
  }
  void TearDown() override {
    DebugFixture::TearDown();
    std::memset(force_list, 0, sizeof force_list);
  }

  uint32_t width(uint32_t row) const { return karvon_type_width(rows_[row].type); }
  uint8_t *own(uint32_t row) {
    switch (row) {
      case kValue: return reinterpret_cast<uint8_t *>(&v_.value.value);
      case kRef: return reinterpret_cast<uint8_t *>(&v_.ref_own);
      case kWb4: return reinterpret_cast<uint8_t *>(&v_.wb4_own);
      default: return reinterpret_cast<uint8_t *>(&v_.wb8_own);
    }
  }
  uint8_t flags(uint32_t row) const {
    switch (row) {
      case kValue: return v_.value.flags;
      case kRef: return v_.ref.flags;
      case kWb4: return v_.wb4.flags;
      default: return v_.wb8.flags;
    }
  }
  void *target(uint32_t row) const {
    void *t;
    std::memcpy(&t, rows_[row].cell, sizeof t);
    return t;
  }

  // Forces `row` to a value of its own, traced as well, and notes it as the newest force.
  void force(uint32_t row) {
    std::vector<uint8_t> value(width(row));
    for (size_t i = 0; i < value.size(); ++i)
      value[i] = static_cast<uint8_t>(0x40 + 0x10 * forces_ + i);
    ++forces_;
    ASSERT_EQ(RegisterDebugVariable(row, value.data()), 0);
    traced_.push_back(row);
    newest_[row] = value;
  }

  Vars v_;
  VariableDescriptor rows_[kRows] = {{&v_.value, 0}, {&v_.ref, 20}, {&v_.wb4, 48}, {&v_.wb8, 49}};
  std::vector<uint32_t> traced_;
  std::optional<std::vector<uint8_t>> newest_[kRows];
  int forces_ = 0;
};

// What the host writes into force_list between two registrations.
struct HostWrite {
  const char *name;
  std::vector<uint32_t> before;  // rows forced before the write
  uint32_t entry;
  std::optional<uint32_t> row;  // the row written, else a null saved_target
  std::vector<uint32_t> after;  // rows forced after it
};

void PrintTo(const HostWrite &w, std::ostream *os) { *os << w.name; }

class HostWritesForceList : public ForceListRows, public testing::WithParamInterface<HostWrite> {};

// The cycle packs every force's newest value and writes it back to the write-back variables;
// the reset then releases every force and brings every reference home.
TEST_P(HostWritesForceList, ChangesNothingTheLibraryDoes) {
  const HostWrite &w = GetParam();
  for (uint32_t row : w.before)
    force(row);
  if (w.row)
    force_list[w.entry].row = *w.row;
  else
    force_list[w.entry].saved_target = nullptr;
  for (uint32_t row : w.after)
    force(row);

  std::vector<uint8_t> untouched[kRows];
  for (uint32_t row = 0; row < kRows; ++row)
    untouched[row].assign(own(row), own(row) + width(row));
  auto data = publish();
  ASSERT_TRUE(data);
  std::vector<uint8_t> expected;
  for (uint32_t row : traced_)
    expected.insert(expected.end(), newest_[row]->begin(), newest_[row]->end());
  EXPECT_EQ(*data, expected);
  for (uint32_t row : {kWb4, kWb8}) {
    const std::vector<uint8_t> &holds = newest_[row] ? *newest_[row] : untouched[row];
    EXPECT_EQ(std::vector<uint8_t>(own(row), own(row) + width(row)), holds) << row;
  }
  EXPECT_EQ(std::vector<uint8_t>(own(kRef), own(kRef) + 4), untouched[kRef])
      << "a reference force is never copied to the variable";

  ResetDebugVariables();
  for (uint32_t row = 0; row < kRows; ++row) {
    EXPECT_EQ(flags(row) & CELL_FORCED, 0) << row;
    if (row != kValue) {
      EXPECT_EQ(target(row), own(row)) << row;
    }
  }
  auto after = publish();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostWritesForceList,
    testing::Values(
        // The second force of a write-back variable must find the first one's record of its
        // own location; taking its slot instead, the cycle would copy a slot over another.
        HostWrite{"WriteBackForcedAgainAfterItsRowWasRewritten", {kWb8}, 0, kWb4, {kWb8}},
        // A value force whose row now names a reference: the release must not install the
        // saved target the value force never wrote.
        HostWrite{"ValueForceRewrittenToAReference", {kValue}, 0, kRef, {}},
        HostWrite{"ReferenceRewrittenToAValueRow", {kRef, kWb4}, 0, kValue, {}},
        HostWrite{"RowOutOfRange", {kWb4, kWb8}, 0, 0xFFFFFFFFu, {kWb4}},
        HostWrite{"SavedTargetNulled", {kRef, kWb8}, 1, std::nullopt, {kWb8}},
        HostWrite{"EntryNotInUse", {kWb8}, 5, kWb4, {kWb4}}),
    [](const testing::TestParamInfo<HostWrite> &info) { return info.param.name; });

}  // namespace
