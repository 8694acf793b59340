// The host's socket code that is the same on every system, over the system's calls as
// os_sockets.h (host/posix/ or host/win/) gives them.
#include "host/os.h"
#include "os_sockets.h"

namespace host::os {

Socket listen_loopback(int &port, std::string &error) {
  if (!sys::sockets_started()) {
    error = "cannot start the system's sockets";
    return kNoSocket;
  }
  sys::native_socket l = sys::tcp_socket();
  if (l == sys::kInvalidSocket) {
    error = "cannot create a socket";
    return kNoSocket;
  }
  // Zeroed, so sin_port is 0, which asks bind for a free port.
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sys::socket_length len = sizeof addr;
  // The order matters: getsockname overwrites addr with the bound address, from which the chosen
  // port is read below.
  if (bind(l, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(l, 16) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    error = "cannot listen on a loopback port";
    close_socket(static_cast<Socket>(l));
    return kNoSocket;
  }
  port = ntohs(addr.sin_port);
  return static_cast<Socket>(l);
}

// Here `port` goes both ways: the port wanted on entry, 0 for one of the system's choice, and the
// port really bound on success.
Socket listen_tcp(const std::string &address, int &port, std::string &error) {
  if (!sys::sockets_started()) {
    error = "cannot start the system's sockets";
    return kNoSocket;
  }
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  // The cast keeps the low 16 bits, so the caller must pass 0 to 65535.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Parsed before the socket is made, so this return has nothing to close.
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    error = "not an IPv4 address";
    return kNoSocket;
  }
  sys::native_socket l = sys::tcp_socket();
  if (l == sys::kInvalidSocket) {
    error = sys::last_socket_error();
    return kNoSocket;
  }
  sys::socket_length len = sizeof addr;
  // own_port_alone comes before bind, since options on sharing a port count when it is bound.
  if (!sys::own_port_alone(l) || bind(l, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(l, 16) != 0 || getsockname(l, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    // Read before close_socket, which could replace the system's last error.
    error = sys::last_socket_error();
    close_socket(static_cast<Socket>(l));
    return kNoSocket;
  }
  port = ntohs(addr.sin_port);
  return static_cast<Socket>(l);
}

// Gives the port in host byte order, or 0 when the socket's address cannot be read.
int local_port(Socket s) {
  sockaddr_in addr{};
  sys::socket_length len = sizeof addr;
  if (getsockname(static_cast<sys::native_socket>(s), reinterpret_cast<sockaddr *>(&addr), &len) !=
      0)
    return 0;
  return ntohs(addr.sin_port);
}

// Gives the peer's IPv4 address as text, or "" when there is no connected peer, it is of another
// family or it cannot be written out.
std::string peer_address(Socket s) {
  sockaddr_in addr{};
  sys::socket_length len = sizeof addr;
  char text[INET_ADDRSTRLEN] = "";
  if (getpeername(static_cast<sys::native_socket>(s), reinterpret_cast<sockaddr *>(&addr), &len) !=
          0 ||
      addr.sin_family != AF_INET ||
      inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) == nullptr)
    return "";
  return text;
}

}  // namespace host::os
