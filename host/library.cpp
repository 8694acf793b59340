// Loading the PLC library by path and resolving the exports the host uses, by name.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "host/host.h"

namespace host {

namespace {

#ifdef _WIN32
using Module = HMODULE;

Module open_module(const std::string &path, std::string &error) {
  // No error box for a missing or broken DLL: the reason comes back as a code.
  UINT old_mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE m = LoadLibraryA(path.c_str());
  DWORD code = GetLastError();
  SetErrorMode(old_mode);
  if (m == nullptr) {
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text, nullptr);
    std::string reason = text;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.'))
      reason.pop_back();
    error = "Windows error " + std::to_string(code) + (reason.empty() ? "" : ": " + reason);
  }
  return m;
}

void *find_symbol(Module m, const char *name) {
  // GetProcAddress gives functions as FARPROC and data as the variable's address alike.
  return reinterpret_cast<void *>(reinterpret_cast<void (*)(void)>(GetProcAddress(m, name)));
}
#else
using Module = void *;

Module open_module(const std::string &path, std::string &error) {
  // A name without a slash would be looked up on the library path, not taken as a path.
  std::string p = path.find('/') == std::string::npos ? "./" + path : path;
  void *m = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m == nullptr) {
    const char *why = dlerror();
    error = why ? why : "unknown reason";
  }
  return m;
}

void *find_symbol(Module m, const char *name) { return dlsym(m, name); }
#endif

template <typename T>
bool resolve(Module m, const char *name, T &slot, std::string &error) {
  void *p = find_symbol(m, name);
  if (p == nullptr) {
    error = "missing export '" + std::string(name) + "'";
    return false;
  }
  slot = reinterpret_cast<T>(p);
  return true;
}

}  // namespace

bool load_library(const std::string &path, bool with_python, Api &api, std::string &error) {
  std::string why;
  Module m = open_module(path, why);
  if (m == nullptr) {
    error = "cannot load the library " + path + ": " + why;
    return false;
  }
  // The library stays loaded until the process ends.
  bool ok = resolve(m, "startPLC", api.startPLC, why) && resolve(m, "stopPLC", api.stopPLC, why) &&
            resolve(m, "PLC_ID", api.PLC_ID, why) &&
            resolve(m, "common_ticktime__", api.common_ticktime, why) &&
            resolve(m, "__tick", api.tick, why) &&
            resolve(m, "suspendDebug", api.suspendDebug, why) &&
            resolve(m, "resumeDebug", api.resumeDebug, why) &&
            resolve(m, "ResetDebugVariables", api.ResetDebugVariables, why) &&
            resolve(m, "RegisterDebugVariable", api.RegisterDebugVariable, why) &&
            resolve(m, "GetDebugData", api.GetDebugData, why) &&
            resolve(m, "FreeDebugData", api.FreeDebugData, why) &&
            resolve(m, "GetLogCount", api.GetLogCount, why) &&
            resolve(m, "GetLogMessage", api.GetLogMessage, why) &&
            (!with_python || resolve(m, "PythonIterator", api.PythonIterator, why));
  if (!ok) {
    error = "the library " + path + " is not a usable PLC library: " + why;
    return false;
  }
  return true;
}

}  // namespace host
