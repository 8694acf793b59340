// The little the host needs from the operating system besides the library and the Python child.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <io.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <atomic>
#include <csignal>
#include <cstdio>

#include "host/host.h"

namespace host {

namespace {
// Provides file reading, the program's directory, terminal checks and the stop request, with
// Windows and POSIX versions chosen at compile time. A stop travels through this flag:
// install_stop_handler registers a handler that sets it, and stop_signalled reads it, so the
// program has to poll. It is atomic because a signal handler or, on Windows, another thread sets
// it.
std::atomic<bool> stop_flag{false};
}

std::string directory_of(const std::string &path) {
  size_t sep = path.find_last_of("/\\");
  // Keeps the separator, so a file name can be appended directly: '/a/b.so' gives '/a/', 'b.so'
  // gives an empty string.
  return sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
}

bool read_file(const std::string &path, std::string &out) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr)
    return false;
  out.clear();
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    out.append(buf, n);
  // fread gives 0 at the end and on failure alike; ferror tells them apart and has to be asked
  // before fclose.
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

#ifdef _WIN32
std::string program_directory() {
  char path[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  // A full buffer means the path was cut off.
  if (n == 0 || n >= sizeof path)
    return "";
  return directory_of(std::string(path, n));
}

bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

bool enable_terminal_escapes() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(out, &mode))
    return false;
  return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

static BOOL WINAPI on_console_event(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
    stop_flag.store(true);
    return TRUE;
  }
  return FALSE;
}

void install_stop_handler() { SetConsoleCtrlHandler(on_console_event, TRUE); }
#else
std::string program_directory() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  // readlink adds no terminating zero and cuts silently, so a completely filled buffer counts as
  // failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path)
    return "";
  return directory_of(std::string(path, static_cast<size_t>(n)));
}

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) != 0; }

bool enable_terminal_escapes() { return true; }

static void on_signal(int) { stop_flag.store(true); }

void install_stop_handler() {
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A Python child that died must show as a failed write, not end the host.
  signal(SIGPIPE, SIG_IGN);
}
#endif

bool stop_signalled() { return stop_flag.load(); }

}  // namespace host
