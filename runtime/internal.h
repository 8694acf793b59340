// The library's internal header: what its units (the runtime's files, the debugger, the Python
// bridge) offer one another beyond the exports of include/karvon.h, grouped by the file that
// defines each name. Hosts never see it. The hooks through which tests steer the library are
// declared apart, in platform/test_hooks.h.
#ifndef KARVON_RUNTIME_INTERNAL_H
#define KARVON_RUNTIME_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <cstring>

#include "karvon.h"
#include "karvon_app.h"
#include "platform/win32.h"

// ---- words shared between threads ---------------------------------------------------------------

// The current value of a handle global, read by a thread other than the one that writes it.
inline karvon_handle load_handle(karvon_handle &global) {
  return std::atomic_ref<karvon_handle>(global).load();
}

// Reads of values the PLC thread writes with plain stores in the design; they are relaxed
// atomics here so concurrent readers are well defined.
template <typename T>
inline T plc_load(T &word) {
  return std::atomic_ref<T>(word).load(std::memory_order_relaxed);
}
template <typename T>
inline void plc_store(T &word, T value) {
  std::atomic_ref<T>(word).store(value, std::memory_order_relaxed);
}

inline uint32_t plc_current_tick() { return plc_load(__tick); }

inline PLC_Timespec plc_current_time() {
  return PLC_Timespec{plc_load(__CURRENT_TIME.seconds), plc_load(__CURRENT_TIME.nanoseconds)};
}

// ---- the variable table's cells ---------------------------------------------------------------

// A row's flags byte: behind the value in a value cell, behind the pointer in a reference cell.
inline uint8_t &row_flags(const VariableDescriptor &row) {
  auto *cell = static_cast<uint8_t *>(row.cell);
  return cell[row.type < KARVON_FORM_REFERENCE ? karvon_type_width(row.type) : sizeof(void *)];
}

// ---- start, stop and the scan cycle (runtime/plc_main.cpp) --------------------------------------

// 0 until __init has initialised the configuration and the debugger, 1 from the Python
// bridge's initialisation on; __cleanup only shuts the bridge down when it got that far.
extern int init_level;

// True while PLC_timer is a live timer of a started runtime: from its creation in startPLC
// until stopPLC closes it. Tick alignment re-arms the timer only then.
extern std::atomic<bool> plc_timer_live;

// Threads inside an export that uses the runtime's semaphores or its timer. stopPLC closes
// those handles only once no thread is inside: a closed value may at once belong to another
// object on Windows, so it must never be waited on, given or armed. A caller counts itself in
// before it reads a handle global and reads each global once.
void enter_handle_use();
void leave_handle_use();
class HandleUse {
 public:
  HandleUse() { enter_handle_use(); }
  ~HandleUse() { leave_handle_use(); }
  HandleUse(const HandleUse &) = delete;
  HandleUse &operator=(const HandleUse &) = delete;
};

// True from the moment stopPLC has seen the PLC thread end until the next startPLC: host
// waits fail from then on, and a thread released from one passes the release on.
bool runtime_stopping();

// ---- the retain file (runtime/retain.cpp) -------------------------------------------------------

// The size of the retained data area that InitRetain builds the header for: the plan's, set by
// retain_start. 0 until then. Tests set it to save without a plan.
void retain_set_size(uint32_t retain_size);

// Whether a completed save is pushed to stable storage (on by default). Off only to measure
// what the sync costs.
void retain_set_sync(bool enabled);

// The writer thread that takes the scan cycle's saves off the PLC thread. Started by startPLC
// once the restore is done, before the PLC thread exists; from then on the save bracket only
// fills an image and hands it over. False when nothing is retained, or when the writer
// could not be set up (reported on standard error; the bracket then saves synchronously).
bool retain_writer_start();
// Ends the writer once every image handed over is on disk (or its save failed) and frees the
// images. Called by CleanupRetain at stop, and before the header is rebuilt. Idempotent.
void retain_writer_stop();
// For tests and benchmarks: waits until the writer has dealt with every image handed over so
// far. False when it did not within 30 s.
bool retain_writer_flush();
// A save is open in this cycle's bracket.
bool retain_save_open();

// The retained variables are the rows of the variable table whose cell carries CELL_RETAIN once
// config_init__ has run, laid out in row order, each right behind the one before it in the data
// area. The plan (RetainedCell, include/karvon_app.h) holds them in storage the table comes with:
// the application's generated unit sizes it to the rows it retains. A reference form's cell
// holds the pointer to the value, and a force may swap that pointer, so it is read at every save.
inline const void *retained_value(const RetainedCell &c) {
  if (!c.by_reference)
    return c.cell;
  const void *target;
  memcpy(&target, c.cell, sizeof target);
  return target;
}
// Makes the retain unit take its plan from another table (rows and their count), into `room`
// (`room_count` entries), instead of the application's dbgvardsc and retain_plan_room; a null
// `rows` goes back to the application's. The plan is emptied until the next retain_start. Call
// it while the PLC thread is not running.
void retain_use_table(const VariableDescriptor *rows, uint32_t count, RetainedCell *room,
                      uint32_t room_count);
// The start, after the debugger's (which releases the last run's forces, so every reference
// cell points at its own location): takes the plan from the table, builds the header, runs the
// start-up test and reads the values back, or logs that the defaults are used. On the thread
// that starts the PLC, before the PLC thread exists.
void retain_start();
// Installs a plan directly (tests and benchmarks): `cells` stay the caller's and must outlive
// every save. The writer's start checks them against the data area, once for the run, so that
// a save fills the image without a call or a check per variable.
void retain_set_plan(const RetainedCell *cells, uint32_t count);
// Saves the variables of the plan into this cycle's open save: with the writer running a
// straight copy into the image, otherwise one Retain call per variable.
void retain_save_plan();

// True while the header of a build that retains something is built: only then can a cycle
// save. Written while no PLC thread runs.
extern bool retain_cycles_save;
void retain_save_cycle_now();
// The scan cycle's save: opens the bracket when a save is due, saves the plan and closes it.
// With nothing retained a single test.
inline void retain_save_cycle() {
  if (retain_cycles_save)
    retain_save_cycle_now();
}

// ---- the log (runtime/log.cpp) ------------------------------------------------------------------

// Raw views for the log's tests. `level` must be below LOG_LEVELS.
const uint8_t *log_ring_bytes(uint8_t level);
// The write position in the low 32 bits (its low 14 bits are the ring offset at which the next
// message begins), message_count in the high 32 bits.
uint64_t log_cursor_word(uint8_t level);

// ---- the debugger (debugger/plc_debugger.cpp) ---------------------------------------------------

// Makes the debugger work over another variable table (rows and their count) instead of the
// application's dbgvardsc; a null `rows` goes back to dbgvardsc. Forces still held on the
// table in use are released first. Call it while the PLC thread is not running.
void debug_use_table(const VariableDescriptor *rows, uint32_t count);

// ---- the Python bridge (python/py_ext.cpp) ------------------------------------------------------

// How many requests can wait for the Python thread at once. The PLC thread fills the slots in
// order and the Python thread serves them in the same order.
constexpr int32_t EVAL_SLOTS = 16;

// Bits of PythonState.
constexpr uint32_t PY_LOCK_HELD = 1;     // the PLC thread holds the Python lock this cycle
constexpr uint32_t PY_WAKE_PENDING = 2;  // a request was queued: wake the Python thread
constexpr uint32_t PY_SHUTDOWN = 4;      // the bridge is shut down: PythonIterator gives null
constexpr uint32_t PY_LOCK_UNTRIED = 8;  // in a cycle whose first evaluating block tries the lock

// The scan cycle's start: the Python lock is tried by the first evaluating block that runs in
// the cycle rather than here, so a cycle without one never touches the lock. Only the blocks
// use what the lock guards, so they find the cycle as __retrieve_py_ext would have left it.
void py_ext_begin_cycle();

// The ring of queued requests, null for a free slot. The occupied slots run from
// Current_Python_EvalFB (the one being served) up to, not including, Current_PLC_EvalFB (the
// next one to fill); the ring is full when that one is occupied too. Under the Python lock.
extern PYTHON_EVAL *EvalFBs[EVAL_SLOTS];
extern int32_t Current_PLC_EvalFB;
extern int32_t Current_Python_EvalFB;
// Written by the PLC thread (and at shutdown), read by the Python thread without the lock.
extern uint32_t PythonState;

#endif  // KARVON_RUNTIME_INTERNAL_H
