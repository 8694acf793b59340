// The python3 child that evaluates the PLC's scripts. The host listens on a loopback port,
// starts the child with the port on its command line and a one-time token in its
// environment; the child connects, proves the token, then answers one line per script.
// Both directions carry hex text, so scripts and answers may hold any byte.
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/host.h"
#include "host/os.h"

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
      int d = hex_digit(c);
      if (d < 0)
        return false;
      v = v * 16 + d;
    }
    out += static_cast<char>(v);
  }
  return true;
}

// 128 bits from the operating system's random source: a token that another local user who can
// reach the loopback port cannot guess. "" when there is no such source.
std::string make_token() {
  unsigned char raw[16];
  if (!os::random_bytes(raw, sizeof raw))
    return "";
  return to_hex(std::string_view(reinterpret_cast<const char *>(raw), sizeof raw));
}

using os::kNoSocket;
using os::Socket;

}  // namespace

struct PythonChild {
  Socket sock = kNoSocket;
  std::string pending;  // received bytes not yet consumed as a line
  os::Process *process = nullptr;
  int strangers = 0;  // connections dropped before the child's own: they lacked its token
  // Held by python_eval for its exchange, so that python_alive never reads in the middle of it.
  std::mutex exchange;
  std::string ended;  // how the child ended, once known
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
    if (timeout_ms >= 0 && !os::wait_readable(c->sock, timeout_ms))
      return false;
    char buf[4096];
    int n = os::receive(c->sock, buf, sizeof buf);
    if (n <= 0)
      return false;
    c->pending.append(buf, static_cast<size_t>(n));
  }
}

bool send_all(Socket s, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    int n = os::send_some(s, data.data() + done, static_cast<int>(data.size() - done));
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool spawn_child(PythonChild *c, const std::string &program, int port, const std::string &token,
                 std::string &error) {
  const std::string args[] = {"-c", "exec(bytes.fromhex('" + to_hex(kChildProgram) + "').decode())",
                              std::to_string(port)};
  c->process = os::spawn(program, args, 3, "KARVON_PY_TOKEN", token, error);
  return c->process != nullptr;
}

// A connection to the listening port that has not yet introduced itself.
struct Caller {
  Socket sock;
  std::string received;
};

// At most this many callers wait to introduce themselves at once; a new one pushes the oldest
// out, so that silent connections cannot keep the child's own from being heard.
constexpr size_t kMaxCallers = 8;

void drop_caller(std::vector<Caller> &callers, size_t i) {
  os::close_socket(callers[i].sock);
  callers.erase(callers.begin() + static_cast<std::ptrdiff_t>(i));
}

// Reads what caller `i` sent. True once it has introduced itself with the token, with the bytes
// after its line left in `rest`; a caller that sends anything else, or ends, is dropped.
bool hears_child(std::vector<Caller> &callers, size_t i, const std::string &hello, int &strangers,
                 std::string &rest) {
  char buf[256];
  int n = os::receive(callers[i].sock, buf, sizeof buf);
  if (n > 0)
    callers[i].received.append(buf, static_cast<size_t>(n));
  std::string &got = callers[i].received;
  size_t nl = got.find('\n');
  if (n > 0 && nl == std::string::npos && got.size() <= hello.size() + 1)
    return false;  // more to come
  std::string line = got.substr(0, nl == std::string::npos ? got.size() : nl);
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  if (nl != std::string::npos && same_secret(line, hello)) {
    rest = got.substr(nl + 1);
    return true;
  }
  strangers++;
  drop_caller(callers, i);
  return false;
}

// Listens until a caller introduces itself with the token, watching that the child is still
// alive; whoever connects without it is dropped and the wait goes on, up to the start-up timeout.
Socket accept_child(PythonChild *c, Socket listener, const std::string &hello, std::string &error) {
  std::vector<Caller> callers;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<Socket> watched = {listener};
    for (const Caller &caller : callers)
      watched.push_back(caller.sock);
    int ready = os::wait_any_readable(watched.data(), static_cast<int>(watched.size()), 100);
    if (ready == 0) {
      Socket s = os::accept_socket(listener);
      if (s != kNoSocket) {
        if (callers.size() >= kMaxCallers) {
          drop_caller(callers, 0);
          c->strangers++;
        }
        callers.push_back({s, ""});
      }
    } else if (ready > 0) {
      size_t i = static_cast<size_t>(ready - 1);
      std::string rest;
      if (hears_child(callers, i, hello, c->strangers, rest)) {
        Socket child = callers[i].sock;
        callers.erase(callers.begin() + static_cast<std::ptrdiff_t>(i));
        for (const Caller &other : callers)
          os::close_socket(other.sock);
        c->pending = rest;
        return child;
      }
    }
    std::string how;
    if (ready < 0 && os::process_ended(c->process, how)) {
      error = "the Python child ended before it connected (" + how + ")";
      break;
    }
  }
  if (error.empty())
    error = "the Python child did not connect and introduce itself within " +
            std::to_string(kConnectTimeoutMs / 1000) + " s";
  for (const Caller &other : callers)
    os::close_socket(other.sock);
  return kNoSocket;
}

}  // namespace

PythonChild *python_start(const std::string &program, std::string &error, bool *program_at_fault) {
  if (program_at_fault != nullptr)
    *program_at_fault = false;
  std::string token = make_token();
  if (token.empty()) {
    error = "the system's random source gives no token for the child";
    return nullptr;
  }
  int port = 0;
  Socket listener = os::listen_loopback(port, error);
  if (listener == kNoSocket)
    return nullptr;
  auto *c = new PythonChild;
  // From here on a failure is the program's: it does not start, connect or introduce itself.
  if (program_at_fault != nullptr)
    *program_at_fault = true;
  if (!spawn_child(c, program, port, token, error)) {
    os::close_socket(listener);
    delete c;
    return nullptr;
  }
  c->sock = accept_child(c, listener, "KARVON " + token, error);
  os::close_socket(listener);
  if (c->sock != kNoSocket)
    return c;
  python_finish(c);
  return nullptr;
}

int python_strangers(PythonChild *child) { return child->strangers; }

bool python_eval(PythonChild *c, std::string_view script, std::optional<std::string> &result) {
  std::lock_guard<std::mutex> lock(c->exchange);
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

bool python_alive(PythonChild *c, std::string &how) {
  if (!c->ended.empty()) {
    how = c->ended;
    return false;
  }
  // Between scripts the child sends nothing: anything to read then is its end of output. A
  // script in progress means the child is being talked to, and python_eval sees its end.
  std::unique_lock<std::mutex> lock(c->exchange, std::try_to_lock);
  if (!lock.owns_lock() || !c->pending.empty() || !os::wait_readable(c->sock, 0))
    return true;
  char byte;
  if (os::peek(c->sock, &byte, 1) > 0)
    return true;
  std::string status;
  c->ended =
      os::process_ended(c->process, status) ? "it ended with " + status : "its connection closed";
  how = c->ended;
  return false;
}

void python_interrupt(PythonChild *c) { os::shutdown_socket(c->sock); }

void python_finish(PythonChild *c) {
  if (c == nullptr)
    return;
  if (c->sock != kNoSocket)
    os::close_socket(c->sock);
  // The child ends at the end of its input; one busy in a script is ended.
  os::end_process(c->process, 2000);
  delete c;
}

}  // namespace host
