// The debugger: the walk over the debug variable table, trace and force registration, and the
// per-cycle hand-over of traced values to the host.
#include <atomic>
#include <cstring>

#include "karvon_app.h"
#include "runtime/internal.h"

// ---- the variable table ---------------------------------------------------------------------

// The walk passes over rows of KARVON_TYPE_UNHANDLED; it and the codes above have no width.
static constexpr uint32_t kStringMaxLength = 126;

// The table the debugger works over: the application's unless a test installed its own.
static const VariableDescriptor *other_rows = nullptr;
static uint32_t other_row_count = 0;

static const VariableDescriptor *table_rows(void) {
  return other_rows != nullptr ? other_rows : dbgvardsc;
}
static uint32_t table_row_count(void) {
  return other_rows != nullptr ? other_row_count : dbgvardsc_count;
}

static bool has_width(VariableType type) { return type < KARVON_TYPE_UNHANDLED; }
static bool held_by_value(VariableType type) { return type < KARVON_FORM_REFERENCE; }
static bool writes_back(VariableType type) {
  return type >= KARVON_FORM_WRITE_BACK && type < KARVON_TYPE_UNHANDLED;
}
static uint32_t width_of(VariableType type) { return karvon_type_width(type); }

static uint8_t *cell_bytes(const VariableDescriptor &row) {
  return static_cast<uint8_t *>(row.cell);
}

// A reference cell starts with its target pointer, whose declared type depends on the
// variable; it is copied bytewise so that no pointer type is punned.
static uint8_t *target_at(const void *cell) {
  void *target;
  std::memcpy(&target, cell, sizeof target);
  return static_cast<uint8_t *>(target);
}
static uint8_t *target_of(const VariableDescriptor &row) { return target_at(row.cell); }
static void set_target(const VariableDescriptor &row, void *target) {
  std::memcpy(row.cell, &target, sizeof target);
}

static uint8_t &flags_of(const VariableDescriptor &row) { return row_flags(row); }

// The application tests CELL_FORCED while the host sets and clears it, so the bit is changed
// atomically; the full barrier also keeps a forced value's bytes behind the bit.
static void set_forced(uint8_t &flags) { std::atomic_ref<uint8_t>(flags).fetch_or(CELL_FORCED); }
static void clear_forced(uint8_t &flags) {
  std::atomic_ref<uint8_t>(flags).fetch_and(static_cast<uint8_t>(~CELL_FORCED));
}

// ---- registrations and the trace buffer -------------------------------------------------------

enum { TRACE_FREE = 0, TRACE_TAKEN = 1 };

static constexpr uint32_t kTraceEntries = sizeof trace_list / sizeof trace_list[0];
static constexpr uint32_t kForceEntries = sizeof force_list / sizeof force_list[0];

extern "C" {
KARVON_API uint32_t trace_list[1024];
KARVON_API force_list_entry force_list[256];
KARVON_API uint8_t force_buffer[1024];
KARVON_API uint8_t trace_buffer[4096];
}

// What each force-list entry in use forced, as registration made it. force_list shows the host
// the same rows and saved targets, but it is the host's to write: releasing or writing back
// through a row it rewrote would clear the bit of a cell nobody forced, install a target that
// was never saved, or copy one slot over another. The library reads only its own record.
struct ForceRecord {
  uint32_t row;
  void *saved_target;  // the variable's own location; reference and write-back forms only
};
static ForceRecord force_records[kForceEntries];

static uint32_t trace_list_addvar_cursor = 0;
static uint32_t force_list_addvar_cursor = 0;
static uint32_t force_buffer_cursor = 0;
// End of the packed values; read by the host in GetDebugData.
static uint32_t trace_buffer_cursor = 0;
// Hands the trace buffer between the PLC thread and the host, by compare-exchange.
static int32_t trace_buffer_state = TRACE_FREE;

// ---- registration -----------------------------------------------------------------------------

// The trace buffer is left as it is: a taken buffer has been handed to the host (or is
// signalled to it) and stays the host's until its FreeDebugData. Freeing it here would let the
// next cycle repack it while the host reads it, and keep a slow host out of step for good.
static int registration_failed(int code) {
  ResetDebugVariables();
  return code;
}

// The variable's own location for a new force of a reference cell. When the cell is forced
// already, its target is the earlier force's slot; the earlier entry still knows the own
// location, so every entry keeps it and write-back copies reach the variable itself.
static void *own_location(const VariableDescriptor &row) {
  const VariableDescriptor *rows = table_rows();
  for (uint32_t i = force_list_addvar_cursor; i-- > 0;) {
    const VariableDescriptor &earlier = rows[force_records[i].row];
    if (earlier.cell == row.cell && !held_by_value(earlier.type))
      return force_records[i].saved_target;
  }
  return target_of(row);
}

// The bit goes first so that the application skips its stores before the value lands.
static void force_value_cell(const VariableDescriptor &row, const void *value, uint32_t width) {
  set_forced(flags_of(row));
  std::memcpy(cell_bytes(row), value, width);
}

static int force_reference_cell(const VariableDescriptor &row, uint32_t idx, const void *value,
                                uint32_t width) {
  if (force_buffer_cursor + width > sizeof force_buffer)
    return registration_failed(3);
  ForceRecord &record = force_records[force_list_addvar_cursor];
  record = {idx, own_location(row)};
  force_list[force_list_addvar_cursor] = {idx, record.saved_target};
  uint8_t *slot = force_buffer + force_buffer_cursor;
  std::memcpy(slot, value, width);
  set_target(row, slot);
  set_forced(flags_of(row));
  force_buffer_cursor += width;
  return 0;
}

// ---- the publish passes -----------------------------------------------------------------------

// Copies the slots of write-back forces into the variables' own locations.
static void apply_write_back_forces(void) {
  const VariableDescriptor *rows = table_rows();
  uint32_t slot = 0;
  for (uint32_t i = 0; i < force_list_addvar_cursor; ++i) {
    const ForceRecord &record = force_records[i];
    VariableType type = rows[record.row].type;
    if (held_by_value(type))
      continue;
    uint32_t width = width_of(type);
    if (slot + width > sizeof force_buffer)
      return;
    if (writes_back(type))
      std::memcpy(record.saved_target, force_buffer + slot, width);
    slot += width;
  }
}

// What the collect pass needs of a trace-list entry, worked out when the entry is first seen
// rather than in every cycle: the row's cell and how its value is packed. The key is the row
// the plan was made for beside the table's epoch, so a host writing trace_list, or another
// table, makes a new one.
enum TracePacking : uint8_t {
  PACK_NOTHING,  // a row out of range or a code without width: only a host writing trace_list
  PACK_1,
  PACK_2,
  PACK_4,
  PACK_8,
  PACK_STRING,  // the value lies in the cell
  PACK_TARGET_1,
  PACK_TARGET_2,
  PACK_TARGET_4,
  PACK_TARGET_8,
  PACK_TARGET_STRING,  // behind it
};

struct TracePlan {
  uint64_t key;
  uint8_t *cell;
  TracePacking packing;
};

static TracePlan trace_plans[kTraceEntries];  // key 0: no plan (epochs start at 1)
static uint64_t trace_plan_epoch = uint64_t{1} << 32;

static uint64_t plan_key(uint32_t idx) { return trace_plan_epoch | idx; }

static TracePacking packing_of(VariableType type) {
  if (!has_width(type))
    return PACK_NOTHING;
  int by_width;
  switch (width_of(type)) {
    case 1: by_width = PACK_1; break;
    case 2: by_width = PACK_2; break;
    case 4: by_width = PACK_4; break;
    case 8: by_width = PACK_8; break;
    default: by_width = PACK_STRING; break;  // the only other width
  }
  return static_cast<TracePacking>(held_by_value(type) ? by_width
                                                       : by_width + (PACK_TARGET_1 - PACK_1));
}

static const TracePlan &plan_entry(uint32_t entry, uint32_t idx) {
  TracePlan &plan = trace_plans[entry];
  plan = TracePlan{plan_key(idx), nullptr, PACK_NOTHING};
  if (idx < table_row_count()) {
    const VariableDescriptor &row = table_rows()[idx];
    plan.cell = cell_bytes(row);
    plan.packing = packing_of(row.type);
  }
  return plan;
}

// The packers put one value at `cursor` into the buffer `out` (trace_buffer, kept in a
// register) and return the cursor behind it, or kFull when it would reach the end.
static constexpr uint32_t kFull = UINT32_MAX;

template <uint32_t W>
static uint32_t pack_fixed(uint8_t *out, uint32_t cursor, const uint8_t *value) {
  if (cursor + W >= sizeof trace_buffer)
    return kFull;
  std::memcpy(out + cursor, value, W);
  return cursor + W;
}

// A forced IecString comes from the host unchecked: its length is read as signed and kept
// within the 126 characters the value holds.
static uint32_t string_length(const uint8_t *value) {
  int length = static_cast<int8_t>(value[0]);
  if (length < 0)
    return 0;
  return length > static_cast<int>(kStringMaxLength) ? kStringMaxLength
                                                     : static_cast<uint32_t>(length);
}

static uint32_t pack_string(uint8_t *out, uint32_t cursor, const uint8_t *value) {
  uint32_t length = string_length(value);
  if (cursor + length + 1 >= sizeof trace_buffer)
    return kFull;
  out[cursor] = static_cast<uint8_t>(length);
  std::memcpy(out + cursor + 1, value + 1, length);
  return cursor + length + 1;
}

// Packs every traced value behind the previous one; the first that would reach the end of the
// buffer ends the pass.
static void collect_traced_values(void) {
  uint8_t *const out = trace_buffer;
  const uint32_t entries = trace_list_addvar_cursor;
  uint32_t cursor = 0;
  for (uint32_t entry = 0; entry < entries; ++entry) {
    uint32_t idx = trace_list[entry];
    const TracePlan &plan =
        trace_plans[entry].key == plan_key(idx) ? trace_plans[entry] : plan_entry(entry, idx);
    uint32_t next = cursor;
    switch (plan.packing) {
      case PACK_NOTHING: break;
      case PACK_1: next = pack_fixed<1>(out, cursor, plan.cell); break;
      case PACK_2: next = pack_fixed<2>(out, cursor, plan.cell); break;
      case PACK_4: next = pack_fixed<4>(out, cursor, plan.cell); break;
      case PACK_8: next = pack_fixed<8>(out, cursor, plan.cell); break;
      case PACK_STRING: next = pack_string(out, cursor, plan.cell); break;
      case PACK_TARGET_1: next = pack_fixed<1>(out, cursor, target_at(plan.cell)); break;
      case PACK_TARGET_2: next = pack_fixed<2>(out, cursor, target_at(plan.cell)); break;
      case PACK_TARGET_4: next = pack_fixed<4>(out, cursor, target_at(plan.cell)); break;
      case PACK_TARGET_8: next = pack_fixed<8>(out, cursor, target_at(plan.cell)); break;
      case PACK_TARGET_STRING: next = pack_string(out, cursor, target_at(plan.cell)); break;
    }
    if (next == kFull)
      break;
    cursor = next;
  }
  plc_store(trace_buffer_cursor, cursor);
}

// Inside the debug section: claims the buffer, fills it and signals the host. Kept out of
// __publish_debug so that a cycle with debugging off pays nothing for it.
__attribute__((noinline)) static void hand_over_in_section(void) {
  if (AtomicCompareExchange(&trace_buffer_state, TRACE_FREE, TRACE_TAKEN) == TRACE_FREE) {
    apply_write_back_forces();
    collect_traced_values();
    InitiateDebugTransfer();
  }
}

static void reset_lists(void) {
  plc_store(trace_buffer_cursor, 0u);
  trace_list_addvar_cursor = 0;
  plc_store(trace_buffer_state, static_cast<int32_t>(TRACE_FREE));
  force_buffer_cursor = 0;
  force_list_addvar_cursor = 0;
}

void debug_use_table(const VariableDescriptor *rows, uint32_t count) {
  ResetDebugVariables();
  other_rows = rows;
  other_row_count = rows != nullptr ? count : 0;
  trace_plan_epoch += uint64_t{1} << 32;  // the plans were made for the last table
}

// ---- exported functions -----------------------------------------------------------------------

extern "C" {

KARVON_API void __for_each_variable_do(void (*visitor)(const VariableDescriptor *)) {
  const VariableDescriptor *rows = table_rows();
  uint32_t count = table_row_count();
  for (uint32_t idx = 0; idx < count; ++idx)
    if (rows[idx].type != KARVON_TYPE_UNHANDLED)
      visitor(&rows[idx]);
}

KARVON_API int RegisterDebugVariable(uint32_t idx, void *force) {
  if (idx >= table_row_count())
    return 0;
  const VariableDescriptor &row = table_rows()[idx];
  if (!has_width(row.type))  // nothing could be traced or forced for it
    return 0;
  if (trace_list_addvar_cursor >= kTraceEntries)
    return registration_failed(1);
  trace_list[trace_list_addvar_cursor++] = idx;
  if (force == nullptr)
    return 0;
  if (force_list_addvar_cursor >= kForceEntries)
    return registration_failed(2);
  uint32_t width = width_of(row.type);
  if (held_by_value(row.type)) {
    force_records[force_list_addvar_cursor].row = idx;
    force_list[force_list_addvar_cursor].row = idx;
    force_value_cell(row, force, width);
  } else if (int failed = force_reference_cell(row, idx, force, width)) {
    return failed;
  }
  ++force_list_addvar_cursor;
  return 0;
}

// Releases from the last force to the first: a cell forced twice ends on its own location.
KARVON_API void ResetDebugVariables(void) {
  const VariableDescriptor *rows = table_rows();
  trace_list_addvar_cursor = 0;
  for (uint32_t i = force_list_addvar_cursor; i-- > 0;) {
    const VariableDescriptor &row = rows[force_records[i].row];
    clear_forced(flags_of(row));
    if (!held_by_value(row.type))
      set_target(row, force_records[i].saved_target);
  }
  force_list_addvar_cursor = 0;
  force_buffer_cursor = 0;
}

KARVON_API void __init_debug(void) {
  // On a second start in the same load the last run's forces would otherwise stay applied,
  // with no entry left to release them.
  ResetDebugVariables();
  reset_lists();
}

KARVON_API void __publish_debug(void) {
  if (TryEnterDebugSection()) {
    hand_over_in_section();
    LeaveDebugSection();
  }
}

KARVON_API void __retrieve_debug(void) {}

KARVON_API int GetDebugData(uint32_t *tick, uint32_t *size, void **buffer) {
  if (WaitDebugData(tick) != 0)
    return 1;
  *size = plc_load(trace_buffer_cursor);
  *buffer = trace_buffer;
  return 0;
}

KARVON_API int FreeDebugData(void) {
  return AtomicCompareExchange(&trace_buffer_state, TRACE_TAKEN, TRACE_FREE);
}

KARVON_API void __cleanup_debug(void) {
  plc_store(trace_buffer_cursor, 0u);
  InitiateDebugTransfer();  // releases a host thread waiting in GetDebugData
}

}  // extern "C"
