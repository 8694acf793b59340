// The Python evaluation bridge's hooks into the scan cycle.
#include "karvon.h"

extern "C" {

KARVON_API int __init_py_ext(int argc, char **argv) {
  (void)argc;
  (void)argv;
  return 0;
}
KARVON_API void __cleanup_py_ext(void) {}
KARVON_API void __retrieve_py_ext(void) {}
KARVON_API void __publish_py_ext(void) {}

}  // extern "C"
