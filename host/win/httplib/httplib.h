// The header-only HTTP library as the Windows build includes it (this directory comes first on
// its include path, see host/CMakeLists.txt): the library's own, with its listening thread's
// accept going through the host (host/win/accept_hook.h); the rename ends with it.
#include "host/win/accept_hook.h"
#include_next <httplib.h>
#undef accept
