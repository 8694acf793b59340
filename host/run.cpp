// One run of the PLC: start, serve (the buffers, the scenario, the commands, the log), stop, and
// the exit code. Threads: the main thread owns the Session and all output; the acquisition
// thread only copies each trace buffer into the inbox, so that drawing never delays it; the
// Python thread serves the bridge; the input thread reads command lines.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "host/http.h"
#include "host/io.h"
#include "host/mqtt.h"
#include "host/os.h"
#include "host/session.h"

namespace host {

namespace {

struct Bridge {
  PythonChild *child = nullptr;
  std::atomic<uint64_t> scripts{0};
  std::atomic<bool> child_lost{false};
};

void python_thread(const Api &api, Bridge &bridge) {
  std::string answer;
  char *previous = nullptr;
  for (;;) {
    void *instance = nullptr;
    char *script = api.PythonIterator(previous, &instance);
    if (script == nullptr)
      break;
    bridge.scripts.fetch_add(1);
    std::optional<std::string> result;
    if (!bridge.child_lost.load() && !python_eval(bridge.child, script, result))
      bridge.child_lost.store(true);
    if (result) {
      answer = std::move(*result);
      previous = answer.data();
    } else {
      previous = nullptr;
    }
  }
}

// ---- the input thread ------------------------------------------------------------------------

// Reads command lines until the end of input. It cannot be woken from a blocking read, so it
// is left to the end of the process and shares the inbox by ownership.
void input_thread(std::shared_ptr<Inbox> inbox) {
  std::string line;
  char buf[1024];
  while (std::fgets(buf, sizeof buf, stdin) != nullptr) {
    line += buf;
    if (line.empty() || line.back() != '\n') {
      if (line.size() > 65536)
        line.clear();  // no command is that long
      continue;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.pop_back();
    inbox->push_command(std::move(line));
    line.clear();
  }
}

// ---- the run ---------------------------------------------------------------------------------

// The parts of one run, held by the main thread. What other threads touch is marked; the rest
// is the main thread's alone.
struct Run {
  Console console;                                           // any thread, locks itself
  StopChannel stop;                                          // every thread
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();  // acquisition and input threads
  Session session;
  Bridge bridge;                      // its counters: the Python thread
  std::atomic<bool> stopping{false};  // read by the acquisition thread
  std::thread acquisition, python;
  uint32_t tick0 = 0;
  // The cycles run when the stop was asked for: the run's own count, which the stop line and the
  // summary give; the stop itself runs on for a cycle or more, counted beside it.
  std::optional<uint32_t> cycles_at_stop;
  std::optional<Clock::time_point> limit_reached;  // when --cycles had run, the stop not yet asked
  uint64_t nominal_ns = 0;
  bool python_reported = false;
  int stopped = 1;  // stopPLC's result
  os::StopSignal signal = os::kNoSignal;
  // The web workbench, when asked for: its server threads read only `web`.
  WebState web;
  std::unique_ptr<WebServer> web_server;
  std::unique_ptr<IoDrivers> io;      // --io: its threads use the library's exchange only
  uint64_t web_changes = UINT64_MAX;  // s.changes at the last publication
  bool web_commanded = false;         // a command ran; the changes it brings not yet published
  Clock::time_point web_published, retain_read;
  std::string retain;
  std::string library_path;
  std::string mqtt_summary;  // the publisher's figures when it ended

  Run(const Options &o, const Api &a, const std::vector<Variable> &v, const Plan &p, bool table,
      int columns)
      : console(table, columns, o.json_output, os::terminal_lines),
        session(o, a, v, p, console, stop) {}
};

int columns_of_terminal() {
  int columns = os::terminal_columns();
  if (columns <= 0)
    if (const char *env = std::getenv("COLUMNS"))
      columns = std::atoi(env);
  return columns > 0 ? columns : 0;
}

void poll_logs(Run &run, bool final_read) {
  read_logs(run.session.api, run.session.log, final_read, [&](const std::string &line) {
    run.console.event("log", line);
    if (run.web_server)
      run.web.add_log(line);
    mqtt_log(run.session.mqtt, line);
  });
}

void check_python_child(Run &run) {
  if (run.bridge.child == nullptr || run.python_reported)
    return;
  std::string how;
  if (!run.bridge.child_lost.load() && python_alive(run.bridge.child, how))
    return;
  run.python_reported = true;
  run.bridge.child_lost.store(true);
  run.console.diag("karvon_host: the Python child is gone" + (how.empty() ? "" : " (" + how + ")") +
                       "; scripts get no answer from now on",
                   "error");
}

// Says the first failed retain save, and each one whose reason differs from the one said last:
// a full disk fails every save, a second apart, and one line says it.
void check_retain_saves(Run &run) {
  Session &s = run.session;
  const std::string before = s.retain_failure;
  const uint32_t count_before = s.retain_failures;
  if (!update_retain_failures(s))
    return;
  if (count_before > 0 && s.retain_failure == before)
    return;
  run.console.diag("karvon_host: warning: a retain save failed (" + s.retain_failure + "; " +
                   std::to_string(s.retain_failures) +
                   " so far): the retained values on disk are those of the last save that "
                   "succeeded");
}

void print_summary_json(Run &run, uint32_t cycles, uint32_t while_stopping) {
  Session &s = run.session;
  uint64_t lost = 0;
  for (uint64_t n : s.log.lost)
    lost += n;
  JsonFields f;
  f.number("cycles", cycles)
      .number("cycles_while_stopping", while_stopping)
      .number("received", s.received)
      .number("missed", s.missed)
      .number("dropped", run.inbox->dropped())
      .number("cycles_lost", cycles_lost(s))
      .raw("period", period_json(s))
      .raw("log_messages", log_counts_json(s))
      .number("log_messages_lost", lost)
      .number("expectations_passed", static_cast<uint64_t>(s.expects_passed))
      .number("expectations_failed", static_cast<uint64_t>(s.expects_failed))
      .flag("scenario_finished",
            s.plan.steps.empty() || scheduler_finished(s.scheduler, s.plan.steps))
      .text("state_dir", s.opt.state_dir)
      .number("retain_saves_failed", s.retain_failures)
      .raw("retain_failure", s.retain_failures ? json_string(s.retain_failure) : "null");
  if (s.opt.python)
    f.number("python_scripts", run.bridge.scripts.load())
        .flag("python_child_lost", run.bridge.child_lost.load());
  if (!run.mqtt_summary.empty())
    f.text("mqtt", run.mqtt_summary);
  if (run.io)
    f.raw("io", run.io->status_json());
  run.console.event("summary", "summary", f);
}

// `cycles`: those run until the stop was asked for; `while_stopping`: those after, the stop's
// final cycle among them.
void print_summary(Run &run, uint32_t cycles, uint32_t while_stopping) {
  if (run.console.json())
    return print_summary_json(run, cycles, while_stopping);
  Session &s = run.session;
  auto &c = run.console;
  c.line("summary:");
  c.line("  cycles run        " + std::to_string(cycles) + " (then " +
         std::to_string(while_stopping) + " while the PLC stopped, its final cycle among them)");
  c.line("  buffers           " + std::to_string(s.received) + " received, " +
         std::to_string(s.missed) + " missed (cycles skipped between received buffers)");
  c.line("  cycles lost       " + std::to_string(cycles_lost(s)) +
         " (periods that passed without the tick advancing)");
  if (uint64_t dropped = run.inbox->dropped())
    c.line("  buffers dropped   " + std::to_string(dropped) + " (the display fell behind)");
  char buf[256];
  if (s.periods.count > 0)
    std::snprintf(buf, sizeof buf,
                  "  cycle period      min %.3f ms, mean %.3f ms, max %.3f ms, jitter %.3f ms "
                  "(standard deviation of %llu periods seen by the host)",
                  s.periods.min_ms, s.periods.mean_ms, s.periods.max_ms, s.periods.stddev_ms(),
                  static_cast<unsigned long long>(s.periods.count));
  else
    std::snprintf(buf, sizeof buf,
                  "  cycle period      not measured (no two buffers of consecutive cycles)");
  c.line(buf);
  std::string levels = "  log messages     ";
  for (int l = 0; l < LOG_LEVELS; l++)
    levels += " level " + std::to_string(l) + ": " +
              std::to_string(s.api.GetLogCount(static_cast<uint8_t>(l))) +
              (l + 1 < LOG_LEVELS ? "," : "");
  c.line(levels);
  uint64_t lost = 0;
  for (uint64_t n : s.log.lost)
    lost += n;
  if (lost > 0)
    c.line("  log messages lost " + std::to_string(lost));
  if (s.expects_passed + s.expects_failed > 0)
    c.line("  expectations      " + std::to_string(s.expects_passed) + " passed, " +
           std::to_string(s.expects_failed) + " failed");
  if (!s.plan.steps.empty() && !scheduler_finished(s.scheduler, s.plan.steps))
    c.line("  scenario          stopped before its last step (line " +
           std::to_string(s.plan.steps.back().line) + ")");
  if (s.opt.python)
    c.line("  python scripts    " + std::to_string(run.bridge.scripts.load()) +
           (run.bridge.child_lost.load() ? " (the child is gone)" : ""));
  if (s.retain_failures > 0)
    c.line("  retain saves      " + retain_failures_text(s));
  if (!run.mqtt_summary.empty())
    c.line("  mqtt              " + run.mqtt_summary);
  if (run.io)
    c.line("  I/O               " + run.io->status_text());
  c.line("  state directory   " + s.opt.state_dir);
}

// What the library printed on standard output during `call`: in JSON a library_output object a
// line, else each line as it came.
void show_library_print(Run &run, const char *call, const std::vector<std::string> &lines) {
  for (const std::string &line : lines)
    run.console.event("library_output", line, JsonFields().text("call", call));
}

std::string plural(size_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The workbench's configuration from the options: the tokens read (or this run's own made), the
// files checked. The exit code when it cannot be served.
int web_config(Run &run, WebConfig &config) {
  const Options &opt = run.session.opt;
  auto refused = [&](const std::string &why, int code = kExitBadInput) {
    run.console.diag("karvon_host: --http: " + why, "error");
    return code;
  };
  config.address = opt.http_address;
  config.port = opt.http_port;
  config.readonly = opt.http_readonly;
  config.host_names = opt.http_hosts;
  config.cert_file = opt.http_cert;
  config.key_file = opt.http_key;
  std::string why;
  if (!config.cert_file.empty() && !WebServer::has_https(why))
    return refused(why);
  const std::pair<const std::string *, std::string *> files[] = {
      {&opt.http_token_file, &config.token}, {&opt.http_read_token_file, &config.read_token}};
  for (const auto &[file, token] : files) {
    if (file->empty())
      continue;
    if (!read_access_token(*file, *token, why))
      return refused("cannot use the token file " + *file + ": " + why);
    if (os::others_may_read(*file))
      run.console.diag(
          "karvon_host: warning: other users of this machine may read the token "
          "file " +
          *file + " (chmod 600 it)");
  }
  if (config.token.empty() && (config.token = new_access_token()).empty())
    return refused("the system's random source gives no access token", kExitRunFailed);
  if (config.token == config.read_token)
    return refused("--http-token-file and --http-read-token-file hold the same token");
  return kExitOk;
}

// Serves the workbench and says where: with this run's own token in the address, which is the
// one secret ever printed (the user needs it to open the page); a token from a file stays there.
int start_web(Run &run) {
  const Options &opt = run.session.opt;
  WebConfig config;
  if (int rc = web_config(run, config); rc != kExitOk)
    return rc;
  std::string error;
  int port = 0;
  run.web.on_request([inbox = run.inbox] { inbox->poke(); });
  run.web_server = WebServer::start(config, run.web, run.session.vars, port, error);
  if (!run.web_server) {
    run.console.diag("karvon_host: --http: " + error, "error");
    return kExitBadInput;
  }
  const bool https = !config.cert_file.empty();
  std::string base =
      (https ? "https://" : "http://") + opt.http_address + ":" + std::to_string(port) + "/";
  std::string url = opt.http_token_file.empty() ? base + "?token=" + config.token : base;
  std::string notes;
  if (!opt.http_token_file.empty())
    notes += "; the token is in " + opt.http_token_file;
  if (opt.http_address == "0.0.0.0")
    notes += "; on every address of this machine";
  if (opt.http_readonly)
    notes += "; read-only";
  notes += "; " + std::to_string(run.web_server->max_streams()) + " event streams and " +
           std::to_string(run.web_server->max_connections()) + " connections at most";
  run.console.event(
      "http",
      "karvon_host: web workbench at " + url + (notes.empty() ? "" : " (" + notes.substr(2) + ")"),
      JsonFields()
          .text("url", url)
          .number("port", static_cast<uint64_t>(port))
          .flag("https", https)
          .flag("readonly", opt.http_readonly)
          .number("max_connections", static_cast<uint64_t>(run.web_server->max_connections()))
          .number("max_streams", static_cast<uint64_t>(run.web_server->max_streams())));
  if (!https && !is_loopback_address(opt.http_address))
    run.console.diag("karvon_host: warning: the web workbench is served over plain HTTP on " +
                     opt.http_address +
                     ": its token and every command cross the network unencrypted (give "
                     "--http-cert and --http-key)");
  return kExitOk;
}

// The MQTT publisher, with --mqtt: its name checked, its files read, its queue opened. The exit
// code when it cannot run.
int start_mqtt(Run &run, const std::string &library_path) {
  const Options &opt = run.session.opt;
  std::string why;
  if (opt.mqtt.url.empty())
    return kExitOk;
  MqttUrl url;
  parse_mqtt_url(opt.mqtt.url, url, why);
  if (!mqtt_available(url.tls, why)) {
    run.console.diag("karvon_host: --mqtt: " + why, "error");
    return kExitBadInput;
  }
  std::string name = opt.name;
  if (name.empty())
    name = std::filesystem::path(library_path).stem().string();
  if (!valid_topic_name(name)) {
    run.console.diag("karvon_host: --mqtt: the program's name '" + name +
                         "' cannot be a topic level; give --name NAME",
                     "error");
    return kExitBadInput;
  }
  run.session.mqtt = mqtt_start(opt, run.session.vars, name, why);
  if (run.session.mqtt == nullptr) {
    run.console.diag("karvon_host: --mqtt: " + why, "error");
    return kExitBadInput;
  }
  run.console.event("mqtt",
                    "karvon_host: mqtt: publishing to " + opt.mqtt.url + " under " +
                        opt.mqtt.prefix + "/" + name +
                        (opt.mqtt.commands ? ", commands for the allowed variables"
                                           : ", no commands (--mqtt-commands)"),
                    JsonFields()
                        .text("url", opt.mqtt.url)
                        .text("topic", opt.mqtt.prefix + "/" + name)
                        .flag("commands", opt.mqtt.commands));
  return kExitOk;
}

// The I/O drivers, with the server listening, so that a port in use is refused before the start.
int listen_io(Run &run) {
  const Api &api = run.session.api;
  IoExchange x{api.GetIoLayout(), api.WriteIoInputs, api.WriteIoMemory, api.ReadIoOutputs};
  std::string error;
  Console &console = run.console;
  const IoConfig &config = *run.session.plan.io;
  auto notify = [&console, &config](const std::string &device, bool connected,
                                    const std::string &why) {
    const DeviceConfig *d = nullptr;
    for (const DeviceConfig &c : config.devices)
      if (c.name == device)
        d = &c;
    std::string text = "karvon_host: I/O: device " + device;
    if (connected)
      text += " connected";
    else
      text += " lost (" + why + "); " +
              (d != nullptr && !d->hold_on_loss ? "its inputs take their defaults"
                                                : "its inputs hold their last values") +
              (d != nullptr && d->healthy_bit >= 0 ? ", its health bit is off" : "") + "; retrying";
    console.event("io_device", text,
                  JsonFields()
                      .text("device", device)
                      .flag("connected", connected)
                      .raw("error", connected ? "null" : json_string(why)));
  };
  run.io = IoDrivers::create(config, x, notify, error);
  if (!run.io) {
    run.console.diag("karvon_host: --io: " + error, "error");
    return kExitBadInput;
  }
  run.session.io = run.io.get();
  return kExitOk;
}

// Starts the drivers once the PLC runs, and says where the server listens.
void start_io(Run &run) {
  if (!run.io)
    return;
  const IoConfig &c = *run.session.plan.io;
  run.io->start();
  std::string devices = plural(c.devices.size(), "device", "devices") + " polled";
  if (c.server.enabled) {
    const std::string at = c.server.address + ":" + std::to_string(run.io->server_port());
    run.console.event("io", "karvon_host: Modbus TCP server on " + at + "; " + devices,
                      JsonFields()
                          .text("address", c.server.address)
                          .number("port", static_cast<uint64_t>(run.io->server_port()))
                          .number("devices", c.devices.size()));
  } else {
    run.console.event("io", "karvon_host: I/O: " + devices,
                      JsonFields().raw("port", "null").number("devices", c.devices.size()));
  }
}

// What the PLC needs running beside it: the Python child, the recording, the stop handler.
int start_services(Run &run) {
  Session &s = run.session;
  const Options &opt = s.opt;
  if (opt.python) {
    std::string error;
    bool program_at_fault = false;
    run.bridge.child = python_start(opt.python_cmd, error, &program_at_fault);
    if (run.bridge.child == nullptr) {
      run.console.diag("karvon_host: cannot serve the Python bridge with --python-cmd " +
                           opt.python_cmd + ": " + error,
                       "error");
      return program_at_fault ? kExitBadInput : kExitRunFailed;
    }
    if (int strangers = python_strangers(run.bridge.child))
      run.console.diag("karvon_host: warning: " +
                       plural(static_cast<size_t>(strangers), "connection", "connections") +
                       " to the Python child's port did not carry its token and were dropped "
                       "(another program on this machine connected to it)");
  }
  if (!opt.record.empty()) {
    std::string error;
    if (!s.recorder.open(opt.record, error)) {
      run.console.diag("karvon_host: cannot write the recording " + opt.record + ": " + error,
                       "error");
      python_finish(run.bridge.child);
      run.bridge.child = nullptr;
      return kExitBadInput;
    }
    std::vector<const Variable *> columns;
    for (const Slot &slot : s.watched)
      columns.push_back(&s.vars[static_cast<size_t>(slot.var)]);
    s.recorder.header(columns);
    s.recorded_count = s.watched.size();
  }
  if (opt.http_port >= 0) {
    if (int rc = start_web(run); rc != kExitOk) {
      python_finish(run.bridge.child);
      run.bridge.child = nullptr;
      return rc;
    }
  }
  if (s.plan.io) {
    if (int rc = listen_io(run); rc != kExitOk) {
      if (run.web_server)
        run.web_server->stop();
      python_finish(run.bridge.child);
      run.bridge.child = nullptr;
      return rc;
    }
  }
  if (int rc = start_mqtt(run, run.library_path); rc != kExitOk) {
    if (run.web_server)
      run.web_server->stop();
    python_finish(run.bridge.child);
    run.bridge.child = nullptr;
    return rc;
  }
  s.started = Clock::now();
  os::install_stop_handler();
  for (const std::string &w : s.plan.warnings)
    run.console.diag("karvon_host: warning: " + w);
  return kExitOk;
}

int start_plc(Run &run, const std::string &library_path, const std::string &build_id) {
  Session &s = run.session;
  const Options &opt = s.opt;
  *s.api.PLC_ID = build_id.c_str();
  if (opt.tick_ms != 0)
    *s.api.common_ticktime = uint64_t{opt.tick_ms} * 1000000;
  run.console.event(
      "start",
      "karvon_host: " + library_path + ", PLC_ID " + build_id + ", " +
          plural(s.watched.size(), "variable", "variables") + ", " +
          (!s.plan.steps.empty() ? plural(s.plan.steps.size(), "scenario step", "scenario steps")
           : s.plan.default_scenario_skipped
               ? std::string("no scenario (the default one walks the shipped program; "
                             "--scenario FILE runs one)")
               : std::string("no scenario")) +
          ", state directory " + opt.state_dir,
      JsonFields()
          .text("library", library_path)
          .text("plc_id", build_id)
          .number("variables", s.watched.size())
          .number("steps", s.plan.steps.size())
          .flag("default_scenario_skipped", s.plan.default_scenario_skipped)
          .text("state_dir", opt.state_dir));
  run.tick0 = load_word(s.api.tick);
  s.first_tick = run.tick0;
  char program_name[] = "karvon_host";
  char *plc_argv[] = {program_name, nullptr};
  std::string refused;
  bool realtime = opt.realtime && os::realtime_before_start(refused);
  int start_rc = 1;
  show_library_print(run, "startPLC",
                     capture_library_print([&] { start_rc = s.api.startPLC(1, plc_argv); }));
  if (opt.realtime) {
    std::string after_refused;
    if (!os::realtime_after_start(start_rc == 0 ? *s.api.PLC_thread : nullptr, after_refused) &&
        realtime) {
      realtime = false;
      refused = after_refused;
    }
    if (start_rc == 0 && realtime)
      run.console.event("realtime", "karvon_host: the PLC thread runs at a real-time priority");
    else if (start_rc == 0)
      run.console.diag("karvon_host: warning: --realtime is not permitted here (" + refused +
                       "); the PLC runs at its normal priority");
  }
  if (start_rc != 0) {
    run.console.diag("karvon_host: startPLC failed", "error");
    python_finish(run.bridge.child);
    run.bridge.child = nullptr;
    return kExitRunFailed;
  }
  run.nominal_ns = *s.api.common_ticktime;
  s.nominal_ns = run.nominal_ns;
  char started[128];
  std::snprintf(started, sizeof started, "karvon_host: PLC started, tick %g ms%s",
                static_cast<double>(run.nominal_ns) / 1e6,
                opt.cycles || opt.duration_s > 0 || !s.plan.steps.empty() ? "" : "; Ctrl-C stops");
  run.console.event(
      "started", started,
      JsonFields().raw("tick_ms", std::to_string(static_cast<double>(run.nominal_ns) / 1e6)));

  uint32_t after = 0;
  if (register_all(s, &after)) {
    s.initial_count = s.watched.size();
    if (!s.forced.empty())
      scheduler_changed(s.scheduler, after);  // the first steps see the forces settled
    run.acquisition = std::thread(acquisition_thread, std::cref(s.api), std::ref(*run.inbox),
                                  std::ref(run.stop), std::cref(run.stopping));
  } else {
    run.inbox->acquisition_ended();
  }
  start_io(run);
  if (run.bridge.child != nullptr)
    run.python = std::thread(python_thread, std::cref(s.api), std::ref(run.bridge));
  if (os::stdin_may_be_read())
    std::thread(input_thread, run.inbox).detach();
  return kExitOk;
}

// Starts the services and the PLC, registers the variables and starts the threads; the exit code
// when the run cannot start.
int start(Run &run, const std::string &library_path, const std::string &build_id) {
  run.library_path = library_path;
  if (int rc = start_services(run); rc != kExitOk)
    return rc;
  int rc = start_plc(run, library_path, build_id);
  if (rc != kExitOk && run.session.mqtt != nullptr) {
    mqtt_finish(run.session.mqtt, std::chrono::milliseconds(0));
    run.session.mqtt = nullptr;
  }
  return rc;
}

// Asks for the stop once --cycles have run, with the count it read, so that the stop line and
// the summary give the same figure even when the host looked a cycle late.
// Whether a buffer belongs to the cycles --cycles counts: one of a later cycle, in the batch that
// brought the last counted one, is past the count and not shown.
bool counted(const Run &run, const Sample &sample) {
  const uint64_t limit = run.session.opt.cycles;
  return limit == 0 ||
         static_cast<int32_t>(sample.tick - (run.tick0 + static_cast<uint32_t>(limit))) <= 0;
}

bool cycle_limit_reached(Run &run) {
  uint64_t limit = run.session.opt.cycles;
  uint32_t ran = load_word(run.session.api.tick) - run.tick0;
  if (limit == 0 || ran < limit || run.stop.wanted())
    return false;
  // The buffers of the cycles counted, still in the inbox while their batch lasts, are shown
  // and recorded first; the stop waits for the last one, which the acquisition thread may not
  // have handed over yet when the tick has advanced. A run whose buffers stopped coming stops a
  // second later all the same.
  std::deque<Sample> samples;
  run.inbox->take_samples(samples);
  const uint32_t last_counted = run.tick0 + static_cast<uint32_t>(limit);
  for (const Sample &sample : samples)
    if (counted(run, sample))
      on_sample(run.session, sample);
  const Session &s = run.session;
  const bool last_shown =
      (s.have_buffer && s.last_tick == last_counted) ||
      (!samples.empty() && static_cast<int32_t>(samples.back().tick - last_counted) >= 0);
  const Clock::time_point now = Clock::now();
  if (!run.limit_reached)
    run.limit_reached = now;
  if (!last_shown && now - *run.limit_reached < std::chrono::seconds(1))
    return false;
  run.cycles_at_stop = ran;
  run.stop.request(std::to_string(ran) + " cycles have run" +
                   (ran == limit ? "" : " (--cycles " + std::to_string(limit) + ")"));
  return true;
}

// The figures of /api/status that the run holds; with `read_retain`, the retain files are read
// once a second. Reading them races the PLC thread's saves: on Windows a file open for reading
// cannot be renamed over, and the save fails. So only the workbench reads them, and the MQTT
// status carries what the workbench read last, if anything.
RunFigures run_figures(Run &run, bool read_retain) {
  Session &s = run.session;
  Clock::time_point now = Clock::now();
  if (read_retain && (run.retain.empty() || now - run.retain_read >= std::chrono::seconds(1))) {
    run.retain = retain_json();
    run.retain_read = now;
  }
  return {load_word(s.api.tick) - run.tick0,
          run.inbox->dropped(),
          s.opt.python,
          run.bridge.scripts.load(),
          run.bridge.child_lost.load(),
          !run.stop.wanted(),
          run.retain.empty() ? std::string("null") : run.retain};
}

// The commands the broker sent, run as typed ones are, what changed in the connection, and
// what is due to go out now and then (the status, a change that waited for its interval).
void serve_mqtt(Run &run) {
  Session &s = run.session;
  if (s.mqtt == nullptr)
    return;
  std::vector<std::string> notes, refusals;
  mqtt_serve(s.mqtt, s, notes, refusals);
  for (const std::string &note : notes) {
    run.console.event("mqtt", "karvon_host: " + note);
    if (run.web_server)
      run.web.add_host_message(note);
  }
  for (const std::string &refusal : refusals) {
    run.console.diag("karvon_host: " + refusal, "error");
    if (run.web_server)
      run.web.add_host_message(refusal);
  }
  mqtt_tick(s.mqtt, s, [&] { return status_json(s, run_figures(run, false)); });
}

// The shortest time between two publications: 50 a second, what a page draws, when values
// changed; 5 a second when only the figures did (the tick, the cycles) or nothing did.
constexpr auto kWebUpdate = std::chrono::milliseconds(20);
constexpr auto kWebFigures = std::chrono::milliseconds(200);

// The page's commands, run as typed ones are, and what the page shows, published when a buffer
// came or a command ran (and now and then for the status).
void serve_web(Run &run) {
  if (!run.web_server)
    return;
  Session &s = run.session;
  bool acted = false;
  for (const std::shared_ptr<WebRequest> &r : run.web.take_requests()) {
    Reply reply;
    std::string line;
    switch (r->verb) {
      case WebRequest::Force:
        line = "force " + r->name + " " + r->value;
        reply = command_force(s, r->name, r->value);
        break;
      case WebRequest::Set:
        line = "set " + r->name + " " + r->value;
        reply = command_set(s, r->name, r->value);
        break;
      case WebRequest::Release:
        line = "release " + r->name;
        reply = command_release(s, r->name);
        break;
      case WebRequest::ReleaseAll:
        line = "release all";
        reply = command_release_all(s);
        break;
    }
    if (reply.ok())
      run.console.event("command", reply.text,
                        JsonFields().text("command", line).text("from", "http"));
    else
      run.console.diag("karvon_host: http: " + line + ": " + reply.text, "error");
    run.web.add_host_message("http: " + line + ": " + reply.text);
    r->reply.set_value(reply);
    acted = true;
  }
  // A command's effect shows at once, and so do the first changes after it (the forced value
  // in the buffers); changed values at the rate a page draws, the figures now and then. Every
  // buffer is counted and recorded all the same.
  Clock::time_point now = Clock::now();
  const auto since = now - run.web_published;
  const bool changed = s.changes != run.web_changes;
  const bool due =
      acted || (changed && (since >= kWebUpdate || run.web_commanded)) || since >= kWebFigures;
  if (!due)
    return;
  run.web_commanded = acted || (run.web_commanded && !changed);
  run.web.publish(variable_objects(s), status_json(s, run_figures(run, true)));
  run.web_changes = s.changes;
  run.web_published = now;
}

// Serves until a stop is wanted: a step, a limit, a command, a failure or a signal.
void serve(Run &run) {
  Session &s = run.session;
  Clock::time_point start_time = Clock::now();
  bool warned = false;
  double quiet_limit_s = std::max(2.0, 20.0 * static_cast<double>(run.nominal_ns) / 1e9);
  std::deque<Sample> samples;
  std::vector<std::string> commands;
  bool typed_on_terminal = os::stdin_is_terminal();
  while (!run.stop.wanted()) {
    run.inbox->take(std::chrono::milliseconds(20), samples, commands);
    for (const Sample &sample : samples)
      if (!run.stop.wanted() && counted(run, sample))
        on_sample(s, sample);
    samples.clear();
    for (const std::string &line : commands) {
      if (typed_on_terminal)
        run.console.typed_line();
      if (line.find_first_not_of(" \t") == std::string::npos)
        continue;
      Reply r = run_command_line(s, line);
      if (run.web_server)
        run.web.add_host_message(line + ": " + r.text);
      if (r.ok())
        run.console.event("command", r.text, JsonFields().text("command", line));
      else
        run.console.diag("karvon_host: " + line + ": " + r.text, "error");
    }
    commands.clear();
    serve_web(run);
    serve_mqtt(run);
    poll_logs(run, false);
    check_python_child(run);
    check_retain_saves(run);
    run.console.pump();
    double elapsed = std::chrono::duration<double>(Clock::now() - start_time).count();
    if (os::StopSignal sig = os::stop_signal()) {
      run.signal = sig;
      run.stop.request(sig == os::kTerminate ? "SIGTERM" : "SIGINT (Ctrl-C)");
    } else if (!cycle_limit_reached(run) && s.opt.duration_s > 0 && elapsed >= s.opt.duration_s) {
      run.stop.request("the duration has passed");
    }
    if (!warned && s.received == 0 && elapsed > quiet_limit_s) {
      warned = true;
      run.console.diag(
          "karvon_host: no debug data from the library yet; the PLC runs on (Ctrl-C stops)");
    }
  }
}

// Ends the debug session before the PLC stops, so that the acquisition thread is not inside the
// library when stopPLC closes the semaphores; then stops the PLC and the other threads.
void stop(Run &run) {
  Session &s = run.session;
  if (!run.cycles_at_stop)
    run.cycles_at_stop = load_word(s.api.tick) - run.tick0;
  run.console.event("stopping", "karvon_host: stopping: " + run.stop.reason(),
                    JsonFields().text("reason", run.stop.reason()));
  run.stopping.store(true);
  // The page's commands are refused from here on and its streams end.
  run.web.close();
  if (run.web_server)
    run.web_server->stop();
  // The next buffer comes within a tick; with a long tick stopPLC's release is the way home.
  int64_t tick_ms = static_cast<int64_t>(run.nominal_ns / 1000000);
  auto patience = std::chrono::milliseconds(std::min<int64_t>(500 + 2 * tick_ms, 3000));
  bool home = run.inbox->wait_acquisition_ended(patience);
  // The drivers end before the PLC: no device sees outputs of a stopping program.
  if (run.io)
    run.io->stop();
  // Leave the PLC unforced and debugging off for its last cycles.
  s.api.suspendDebug(0);
  s.api.ResetDebugVariables();
  s.api.resumeDebug();
  s.api.suspendDebug(1);
  if (run.acquisition.joinable() && home)
    run.acquisition.join();
  show_library_print(run, "stopPLC", capture_library_print([&] { run.stopped = s.api.stopPLC(); }));
  if (run.acquisition.joinable())
    run.acquisition.join();
  check_python_child(run);
  if (run.python.joinable()) {
    python_interrupt(run.bridge.child);  // in case a script is being evaluated
    run.python.join();
  }
  python_finish(run.bridge.child);
  run.bridge.child = nullptr;
  poll_logs(run, true);
  check_retain_saves(run);  // the final save is on disk once stopPLC has returned
  if (s.mqtt != nullptr) {
    // What is queued goes out while the broker takes it, a few seconds at most: the rest stays
    // on disk for the next run. Commands that came meanwhile are not run: the PLC has stopped.
    mqtt_flush(s.mqtt, s);
    run.mqtt_summary = mqtt_finish(s.mqtt, std::chrono::seconds(5));
    s.mqtt = nullptr;
  }
  s.recorder.close();
  run.console.finish();
  if (s.recorder.failed())
    run.console.diag(
        "karvon_host: writing the recording " + s.opt.record + " failed; it is incomplete",
        "error");
  if (run.stopped == 0)
    run.console.diag("karvon_host: stopPLC reported a failure to close the PLC thread", "error");
}

// 0, or why the run failed: its own failure, an interruption before its planned end (128 + the
// signal, as a shell reports it), a failed expectation, a lost Python child, a failed stop, and
// last a retain save that failed.
int exit_code(Run &run) {
  Session &s = run.session;
  if (run.stop.failure() != kExitOk)
    return run.stop.failure();
  bool planned_end = !s.plan.steps.empty() || s.opt.cycles != 0 || s.opt.duration_s > 0;
  if (run.signal != os::kNoSignal && planned_end)
    return 128 + run.signal;
  if (s.expects_failed > 0 || run.stopped == 0 || run.bridge.child_lost.load() ||
      s.recorder.failed())
    return kExitRunFailed;
  if (s.retain_failures > 0)
    return kExitRetainFailed;
  return kExitOk;
}

}  // namespace

int run_host(const Options &opt, const Api &api, const std::string &library_path,
             const std::string &build_id, const std::vector<Variable> &vars, const Plan &plan) {
  bool table =
      opt.display == Display::Table || (opt.display == Display::Auto && os::stdout_is_terminal());
  // Asked for explicitly, the table is drawn whatever the terminal makes of it.
  if (table && !os::enable_terminal_escapes() && opt.display == Display::Auto)
    table = false;
  Run run(opt, api, vars, plan, table, columns_of_terminal());
  Session &s = run.session;
  s.slot_of_var.assign(vars.size(), -1);
  for (int v : plan.watch)
    add_slot(s, v);
  for (const auto &[var, value] : plan.forces)
    s.forced[static_cast<size_t>(s.slot_of_var[var])] = value;

  if (int rc = start(run, library_path, build_id); rc != kExitOk)
    return rc;
  serve(run);
  stop(run);
  uint32_t cycles = load_word(api.tick) - run.tick0;
  print_summary(run, *run.cycles_at_stop, cycles - *run.cycles_at_stop);
  return exit_code(run);
}

}  // namespace host
