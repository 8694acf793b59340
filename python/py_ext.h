// The Python evaluation bridge's state, internal to the library (declared here for its tests).
#ifndef KARVON_PYTHON_PY_EXT_H
#define KARVON_PYTHON_PY_EXT_H

#include <cstdint>

#include "application/pous.h"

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

#ifdef KARVON_TEST_SEAMS
// What the bridge's initialisation returns, so that tests can see startPLC handle a failure.
extern int py_ext_init_result;
#endif

#endif  // KARVON_PYTHON_PY_EXT_H
