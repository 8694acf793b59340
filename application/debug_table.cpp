// The debug variable table: every variable of RES0__INSTANCE0 by its row.
#include "application/res0.h"

extern "C" STEP1 RES0__INSTANCE0;

const VariableDescriptor dbgvardsc[] = {
#define X(row, name, ctype, code) {&RES0__INSTANCE0.name, code},
#include "application/step1_vars.def"
#undef X
};

const uint32_t dbgvardsc_count = sizeof dbgvardsc / sizeof dbgvardsc[0];
