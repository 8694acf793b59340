// The scenario runner: applies the steps that come due with each buffer and checks the expect
// steps against the values shown.
#include "host/session.h"

namespace host {

namespace {

// Judges one expect step against s.shown and reports it on the console. It changes nothing but the
// two counters, so the order of expects within a tick does not matter. The step's variable must
// have a slot: slot_of_var holds -1 for one without, and the cast would make that a huge index.
void check_expect(Session &s, uint32_t tick, const Step &step) {
  size_t slot = static_cast<size_t>(s.slot_of_var[step.var]);
  const Slot &w = s.watched[slot];
  const ValueType &type = s.vars[static_cast<size_t>(w.var)].type;
  // Empty when the buffer held no value for this slot. The expect then fails, with null as its
  // actual value in the JSON.
  const std::optional<Bytes> &now = s.shown[slot];
  bool ok = now && same_value(type, *now, step.value);
  std::string head = tick_prefix(tick) + "line " + std::to_string(step.line) + ": expect " +
                     w.name + " = " + format_value(type, step.value);
  JsonFields fields;
  fields.number("tick", tick)
      .number("line", static_cast<uint64_t>(step.line))
      .text("name", w.name)
      .raw("expected", json_value(type, step.value))
      .raw("actual", now ? json_value(type, *now) : "null")
      .flag("ok", ok);
  if (ok) {
    s.expects_passed++;
    s.console.event("expect", head + ": ok", fields);
  } else {
    s.expects_failed++;
    std::string actual = now ? format_value(type, *now) : "not in the buffer";
    s.console.event("expect", head + ": FAILED, it is " + actual, fields);
  }
}

}  // namespace

// Applies the steps that come due with the buffer of `tick`; true when the forces changed.
bool run_scenario(Session &s, uint32_t tick) {
  Due due = scheduler_on_buffer(s.scheduler, s.plan.steps, tick);
  bool changed = false;
  // Releases go before the steps: a force or set of the same variable due on this tick is then
  // stored afterwards and stays. The other way round, the erase would drop the new value.
  for (int var : due.releases) {
    size_t slot = static_cast<size_t>(s.slot_of_var[var]);
    s.forced.erase(slot);
    s.console.event("released", tick_prefix(tick) + "set " + s.watched[slot].name + ": released",
                    JsonFields().number("tick", tick).text("name", s.watched[slot].name));
    changed = true;
  }
  // Expectations see the values as they stand before the other steps of their tick.
  for (const Step *step : due.steps)
    if (step->action == Action::Expect)
      check_expect(s, tick, *step);
  // The steps act in their order in due.steps, so the later of two on one variable wins: a force
  // followed by a release leaves it unforced.
  for (const Step *step : due.steps) {
    std::string head = tick_prefix(tick) + "line " + std::to_string(step->line) + ": ";
    JsonFields fields;
    fields.number("tick", tick)
        .number("line", static_cast<uint64_t>(step->line))
        .text("step", step->text);
    switch (step->action) {
      case Action::Force:
      // Both store the value alike and differ only in the message. What ends a set is a later
      // buffer that lists its variable in due.releases.
      case Action::Set: {
        size_t slot = static_cast<size_t>(s.slot_of_var[step->var]);
        s.forced[slot] = step->value;
        s.console.event("step",
                        head + (step->action == Action::Set ? "set " : "force ") +
                            s.watched[slot].name + " = " +
                            format_value(s.vars[step->var].type, step->value),
                        fields);
        changed = true;
        break;
      }
      case Action::Release:
        s.forced.erase(static_cast<size_t>(s.slot_of_var[step->var]));
        s.console.event("step", head + "release " + s.vars[step->var].name, fields);
        changed = true;
        break;
      case Action::ReleaseAll:
        s.forced.clear();
        s.console.event("step", head + "release all", fields);
        changed = true;
        break;
      case Action::Note: s.console.event("step", head + "note: " + step->text, fields); break;
      case Action::Stop:
        s.console.event("step", head + "stop", fields);
        // This only records the request: the remaining steps of this tick are still applied, and
        // an earlier stop reason is kept.
        s.stop.request("the scenario's stop step (line " + std::to_string(step->line) + ")");
        break;
      // Already checked in the pass above.
      case Action::Expect: break;
    }
  }
  return changed;
}

// Releases the variables of "set" commands whose change has settled; true when any was.
bool release_command_sets(Session &s, uint32_t tick) {
  bool changed = false;
  // The header has no increment because an erase moves the next entry into place i; stepping on as
  // well would skip it.
  for (size_t i = 0; i < s.command_sets.size();) {
    Session::SetRelease r = s.command_sets[i];
    // The signed difference keeps the order right when the tick wraps. With at_tick 2, tick
    // 0xFFFFFFFF gives -3 and waits, while tick 2 gives 0 and releases. This holds while the two
    // are less than 2^31 ticks apart.
    if (static_cast<int32_t>(tick - r.at_tick) < 0) {
      i++;
      continue;
    }
    s.forced.erase(r.slot);
    s.console.event("released", tick_prefix(tick) + "set " + s.watched[r.slot].name + ": released",
                    JsonFields().number("tick", tick).text("name", s.watched[r.slot].name));
    s.command_sets.erase(s.command_sets.begin() + static_cast<std::ptrdiff_t>(i));
    changed = true;
  }
  return changed;
}

}  // namespace host
