// Included by host/win/httplib/httplib.h before the header-only HTTP library: its listening
// thread's call of accept goes to the host's karvon_accept_hook (host/win/process.cpp), which
// notes the socket for the web server (see take_accepted in host/os.h).
#ifndef KARVON_HOST_WIN_ACCEPT_HOOK_H
#define KARVON_HOST_WIN_ACCEPT_HOOK_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

SOCKET karvon_accept_hook(SOCKET listener, sockaddr *address, int *length);
#define accept(listener, address, length) karvon_accept_hook(listener, address, length)

#endif  // KARVON_HOST_WIN_ACCEPT_HOOK_H
