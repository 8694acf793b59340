// Resource RES0 with its task TASK0 and the program instance RES0__INSTANCE0 of STEP1.
#include "application/res0.h"

extern "C" {

KARVON_API STEP1 RES0__INSTANCE0;
KARVON_API uint8_t TASK0;

KARVON_API void STEP1_init__(STEP1 *instance, IEC_BOOL retain) {
#define X(row, name, ctype, code) iec_init(instance->name, ctype{0}, retain);
#include "application/step1_vars.def"
#undef X
}

// A set/reset latch (reset wins), a gated hold and a toggle on each fall of CLOCK_WORD to zero,
// with inverted outputs. Every store is guarded; each step reads what earlier steps stored.
KARVON_API void STEP1_body__(STEP1 *p) {
  IEC_STORE(p->SET_ACTIVE, iec_bool(p->SET_WORD.value == 0));
  // GATE_ACTIVE is still the previous execution's here, so a reset takes one cycle to act.
  IEC_STORE(p->LATCH_STATE,
            iec_bool(!p->GATE_ACTIVE.value && (p->LATCH_STATE.value || p->SET_ACTIVE.value)));
  IEC_STORE(p->LATCH_OUT, iec_bool(!p->LATCH_STATE.value));
  IEC_STORE(p->GATE_ACTIVE, iec_bool(p->GATE_WORD.value == 0));
  IEC_STORE(p->HOLD_STATE,
            iec_bool(p->GATE_ACTIVE.value ? p->SET_ACTIVE.value : p->HOLD_STATE.value));
  IEC_STORE(p->HOLD_OUT, iec_bool(!p->HOLD_STATE.value));
  IEC_STORE(p->CLOCK_ACTIVE, iec_bool(p->CLOCK_WORD.value == 0));
  IEC_STORE(p->CLOCK_EDGE, iec_bool(p->CLOCK_ACTIVE.value && !p->CLOCK_MEMORY.value));
  IEC_STORE(p->CLOCK_MEMORY, p->CLOCK_ACTIVE.value);  // the byte as it stands, not normalised
  IEC_STORE(p->TOGGLE_STATE,
            iec_bool(p->CLOCK_EDGE.value ? !p->TOGGLE_STATE.value : p->TOGGLE_STATE.value));
  IEC_STORE(p->TOGGLE_WORD, static_cast<uint16_t>(p->TOGGLE_STATE.value ? 0 : 0xFFFF));
  IEC_STORE(p->ONES_WORD, static_cast<uint16_t>(0xFFFF));
}

KARVON_API void RES0_init__(void) {
  TASK0 = 0;
  STEP1_init__(&RES0__INSTANCE0, 0);
}

// The task is cyclic with the base tick, so the program runs whatever the tick number.
KARVON_API void RES0_run__(uint32_t tick) {
  (void)tick;
  TASK0 = 1;
  STEP1_body__(&RES0__INSTANCE0);
}

}  // extern "C"
