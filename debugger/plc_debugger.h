// Internal interface of the debugger for the rest of the library and its tests.
#ifndef KARVON_DEBUGGER_PLC_DEBUGGER_H
#define KARVON_DEBUGGER_PLC_DEBUGGER_H

#include <cstdint>

#include "karvon.h"

// Makes the debugger work over another variable table (rows and their count) instead of the
// application's dbgvardsc; a null `rows` goes back to dbgvardsc. Forces still held on the
// table in use are released first. Call it while the PLC thread is not running and before
// __init_debug, which takes the retained variables from the table in use.
void debug_use_table(const VariableDescriptor *rows, uint32_t count);

#endif  // KARVON_DEBUGGER_PLC_DEBUGGER_H
