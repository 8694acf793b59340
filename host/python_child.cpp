// The python3 child that evaluates the PLC's scripts. The host listens on a loopback port,
// starts the child with the port on its command line and a one-time token in its
// environment; the child connects, proves the token, then answers one line per script.
// Both directions carry hex text, so scripts and answers may hold any byte.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
extern char **environ;
#endif

#include <chrono>
#include <cstring>
#include <random>

#include "host/host.h"

namespace host {

namespace {

// Runs in the child. Prints of the scripts go to the standard error stream, so that they do
// not mix with the host's display; Ctrl-C is the host's business.
const char kChildProgram[] = R"PY(
import os, signal, socket, sys
signal.signal(signal.SIGINT, signal.SIG_IGN)
sys.stdout = sys.stderr
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
f = s.makefile('rwb')
f.write(b'KARVON ' + os.environ.get('KARVON_PY_TOKEN', '').encode() + b'\n')
f.flush()
env = {'__name__': '__plc__'}
for line in f:
    src = bytes.fromhex(line.decode().strip()).decode('utf-8', 'replace')
    try:
        try:
            code = compile(src, '<plc>', 'eval')
        except SyntaxError:
            code = compile(src, '<plc>', 'exec')
        r = eval(code, env)
    except BaseException as e:
        r = '%s: %s' % (type(e).__name__, e)
    f.write(b'N\n' if r is None else b'R ' + str(r).encode('utf-8', 'replace').hex().encode() + b'\n')
    f.flush()
)PY";

constexpr int kConnectTimeoutMs = 20000;

std::string to_hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool from_hex(std::string_view hex, std::string &out) {
  if (hex.size() % 2 != 0)
    return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int v = 0;
    for (size_t k = i; k < i + 2; k++) {
      char c = hex[k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                            : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0)
        return false;
      v = v * 16 + d;
    }
    out += static_cast<char>(v);
  }
  return true;
}

std::string make_token() {
  std::random_device rd;
  std::mt19937_64 mix(rd() ^ static_cast<uint64_t>(
                                  std::chrono::steady_clock::now().time_since_epoch().count()));
  std::string raw;
  for (int i = 0; i < 16; i++)
    raw += static_cast<char>(mix() & 0xFF);
  return to_hex(raw);
}

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void close_socket(Socket s) { closesocket(s); }
int send_flags() { return 0; }
bool wait_readable(Socket s, int timeout_ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  return select(0, &set, nullptr, nullptr, &tv) > 0;
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void close_socket(Socket s) { close(s); }
int send_flags() { return MSG_NOSIGNAL; }
bool wait_readable(Socket s, int timeout_ms) {
  pollfd p = {s, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0;
}
#endif

}  // namespace

struct PythonChild {
  Socket sock = kNoSocket;
  std::string pending;  // received bytes not yet consumed as a line
#ifdef _WIN32
  HANDLE process = nullptr;
#else
  pid_t pid = -1;
#endif
};

namespace {

bool read_line(PythonChild *c, std::string &line, int timeout_ms) {
  for (;;) {
    size_t nl = c->pending.find('\n');
    if (nl != std::string::npos) {
      line = c->pending.substr(0, nl);
      c->pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      return true;
    }
    if (timeout_ms >= 0 && !wait_readable(c->sock, timeout_ms))
      return false;
    char buf[4096];
    int n = static_cast<int>(recv(c->sock, buf, sizeof buf, 0));
    if (n <= 0)
      return false;
    c->pending.append(buf, static_cast<size_t>(n));
  }
}

bool send_all(Socket s, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    int n = static_cast<int>(send(s, data.data() + done, static_cast<int>(data.size() - done), send_flags()));
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A listening socket on an ephemeral loopback port.
Socket listen_loopback(int &port, std::string &error) {
#ifdef _WIN32
  static bool started = false;
  if (!started) {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
      error = "cannot start Windows sockets";
      return kNoSocket;
    }
    started = true;
  }
  Socket l = socket(AF_INET, SOCK_STREAM, 0);
#else
  Socket l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
  if (l == kNoSocket) {
    error = "cannot create a socket";
    return kNoSocket;
  }
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(l, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(l, 1) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    error = "cannot listen on a loopback port";
    close_socket(l);
    return kNoSocket;
  }
  port = ntohs(addr.sin_port);
  return l;
}

bool spawn_child(PythonChild *c, const std::string &program, int port, const std::string &token,
                 std::string &error) {
  std::string code = "exec(bytes.fromhex('" + to_hex(kChildProgram) + "').decode())";
  std::string port_text = std::to_string(port);
#ifdef _WIN32
  SetEnvironmentVariableA("KARVON_PY_TOKEN", token.c_str());
  std::string cmd = "\"" + program + "\" -c \"" + code + "\" " + port_text;
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  BOOL ok = CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableA("KARVON_PY_TOKEN", nullptr);
  if (!ok) {
    error = "cannot start " + program + " (Windows error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  CloseHandle(pi.hThread);
  c->process = pi.hProcess;
#else
  std::vector<std::string> env_strings;
  for (char **e = environ; *e != nullptr; e++)
    if (std::string_view(*e).substr(0, 16) != "KARVON_PY_TOKEN=")
      env_strings.emplace_back(*e);
  env_strings.push_back("KARVON_PY_TOKEN=" + token);
  std::vector<char *> envp;
  for (std::string &s : env_strings)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string prog = program, dash_c = "-c";
  char *argv[] = {prog.data(), dash_c.data(), code.data(), port_text.data(), nullptr};
  int rc = posix_spawnp(&c->pid, program.c_str(), nullptr, nullptr, argv, envp.data());
  if (rc != 0) {
    error = "cannot start " + program + ": " + std::strerror(rc);
    c->pid = -1;
    return false;
  }
#endif
  return true;
}

bool child_exited(PythonChild *c) {
#ifdef _WIN32
  // Under Wine the handle of a Unix child is signalled as soon as the child has started, so
  // only the connection timeout tells a child that never connects.
  (void)c;
  return false;
#else
  int status;
  if (c->pid <= 0)
    return true;
  if (waitpid(c->pid, &status, WNOHANG) == c->pid) {
    c->pid = -1;
    return true;
  }
  return false;
#endif
}

// Waits for the child's connection while watching that it is still alive.
Socket accept_child(PythonChild *c, Socket listener, std::string &error) {
  for (int waited = 0; waited < kConnectTimeoutMs; waited += 100) {
    if (wait_readable(listener, 100))
      return accept(listener, nullptr, nullptr);
    if (child_exited(c)) {
      error = "the Python child ended before it connected";
      return kNoSocket;
    }
  }
  error = "the Python child did not connect within " + std::to_string(kConnectTimeoutMs / 1000) + " s";
  return kNoSocket;
}

void end_child(PythonChild *c) {
#ifdef _WIN32
  if (c->process != nullptr) {
    // The child ends at the end of its input; one busy in a script is ended.
    if (WaitForSingleObject(c->process, 2000) != WAIT_OBJECT_0)
      TerminateProcess(c->process, 1);
    WaitForSingleObject(c->process, INFINITE);
    CloseHandle(c->process);
    c->process = nullptr;
  }
#else
  for (int i = 0; i < 200 && !child_exited(c); i++) {
    timespec ten_ms = {0, 10000000};
    nanosleep(&ten_ms, nullptr);
  }
  if (c->pid > 0) {
    kill(c->pid, SIGKILL);
    waitpid(c->pid, nullptr, 0);
    c->pid = -1;
  }
#endif
}

}  // namespace

PythonChild *python_start(const std::string &program, std::string &error) {
  int port = 0;
  Socket listener = listen_loopback(port, error);
  if (listener == kNoSocket)
    return nullptr;
  auto *c = new PythonChild;
  std::string token = make_token();
  if (!spawn_child(c, program, port, token, error)) {
    close_socket(listener);
    delete c;
    return nullptr;
  }
  c->sock = accept_child(c, listener, error);
  close_socket(listener);
  std::string hello;
  if (c->sock != kNoSocket && !read_line(c, hello, kConnectTimeoutMs))
    error = "the Python child did not introduce itself";
  else if (c->sock != kNoSocket && hello != "KARVON " + token)
    error = "a stranger connected in place of the Python child";
  else if (c->sock != kNoSocket)
    return c;
  python_finish(c);
  return nullptr;
}

bool python_eval(PythonChild *c, std::string_view script, std::optional<std::string> &result) {
  result.reset();
  if (!send_all(c->sock, to_hex(script) + "\n"))
    return false;
  std::string line;
  if (!read_line(c, line, -1))
    return false;
  if (line == "N")
    return true;
  std::string text;
  if (line.substr(0, 2) != "R " || !from_hex(std::string_view(line).substr(2), text))
    return false;
  result = std::move(text);
  return true;
}

void python_interrupt(PythonChild *c) {
#ifdef _WIN32
  shutdown(c->sock, SD_BOTH);
#else
  shutdown(c->sock, SHUT_RDWR);
#endif
}

void python_finish(PythonChild *c) {
  if (c == nullptr)
    return;
  if (c->sock != kNoSocket)
    close_socket(c->sock);
  end_child(c);
  delete c;
}

}  // namespace host
