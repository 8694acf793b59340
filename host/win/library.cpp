// Loading the PLC library on Windows.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "host/os.h"

namespace host::os {

namespace {

// The system's text for `code`, its placeholders filled: "%1" stands for the file.
std::string system_message(DWORD code, const std::string &path) {
  char text[512] = "";
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                 sizeof text, nullptr);
  std::string raw = text, out;
  for (size_t i = 0; i < raw.size(); i++) {
    if (raw[i] == '%' && i + 1 < raw.size() && raw[i + 1] >= '1' && raw[i + 1] <= '9') {
      out += raw[i + 1] == '1' ? path : std::string("?");
      i++;
    } else {
      out += raw[i];
    }
  }
  while (!out.empty() &&
         (out.back() == '\n' || out.back() == '\r' || out.back() == '.' || out.back() == ' '))
    out.pop_back();
  return out;
}

}  // namespace

void *open_library(const std::string &path, std::string &error) {
  // No error box for a missing or broken DLL: the reason comes back as a code.
  UINT old_mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE m = LoadLibraryA(path.c_str());
  DWORD code = GetLastError();
  SetErrorMode(old_mode);
  if (m == nullptr) {
    std::string reason = system_message(code, path);
    error = "Windows error " + std::to_string(code) + (reason.empty() ? "" : ": " + reason);
  }
  return reinterpret_cast<void *>(m);
}

void *find_export(void *library, const char *name) {
  // GetProcAddress gives functions as FARPROC and data as the variable's address alike.
  return reinterpret_cast<void *>(
      reinterpret_cast<void (*)(void)>(GetProcAddress(static_cast<HMODULE>(library), name)));
}

bool change_directory(const std::string &dir, std::string &error) {
  if (SetCurrentDirectoryA(dir.c_str()))
    return true;
  DWORD code = GetLastError();
  std::string reason = system_message(code, dir);
  error = "Windows error " + std::to_string(code) + (reason.empty() ? "" : ": " + reason);
  return false;
}

bool others_may_read(const std::string &) { return false; }

}  // namespace host::os
