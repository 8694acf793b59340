// The record of an evaluating block (PYTHON_EVAL, and PYTHON_POLL, whose record is the same)
// and where its request stands: what the blocks' bodies and the Python bridge share. The
// application owns the record; the bridge (python/py_ext.cpp) serves it through its entry
// points __PythonEvalFB, which the bodies call, and PythonIterator, declared in karvon.h.
#ifndef KARVON_BLOCKS_PYTHON_EVAL_H
#define KARVON_BLOCKS_PYTHON_EVAL_H

#include "blocks/iec_cells.h"

// Where a PYTHON_EVAL request stands; the phase also says which thread may write EXCHANGE and
// PHASE (the PLC thread in IDLE and RESULT_READY, the Python thread in QUEUED and EVALUATING).
enum : int32_t {
  PHASE_IDLE = 0,
  PHASE_QUEUED = 1,
  PHASE_EVALUATING = 2,
  PHASE_RESULT_READY = 3,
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

// The host lays the record out from the public header's description: keep it as it says.
static_assert(sizeof(PYTHON_EVAL) == 532 && offsetof(PYTHON_EVAL, PHASE) == 264);

#endif  // KARVON_BLOCKS_PYTHON_EVAL_H
