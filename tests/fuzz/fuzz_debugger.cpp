// Registration, force and publish sequences on one thread, over the application's variable
// table or over one row of every type code in each of the three forms. Between the library's
// calls the input writes rows and addresses of its choice into trace_list and force_list, as a
// host may, and takes and frees trace buffers. Properties held: every result is one the
// interface lists; a forced value lands where the form says, and a cycle that hands a buffer
// over leaves every write-back variable holding its newest forced value; a buffer holds at
// most 4095 bytes at trace_buffer; a buffer the host holds stays held until its FreeDebugData,
// and only such a buffer is released by it; after a reset no cell is forced and every
// reference points at its own location again, whatever the host wrote into the lists.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "karvon.h"
#include "karvon_app.h"
#include "runtime/internal.h"
#include "tests/fuzz/fuzz_common.h"

// The program's generated header comes last: it takes back macro names an IEC name may use
// (INFINITE, BUFSIZ, ...), which the headers above still need.
#include "plc_app.h"

namespace {

constexpr uint32_t kCodes = 62;  // 0-59, the skipped code 60 and a code without width

uint32_t width_of(uint32_t code) { return karvon_type_width(code % KARVON_TYPE_SLOTS); }

// Every cell and every variable's own location in a heap block of its exact size, so that a
// byte read or written beside one is seen.
struct Table {
  std::vector<VariableDescriptor> rows;
  std::vector<uint8_t *> own;  // the variable's own location (forms 1 and 2), else null

  Table() {
    for (uint32_t code = 0; code < kCodes; ++code) {
      bool by_value = code < 20 || code > 59;
      uint32_t cell_size = by_value ? (code < 60 ? width_of(code) : 8) + 1 : sizeof(void *) + 1;
      auto *cell = static_cast<uint8_t *>(std::malloc(cell_size));
      uint8_t *target = by_value ? nullptr : static_cast<uint8_t *>(std::malloc(width_of(code)));
      rows.push_back({cell, code});
      own.push_back(target);
    }
  }
  uint8_t *flags(uint32_t row) const {
    auto *cell = static_cast<uint8_t *>(rows[row].cell);
    return cell + (own[row] == nullptr ? (rows[row].type < 60 ? width_of(rows[row].type) : 8)
                                       : sizeof(void *));
  }
  uint8_t *target(uint32_t row) const {
    void *t;
    std::memcpy(&t, rows[row].cell, sizeof t);
    return static_cast<uint8_t *>(t);
  }
  // Fresh values, nothing forced, every reference at its own location.
  void refill(uint8_t seed) {
    for (uint32_t row = 0; row < rows.size(); ++row) {
      auto *cell = static_cast<uint8_t *>(rows[row].cell);
      if (own[row] == nullptr) {
        uint32_t width = rows[row].type < 60 ? width_of(rows[row].type) : 8;
        for (uint32_t i = 0; i < width; ++i)
          cell[i] = static_cast<uint8_t>(seed + row + i);
      } else {
        for (uint32_t i = 0; i < width_of(rows[row].type); ++i)
          own[row][i] = static_cast<uint8_t>(seed + row + i);
        std::memcpy(cell, &own[row], sizeof(void *));
      }
      *flags(row) = 0;
    }
  }
};

Table *table;

struct Run {
  bool custom;  // over the table above rather than the application's
  bool section_held = false;
  bool buffer_held = false;
  // The forces registered since the last reset, in order: row and forced value.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> forced;
};

uint32_t row_count(const Run &r) { return r.custom ? kCodes : dbgvardsc_count; }

uint32_t code_of(const Run &r, uint32_t row) {
  return r.custom ? table->rows[row].type : dbgvardsc[row].type;
}

bool data_signalled() {
  if (WaitForSingleObject(debug_wait_sem, 0) != WAIT_OBJECT_0)
    return false;
  ReleaseSemaphore(debug_wait_sem, 1, nullptr);
  return true;
}

void register_one(FuzzedDataProvider &in, Run &r) {
  uint32_t count = row_count(r);
  uint32_t row = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, count - 1)
                                  : in.ConsumeIntegral<uint32_t>();
  bool force = in.ConsumeBool();
  uint32_t width = row < count && code_of(r, row) < 60 ? width_of(code_of(r, row)) : 8;
  std::vector<uint8_t> value = in.ConsumeBytes<uint8_t>(width);
  value.resize(width, 0x3C);
  int result = RegisterDebugVariable(row, force ? value.data() : nullptr);
  FUZZ_CHECK(result >= 0 && result <= 3, "RegisterDebugVariable gave %d", result);
  if (result != 0) {
    r.forced.clear();
    return;
  }
  if (!force || row >= count || code_of(r, row) >= 60)
    return;
  r.forced.emplace_back(row, value);
  if (!r.custom)
    return;
  uint8_t *at = table->own[row] == nullptr ? static_cast<uint8_t *>(table->rows[row].cell)
                                           : table->target(row);
  FUZZ_CHECK((*table->flags(row) & CELL_FORCED) != 0, "row %u forced without its bit", row);
  FUZZ_CHECK(std::memcmp(at, value.data(), width) == 0, "row %u does not read its forced value",
             row);
  if (table->own[row] != nullptr)
    FUZZ_CHECK(at >= force_buffer && at + width <= force_buffer + sizeof force_buffer,
               "row %u forced outside the force buffer", row);
}

// A host may write anything into trace_list and force_list: any row, in use or not, and any
// saved target. The library must neither release nor write back through what it finds there.
void write_lists(FuzzedDataProvider &in, const Run &r) {
  if (in.ConsumeBool()) {
    trace_list[in.ConsumeIntegralInRange<uint32_t>(0, 1023)] =
        in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, row_count(r) - 1)
                         : in.ConsumeIntegral<uint32_t>();
    return;
  }
  force_list_entry &entry = force_list[in.ConsumeIntegralInRange<uint32_t>(0, 255)];
  if (in.ConsumeBool()) {
    entry.row = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, row_count(r) - 1)
                                 : in.ConsumeIntegral<uint32_t>();
    return;
  }
  // Null, or an address nothing owns.
  entry.saved_target = reinterpret_cast<void *>(in.ConsumeIntegral<uintptr_t>() | 1);
  if (in.ConsumeBool())
    entry.saved_target = nullptr;
}

// After a cycle that handed a buffer over: each write-back variable holds the value of its
// newest force.
void check_written_back(const Run &r) {
  if (!r.custom)
    return;
  for (size_t i = 0; i < r.forced.size(); ++i) {
    uint32_t row = r.forced[i].first;
    if (table->rows[row].type < 40 || table->rows[row].type > 59)
      continue;
    bool newest = true;
    for (size_t j = i + 1; j < r.forced.size(); ++j)
      newest = newest && r.forced[j].first != row;
    if (newest)
      FUZZ_CHECK(std::memcmp(table->own[row], r.forced[i].second.data(),
                             width_of(table->rows[row].type)) == 0,
                 "row %u does not hold its forced value after a hand-over", row);
  }
}

void publish(const Run &r) {
  bool pending = data_signalled();
  __publish_debug();
  if (!pending && data_signalled())
    check_written_back(r);
}

void take_buffer(Run &r) {
  if (!data_signalled())
    return;  // GetDebugData would wait for a cycle that never comes
  uint32_t tick = 0, size = 0xFFFFFFFF;
  void *buffer = nullptr;
  FUZZ_CHECK(GetDebugData(&tick, &size, &buffer) == 0, "a signalled GetDebugData failed");
  FUZZ_CHECK(size <= 4095 && buffer == trace_buffer, "buffer of %u bytes at %p", size, buffer);
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < size; ++i)
    sum = sum + static_cast<uint8_t *>(buffer)[i];
  r.buffer_held = true;
}

// A host frees only a buffer it took, or frees when nothing is signalled; a free between the
// signal and its GetDebugData would hand the host a buffer the PLC thread may repack.
void free_buffer(Run &r) {
  if (!r.buffer_held && data_signalled())
    return;
  int released = FreeDebugData();
  FUZZ_CHECK(released == (r.buffer_held ? 1 : 0), "FreeDebugData gave %d with the buffer %s",
             released, r.buffer_held ? "held by the host" : "free");
  r.buffer_held = false;
}

void check_released(const Run &r) {
  if (!r.custom)
    return;
  for (uint32_t row = 0; row < kCodes; ++row) {
    FUZZ_CHECK((*table->flags(row) & CELL_FORCED) == 0, "row %u still forced after a reset", row);
    if (table->own[row] != nullptr)
      FUZZ_CHECK(table->target(row) == table->own[row], "row %u not back at its location", row);
  }
}

void finish(Run &r) {
  if (r.section_held)
    resumeDebug();
  r.section_held = false;
  while (WaitForSingleObject(debug_wait_sem, 0) == WAIT_OBJECT_0) {
  }
  FreeDebugData();
  ResetDebugVariables();
  std::memset(trace_list, 0, sizeof trace_list);
  std::memset(force_list, 0, sizeof force_list);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  debug_sem = CreateSemaphoreA(nullptr, 1, 1, nullptr);
  debug_wait_sem = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  if (debug_sem == nullptr || debug_wait_sem == nullptr)
    std::abort();
  table = new Table;
  resumeDebug();  // debugging on; the section is free
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  Run r;
  r.custom = in.ConsumeBool();
  table->refill(in.ConsumeIntegral<uint8_t>());
  if (r.custom)
    debug_use_table(table->rows.data(), kCodes);
  else
    debug_use_table(nullptr, 0);
  for (int op = 0; op < 400 && in.remaining_bytes() > 0; ++op) {
    int kind = in.ConsumeIntegralInRange<int>(0, 11);
    switch (kind) {
      case 0:
      case 1:
      case 2: register_one(in, r); break;
      case 3:
      case 4: publish(r); break;
      case 5: take_buffer(r); break;
      case 6: free_buffer(r); break;
      case 7:
        ResetDebugVariables();
        r.forced.clear();
        check_released(r);
        break;
      case 8: write_lists(in, r); break;
      case 9:
        if (r.section_held)
          resumeDebug();
        else
          suspendDebug(0);
        r.section_held = !r.section_held;
        break;
      case 10:
        if (!r.section_held)
          suspendDebug(1);  // debugging off: the cycle publishes nothing
        break;
      default:
        if (!r.custom)
          config_run__(++__tick);
        else
          resumeDebug(), r.section_held = false;
        break;
    }
  }
  finish(r);
  return 0;
}
