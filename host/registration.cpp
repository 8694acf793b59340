// Registration: the watched variables and their forces, handed to the library as one whole set.
#include "host/session.h"

namespace host {

namespace {

// Keeps the list of watched variables and hands it to the library. add_slot gives a variable its
// place, and register_all then clears the library's list and registers every slot again in order,
// each with its force if it has one. A refusal ends the run through the stop channel.
const char *register_failure(int rc) {
  switch (rc) {
    case 1: return "the trace list is full";
    case 2: return "the force list is full";
    case 3: return "the force buffer has no room for the value";
    default: return "unknown result";
  }
}

}  // namespace

// The vectors indexed by slot grow together here, so one index fits them all.
size_t add_slot(Session &s, int var) {
  size_t slot = s.watched.size();
  s.slot_of_var[var] = static_cast<int>(slot);
  s.watched.push_back({var, s.vars[var].row, s.vars[var].type.code, s.vars[var].name});
  s.shown.emplace_back();
  s.shown_forced.push_back(false);
  s.changed_at.push_back(0);
  return slot;
}

// Looks in both places a set can wait for its release: commands hold slots, the scheduler holds
// variables.
bool set_pending(const Session &s, size_t slot) {
  for (const Session::SetRelease &r : s.command_sets)
    if (r.slot == slot)
      return true;
  for (int var : s.scheduler.set_releases)
    if (s.slot_of_var[var] == static_cast<int>(slot))
      return true;
  return false;
}

size_t forces_held(const Session &s) {
  size_t n = 0;
  for (const auto &[slot, value] : s.forced)
    n += set_pending(s, slot) ? 0 : 1;
  return n;
}

bool register_all(Session &s, uint32_t *tick_after) {
  // Read before the change, as `after` is read once debugging resumes: the two ticks bracket the
  // switch to the new layout.
  uint32_t before = load_word(s.api.tick);
  s.api.suspendDebug(0);
  s.api.ResetDebugVariables();
  int rc = 0;
  size_t failed_at = 0;
  for (size_t i = 0; i < s.watched.size() && rc == 0; i++) {
    auto f = s.forced.find(i);
    Bytes value;
    if (f != s.forced.end())
      value = force_bytes(s.watched[i].code, f->second);
    // A null pointer registers the variable without a force.
    rc = s.api.RegisterDebugVariable(s.watched[i].row, value.empty() ? nullptr : value.data());
    failed_at = i;
  }
  s.api.resumeDebug();
  uint32_t after = load_word(s.api.tick);
  if (rc != 0) {
    const Slot &w = s.watched[failed_at];
    s.console.diag("karvon_host: RegisterDebugVariable refused " + w.name + " (row " +
                       std::to_string(w.row) + "): " + register_failure(rc) +
                       "; the library dropped every registration",
                   "error");
    s.stop.request("registration refused", kExitRunFailed);
    return false;
  }
  if (s.watched.size() != s.registered_count) {
    // The first registration has no earlier layout to differ from. Growing from 3 slots to 4
    // records the two ticks and 4.
    if (s.registered_count != 0)
      s.layout_changes.push_back({before, after, s.watched.size()});
    s.registered_count = s.watched.size();
  }
  // Written only on success; a caller must not use it after false.
  if (tick_after != nullptr)
    *tick_after = after;
  return true;
}

}  // namespace host
