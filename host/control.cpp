// The online commands: force, set, release and watch while the PLC runs, status and quit.
#include <cctype>

#include "host/io.h"
#include "host/mqtt.h"
#include "host/session.h"

namespace host {

namespace {

size_t slot_for(Session &s, int var) {
  return s.slot_of_var[var] >= 0 ? static_cast<size_t>(s.slot_of_var[var]) : add_slot(s, var);
}

// Applies a change of the forces: on a refused registration the old set is put back.
Reply apply_forces(Session &s, std::map<size_t, Bytes> forced, const std::string &done) {
  std::map<size_t, Bytes> before = s.forced;
  s.forced = std::move(forced);
  uint32_t tick = 0;
  if (!register_all(s, &tick)) {
    s.forced = std::move(before);
    register_all(s);
    return {Outcome::Failed, "the library refused the registration; nothing changed"};
  }
  scheduler_changed(s.scheduler, tick);
  return {Outcome::Done, tick_prefix(tick) + done};
}

// Forces `value` on `name` (a set is a force the scheduler releases once settled); `slot`
// receives the variable's slot.
Reply force_named(Session &s, std::string_view name, std::string_view value, const char *verb,
                  size_t &slot) {
  int var;
  Bytes bytes;
  std::string error;
  if (!resolve_assignment(s.vars, name, value, var, bytes, error))
    return {naming_outcome(s.vars, name), error};
  slot = slot_for(s, var);
  std::map<size_t, Bytes> forced = s.forced;
  forced[slot] = bytes;
  return apply_forces(
      s, std::move(forced),
      std::string(verb) + " " + s.vars[var].name + " = " + format_value(s.vars[var].type, bytes));
}

// A force outlasts a set in progress on the variable: the set's release must not end it.
void drop_pending_set(Session &s, size_t slot) {
  std::erase_if(s.command_sets, [&](const Session::SetRelease &r) { return r.slot == slot; });
  std::erase_if(s.scheduler.set_releases,
                [&](int var) { return s.slot_of_var[var] == static_cast<int>(slot); });
}

}  // namespace

Outcome naming_outcome(const std::vector<Variable> &vars, std::string_view name) {
  return find_variable(vars, name) < 0 ? Outcome::UnknownName : Outcome::BadValue;
}

Reply command_force(Session &s, std::string_view name, std::string_view value) {
  size_t slot;
  Reply r = force_named(s, name, value, "force", slot);
  if (r.ok())
    drop_pending_set(s, slot);
  return r;
}

Reply command_set(Session &s, std::string_view name, std::string_view value) {
  size_t slot;
  Reply r = force_named(s, name, value, "set", slot);
  if (r.ok())
    s.command_sets.push_back({slot, s.scheduler.settled_from});
  return r;
}

Reply command_release(Session &s, std::string_view name) {
  int var;
  std::string error;
  if (!lookup_variable(s.vars, name, var, error))
    return {naming_outcome(s.vars, name), error};
  int slot = s.slot_of_var[var];
  if (slot < 0 || s.forced.count(static_cast<size_t>(slot)) == 0 ||
      set_pending(s, static_cast<size_t>(slot)))
    return {Outcome::NotForced, s.vars[var].name + " is not forced"};
  std::map<size_t, Bytes> forced = s.forced;
  forced.erase(static_cast<size_t>(slot));
  return apply_forces(s, std::move(forced), "release " + s.vars[var].name);
}

// Refused with nothing forced, as releasing one variable that is not forced is: either would
// change nothing, and saying so tells a caller that its idea of the forces was wrong. Sets in
// progress are writes and finish on their own.
Reply command_release_all(Session &s) {
  if (forces_held(s) == 0)
    return {Outcome::NotForced, "nothing is forced"};
  std::map<size_t, Bytes> sets;
  for (const auto &[slot, value] : s.forced)
    if (set_pending(s, slot))
      sets.emplace(slot, value);
  return apply_forces(s, std::move(sets), "release all");
}

Reply command_watch(Session &s, const std::vector<std::string_view> &names) {
  if (names.empty())
    return {Outcome::BadValue, "watch takes one or more variable names"};
  std::vector<int> vars;
  for (std::string_view n : names) {
    std::vector<int> named;
    std::string error;
    if (!lookup_watch(s.vars, n, named, error))
      return {naming_outcome(s.vars, n), error};
    vars.insert(vars.end(), named.begin(), named.end());
  }
  std::string added;
  for (int var : vars)
    if (s.slot_of_var[var] < 0) {
      add_slot(s, var);
      added += (added.empty() ? "" : ", ") + s.vars[var].name;
    }
  if (added.empty())
    return {Outcome::Done, "already watched"};
  uint32_t tick = 0;
  if (!register_all(s, &tick))
    return {Outcome::Failed, "the library refused the registration"};
  scheduler_changed(s.scheduler, tick);
  return {Outcome::Done, tick_prefix(tick) + "watch " + added};
}

bool update_retain_failures(Session &s) {
  if (s.api.GetRetainFailures == nullptr)
    return false;
  char reason[128];
  uint32_t count = s.api.GetRetainFailures(reason, sizeof reason);
  if (count == s.retain_failures)
    return false;
  s.retain_failures = count;
  s.retain_failure = reason;
  return true;
}

std::string retain_failures_text(const Session &s) {
  if (s.retain_failures == 0)
    return "";
  return std::to_string(s.retain_failures) + " failed (last: " + s.retain_failure + ")";
}

Reply command_status(Session &s) {
  uint32_t cycles = load_word(s.api.tick) - s.first_tick;
  std::string forced;
  for (const auto &[slot, value] : s.forced)
    if (!set_pending(s, slot))
      forced += (forced.empty() ? "" : ", ") + s.watched[slot].name + " = " +
                format_value(s.vars[static_cast<size_t>(s.watched[slot].var)].type, value);
  std::string text = "status: " + std::to_string(cycles) + " cycles, " +
                     std::to_string(s.received) + " buffers received, " + std::to_string(s.missed) +
                     " missed, " + std::to_string(cycles_lost(s)) + " cycles lost, " +
                     std::to_string(s.watched.size()) +
                     (s.watched.size() == 1 ? " variable" : " variables") +
                     " watched, forced: " + (forced.empty() ? "none" : forced);
  if (s.expects_passed + s.expects_failed > 0)
    text += ", expectations " + std::to_string(s.expects_passed) + " passed, " +
            std::to_string(s.expects_failed) + " failed";
  if (s.retain_failures > 0)
    text += ", retain saves " + retain_failures_text(s);
  if (s.mqtt != nullptr)
    text += ", " + mqtt_status_text(s.mqtt);
  text += "; state directory " + s.opt.state_dir;
  if (s.io != nullptr)
    text += "; I/O: " + s.io->status_text();
  return {Outcome::Done, text};
}

Reply command_quit(Session &s) {
  s.stop.request("the quit command");
  return {Outcome::Done, "quit"};
}

Reply run_command_line(Session &s, std::string_view line) {
  std::string_view rest = line;
  std::string_view verb = next_word(rest);
  if (verb == "force" || verb == "set") {
    std::string_view name = next_word(rest);
    if (name.empty() || rest.empty())
      return {Outcome::BadValue, std::string(verb) + " takes a variable name and a value"};
    return verb == "force" ? command_force(s, name, rest) : command_set(s, name, rest);
  }
  if (verb == "release") {
    if (rest == "all")
      return command_release_all(s);
    if (rest.empty() || rest.find_first_of(" \t") != std::string_view::npos)
      return {Outcome::BadValue, "release takes one variable name, or 'all'"};
    return command_release(s, rest);
  }
  if (verb == "watch") {
    std::vector<std::string_view> names;
    for (std::string_view n = next_word(rest); !n.empty(); n = next_word(rest))
      names.push_back(n);
    return command_watch(s, names);
  }
  if (verb == "status" || verb == "quit") {
    if (!rest.empty())
      return {Outcome::BadValue, std::string(verb) + " takes no argument"};
    return verb == "status" ? command_status(s) : command_quit(s);
  }
  if (verb == "help")
    return {Outcome::Done,
            "commands: force NAME VALUE, set NAME VALUE, release NAME, release all, "
            "watch NAME..., status, quit"};
  return {Outcome::BadValue, "unknown command '" + std::string(verb) +
                                 "' (force, set, release, watch, status, quit or help)"};
}

}  // namespace host
