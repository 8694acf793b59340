// The system's socket calls under their BSD names, for the host's socket code written once
// (host/sockets.cpp): only what differs between the systems is here and in host/win/.
#ifndef KARVON_HOST_POSIX_OS_SOCKETS_H
#define KARVON_HOST_POSIX_OS_SOCKETS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace host::os::sys {

using socket_length = socklen_t;
using native_socket = int;
constexpr native_socket kInvalidSocket = -1;

// Whether the process may use sockets (nothing to start on POSIX).
inline bool sockets_started() { return true; }
// A TCP socket over IPv4 that no child process inherits.
inline native_socket tcp_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
// Set before bind. Linux shares no port that a socket listens on; this only lets a restart
// bind at once.
inline bool own_port_alone(native_socket s) {
  int on = 1;
  return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}
// Why the last socket call failed, in words.
inline std::string last_socket_error() { return std::strerror(errno); }

}  // namespace host::os::sys

#endif  // KARVON_HOST_POSIX_OS_SOCKETS_H
