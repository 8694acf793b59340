// The system's socket calls under their BSD names, for the host's socket code written once
// (host/sockets.cpp): only what differs between the systems is here and in host/posix/.
#ifndef KARVON_HOST_WIN_OS_SOCKETS_H
#define KARVON_HOST_WIN_OS_SOCKETS_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

namespace host::os::sys {

using socket_length = int;
using native_socket = SOCKET;
constexpr native_socket kInvalidSocket = INVALID_SOCKET;

// Whether the process may use sockets: Windows sockets started, once.
inline bool sockets_started() {
  static const bool started = [] {
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  return started;
}
// A TCP socket over IPv4; no child process inherits it, as the host starts its children
// without handle inheritance.
inline native_socket tcp_socket() { return ::socket(AF_INET, SOCK_STREAM, 0); }
// Set before bind. Without it Windows lets another socket bind the same port and take its
// connections.
inline bool own_port_alone(native_socket s) {
  BOOL on = TRUE;
  return setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on),
                    sizeof on) == 0;
}
// Why the last socket call failed, in words: mingw's C library has no text for these codes.
inline std::string last_socket_error() {
  int e = WSAGetLastError();
  return e == WSAEADDRINUSE      ? "Address already in use"
         : e == WSAEACCES        ? "Permission denied"
         : e == WSAEADDRNOTAVAIL ? "Cannot assign requested address"
                                 : "error " + std::to_string(e);
}

}  // namespace host::os::sys

#endif  // KARVON_HOST_WIN_OS_SOCKETS_H
