// The MQTT publisher: the PLC's values, status and log through a broker, commands from it.
//
// Threads: the main thread, which sees every buffer, hands messages to the publisher's own
// thread through a bounded queue and never waits for it; the publisher thread owns the
// connection and the queue on disk, and hands the commands it receives back to the main
// thread, which runs them through the same command functions as a typed line. The PLC thread
// is never involved.
#ifndef KARVON_HOST_MQTT_H
#define KARVON_HOST_MQTT_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "host/os.h"

namespace host {

struct Session;

// ---- options and names (mqtt_config.cpp) -----------------------------------------------------

// Whether `name` is an option of the publisher that takes a value.
bool mqtt_takes_value(std::string_view name);
// Applies one of the publisher's options; false when `name` is none of them. `error` is set
// when the value is refused.
bool apply_mqtt_option(std::string_view name, std::string_view value, Options &out,
                       std::string &error);
// The checks across options: the publisher's options go with --mqtt, TLS files with mqtts://.
bool check_mqtt_options(const Options &out, std::string &error);

struct MqttUrl {
  bool tls = false;
  std::string host;  // a name or an IPv4 address, or an IPv6 one without its brackets
  int port = 1883;
};
// mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (1883 and 8883 by default). A URL that carries
// credentials (user:password@) is refused: they belong in the --mqtt-auth file.
bool parse_mqtt_url(std::string_view text, MqttUrl &out, std::string &error);

// What the --mqtt-auth file gives: "key = value" lines, '#' starting a comment line.
struct MqttAuth {
  std::string username, password;
  std::string ca, cert, key;  // TLS files, where the command line gives none
};
// The error names the line and the key, never a value.
bool parse_mqtt_auth(std::string_view text, MqttAuth &out, std::string &error);

// A name that may be one level of a topic: letters, digits, '_', '-' and '.' (no '/', '+',
// '#' or anything a broker's ACL patterns could read otherwise), 1-64 characters.
bool valid_topic_name(std::string_view name);
// PREFIX: levels of valid_topic_name joined by '/'.
bool valid_topic_prefix(std::string_view prefix);
// The topic levels of a variable: its name with '/' for each '.' (STATION0.LEVELS[2] is
// STATION0/LEVELS[2]), so that a subscriber can take a whole instance with a wildcard.
std::string topic_path(std::string_view variable);
// The other way, for a topic received: levels of letters, digits, '_', '[', ']' and ','
// only, none empty, 1-256 characters in all; "" for anything else, which names no variable.
std::string variable_of_path(std::string_view path);

// The variables --mqtt-commands lets the broker write, force and release: exact names, or
// PATH.* for every variable below PATH. By index in `vars`; fails for a name that is none.
bool resolve_allowed(const std::vector<Variable> &vars, const std::vector<std::string> &list,
                     std::vector<bool> &out, std::string &error);

// ---- the rate of each variable's messages (mqtt_config.cpp) -------------------------------

struct MqttRate {
  double deadband = 0;       // numbers: a change smaller than this from the value last sent
                             // is not sent
  uint32_t interval_ms = 0;  // at most one message in this time; the latest waits for it
};
// The rate of each variable by index in `vars`, from --mqtt-deadband and --mqtt-interval
// (a later entry wins; a name is a path, as --watch takes it).
bool resolve_rates(const std::vector<Variable> &vars, const MqttOptions &opt,
                   std::vector<MqttRate> &out, std::string &error);

// One variable's messages: what was sent last, and the change waiting for its interval.
struct RateState {
  bool sent_any = false;
  std::optional<Bytes> sent;
  bool sent_forced = false;
  std::chrono::steady_clock::time_point sent_at;
  bool waiting = false;  // a change waits for the interval to pass
  std::optional<Bytes> value;
  bool forced = false;
  uint32_t tick = 0;
};
// What a value seen at `now` makes of the state: true when a message is to go now (the state
// then holds it as sent). A change within the deadband is dropped; one within the interval
// waits (replacing one that waited), and mqtt_rate_due sends it once the interval is over.
bool mqtt_rate_seen(RateState &r, const MqttRate &rate, const ValueType &type,
                    const std::optional<Bytes> &value, bool forced, uint32_t tick,
                    std::chrono::steady_clock::time_point now);
// True when a waiting change is due at `now` (the state then holds it as sent).
bool mqtt_rate_due(RateState &r, const MqttRate &rate, std::chrono::steady_clock::time_point now);

// ---- the queue on disk (mqtt_queue.cpp) -----------------------------------------------------

// Messages waiting for the broker, in order, in one file of the state directory: a header
// (the offset of the oldest message not yet acknowledged, the next sequence number), then
// records of topic and payload, each with its CRC. It survives a broker outage and a restart
// of the host; a torn record at its end (a crash while writing) is cut off when it is opened.
class DiskQueue {
 public:
  ~DiskQueue();
  // Opens or creates the file (never through a link planted in its place) and reads what it
  // still holds. False with the reason.
  bool open(const std::string &path, uint64_t limit_bytes, std::string &error);
  // Appends a message, its payload `{"seq":N,` followed by `members`; false when the queue
  // holds `limit_bytes` already (the message is dropped and counted) or the write failed.
  bool append(const std::string &topic, const std::string &members);
  // The message at `offset` (from head() on); false past the end. `next` is where the next one
  // starts.
  bool read(uint64_t offset, std::string &topic, std::string &payload, uint64_t &next);
  // Every message before `offset` was acknowledged.
  void acknowledge(uint64_t offset);
  // Writes the header and syncs, now and then: what was acknowledged is not sent again after
  // a restart (a crash in between sends it twice; `seq` tells the copies apart).
  void save();
  uint64_t head() const { return head_; }
  uint64_t tail() const { return tail_; }
  uint64_t pending_bytes() const { return tail_ - head_; }
  uint64_t pending_count() const { return count_; }
  uint64_t dropped() const { return dropped_; }
  uint64_t next_seq() const { return next_seq_; }
  const std::string &error() const { return error_; }

 private:
  bool compact();
  std::string path_;
  os::FileHandle file_ = os::kNoFile;
  uint64_t limit_ = 0;
  uint64_t base_ = 0;  // the logical offset of the file's first byte
  uint64_t head_ = 0, tail_ = 0, count_ = 0, dropped_ = 0, next_seq_ = 1;
  bool dirty_ = false;
  std::string error_;
};

// ---- the client (mqtt.cpp; mqtt_unavailable.cpp in a build without libmosquitto) -------------

struct Mqtt;
// Whether this build has MQTT, and mqtts://; the reason in `why` when not.
bool mqtt_available(bool tls, std::string &why);
// Starts the publisher thread (it connects by itself, and again whenever the connection is
// lost). nullptr with the reason (a bad auth file, the queue cannot be opened).
Mqtt *mqtt_start(const Options &opt, const std::vector<Variable> &vars, const std::string &name,
                 std::string &error);
// The main thread, for each buffer: the changes of the watched values, as the rates let them.
void mqtt_values(Mqtt *m, const Session &s, uint32_t tick,
                 std::chrono::steady_clock::time_point arrival,
                 const std::vector<std::optional<Bytes>> &values);
// The main thread, now and then: the changes whose interval is over, and the status when due
// (`status` makes it: the JSON of /api/status).
void mqtt_tick(Mqtt *m, const Session &s, const std::function<std::string()> &status);
// The stop: every change still waiting for its interval goes now, so that the last value of
// each variable is always sent.
void mqtt_flush(Mqtt *m, const Session &s);
// One line of read_logs.
void mqtt_log(Mqtt *m, const std::string &line);
// The main thread: runs the commands received (through command_*), answers each on the reply
// topic, and says what changed in the connection (connected, lost, why) in `notes`.
void mqtt_serve(Mqtt *m, Session &s, std::vector<std::string> &notes,
                std::vector<std::string> &refusals);
// The connection, the queue and the last error: as JSON for the status, as text for `status`.
std::string mqtt_status_json(Mqtt *m);
std::string mqtt_status_text(Mqtt *m);
// Sends what the queue holds while the broker takes it (within `grace`), the state "offline",
// disconnects and ends the thread; releases `m`. What it sent and left queued, as text.
std::string mqtt_finish(Mqtt *m, std::chrono::milliseconds grace);

}  // namespace host

#endif  // KARVON_HOST_MQTT_H
