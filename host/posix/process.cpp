// The Python child's process and socket on POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "host/os.h"

// Wraps Linux and POSIX calls for the host: random bytes, waiting on and moving data through
// sockets, and running a child process. A Process goes from spawn, through process_ended, which
// records how it ended when it reaps it, to end_process, which frees it. The replacement accept at
// the end leaves its socket in a per-thread variable that take_accepted empties, so both must run
// on the same thread.
extern char **environ;

namespace host::os {

namespace {
int fd(Socket s) { return static_cast<int>(s); }
}  // namespace

bool random_bytes(void *out, size_t size) {
  auto *bytes = static_cast<unsigned char *>(out);
  while (size > 0) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until the buffer is full.
    ssize_t n = getrandom(bytes, size, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool wait_readable(Socket s, int timeout_ms) {
  pollfd p = {fd(s), POLLIN, 0};
  // A hangup or error also makes poll return above 0, so true can mean that the next receive
  // reports the end. A timeout of 0 only looks; a negative one waits without limit.
  return poll(&p, 1, timeout_ms) > 0;
}

int wait_any_readable(const Socket *sockets, int count, int timeout_ms) {
  std::vector<pollfd> polled;
  for (int i = 0; i < count; i++)
    polled.push_back({fd(sockets[i]), POLLIN, 0});
  if (poll(polled.data(), polled.size(), timeout_ms) <= 0)
    return -1;
  // The lowest index wins when several are ready. Any event counts, hangups included, so the
  // caller's read finds out about a closed peer.
  for (int i = 0; i < count; i++)
    if (polled[static_cast<size_t>(i)].revents != 0)
      return i;
  return -1;
}

int descriptor_room() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > 65536)
    return 65536;  // more than the host could use; counting them would take long
  int open_now = 0;
  // F_GETFD fails on a number that is not open, so this counts the open ones: with a limit of 1024
  // and 10 open, the room is 1014.
  for (int fd = 0; fd < static_cast<int>(limit.rlim_cur); fd++)
    open_now += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return static_cast<int>(limit.rlim_cur) - open_now;
}

int peek_more(Socket s, char *buf, int size, int have, int timeout_ms) {
  // Woken only once more than `have` bytes are there, not again for those already seen.
  int low = have + 1;
  setsockopt(fd(s), SOL_SOCKET, SO_RCVLOWAT, &low, sizeof low);
  pollfd p = {fd(s), POLLIN, 0};
  int ready = poll(&p, 1, timeout_ms);
  int one = 1;
  // Back to the default of one byte, or later waits on this socket would sleep through short
  // input.
  setsockopt(fd(s), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  if (ready <= 0)
    return -1;
  // Peeking starts again at the first unread byte, so buf gets the `have` bytes already seen as
  // well as the new ones.
  ssize_t n = recv(fd(s), buf, static_cast<size_t>(size), MSG_PEEK | MSG_DONTWAIT);
  return n < 0 ? -1 : static_cast<int>(n);
}

namespace {
thread_local Socket t_accepted = kNoSocket;
}  // namespace

Socket take_accepted() {
  Socket s = t_accepted;
  // Cleared on taking, so a second call without a new accept gives kNoSocket and no socket is
  // handed out twice.
  t_accepted = kNoSocket;
  return s;
}

Socket accept_socket(Socket listener) {
  int s = accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return s < 0 ? kNoSocket : s;
}

int receive(Socket s, char *buf, int size) {
  return static_cast<int>(recv(fd(s), buf, static_cast<size_t>(size), 0));
}

int peek(Socket s, char *buf, int size) {
  return static_cast<int>(recv(fd(s), buf, static_cast<size_t>(size), MSG_PEEK | MSG_DONTWAIT));
}

int send_some(Socket s, const char *data, int size) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error result instead of a SIGPIPE that
  // would end the host. The count may be short, so callers loop.
  return static_cast<int>(send(fd(s), data, static_cast<size_t>(size), MSG_NOSIGNAL));
}

// Wakes a thread blocked in receive while the descriptor stays valid; python_interrupt relies on
// this.
void shutdown_socket(Socket s) { shutdown(fd(s), SHUT_RDWR); }

void shutdown_sending(Socket s) { shutdown(fd(s), SHUT_WR); }

void close_socket(Socket s) { close(fd(s)); }

struct Process {
  // Above 0 only while the child has not been reaped.
  pid_t pid = -1;
  std::string how;  // how it ended, once reaped
};

Process *spawn(const std::string &program, const std::string *arguments, int count,
               const std::string &env_name, const std::string &env_value, std::string &error) {
  std::string prefix = env_name + "=";
  std::vector<std::string> env_strings;
  for (char **e = environ; *e != nullptr; e++)
    if (std::string_view(*e).substr(0, prefix.size()) != prefix)
      env_strings.emplace_back(*e);
  env_strings.push_back(prefix + env_value);
  std::vector<char *> envp;
  // Pointers are taken only once the vector is complete, because growing it could move the
  // strings.
  for (std::string &s : env_strings)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args(arguments, arguments + count);
  args.insert(args.begin(), program);
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  auto *p = new Process;
  int rc = posix_spawnp(&p->pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data());
  // posix_spawnp returns the error number itself and does not report through errno.
  if (rc != 0) {
    error = "cannot start " + program + ": " + std::strerror(rc);
    delete p;
    return nullptr;
  }
  return p;
}

bool process_ended(Process *p, std::string &how) {
  if (p->pid > 0) {
    int status = 0;
    if (waitpid(p->pid, &status, WNOHANG) != p->pid)
      return false;
    // Once reaped, the number may be given to another process, so it is forgotten here; later
    // calls answer from `how`.
    p->pid = -1;
    p->how = WIFEXITED(status)     ? "exit code " + std::to_string(WEXITSTATUS(status))
             : WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                   : "unknown status";
  }
  how = p->how;
  return true;
}

void end_process(Process *p, int grace_ms) {
  if (p == nullptr)
    return;
  std::string how;
  // Polls every 10 ms, so a grace of 2000 gives about 200 looks; with 0 the child is killed at
  // once.
  for (int waited = 0; waited < grace_ms && !process_ended(p, how); waited += 10) {
    timespec ten_ms = {0, 10000000};
    nanosleep(&ten_ms, nullptr);
  }
  if (p->pid > 0) {
    kill(p->pid, SIGKILL);
    // Reaps the killed child so that it does not stay behind as a zombie.
    waitpid(p->pid, nullptr, 0);
  }
  delete p;
}

}  // namespace host::os

// In place of the C library's accept, for the HTTP library's listening thread (see
// take_accepted). The program defines it, so the shared library's calls come here.
extern "C" int accept(int listener, sockaddr *address, socklen_t *length) {
  int s = accept4(listener, address, length, SOCK_CLOEXEC);
  host::os::t_accepted = s < 0 ? host::os::kNoSocket : s;
  return s;
}
