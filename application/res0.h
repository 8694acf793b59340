// The generated application: instance records of the program and of the function blocks,
// and the debug variable table.
#ifndef KARVON_APPLICATION_RES0_H
#define KARVON_APPLICATION_RES0_H

#include "application/iec_cells.h"

struct STEP1 {
#define X(row, name, ctype, code) ValueCell<ctype> name;
#include "application/step1_vars.def"
#undef X
};

// The debug variable table of this application, one row per variable of STEP1.
extern const VariableDescriptor dbgvardsc[];
extern const uint32_t dbgvardsc_count;

#endif  // KARVON_APPLICATION_RES0_H
