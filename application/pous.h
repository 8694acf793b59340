// Instance records of the function blocks generated beside STEP1, and the standard functions
// PYTHON_GEAR calls. Every field is a cell, in declaration order.
#ifndef KARVON_APPLICATION_POUS_H
#define KARVON_APPLICATION_POUS_H

#include "application/iec_cells.h"

// Where a PYTHON_EVAL request stands; the phase also says which thread may write EXCHANGE and
// PHASE (the PLC thread in IDLE and RESULT_READY, the Python thread in QUEUED and EVALUATING).
enum : int32_t {
  PHASE_IDLE = 0,
  PHASE_QUEUED = 1,
  PHASE_EVALUATING = 2,
  PHASE_RESULT_READY = 3,
};

struct LOGGER {
  BoolCell EN;
  BoolCell ENO;
  BoolCell TRIGGER;
  StringCell TEXT;
  DintCell LOG_LEVEL;
  BoolCell TRIGGER_PREV;
};

// Shared by PYTHON_EVAL and PYTHON_POLL; only the bodies differ.
struct PYTHON_EVAL {
  BoolCell EN;
  BoolCell ENO;
  BoolCell TRIGGER;
  StringCell SCRIPT;
  BoolCell DONE;
  StringCell ANSWER;
  DintCell PHASE;
  StringCell EXCHANGE;  // the script from queueing until answered, then the answer
  StringCell STAGED;    // SCRIPT as it was when the request was raised
  BoolCell TRIGGER_PREV;
  BoolCell REQUESTED;
};

struct PYTHON_GEAR {
  BoolCell EN;
  BoolCell ENO;
  UintCell DIVIDER;
  BoolCell TRIGGER;
  StringCell SCRIPT;
  BoolCell DONE;
  StringCell ANSWER;
  PYTHON_EVAL EVALUATOR;
  UintCell CYCLE_COUNT;
  UintCell NEXT_COUNT;
  BoolCell PERIOD_REACHED;
  UintCell COUNT_SELECT;
  BoolCell FIRE;
};

// The host lays the records out from the public header's description: keep them as it says.
static_assert(sizeof(LOGGER) == 148 && offsetof(LOGGER, LOG_LEVEL) == 136);
static_assert(sizeof(PYTHON_EVAL) == 532 && offsetof(PYTHON_EVAL, PHASE) == 264);
static_assert(sizeof(PYTHON_GEAR) == 816 && offsetof(PYTHON_GEAR, EVALUATOR) == 268);

// Standard functions: EN, ENO (null when the caller does not want it), the operand count, the
// first operand, then operands 2 to count as variable arguments (each widened to int). The
// first operand is declared with its widened type too, since va_start needs a parameter that
// argument promotion leaves as it is. Internal to the library.
uint16_t ADD__UINT__UINT(IEC_BOOL EN, IEC_BOOL *ENO, uint16_t count, int first, ...);
IEC_BOOL EQ__BOOL__UINT(IEC_BOOL EN, IEC_BOOL *ENO, uint16_t count, int first, ...);
IEC_BOOL AND__BOOL__BOOL(IEC_BOOL EN, IEC_BOOL *ENO, uint16_t count, int first, ...);

#endif  // KARVON_APPLICATION_POUS_H
