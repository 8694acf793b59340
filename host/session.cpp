// One run of the PLC: start, the debug session with its display and scenario, the log, the
// Python bridge, the stop and the summary.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "host/console.h"
#include "host/host.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

// Words the PLC thread writes; read as relaxed atomics, as the library writes them.
uint32_t load_word(uint32_t *word) { return std::atomic_ref<uint32_t>(*word).load(std::memory_order_relaxed); }

struct Watched {
  uint32_t row;
  uint32_t code;
  std::string name;
};

struct PeriodStats {
  uint64_t count = 0;
  double min_ms = 0, max_ms = 0, mean_ms = 0, m2 = 0;  // Welford's running variance

  void add(double ms) {
    if (count == 0 || ms < min_ms) min_ms = ms;
    if (count == 0 || ms > max_ms) max_ms = ms;
    count++;
    double delta = ms - mean_ms;
    mean_ms += delta / static_cast<double>(count);
    m2 += delta * (ms - mean_ms);
  }
  double stddev_ms() const { return count > 1 ? std::sqrt(m2 / static_cast<double>(count - 1)) : 0; }
};

struct Run {
  const Options &opt;
  const Api &api;
  const std::vector<Variable> &vars;
  const Plan &plan;
  Console console;

  std::vector<Watched> watched;
  std::vector<uint32_t> codes;
  std::vector<int> slot_of_var;  // index in `watched` of each variable, or -1
  std::map<size_t, Bytes> forced;  // by slot; touched by the thread that owns the session

  // Debug thread's view.
  Scheduler scheduler;
  std::vector<std::optional<Bytes>> shown;
  std::vector<bool> shown_forced;
  std::vector<uint32_t> changed_at;
  bool have_buffer = false;
  uint32_t last_tick = 0;
  Clock::time_point last_arrival;
  uint64_t received = 0, missed = 0;
  PeriodStats periods;
  int expects_passed = 0, expects_failed = 0;
  bool warned_mismatch = false;
  uint32_t first_tick = 0;

  // Between the threads.
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> buffers{0};
  std::mutex mutex;
  std::condition_variable wake;
  bool stop_wanted = false;
  bool debug_done = false;
  std::string stop_reason;
  int failure = kExitOk;

  LogReader log;  // main thread only

  Run(const Options &o, const Api &a, const std::vector<Variable> &v, const Plan &p, bool table)
      : opt(o), api(a), vars(v), plan(p), console(table) {}

  void request_stop(const std::string &reason, int code = kExitOk) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!stop_wanted) {
      stop_wanted = true;
      stop_reason = reason;
    }
    if (code != kExitOk && failure == kExitOk)
      failure = code;
    wake.notify_all();
  }
};

std::string tick_prefix(uint32_t tick) { return "[tick " + std::to_string(tick) + "] "; }

// ---- registration ----------------------------------------------------------------------------

const char *register_failure(int rc) {
  switch (rc) {
    case 1: return "the trace list is full";
    case 2: return "the force list is full";
    case 3: return "the force buffer has no room for the value";
    default: return "unknown result";
  }
}

// Registers every watched variable again, with its forced value where it has one: a single
// registration cannot be withdrawn, so every change of the forces is a new whole set.
bool register_all(Run &run) {
  run.api.suspendDebug(0);
  run.api.ResetDebugVariables();
  int rc = 0;
  size_t failed_at = 0;
  for (size_t i = 0; i < run.watched.size() && rc == 0; i++) {
    auto f = run.forced.find(i);
    Bytes value;
    if (f != run.forced.end())
      value = force_bytes(run.watched[i].code, f->second);
    rc = run.api.RegisterDebugVariable(run.watched[i].row, value.empty() ? nullptr : value.data());
    failed_at = i;
  }
  run.api.resumeDebug();
  if (rc != 0) {
    const Watched &w = run.watched[failed_at];
    run.console.line("karvon_host: RegisterDebugVariable refused " + w.name + " (row " +
                     std::to_string(w.row) + "): " + register_failure(rc) +
                     "; the library dropped every registration");
    run.request_stop("registration refused", kExitRunFailed);
  }
  return rc == 0;
}

// ---- the display -----------------------------------------------------------------------------

void show_values(Run &run, uint32_t tick, const std::vector<std::optional<Bytes>> &values) {
  std::vector<TableRow> rows;
  for (size_t i = 0; i < run.watched.size(); i++) {
    const Watched &w = run.watched[i];
    bool forced = run.forced.count(i) != 0;
    bool changed = !run.have_buffer || values[i] != run.shown[i] || forced != run.shown_forced[i];
    if (changed) {
      run.changed_at[i] = tick;
      if (!run.console.table_mode())
        run.console.line(tick_prefix(tick) + w.name + " = " +
                         (values[i] ? format_value(w.code, *values[i]) : "? (not in the buffer)") +
                         (forced ? " (forced)" : ""));
    }
    run.shown[i] = values[i];
    run.shown_forced[i] = forced;
    if (run.console.table_mode())
      rows.push_back({w.name, type_info(w.code).name,
                      values[i] ? format_value(w.code, *values[i]) : "?", forced, run.changed_at[i]});
  }
  if (run.console.table_mode())
    run.console.table(tick, std::move(rows));
}

// ---- the scenario ----------------------------------------------------------------------------

bool same_value(uint32_t code, const Bytes &a, const Bytes &b) {
  if (type_info(code).kind == Kind::Real && a.size() == 8 && b.size() == 8) {
    double x, y;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    return x == y;
  }
  if (type_info(code).kind == Kind::Bool && a.size() == 1 && b.size() == 1)
    return (a[0] != 0) == (b[0] != 0);
  return a == b;
}

void check_expect(Run &run, uint32_t tick, const Step &step) {
  size_t slot = static_cast<size_t>(run.slot_of_var[step.var]);
  const Watched &w = run.watched[slot];
  const std::optional<Bytes> &now = run.shown[slot];
  bool ok = now && same_value(w.code, *now, step.value);
  std::string head = tick_prefix(tick) + "step " + std::to_string(step.line) + ": expect " + w.name +
                     " = " + format_value(w.code, step.value);
  if (ok) {
    run.expects_passed++;
    run.console.line(head + ": ok");
  } else {
    run.expects_failed++;
    run.console.line(head + ": FAILED, it is " + (now ? format_value(w.code, *now) : "not in the buffer"));
  }
}

void run_scenario(Run &run, uint32_t tick) {
  Due due = scheduler_on_buffer(run.scheduler, run.plan.steps, tick);
  bool changed = false;
  for (int var : due.releases) {
    size_t slot = static_cast<size_t>(run.slot_of_var[var]);
    run.forced.erase(slot);
    run.console.line(tick_prefix(tick) + "set " + run.watched[slot].name + ": released");
    changed = true;
  }
  // Expectations see the values as they stand before the other steps of their tick.
  for (const Step *s : due.steps)
    if (s->action == Action::Expect)
      check_expect(run, tick, *s);
  for (const Step *s : due.steps) {
    std::string head = tick_prefix(tick) + "step " + std::to_string(s->line) + ": ";
    switch (s->action) {
      case Action::Force:
      case Action::Set: {
        size_t slot = static_cast<size_t>(run.slot_of_var[s->var]);
        run.forced[slot] = s->value;
        run.console.line(head + (s->action == Action::Set ? "set " : "force ") + run.watched[slot].name +
                         " = " + format_value(run.watched[slot].code, s->value));
        changed = true;
        break;
      }
      case Action::Release:
        run.forced.erase(static_cast<size_t>(run.slot_of_var[s->var]));
        run.console.line(head + "release " + run.vars[s->var].name);
        changed = true;
        break;
      case Action::ReleaseAll:
        run.forced.clear();
        run.console.line(head + "release all");
        changed = true;
        break;
      case Action::Note:
        run.console.line(head + "note: " + s->text);
        break;
      case Action::Stop:
        run.console.line(head + "stop");
        run.request_stop("the scenario's stop step (line " + std::to_string(s->line) + ")");
        break;
      case Action::Expect:
        break;
    }
  }
  if (changed && register_all(run))
    scheduler_changed(run.scheduler);
}

// ---- the debug thread ------------------------------------------------------------------------

void on_buffer(Run &run, uint32_t tick, const uint8_t *data, uint32_t size) {
  Clock::time_point now = Clock::now();
  if (run.have_buffer && tick > run.last_tick) {
    if (tick == run.last_tick + 1)
      run.periods.add(std::chrono::duration<double, std::milli>(now - run.last_arrival).count());
    run.missed += tick - run.last_tick - 1;
  }
  run.received++;
  size_t used = 0;
  std::vector<std::optional<Bytes>> values = decode_trace(run.codes, data, size, &used);
  if (!run.warned_mismatch && trace_mismatch(run.codes, values, size, used)) {
    run.warned_mismatch = true;
    run.console.line("karvon_host: the library packed " + std::to_string(size) + " bytes where the " +
                     "registered variables take " + std::to_string(used) +
                     ": the variables file does not describe this library, values may be wrong");
  }
  show_values(run, tick, values);
  run.have_buffer = true;
  run.last_tick = tick;
  run.last_arrival = now;
  run_scenario(run, tick);
  if (run.opt.cycles != 0 && tick - run.first_tick >= run.opt.cycles)
    run.request_stop(std::to_string(run.opt.cycles) + " cycles have run");
}

void debug_thread(Run &run) {
  for (;;) {
    uint32_t tick = 0, size = 0;
    void *data = nullptr;
    if (run.api.GetDebugData(&tick, &size, &data) != 0) {
      if (!run.stopping.load())
        run.request_stop("GetDebugData failed", kExitRunFailed);
      break;
    }
    // The stop's own release carries no data; so does a buffer packed with nothing registered.
    if (run.stopping.load() || size == 0 || data == nullptr) {
      run.api.FreeDebugData();
      if (run.stopping.load())
        break;
      continue;
    }
    on_buffer(run, tick, static_cast<const uint8_t *>(data), size);
    run.buffers.fetch_add(1);
    run.api.FreeDebugData();
  }
  std::lock_guard<std::mutex> lock(run.mutex);
  run.debug_done = true;
  run.wake.notify_all();
}

void poll_logs(Run &run, bool final_read) {
  read_logs(run.api, run.log, final_read, [&](const std::string &line) { run.console.line(line); });
}

// ---- the Python bridge -----------------------------------------------------------------------

struct Bridge {
  PythonChild *child = nullptr;
  uint64_t scripts = 0;
  bool child_lost = false;
};

void python_thread(Run &run, Bridge &bridge) {
  std::string answer;
  char *previous = nullptr;
  for (;;) {
    void *instance = nullptr;
    char *script = run.api.PythonIterator(previous, &instance);
    if (script == nullptr)
      break;
    bridge.scripts++;
    std::optional<std::string> result;
    if (!bridge.child_lost && !python_eval(bridge.child, script, result)) {
      bridge.child_lost = true;
      if (!run.stopping.load())
        run.console.line("karvon_host: the Python child is gone; scripts get no answer from now on");
    }
    if (result) {
      answer = std::move(*result);
      previous = answer.data();
    } else {
      previous = nullptr;
    }
  }
}

// ---- the run ---------------------------------------------------------------------------------

void print_summary(Run &run, uint32_t cycles, const Bridge *bridge) {
  auto &c = run.console;
  c.line("summary:");
  c.line("  cycles run        " + std::to_string(cycles));
  c.line("  buffers           " + std::to_string(run.received) + " received, " + std::to_string(run.missed) +
         " missed (cycles skipped between received buffers)");
  char buf[256];
  if (run.periods.count > 0)
    std::snprintf(buf, sizeof buf,
                  "  cycle period      min %.3f ms, mean %.3f ms, max %.3f ms, jitter %.3f ms "
                  "(standard deviation of %llu periods seen by the host)",
                  run.periods.min_ms, run.periods.mean_ms, run.periods.max_ms, run.periods.stddev_ms(),
                  static_cast<unsigned long long>(run.periods.count));
  else
    std::snprintf(buf, sizeof buf, "  cycle period      not measured (no two buffers of consecutive cycles)");
  c.line(buf);
  std::string levels = "  log messages     ";
  for (int l = 0; l < LOG_LEVELS; l++)
    levels += " level " + std::to_string(l) + ": " + std::to_string(run.api.GetLogCount(static_cast<uint8_t>(l))) +
              (l + 1 < LOG_LEVELS ? "," : "");
  c.line(levels);
  uint64_t lost = 0;
  for (uint64_t n : run.log.lost)
    lost += n;
  if (lost > 0)
    c.line("  log messages lost " + std::to_string(lost));
  if (run.expects_passed + run.expects_failed > 0)
    c.line("  expectations      " + std::to_string(run.expects_passed) + " passed, " +
           std::to_string(run.expects_failed) + " failed");
  if (!run.plan.steps.empty() && !scheduler_finished(run.scheduler, run.plan.steps))
    c.line("  scenario          stopped before its last step (line " +
           std::to_string(run.plan.steps.back().line) + ")");
  if (bridge != nullptr)
    c.line("  python scripts    " + std::to_string(bridge->scripts));
}

// Waits until a stop is wanted: a step, a limit, a failure or Ctrl-C. Meanwhile prints the log.
void main_loop(Run &run, uint32_t tick0, uint64_t nominal_ns) {
  Clock::time_point start = Clock::now();
  bool warned = false;
  double quiet_limit_s = std::max(2.0, 20.0 * static_cast<double>(nominal_ns) / 1e9);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(run.mutex);
      run.wake.wait_for(lock, std::chrono::milliseconds(20), [&] { return run.stop_wanted; });
      if (run.stop_wanted)
        return;
    }
    poll_logs(run, false);
    run.console.pump();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (stop_signalled())
      run.request_stop("Ctrl-C");
    else if (run.opt.cycles != 0 && load_word(run.api.tick) - tick0 >= run.opt.cycles)
      run.request_stop(std::to_string(run.opt.cycles) + " cycles have run");
    else if (run.opt.duration_s > 0 && elapsed >= run.opt.duration_s)
      run.request_stop("the duration has passed");
    if (!warned && run.buffers.load() == 0 && elapsed > quiet_limit_s) {
      warned = true;
      run.console.line("karvon_host: no debug data from the library yet; the PLC runs on (Ctrl-C stops)");
    }
  }
}

// Ends the debug session before the PLC stops, so that the debug thread is not inside the
// library when stopPLC closes the semaphores: once stopping is set, the next buffer sends the
// thread home. Only if no buffer comes in time (a long tick, a library that publishes
// nothing) does the thread stay blocked in GetDebugData until stopPLC's own release.
bool end_debug_session(Run &run, uint64_t nominal_ns) {
  run.stopping.store(true);
  // The next buffer comes within a tick; with a long tick stopPLC's release is the way home.
  int64_t tick_ms = static_cast<int64_t>(nominal_ns / 1000000);
  auto patience = std::chrono::milliseconds(std::min<int64_t>(500 + 2 * tick_ms, 3000));
  std::unique_lock<std::mutex> lock(run.mutex);
  bool done = run.wake.wait_for(lock, patience, [&] { return run.debug_done; });
  lock.unlock();
  // Leave the PLC unforced and debugging off for its last cycles.
  run.api.suspendDebug(0);
  run.api.ResetDebugVariables();
  run.api.resumeDebug();
  run.api.suspendDebug(1);
  return done;
}

}  // namespace

int run_host(const Options &opt, const Api &api, const std::string &library_path,
             const std::string &build_id, const std::vector<Variable> &vars, const Plan &plan) {
  bool table = opt.display == Display::Table || (opt.display == Display::Auto && stdout_is_terminal());
  if (table && !enable_terminal_escapes())
    table = false;
  Run run(opt, api, vars, plan, table);
  run.slot_of_var.assign(vars.size(), -1);
  for (int v : plan.watch) {
    run.slot_of_var[v] = static_cast<int>(run.watched.size());
    run.watched.push_back({vars[v].row, vars[v].code, vars[v].name});
    run.codes.push_back(vars[v].code);
  }
  run.shown.resize(run.watched.size());
  run.shown_forced.resize(run.watched.size());
  run.changed_at.resize(run.watched.size());
  for (const auto &[var, value] : plan.forces)
    run.forced[static_cast<size_t>(run.slot_of_var[var])] = value;

  Bridge bridge;
  if (opt.python) {
    std::string error;
    bridge.child = python_start(opt.python_cmd, error);
    if (bridge.child == nullptr) {
      std::fprintf(stderr, "karvon_host: cannot serve the Python bridge: %s\n", error.c_str());
      return kExitRunFailed;
    }
  }

  install_stop_handler();
  *api.PLC_ID = build_id.c_str();
  if (opt.tick_ms != 0)
    *api.common_ticktime = uint64_t{opt.tick_ms} * 1000000;
  run.console.line("karvon_host: " + library_path + ", PLC_ID " + build_id + ", " +
                   std::to_string(run.watched.size()) + " variables, " +
                   (plan.steps.empty() ? std::string("no scenario")
                                       : std::to_string(plan.steps.size()) + " scenario steps"));
  uint32_t tick0 = load_word(api.tick);
  run.first_tick = tick0;
  char program_name[] = "karvon_host";
  char *plc_argv[] = {program_name, nullptr};
  if (api.startPLC(1, plc_argv) != 0) {
    std::fprintf(stderr, "karvon_host: startPLC failed\n");
    python_finish(bridge.child);
    return kExitRunFailed;
  }
  uint64_t nominal_ns = *api.common_ticktime;
  char started[96];
  std::snprintf(started, sizeof started, "karvon_host: PLC started, tick %g ms%s", static_cast<double>(nominal_ns) / 1e6,
                opt.cycles || opt.duration_s > 0 || !plan.steps.empty() ? "" : "; Ctrl-C stops");
  run.console.line(started);

  std::thread debugger, python;
  if (register_all(run)) {
    if (!run.forced.empty())
      scheduler_changed(run.scheduler);  // the first steps see the forces settled
    debugger = std::thread(debug_thread, std::ref(run));
  }
  else {
    std::lock_guard<std::mutex> lock(run.mutex);
    run.debug_done = true;
  }
  if (bridge.child != nullptr)
    python = std::thread(python_thread, std::ref(run), std::ref(bridge));

  main_loop(run, tick0, nominal_ns);
  run.console.line("karvon_host: stopping: " + run.stop_reason);
  bool debugger_home = end_debug_session(run, nominal_ns);
  if (debugger.joinable() && debugger_home)
    debugger.join();
  int stopped = api.stopPLC();
  if (debugger.joinable())
    debugger.join();
  if (python.joinable()) {
    python_interrupt(bridge.child);  // in case a script is being evaluated
    python.join();
  }
  python_finish(bridge.child);
  uint32_t cycles = load_word(api.tick) - tick0;
  poll_logs(run, true);
  run.console.finish();
  if (stopped == 0)
    run.console.line("karvon_host: stopPLC reported a failure to close the PLC thread");
  print_summary(run, cycles, opt.python ? &bridge : nullptr);
  if (run.failure != kExitOk)
    return run.failure;
  return run.expects_failed > 0 || stopped == 0 ? kExitRunFailed : kExitOk;
}

}  // namespace host
