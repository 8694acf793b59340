// The header-only HTTP library as the Windows build includes it (this directory comes first on
// its include path, see host/CMakeLists.txt): the library's own, with its listening thread's
// accept going through the host (host/win/accept_hook.h; the rename ends with it) and a longer
// queue of connections waiting for it.
#include "host/win/accept_hook.h"
// Under Wine the listening socket's queue drains in bursts: room for a burst of connections
// that the web server's cap would take (without it each seventh waits a second for its retry).
#define CPPHTTPLIB_LISTEN_BACKLOG 128
#include_next <httplib.h>
#undef accept
