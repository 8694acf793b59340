// The console on POSIX systems: program directory, terminal, stop signals.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/os.h"

namespace host::os {

namespace {
std::atomic<int> stop_signal_number{kNoSignal};

// The calling thread's scheduling before realtime_before_start, put back after the start.
int saved_policy = SCHED_OTHER;
sched_param saved_param = {};
bool raised = false;

void on_signal(int number) {
  int none = kNoSignal;
  stop_signal_number.compare_exchange_strong(none, number == SIGTERM ? kTerminate : kInterrupt);
}
}  // namespace

std::string program_directory() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path)
    return "";
  std::string p(path, static_cast<size_t>(n));
  return p.substr(0, p.find_last_of('/') + 1);
}

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) != 0; }

bool stdin_is_terminal() { return isatty(STDIN_FILENO) != 0; }

bool enable_terminal_escapes() { return true; }

int terminal_columns() {
  winsize ws = {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0)
    return 0;
  return ws.ws_col;
}

int terminal_lines() {
  winsize ws = {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0)
    return 0;
  return ws.ws_row;
}

bool stdin_may_be_read() {
  // A background job that reads its terminal is stopped by SIGTTIN.
  return !isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) == getpgrp();
}

void install_stop_handler() {
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A Python child that died must show as a failed write, not end the host.
  signal(SIGPIPE, SIG_IGN);
}

bool redirect_stdout(int &read_end, int &saved, std::string &error) {
  int fds[2];
  // Close-on-exec: a child started meanwhile must not hold the write end open.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  std::fflush(stdout);
  saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (saved < 0 || dup2(fds[1], STDOUT_FILENO) < 0) {
    error = std::string("standard output: ") + std::strerror(errno);
    if (saved >= 0)
      close(saved);
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  close(fds[1]);
  read_end = fds[0];
  return true;
}

void restore_stdout(int saved) {
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
}

int read_pipe(int read_end, char *buf, int size) {
  for (;;) {
    ssize_t n = read(read_end, buf, static_cast<size_t>(size));
    if (n >= 0 || errno != EINTR)
      return static_cast<int>(n);
  }
}

void close_pipe(int read_end) { close(read_end); }

bool realtime_before_start(std::string &error) {
  // The library's thread inherits the scheduling of the thread that creates it.
  pthread_getschedparam(pthread_self(), &saved_policy, &saved_param);
  sched_param fifo = {};
  fifo.sched_priority = sched_get_priority_min(SCHED_FIFO) + 40;
  if (int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo); rc != 0) {
    error = std::string("SCHED_FIFO: ") + std::strerror(rc);
    return false;
  }
  raised = true;
  // A page fault on the PLC thread's path would cost what the priority gains.
  if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
    error = std::string("the PLC thread runs SCHED_FIFO, but locking the memory failed: ") +
            std::strerror(errno);
    return false;
  }
  return true;
}

bool realtime_after_start(void *, std::string &) {
  if (raised)
    pthread_setschedparam(pthread_self(), saved_policy, &saved_param);
  raised = false;
  return true;
}

StopSignal stop_signal() { return static_cast<StopSignal>(stop_signal_number.load()); }

}  // namespace host::os
