// The function blocks LOGGER, PYTHON_EVAL, PYTHON_POLL and PYTHON_GEAR, and the standard
// functions PYTHON_GEAR is built from.
#include "blocks/pous.h"

#include <cstdarg>

// ---- standard functions ------------------------------------------------------------------

// The common frame: a disabled call stores FALSE through ENO and gives 0.
static bool enter_function(IEC_BOOL EN, IEC_BOOL *ENO) {
  if (ENO != nullptr)
    *ENO = EN ? 1 : 0;
  return EN != 0;
}

uint16_t ADD__UINT__UINT(IEC_BOOL EN, IEC_BOOL *ENO, uint16_t count, int first, ...) {
  if (!enter_function(EN, ENO))
    return 0;
  uint16_t sum = static_cast<uint16_t>(first);
  va_list operands;
  va_start(operands, first);
  for (unsigned i = 1; i < count; i++)
    sum = static_cast<uint16_t>(sum + va_arg(operands, int));
  va_end(operands);
  return sum;
}

IEC_BOOL EQ__BOOL__UINT(IEC_BOOL EN, IEC_BOOL *ENO, uint16_t count, int first, ...) {
  if (!enter_function(EN, ENO))
    return 0;
  const uint16_t reference = static_cast<uint16_t>(first);
  IEC_BOOL equal = 1;
  va_list operands;
  va_start(operands, first);
  for (unsigned i = 1; i < count && equal; i++)
    equal = iec_bool(static_cast<uint16_t>(va_arg(operands, int)) == reference);
  va_end(operands);
  return equal;
}

IEC_BOOL AND__BOOL__BOOL(IEC_BOOL EN, IEC_BOOL *ENO, uint16_t count, int first, ...) {
  if (!enter_function(EN, ENO))
    return 0;
  IEC_BOOL result = static_cast<IEC_BOOL>(first);
  va_list operands;
  va_start(operands, first);
  // Once FALSE, the remaining operands are not read.
  for (unsigned i = 1; i < count && result; i++)
    result = iec_bool(va_arg(operands, int) != 0);
  va_end(operands);
  return result;
}

// ---- function blocks ---------------------------------------------------------------------

// The common frame of a body: a disabled execution only lowers ENO; its state stays frozen.
template <typename Block>
static bool enter_block(Block *instance) {
  if (!instance->EN.value) {
    IEC_STORE(instance->ENO, IEC_BOOL{0});
    return false;
  }
  IEC_STORE(instance->ENO, IEC_BOOL{1});
  return true;
}

// The text's length as the log takes it, clamped like every other use of a STRING length: a
// length byte above 126 would reach past the characters into the flags byte, so it is cut to
// the characters there are, and a negative one is an empty text (widened as it stands it
// would be a size the log refuses as too big).
static uint32_t logged_size(const IecString &text) {
  int32_t length = text.length;
  if (length < 0)
    length = 0;
  if (length > static_cast<int32_t>(sizeof text.chars))
    length = sizeof text.chars;
  return static_cast<uint32_t>(length);
}

extern "C" {

KARVON_API void LOGGER_init__(LOGGER *instance, IEC_BOOL retain) {
  iec_init(instance->EN, IEC_BOOL{1}, retain);
  iec_init(instance->ENO, IEC_BOOL{1}, retain);
  iec_init(instance->TRIGGER, IEC_BOOL{0}, retain);
  iec_init(instance->TEXT, retain);
  iec_init(instance->LOG_LEVEL, int32_t{2}, retain);
  iec_init(instance->TRIGGER_PREV, IEC_BOOL{0}, retain);
}

// One message per rising edge of TRIGGER. The level is passed on as given: the log itself
// refuses a level it does not have.
KARVON_API void LOGGER_body__(LOGGER *instance) {
  if (!enter_block(instance))
    return;
  if (instance->TRIGGER.value && !instance->TRIGGER_PREV.value)
    LogMessage(static_cast<uint8_t>(instance->LOG_LEVEL.value), instance->TEXT.value.chars,
               logged_size(instance->TEXT.value));
  IEC_STORE(instance->TRIGGER_PREV, instance->TRIGGER.value);
}

KARVON_API void PYTHON_EVAL_init__(PYTHON_EVAL *instance, IEC_BOOL retain) {
  iec_init(instance->EN, IEC_BOOL{1}, retain);
  iec_init(instance->ENO, IEC_BOOL{1}, retain);
  iec_init(instance->TRIGGER, IEC_BOOL{0}, retain);
  iec_init(instance->SCRIPT, retain);
  iec_init(instance->DONE, IEC_BOOL{0}, retain);
  iec_init(instance->ANSWER, retain);
  iec_init(instance->PHASE, int32_t{PHASE_IDLE}, retain);
  iec_init(instance->EXCHANGE, retain);
  iec_init(instance->STAGED, retain);
  iec_init(instance->TRIGGER_PREV, IEC_BOOL{0}, retain);
  iec_init(instance->REQUESTED, IEC_BOOL{0}, retain);
}

KARVON_API void PYTHON_EVAL_body__(PYTHON_EVAL *instance) {
  if (enter_block(instance))
    __PythonEvalFB(0, instance);
}

KARVON_API void PYTHON_POLL_init__(PYTHON_EVAL *instance, IEC_BOOL retain) {
  PYTHON_EVAL_init__(instance, retain);
}

KARVON_API void PYTHON_POLL_body__(PYTHON_EVAL *instance) {
  if (enter_block(instance))
    __PythonEvalFB(1, instance);
}

KARVON_API void PYTHON_GEAR_init__(PYTHON_GEAR *instance, IEC_BOOL retain) {
  iec_init(instance->EN, IEC_BOOL{1}, retain);
  iec_init(instance->ENO, IEC_BOOL{1}, retain);
  iec_init(instance->DIVIDER, uint16_t{0}, retain);
  iec_init(instance->TRIGGER, IEC_BOOL{0}, retain);
  iec_init(instance->SCRIPT, retain);
  iec_init(instance->DONE, IEC_BOOL{0}, retain);
  iec_init(instance->ANSWER, retain);
  PYTHON_EVAL_init__(&instance->EVALUATOR, retain);
  iec_init(instance->CYCLE_COUNT, uint16_t{0}, retain);
  iec_init(instance->NEXT_COUNT, uint16_t{0}, retain);
  iec_init(instance->PERIOD_REACHED, IEC_BOOL{0}, retain);
  iec_init(instance->COUNT_SELECT, uint16_t{0}, retain);
  iec_init(instance->FIRE, IEC_BOOL{0}, retain);
}

// Pulses the inner PYTHON_EVAL once every DIVIDER enabled executions while TRIGGER is TRUE. The
// counter is reset only when it equals DIVIDER, so a DIVIDER below the running count is met
// again only after the count wraps.
KARVON_API void PYTHON_GEAR_body__(PYTHON_GEAR *p) {
  if (!enter_block(p))
    return;
  IEC_STORE(p->NEXT_COUNT, ADD__UINT__UINT(1, nullptr, 2, p->CYCLE_COUNT.value, 1));
  IEC_STORE(p->PERIOD_REACHED,
            EQ__BOOL__UINT(1, nullptr, 2, p->DIVIDER.value, p->NEXT_COUNT.value));
  IEC_STORE(p->COUNT_SELECT,
            static_cast<uint16_t>(p->PERIOD_REACHED.value ? 0 : p->NEXT_COUNT.value));
  IEC_STORE(p->CYCLE_COUNT, p->COUNT_SELECT.value);
  IEC_STORE(p->FIRE, AND__BOOL__BOOL(1, nullptr, 2, p->PERIOD_REACHED.value, p->TRIGGER.value));
  IEC_STORE(p->EVALUATOR.TRIGGER, p->FIRE.value);
  IEC_STORE(p->EVALUATOR.SCRIPT, p->SCRIPT.value);
  PYTHON_EVAL_body__(&p->EVALUATOR);
  IEC_STORE(p->DONE, p->EVALUATOR.DONE.value);
  IEC_STORE(p->ANSWER, p->EVALUATOR.ANSWER.value);
}

}  // extern "C"
