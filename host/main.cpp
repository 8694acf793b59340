// karvon_host: runs the PLC library as a user would, watches and forces its variables.
#include <cstdio>

#include "host/console.h"
#include "host/default_scenario.h"
#include "host/host.h"
#include "host/io.h"
#include "host/os.h"

using namespace host;

namespace {

// False until the options are parsed, so an error in the options themselves is printed as plain
// text.
bool json_output = false;

// Returns the code it was given, so that main can report and leave in one statement. json_string
// supplies the quotes and the escaping, which is why the format has a bare %s there.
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
    std::printf("%-4u  %-20s  %-6s  %u%s%s%s\n", v.row, v.name.c_str(), type_name(v.type).c_str(),
                v.type.code, v.inner ? "  (inner)" : "",
                v.address.empty() ? "" : ("  at " + v.address).c_str(),
                handled(v.type) ? "" : " (not handled by the debugger)");
}

// Makes the state directory the working directory, where the PLC keeps its retain files, so that
// they belong to the program rather than to wherever the run was started; every path the run
// still opens is made absolute first.
int enter_state_dir(Options &opt, const std::string &library) {
  std::string dir =
      absolute_path(opt.state_dir.empty() ? default_state_dir(library) : opt.state_dir);
  std::string error;
  if (!prepare_state_dir(dir, error))
    return fail(kExitBadInput, "cannot use the state directory " + dir + ": " + error);
  opt.record = absolute_path(opt.record);
  for (std::string *file :
       {&opt.http_token_file, &opt.http_read_token_file, &opt.http_cert, &opt.http_key,
        &opt.mqtt.auth_file, &opt.mqtt.ca, &opt.mqtt.cert, &opt.mqtt.key})
    *file = absolute_path(*file);
  // A bare program name is looked up on the PATH, wherever the run is.
  if (opt.python_cmd.find_first_of("/\\") != std::string::npos)
    opt.python_cmd = absolute_path(opt.python_cmd);
  if (!os::change_directory(dir, error))
    return fail(kExitBadInput, "cannot change into the state directory " + dir + ": " + error);
  opt.state_dir = dir;
  return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  std::string error;
  if (!parse_options(argc, argv, opt, error))
    return fail(kExitBadInput, error);
  json_output = opt.json_output;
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
  std::string vars_file = opt.vars_file.empty() ? default_vars_file(library) : opt.vars_file;
  std::string text;
  if (!read_file(vars_file, text, error))
    return fail(kExitBadInput, "cannot read the variables file " + vars_file + ": " + error);
  std::vector<Variable> vars;
  VarsIdentity identity;
  if (!parse_variables(text, vars_file, vars, error) ||
      !parse_identity(text, vars_file, identity, error))
    return fail(kExitBadInput, error);
  if (!check_variables(vars, library_codes(api), vars_file, error))
    return fail(kExitBadInput, error + "; the variables file does not describe this library");
  std::vector<std::string> warnings;
  if (!identity.sealed)
    warnings.push_back("the variables file " + vars_file +
                       " has no seal (written by an older build?): only its rows' type codes "
                       "are checked against the library");
  else if (!check_seal(library, vars_file, text, identity, error))
    return fail(kExitBadInput, error);
  // An older karvon-stc wrapped __tick at the least common multiple of the task ratios, so the
  // host saw the tick stand still or run back: every period counted as a lost cycle, --cycles
  // and the scenario's ticks never came. Its tasks ran on the tick modulo their ratio, each of
  // which divides the wrap, so counting on without it keeps their rhythm.
  if (api.greatest_tick_count != nullptr && *api.greatest_tick_count != 0) {
    warnings.push_back("the library wraps __tick every " +
                       std::to_string(*api.greatest_tick_count) +
                       " cycles (greatest_tick_count__, from an older karvon-stc): the host sets "
                       "it to 0, so that the tick counts every cycle; rebuild it with a current "
                       "karvon-stc");
    *api.greatest_tick_count = 0;
  }
  const std::string build_id = !opt.build_id.empty()  ? opt.build_id
                               : !identity.id.empty() ? identity.id
                                                      : std::string(KARVON_HOST_BUILD_ID);
  if (opt.list) {
    list_variables(vars);
    return kExitOk;
  }
  std::shared_ptr<IoConfig> io;
  if (!opt.io_file.empty()) {
    if (api.GetIoLayout == nullptr)
      return fail(kExitBadInput, "--io " + opt.io_file + ": the program of " + library +
                                     " has no located variables (AT %I, %Q, %M): nothing to drive");
    if (!read_file(opt.io_file, text, error))
      return fail(kExitBadInput, "cannot read the I/O configuration " + opt.io_file + ": " + error);
    io = std::make_shared<IoConfig>();
    if (!parse_io_config(text, opt.io_file, *api.GetIoLayout(), *io, error))
      return fail(kExitBadInput, error);
  }

  std::vector<Step> steps;
  bool default_skipped = false;
  if (!opt.no_scenario && opt.scenario_file.empty()) {
    // The default scenario walks the shipped program. A program that does not have its
    // variables, with values of their types, is another one: it runs without a scenario rather
    // than failing on a walk that was never its own. Names decide, not the id: the file of an
    // older build of any program has no id line and so carries the shipped program's.
    default_skipped = !parse_scenario(kDefaultScenario, "default scenario", vars, steps, error);
    if (default_skipped)
      steps.clear();
  } else if (!opt.no_scenario) {
    if (!read_file(opt.scenario_file, text, error))
      return fail(kExitBadInput,
                  "cannot read the scenario file " + opt.scenario_file + ": " + error);
    if (!parse_scenario(text, opt.scenario_file, vars, steps, error))
      return fail(kExitBadInput, error);
  }
  Plan plan;
  if (!make_plan(opt, vars, std::move(steps), plan, error))
    return fail(kExitBadInput, error);
  plan.default_scenario_skipped = default_skipped;
  plan.io = io;
  plan.warnings.insert(plan.warnings.begin(), warnings.begin(), warnings.end());
  if (int rc = enter_state_dir(opt, library); rc != kExitOk)
    return rc;
  return run_host(opt, api, library, build_id, vars, plan);
}
