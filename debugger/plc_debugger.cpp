// The debugger's hooks into the scan cycle.
#include "karvon.h"

extern "C" {

KARVON_API void __init_debug(void) {}
KARVON_API void __publish_debug(void) {}
KARVON_API void __retrieve_debug(void) {}
KARVON_API void __cleanup_debug(void) {}

}  // extern "C"
