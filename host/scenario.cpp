// Scenario files of timed steps, and the schedule that applies them.
#include <cctype>
#include <charconv>

#include "host/host.h"

namespace host {

namespace {

bool lookup(std::string_view name, const std::vector<Variable> &vars, int &index,
            std::string &error) {
  return lookup_variable(vars, name, index, error);
}

// "NAME=VALUE" into the step's variable and value.
bool parse_assignment(std::string_view rest, const std::vector<Variable> &vars, Step &step,
                      std::string &error) {
  // The first '=' splits, so S='a=b' assigns the text 'a=b' to S; blanks around both parts are
  // dropped.
  size_t eq = rest.find('=');
  if (eq == std::string_view::npos) {
    error = "expected NAME=VALUE";
    return false;
  }
  return resolve_assignment(vars, trim(rest.substr(0, eq)), trim(rest.substr(eq + 1)), step.var,
                            step.value, error);
}

// The line without its comment: '#' at the start or after white space, outside quoted text, so
// that 16#FF and 'a #1' stay values.
std::string_view strip_comment(std::string_view line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    // A quote opens text only at the start, after white space or after '=', so the apostrophe in
    // "don't" leaves a later comment recognisable. Inside text an unescaped quote closes it.
    if (c == '\'' && (quoted || i == 0 || std::isspace(static_cast<unsigned char>(line[i - 1])) ||
                      line[i - 1] == '='))
      quoted = !quoted;
    else if (c == '$' && quoted)
      i++;  // an escape: $' is no end of the text
    else if (c == '#' && !quoted &&
             (i == 0 || std::isspace(static_cast<unsigned char>(line[i - 1]))))
      return line.substr(0, i);
  }
  return line;
}

bool parse_step(std::string_view line, const std::vector<Variable> &vars, Step &step,
                std::string &error) {
  // next_word takes its word off the front of `rest`, so the calls must stay in this order: 'at',
  // the tick, the action. What is left then is the argument.
  std::string_view rest = line;
  if (next_word(rest) != "at") {
    error = "expected 'at TICK ACTION ...'";
    return false;
  }
  std::string_view tick = next_word(rest);
  auto [end, ec] = std::from_chars(tick.data(), tick.data() + tick.size(), step.tick);
  // The number has to fill the whole word: "12x" stops at the x and is refused, as is a value too
  // large for the tick.
  if (tick.empty() || ec != std::errc() || end != tick.data() + tick.size()) {
    error = "tick '" + std::string(tick) + "' is not a number";
    return false;
  }
  std::string_view action = next_word(rest);
  step.text = std::string(action) + (rest.empty() ? "" : " ") + std::string(rest);
  if (action == "force" || action == "set" || action == "expect") {
    step.action = action == "force" ? Action::Force
                  : action == "set" ? Action::Set
                                    : Action::Expect;
    return parse_assignment(rest, vars, step, error);
  }
  if (action == "release") {
    if (rest == "all") {
      step.action = Action::ReleaseAll;
      return true;
    }
    step.action = Action::Release;
    if (rest.empty() || rest.find_first_of(" \t=") != std::string_view::npos) {
      error = "release takes one variable name, or 'all'";
      return false;
    }
    return lookup(rest, vars, step.var, error);
  }
  if (action == "note") {
    step.action = Action::Note;
    step.text = rest;
    return true;
  }
  if (action == "stop") {
    step.action = Action::Stop;
    if (!rest.empty()) {
      error = "stop takes no argument";
      return false;
    }
    return true;
  }
  error = action.empty() ? "missing action after the tick"
                         : "unknown action '" + std::string(action) +
                               "' (force, release, set, expect, note or stop)";
  return false;
}

}  // namespace

// On failure `out` keeps the steps read before the bad line, so the caller must go by the result.
// Blank and comment lines count towards the line numbers in messages.
bool parse_scenario(std::string_view text, const std::string &source,
                    const std::vector<Variable> &vars, std::vector<Step> &out, std::string &error) {
  out.clear();
  int line_no = 0;
  while (!text.empty()) {
    std::string_view line = take_line(text);
    line_no++;
    line = trim(strip_comment(line));
    if (line.empty())
      continue;
    Step step;
    step.line = line_no;
    std::string why;
    if (!parse_step(line, vars, step, why)) {
      error = source + ":" + std::to_string(line_no) + ": " + why;
      return false;
    }
    // The scheduler walks the steps with one index and does not look back, so ticks may repeat but
    // not fall: 10, 10, 20 passes, while 10, 20, 15 is refused.
    if (!out.empty() && step.tick < out.back().tick) {
      error = source + ":" + std::to_string(line_no) + ": tick " + std::to_string(step.tick) +
              " comes before the previous step's tick " + std::to_string(out.back().tick);
      return false;
    }
    out.push_back(std::move(step));
  }
  return true;
}

bool make_plan(const Options &opt, const std::vector<Variable> &vars, std::vector<Step> steps,
               Plan &plan, std::string &error) {
  std::vector<bool> watched(vars.size(), opt.watch.empty());
  for (const std::string &name : opt.watch) {
    std::vector<int> named;
    if (!lookup_watch(vars, name, named, error)) {
      error += " in --watch";
      return false;
    }
    for (int v : named)
      watched[v] = true;
  }
  plan.forces.clear();
  plan.warnings.clear();
  for (const ForceArg &f : opt.forces) {
    Step s;
    if (!parse_assignment(f.name + "=" + f.value, vars, s, error)) {
      error += " in --force";
      return false;
    }
    watched[s.var] = true;
    plan.forces.emplace_back(s.var, s.value);
    // A scenario step that forces, sets or releases the variable ends the command line's force.
    for (const Step &step : steps) {
      bool touches =
          step.action == Action::ReleaseAll || (step.var == s.var && step.action != Action::Expect);
      if (touches) {
        plan.warnings.push_back("--force " + f.name + "=" + f.value + ": the scenario's line " +
                                std::to_string(step.line) + " (at " + std::to_string(step.tick) +
                                " " + step.text + ") overrides it; --no-scenario runs without one");
        break;
      }
    }
  }
  for (const Step &s : steps)
    if (s.var >= 0)
      watched[s.var] = true;
  plan.watch.clear();
  for (size_t i = 0; i < vars.size(); i++)
    if (watched[i] && handled(vars[i].type))
      plan.watch.push_back(static_cast<int>(i));
  if (plan.watch.empty()) {
    error = "no variable the debugger can trace";
    return false;
  }
  plan.steps = std::move(steps);
  return true;
}

// Returns what the buffer of `tick` sets off: nothing while a change settles, else the pending
// releases of set steps, else one group of steps sharing a tick. A set at tick 10, registered by
// tick 11, is released with buffer 13; if that release is registered by tick 13, later steps wait
// for buffer 15. The pointers in the result lead into `steps`, which must not change while they
// are used.
Due scheduler_on_buffer(Scheduler &s, const std::vector<Step> &steps, uint32_t tick) {
  Due due;
  // Ticks compared by their distance, so that the count may wrap.
  if (s.settling && static_cast<int32_t>(tick - s.settled_from) < 0)
    return due;
  s.settling = false;
  if (!s.set_releases.empty()) {
    due.release_sets = true;
    due.releases.swap(s.set_releases);
    return due;
  }
  if (s.next >= steps.size() || steps[s.next].tick > tick)
    return due;
  uint32_t group_tick = steps[s.next].tick;
  // A group whose tick has already passed still runs, with the first buffer that gets here; two
  // overdue groups take two buffers.
  while (s.next < steps.size() && steps[s.next].tick == group_tick) {
    const Step &step = steps[s.next++];
    if (step.action == Action::Set)
      s.set_releases.push_back(step.var);
    due.steps.push_back(&step);
  }
  return due;
}

// `tick` is the counter read after the registration. With 100, buffers before 102 are held back,
// so that an expect does not judge values from before the change.
void scheduler_changed(Scheduler &s, uint32_t tick) {
  s.settling = true;
  s.settled_from = tick + 2;
}

// A scenario ending in a set is unfinished until that set has been released and the release has
// settled.
bool scheduler_finished(const Scheduler &s, const std::vector<Step> &steps) {
  return s.next >= steps.size() && s.set_releases.empty() && !s.settling;
}

}  // namespace host
