// The parts of a run and who owns each: the stop channel all threads share, the inbox through
// which the acquisition and input threads hand work to the main thread, and the main thread's
// own state, on which the online commands act.
#ifndef KARVON_HOST_SESSION_H
#define KARVON_HOST_SESSION_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/console.h"
#include "host/host.h"
#include "host/record.h"

namespace host {

struct Mqtt;      // host/mqtt.h
class IoDrivers;  // host/io.h

using Clock = std::chrono::steady_clock;

// Shared by every thread: why the run ends. The first reason asked for wins; the first failure
// is kept. Each call takes the channel's own lock.
class StopChannel {
 public:
  void request(const std::string &reason, int failure = kExitOk);
  bool wanted();
  std::string reason();
  int failure();

 private:
  std::mutex mutex_;
  bool wanted_ = false;
  std::string reason_;
  int failure_ = kExitOk;
};

// One trace buffer as the acquisition thread copied it.
struct Sample {
  uint32_t tick;
  Clock::time_point arrival;
  Bytes data;
};

// Work for the main thread: buffers from the acquisition thread, command lines from the input
// thread. Bounded: when the main thread falls that far behind, buffers are dropped (and
// counted) rather than kept without end; the acquisition thread never waits for it.
class Inbox {
 public:
  static constexpr size_t kMaxSamples = 4096;
  // Buffers are handed over in batches at most this often; commands at once.
  static constexpr std::chrono::milliseconds kBatch{10};
  void push_sample(Sample &&s);
  void push_command(std::string line);
  // Wakes the main thread for work that comes another way (a command of the web page).
  void poke();
  void acquisition_ended();
  // Waits up to `timeout` for work (a command, a poke, or buffers once kBatch has passed since
  // the last ones were handed over), then hands over everything there is.
  void take(std::chrono::milliseconds timeout, std::deque<Sample> &samples,
            std::vector<std::string> &commands);
  // The buffers there are now, their batch over or not.
  void take_samples(std::deque<Sample> &samples);
  bool wait_acquisition_ended(std::chrono::milliseconds timeout);
  uint64_t dropped();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Sample> samples_;
  std::vector<std::string> commands_;
  bool acquisition_ended_ = false, poked_ = false;
  uint64_t dropped_ = 0;
  Clock::time_point handed_;  // when buffers were last handed over
};

struct PeriodStats {
  uint64_t count = 0;
  double min_ms = 0, max_ms = 0, mean_ms = 0, m2 = 0;  // Welford's running variance
  void add(double ms);
  double stddev_ms() const;
};

// A registered variable: its slot is its place in the registration order.
struct Slot {
  int var;
  uint32_t row, code;
  std::string name;
};

// A change of the registered set (only ever by appending): buffers of ticks before `before`
// carry the old set, those after `after` the new one; the ones between are either and are not
// shown.
struct LayoutChange {
  uint32_t before, after;
  size_t count;
};

// The main thread's own state: what is registered and forced, what was shown, the scenario,
// and the figures of the summary. The online commands act on it, from the main thread only.
struct Session {
  const Options &opt;
  const Api &api;
  const std::vector<Variable> &vars;
  const Plan &plan;
  Console &console;
  StopChannel &stop;

  Session(const Options &o, const Api &a, const std::vector<Variable> &v, const Plan &p, Console &c,
          StopChannel &sc)
      : opt(o), api(a), vars(v), plan(p), console(c), stop(sc) {}

  std::vector<Slot> watched;
  std::vector<int> slot_of_var;    // slot of each variable, or -1
  std::map<size_t, Bytes> forced;  // by slot
  size_t registered_count = 0;     // slots of the last registration
  size_t initial_count = 0;        // slots in the buffers before the first layout change
  std::vector<LayoutChange> layout_changes;
  struct SetRelease {
    size_t slot;
    uint32_t at_tick;
  };
  std::vector<SetRelease> command_sets;  // "set" commands, released once settled

  Scheduler scheduler;
  std::vector<std::optional<Bytes>> shown;
  std::vector<bool> shown_forced;
  std::vector<uint32_t> changed_at;
  uint64_t changes = 0;  // of a shown value or forced flag, counted from the start
  bool have_buffer = false;
  uint32_t first_tick = 0, last_tick = 0;
  Clock::time_point last_arrival;
  uint32_t first_buffer_tick = 0;
  Clock::time_point first_arrival;
  uint64_t nominal_ns = 0;  // the tick period
  uint64_t received = 0, missed = 0;
  PeriodStats periods;
  int expects_passed = 0, expects_failed = 0;
  bool warned_mismatch = false;
  LogReader log;
  // Retain saves that failed in this run, and why the latest did (the library's own words).
  uint32_t retain_failures = 0;
  std::string retain_failure;
  Recorder recorder;
  IoDrivers *io = nullptr;    // --io: the drivers, whose state the status shows
  size_t recorded_count = 0;  // the slots recorded: those registered at the start
  Clock::time_point started;
  Mqtt *mqtt = nullptr;  // the MQTT publisher, with --mqtt
};

// What came of a command: done, or why it was refused, so that a front end answers in its own
// terms (the web server's status); the text says it to a person either way.
enum class Outcome {
  Done,
  UnknownName,  // no variable of that name
  BadValue,     // a value or a command line that does not read, a variable that cannot be traced
  NotForced,    // a release of what is not forced
  Busy,         // not run: the run is stopping, or too many commands wait
  Failed,       // the library refused the registration
  NotAllowed,   // the one who asked may not do it (a variable outside an allow-list)
};

// What a command did, for whoever gave it: the terminal prints it, the web server sends it back.
struct Reply {
  Outcome outcome;
  std::string text;
  bool ok() const { return outcome == Outcome::Done; }
};

// Why a name given to a command was refused: no variable of that name (nor below it, for a
// path), or one the debugger cannot trace.
Outcome naming_outcome(const std::vector<Variable> &vars, std::string_view name);

// The online commands. Each checks its input as the command line checks it, with the same
// messages, and changes nothing when it refuses.
Reply command_force(Session &s, std::string_view name, std::string_view value);
Reply command_set(Session &s, std::string_view name, std::string_view value);
Reply command_release(Session &s, std::string_view name);
Reply command_release_all(Session &s);
Reply command_watch(Session &s, const std::vector<std::string_view> &names);
Reply command_status(Session &s);
Reply command_quit(Session &s);
// One line as typed: "force NAME VALUE", "set NAME VALUE", "release NAME", "release all",
// "watch NAME...", "status", "quit" or "help".
Reply run_command_line(Session &s, std::string_view line);

// True while a "set" (a command or a scenario step) holds the slot's value until its change has
// settled: a write, which is neither shown nor released as a force.
bool set_pending(const Session &s, size_t slot);
// The slots forced for good: s.forced less the pending sets.
size_t forces_held(const Session &s);

// Registers every watched variable again, with its forced value where it has one: a single
// registration cannot be withdrawn, so every change of the forces is a new whole set. On
// success returns true with __tick as read after the change in `tick_after`.
bool register_all(Session &s, uint32_t *tick_after = nullptr);
// Cycles lost so far: how far the tick advanced less than the periods that passed between the
// first buffer and the latest.
uint64_t cycles_lost(const Session &s);
// Reads the library's count of failed retain saves into the session; true when it grew.
bool update_retain_failures(Session &s);
// "N failed (last: REASON)", or "" while none has.
std::string retain_failures_text(const Session &s);
// Adds a slot for variable `var` (registered by the next register_all).
size_t add_slot(Session &s, int var);
uint32_t load_word(uint32_t *word);

inline std::string tick_prefix(uint32_t tick) { return "[tick " + std::to_string(tick) + "] "; }

// One buffer as the acquisition thread copied it, on the main thread: decoded, recorded, shown,
// then the commands' sets and the scenario act on it.
void on_sample(Session &s, const Sample &sample);
// Applies the steps that come due with the buffer of `tick`; true when the forces changed.
bool run_scenario(Session &s, uint32_t tick);
// Releases the variables of "set" commands whose change has settled; true when any was.
bool release_command_sets(Session &s, uint32_t tick);

// The acquisition thread: copies every trace buffer into `inbox` and gives it back at once, so
// that nothing here waits for the main thread. Once `stopping` is set, the next buffer (or the
// stop's release) sends it home; it then tells the inbox.
void acquisition_thread(const Api &api, Inbox &inbox, StopChannel &stop,
                        const std::atomic<bool> &stopping);

}  // namespace host

#endif  // KARVON_HOST_SESSION_H
