// karvon_host: runs the PLC library as a user would, watches and forces its variables.
#include <cstdio>

#include "host/console.h"
#include "host/default_scenario.h"
#include "host/host.h"
#include "host/os.h"

using namespace host;

namespace {

bool json_output = false;

int fail(int code, const std::string &message) {
  if (json_output)
    std::fprintf(stderr, "{\"event\":\"error\",\"exit_code\":%d,\"text\":%s}\n", code,
                 json_string("karvon_host: " + message).c_str());
  else
    std::fprintf(stderr, "karvon_host: %s\n", message.c_str());
  return code;
}

void list_variables(const std::vector<Variable> &vars) {
  std::printf("%-4s  %-20s  %-6s  %s\n", "row", "name", "type", "code");
  for (const Variable &v : vars)
    std::printf("%-4u  %-20s  %-6s  %u%s%s\n", v.row, v.name.c_str(), type_name(v.type).c_str(),
                v.type.code, v.inner ? "  (inner)" : "",
                handled(v.type) ? "" : " (not handled by the debugger)");
}

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  std::string error;
  if (!parse_options(argc, argv, opt, error))
    return fail(kExitBadInput, error);
  json_output = opt.json_output;
  const std::string build_id = opt.build_id.empty() ? KARVON_HOST_BUILD_ID : opt.build_id;
  if (opt.help) {
    std::fputs(usage_text(KARVON_HOST_BUILD_ID).c_str(), stdout);
    return kExitOk;
  }
  if (opt.show_scenario) {
    std::fputs(kDefaultScenario, stdout);
    return kExitOk;
  }

  // The library first: a variables file beside a library that is not there cannot be read
  // either, and the library's problem is the one to report.
  std::string library =
      opt.library.empty() ? os::program_directory() + KARVON_HOST_LIBRARY_NAME : opt.library;
  Api api;
  if (!load_library(library, opt.python, api, error))
    return fail(kExitBadLibrary, error);
  std::string vars_file =
      opt.vars_file.empty() ? directory_of(library) + "karvon.vars" : opt.vars_file;
  std::string text;
  if (!read_file(vars_file, text, error))
    return fail(kExitBadInput, "cannot read the variables file " + vars_file + ": " + error);
  std::vector<Variable> vars;
  if (!parse_variables(text, vars_file, vars, error))
    return fail(kExitBadInput, error);
  if (!check_variables(vars, library_codes(api), vars_file, error))
    return fail(kExitBadInput, error + "; the variables file does not describe this library");
  if (opt.list) {
    list_variables(vars);
    return kExitOk;
  }

  std::vector<Step> steps;
  if (!opt.no_scenario) {
    std::string source = opt.scenario_file.empty() ? "default scenario" : opt.scenario_file;
    if (opt.scenario_file.empty())
      text = kDefaultScenario;
    else if (!read_file(opt.scenario_file, text, error))
      return fail(kExitBadInput,
                  "cannot read the scenario file " + opt.scenario_file + ": " + error);
    if (!parse_scenario(text, source, vars, steps, error))
      return fail(kExitBadInput, error);
  }
  Plan plan;
  if (!make_plan(opt, vars, std::move(steps), plan, error))
    return fail(kExitBadInput, error);
  return run_host(opt, api, library, build_id, vars, plan);
}
