// The console on POSIX systems: program directory, terminal, stop signals.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

#include "host/os.h"

namespace host::os {

namespace {
std::atomic<int> stop_signal_number{kNoSignal};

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

bool enable_terminal_escapes() { return true; }

int terminal_columns() {
  winsize ws = {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0)
    return 0;
  return ws.ws_col;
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

StopSignal stop_signal() { return static_cast<StopSignal>(stop_signal_number.load()); }

}  // namespace host::os
