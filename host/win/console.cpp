// The console on Windows: program directory, console, stop events.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/os.h"

namespace host::os {

namespace {
// Atomic because Windows calls the console handler on a thread of its own while stop_signal reads
// the value from another.
std::atomic<int> stop_signal_number{kNoSignal};

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
    return FALSE;
  // Ctrl-C is the console's SIGINT; Ctrl-Break and closing the console ask the program to end.
  int none = kNoSignal;
  // Stores only over kNoSignal, so the first event wins: Ctrl-Break after Ctrl-C leaves
  // kInterrupt.
  stop_signal_number.compare_exchange_strong(none, event == CTRL_C_EVENT ? kInterrupt : kTerminate);
  return TRUE;
}
}  // namespace

std::string program_directory() {
  char path[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  // n equal to the buffer size means the path was cut off, so it counts as a failure.
  if (n == 0 || n >= sizeof path)
    return "";
  std::string p(path, n);
  // Keeps the last separator, so a file name can be appended directly.
  return p.substr(0, p.find_last_of("/\\") + 1);
}

bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

bool stdin_is_terminal() { return _isatty(_fileno(stdin)) != 0; }

bool enable_terminal_escapes() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // Fails when standard output is a file or a pipe, which has no console mode.
  if (!GetConsoleMode(out, &mode))
    return false;
  return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int terminal_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
    return 0;
  // Both edges are inclusive: 0 to 119 is 120 columns.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

int terminal_lines() {
  // The window onto the screen buffer, not the buffer (which is usually thousands of lines).
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
    return 0;
  return info.srWindow.Bottom - info.srWindow.Top + 1;
}

bool stdin_may_be_read() { return true; }

void install_stop_handler() { SetConsoleCtrlHandler(on_console_event, TRUE); }

bool redirect_stdout(int &read_end, int &saved, std::string &error) {
  int fds[2];
  // Not inherited: a child started meanwhile must not hold the write end open.
  if (_pipe(fds, 65536, _O_BINARY | _O_NOINHERIT) != 0) {
    error = std::string("_pipe: ") + std::strerror(errno);
    return false;
  }
  // Text still buffered belongs to the old output; flushed later it would land in the pipe.
  std::fflush(stdout);
  saved = _dup(_fileno(stdout));
  // _dup2 returns 0 on success here, not the descriptor as POSIX does.
  if (saved < 0 || _dup2(fds[1], _fileno(stdout)) != 0) {
    error = std::string("standard output: ") + std::strerror(errno);
    if (saved >= 0)
      _close(saved);
    _close(fds[0]);
    _close(fds[1]);
    return false;
  }
  // Standard output now holds the only write end, so the reader sees the end of the pipe once
  // restore_stdout replaces it.
  _close(fds[1]);
  read_end = fds[0];
  return true;
}

// The flush must come first, so that the last buffered text still reaches the pipe. saved is
// closed here and must not be used again.
void restore_stdout(int saved) {
  std::fflush(stdout);
  _dup2(saved, _fileno(stdout));
  _close(saved);
}

int read_pipe(int read_end, char *buf, int size) {
  // 0 means that the write end is closed and the pipe empty, -1 an error.
  return _read(read_end, buf, static_cast<unsigned>(size));
}

void close_pipe(int read_end) { _close(read_end); }

bool realtime_before_start(std::string &) { return true; }

// plc_thread must be the handle of a thread that already exists, hence the call after the start.
bool realtime_after_start(void *plc_thread, std::string &error) {
  if (!SetThreadPriority(static_cast<HANDLE>(plc_thread), THREAD_PRIORITY_TIME_CRITICAL)) {
    error = "SetThreadPriority: Windows error " + std::to_string(GetLastError());
    return false;
  }
  return true;
}

StopSignal stop_signal() { return static_cast<StopSignal>(stop_signal_number.load()); }

}  // namespace host::os
