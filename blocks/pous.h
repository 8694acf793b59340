// The library's own function blocks, which every application may instantiate: their instance
// records, and the standard functions PYTHON_GEAR calls. Every field is a cell, in declaration
// order.
#ifndef KARVON_BLOCKS_POUS_H
#define KARVON_BLOCKS_POUS_H

#include "blocks/iec_cells.h"
#include "blocks/python_eval.h"

struct LOGGER {
  BoolCell EN;
  BoolCell ENO;
  BoolCell TRIGGER;
  StringCell TEXT;
  DintCell LOG_LEVEL;
  BoolCell TRIGGER_PREV;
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
static_assert(sizeof(PYTHON_GEAR) == 816 && offsetof(PYTHON_GEAR, EVALUATOR) == 268);

// Standard functions: EN, ENO (null when the caller does not want it), the operand count, the
// first operand, then operands 2 to count as variable arguments (each widened to int). The
// first operand is declared with its widened type too, since va_start needs a parameter that
// argument promotion leaves as it is. Internal to the library.
uint16_t ADD__UINT__UINT(IEC_BOOL EN, IEC_BOOL *ENO, uint16_t count, int first, ...);
IEC_BOOL EQ__BOOL__UINT(IEC_BOOL EN, IEC_BOOL *ENO, uint16_t count, int first, ...);
IEC_BOOL AND__BOOL__BOOL(IEC_BOOL EN, IEC_BOOL *ENO, uint16_t count, int first, ...);

#endif  // KARVON_BLOCKS_POUS_H
