// Configuration `config`: its one resource RES0 and the tick settings the runtime reads.
#include "application/res0.h"

extern "C" {

KARVON_API uint64_t common_ticktime__ = 100000000;  // 100 ms
KARVON_API uint32_t greatest_tick_count__ = 0;      // the tick counter never wraps early

KARVON_API void config_init__(void) { RES0_init__(); }

KARVON_API void config_run__(uint32_t tick) { RES0_run__(tick); }

}  // extern "C"
