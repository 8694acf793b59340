// What comes of each trace buffer: the acquisition thread copies it into the inbox, and the main
// thread decodes it, records it, shows it and lets the scenario and the commands act on it.
#include <algorithm>
#include <cmath>

#include "host/mqtt.h"
#include "host/session.h"

namespace host {

// Copies every buffer into the inbox and gives it back at once: nothing here waits for the
// main thread. Once `stopping` is set, the next buffer sends the thread home.
void acquisition_thread(const Api &api, Inbox &inbox, StopChannel &stop,
                        const std::atomic<bool> &stopping) {
  for (;;) {
    uint32_t tick = 0, size = 0;
    void *data = nullptr;
    if (api.GetDebugData(&tick, &size, &data) != 0) {
      if (!stopping.load())
        stop.request("GetDebugData failed", kExitRunFailed);
      break;
    }
    // The stop's own release carries no data; so does a buffer packed with nothing registered.
    if (!stopping.load() && size != 0 && data != nullptr) {
      const auto *bytes = static_cast<const uint8_t *>(data);
      inbox.push_sample({tick, Clock::now(), Bytes(bytes, bytes + size)});
    }
    api.FreeDebugData();
    if (stopping.load())
      break;
  }
  inbox.acquisition_ended();
}

uint64_t cycles_lost(const Session &s) {
  if (!s.have_buffer || s.nominal_ns == 0)
    return 0;
  double periods =
      std::chrono::duration<double, std::nano>(s.last_arrival - s.first_arrival).count() /
      static_cast<double>(s.nominal_ns);
  double advanced = static_cast<double>(s.last_tick - s.first_buffer_tick);
  return periods - advanced >= 0.5 ? static_cast<uint64_t>(std::llround(periods - advanced)) : 0;
}

namespace {

// How many slots the buffer of `tick` carries; 0 when it may carry either of two sets.
size_t slots_in_buffer(Session &s, uint32_t tick) {
  // Buffers come in tick order: changes that every later buffer is past are folded in.
  while (!s.layout_changes.empty() &&
         static_cast<int32_t>(tick - s.layout_changes.front().after) > 0) {
    s.initial_count = s.layout_changes.front().count;
    s.layout_changes.erase(s.layout_changes.begin());
  }
  if (!s.layout_changes.empty() &&
      static_cast<int32_t>(tick - s.layout_changes.front().before) >= 0)
    return 0;
  return s.initial_count;
}

void show_values(Session &s, uint32_t tick, const std::vector<std::optional<Bytes>> &values) {
  std::vector<TableRow> rows;
  for (size_t i = 0; i < s.watched.size(); i++) {
    const Slot &w = s.watched[i];
    const ValueType &type = s.vars[static_cast<size_t>(w.var)].type;
    bool forced = s.forced.count(i) != 0 && !set_pending(s, i);
    const std::optional<Bytes> &value = i < values.size() ? values[i] : s.shown[i];
    bool changed = !s.have_buffer || value != s.shown[i] || forced != s.shown_forced[i];
    if (changed && i < values.size()) {
      s.changed_at[i] = tick;
      s.changes++;
      if (!s.console.table_mode())
        s.console.event("value",
                        tick_prefix(tick) + w.name + " = " +
                            (value ? format_value(type, *value) : "? (not in the buffer)") +
                            (forced ? " (forced)" : ""),
                        JsonFields()
                            .number("tick", tick)
                            .text("name", w.name)
                            .raw("value", value ? json_value(type, *value) : "null")
                            .flag("forced", forced));
    }
    s.shown[i] = value;
    s.shown_forced[i] = forced;
    if (s.console.table_mode())
      rows.push_back({w.name, type_name(type), value ? format_value(type, *value) : "?", forced,
                      s.changed_at[i]});
  }
  if (s.console.table_mode())
    s.console.table(tick, std::move(rows));
}

}  // namespace

void on_sample(Session &s, const Sample &sample) {
  uint32_t tick = sample.tick;
  double host_s = std::chrono::duration<double>(sample.arrival - s.started).count();
  if (s.have_buffer && static_cast<int32_t>(tick - s.last_tick) > 0) {
    if (tick == s.last_tick + 1)
      s.periods.add(
          std::chrono::duration<double, std::milli>(sample.arrival - s.last_arrival).count());
    s.missed += tick - s.last_tick - 1;
    if (tick != s.last_tick + 1)
      s.recorder.missed(s.last_tick + 1, tick - s.last_tick - 1, host_s);
  }
  if (!s.have_buffer) {
    s.first_buffer_tick = tick;
    s.first_arrival = sample.arrival;
  }
  s.received++;
  s.last_tick = tick;
  s.last_arrival = sample.arrival;
  size_t count = slots_in_buffer(s, tick);
  if (count == 0) {
    s.recorder.buffer(tick, host_s, {});
    return;
  }
  std::vector<uint32_t> codes;
  for (size_t i = 0; i < count; i++)
    codes.push_back(s.watched[i].code);
  size_t used = 0;
  std::vector<std::optional<Bytes>> values =
      decode_trace(codes, sample.data.data(), sample.data.size(), &used);
  if (!s.warned_mismatch && trace_mismatch(codes, values, sample.data.size(), used)) {
    s.warned_mismatch = true;
    s.console.diag("karvon_host: the library packed " + std::to_string(sample.data.size()) +
                   " bytes where the registered variables take " + std::to_string(used) +
                   ": the variables file does not describe this library, values may be wrong");
  }
  size_t recorded = std::min(s.recorded_count, values.size());
  s.recorder.buffer(tick, host_s,
                    {values.begin(), values.begin() + static_cast<std::ptrdiff_t>(recorded)});
  show_values(s, tick, values);
  mqtt_values(s.mqtt, s, tick, sample.arrival, values);
  s.have_buffer = true;
  bool changed = release_command_sets(s, tick);
  changed |= run_scenario(s, tick);
  uint32_t after = 0;
  if (changed && register_all(s, &after))
    scheduler_changed(s.scheduler, after);
}

}  // namespace host
