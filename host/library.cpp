// Loading the PLC library by path, resolving the exports the host uses by name, and holding the
// variables file against the library's own table.
#include <algorithm>
#include <mutex>

#include "host/host.h"
#include "host/os.h"

namespace host {

namespace {

template <typename T>
bool resolve(void *library, const char *name, T &slot, std::string &error) {
  void *p = os::find_export(library, name);
  if (p == nullptr) {
    error = "missing export '" + std::string(name) + "'";
    return false;
  }
  slot = reinterpret_cast<T>(p);
  return true;
}

// The visitor of __for_each_variable_do takes no context: the walk collects into this.
std::mutex walk_mutex;
std::vector<uint32_t> *walk_codes = nullptr;

void collect_code(const VariableDescriptor *row) { walk_codes->push_back(row->type); }

}  // namespace

bool load_library(const std::string &path, bool with_python, Api &api, std::string &error) {
  std::string why;
  void *m = os::open_library(path, why);
  if (m == nullptr) {
    error = "cannot load the library " + path + ": " + why;
    return false;
  }
  // The library stays loaded until the process ends.
  bool ok = resolve(m, "startPLC", api.startPLC, why) && resolve(m, "stopPLC", api.stopPLC, why) &&
            resolve(m, "PLC_ID", api.PLC_ID, why) &&
            resolve(m, "common_ticktime__", api.common_ticktime, why) &&
            resolve(m, "__tick", api.tick, why) && resolve(m, "PLC_thread", api.PLC_thread, why) &&
            resolve(m, "suspendDebug", api.suspendDebug, why) &&
            resolve(m, "resumeDebug", api.resumeDebug, why) &&
            resolve(m, "ResetDebugVariables", api.ResetDebugVariables, why) &&
            resolve(m, "RegisterDebugVariable", api.RegisterDebugVariable, why) &&
            resolve(m, "GetDebugData", api.GetDebugData, why) &&
            resolve(m, "FreeDebugData", api.FreeDebugData, why) &&
            resolve(m, "GetLogCount", api.GetLogCount, why) &&
            resolve(m, "GetLogMessage", api.GetLogMessage, why) &&
            resolve(m, "__for_each_variable_do", api.for_each_variable, why) &&
            (!with_python || resolve(m, "PythonIterator", api.PythonIterator, why));
  if (!ok) {
    error = "the library " + path + " is not a usable PLC library: " + why;
    return false;
  }
  api.greatest_tick_count = static_cast<uint32_t *>(os::find_export(m, "greatest_tick_count__"));
  api.GetRetainFailures =
      reinterpret_cast<decltype(api.GetRetainFailures)>(os::find_export(m, "GetRetainFailures"));
  // The process image: all four or none, as a library with located variables exports them.
  Api io;
  if (resolve(m, "GetIoLayout", io.GetIoLayout, why) &&
      resolve(m, "WriteIoInputs", io.WriteIoInputs, why) &&
      resolve(m, "WriteIoMemory", io.WriteIoMemory, why) &&
      resolve(m, "ReadIoOutputs", io.ReadIoOutputs, why)) {
    api.GetIoLayout = io.GetIoLayout;
    api.WriteIoInputs = io.WriteIoInputs;
    api.WriteIoMemory = io.WriteIoMemory;
    api.ReadIoOutputs = io.ReadIoOutputs;
  }
  return true;
}

std::vector<uint32_t> library_codes(const Api &api) {
  std::vector<uint32_t> codes;
  std::lock_guard<std::mutex> lock(walk_mutex);
  walk_codes = &codes;
  api.for_each_variable(collect_code);
  walk_codes = nullptr;
  return codes;
}

bool check_variables(const std::vector<Variable> &vars, const std::vector<uint32_t> &codes,
                     const std::string &source, std::string &error) {
  // The walk leaves out the rows of code 60; the variables file lists them with that code, so
  // the library's row r is the walk's entry r less the code-60 rows the file lists before r.
  std::vector<uint32_t> unhandled;
  for (const Variable &v : vars)
    if (v.type.code == KARVON_TYPE_UNHANDLED)
      unhandled.push_back(v.row);
  std::sort(unhandled.begin(), unhandled.end());
  for (const Variable &v : vars) {
    if (v.type.code == KARVON_TYPE_UNHANDLED)
      continue;
    auto skipped = std::lower_bound(unhandled.begin(), unhandled.end(), v.row) - unhandled.begin();
    uint64_t at = v.row - static_cast<uint64_t>(skipped);
    std::string where =
        source + ":" + std::to_string(v.line) + ": row " + std::to_string(v.row) + " " + v.name;
    if (at >= codes.size()) {
      error = where + ": the library has no row " + std::to_string(v.row) + " (it has " +
              std::to_string(codes.size()) + " rows the debugger handles)";
      return false;
    }
    if (codes[at] != v.type.code) {
      error = where + ": type code " + std::to_string(v.type.code) + " in the variables file, " +
              std::to_string(codes[at]) + " in the library";
      return false;
    }
  }
  return true;
}

}  // namespace host
