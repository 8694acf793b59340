// The MQTT publisher over libmosquitto: one thread of its own owns the client and the queue on
// disk; the main thread hands it messages and takes the commands it received.
//
// Every value and log message goes through the queue on disk, in order, whether the broker is
// there or not, and leaves it once the broker acknowledged it (QoS 1): an outage, or a restart
// of the host, loses none, and each carries a sequence number by which a subscriber drops the
// copies that a lost acknowledgement makes. Status, birth and replies go out directly, and only
// while connected: a status is replaced by the next one, and a reply answers a command that
// came over this very connection.
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "host/console.h"
#include "host/json_value.h"
#include "host/mqtt.h"
#include "host/session.h"

namespace host {

using json = nlohmann::json;

namespace {

constexpr size_t kMaxOutbox = 65536;  // messages waiting for the publisher thread
constexpr size_t kMaxInbox = 256;     // commands waiting for the main thread
constexpr size_t kInflight = 16;      // below libmosquitto's own window of 20
constexpr size_t kMaxCommandPayload = 16384;
constexpr int kKeepaliveS = 10;
constexpr const char *kVerbs[] = {"set", "force", "release"};

struct Outgoing {
  enum Kind { Queued, Status, Reply } kind;
  std::string topic, body;  // Queued: the payload's members after its seq; else the payload
};

struct Incoming {
  std::string topic;  // as received, for a refusal's message
  std::string verb, path, payload;
  bool retained = false;
};

struct Inflight {
  int mid;
  uint64_t end;  // the queue's offset after the message
  bool acked;
};

}  // namespace

struct Mqtt {
  // Fixed once started.
  MqttUrl url;
  MqttAuth auth;
  std::string url_text, base, name;  // base: PREFIX/NAME
  const std::vector<Variable> *vars = nullptr;
  bool commands = false;
  std::vector<bool> allowed;
  std::vector<MqttRate> rates;
  std::chrono::milliseconds status_every{5000};
  uint64_t limit = 0;

  // The main thread's.
  std::vector<RateState> rate_states;  // by slot
  Clock::time_point status_at{};
  bool said_connected = false;
  std::string said_error;

  // Shared, under `mutex`.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Outgoing> outbox;
  std::deque<Incoming> inbox;
  uint64_t outbox_dropped = 0, inbox_dropped = 0;
  bool stopping = false;
  Clock::time_point stop_by{};
  bool connected = false;
  std::string last_error;
  uint64_t queued = 0, queued_bytes = 0, queue_dropped = 0, sent = 0, connections = 0;

  // The publisher thread's.
  mosquitto *client = nullptr;
  DiskQueue queue;
  uint64_t cursor = 0;  // the next message of the queue to send
  std::deque<Inflight> inflight;
  bool up = false;     // the broker accepted the connection (CONNACK 0)
  bool greet = false;  // its birth and subscriptions are still to go out
  uint64_t acked = 0;
  int goodbye_mid = -1;
  bool goodbye_acked = false;
  std::thread thread;
};

namespace {

void set_error(Mqtt &m, const std::string &why) {
  std::lock_guard<std::mutex> lock(m.mutex);
  m.last_error = why;
}

// The birth and the subscriptions of a new connection, from the loop rather than the callback:
// libmosquitto holds its callback lock there, and publishing under it takes its locks in the
// other order from the loop's own.
void greet(Mqtt &m) {
  m.greet = false;
  const std::string state = m.base + "/state";
  mosquitto_publish(m.client, nullptr, state.c_str(), 6, "online", 1, true);
  // QoS 0: a command sent while this host is away is not kept for it, so that no stale write
  // runs when it comes back; whoever sent it sees no reply and may send it again.
  for (const char *verb : kVerbs) {
    const std::string topic = m.base + "/" + verb + "/#";
    mosquitto_subscribe(m.client, nullptr, topic.c_str(), 0);
  }
}

void on_connect(mosquitto *, void *obj, int rc) {
  Mqtt &m = *static_cast<Mqtt *>(obj);
  if (rc != 0) {
    set_error(m, std::string("the broker refused the connection: ") + mosquitto_connack_string(rc));
    return;
  }
  m.up = true;
  m.greet = true;
  std::lock_guard<std::mutex> lock(m.mutex);
  m.connected = true;
  m.connections++;
  m.last_error.clear();
}

void on_disconnect(mosquitto *, void *obj, int rc) {
  Mqtt &m = *static_cast<Mqtt *>(obj);
  m.up = false;
  std::lock_guard<std::mutex> lock(m.mutex);
  m.connected = false;
  if (rc != 0 && m.last_error.empty())
    m.last_error = "the connection was lost";
}

void on_publish(mosquitto *, void *obj, int mid) {
  Mqtt &m = *static_cast<Mqtt *>(obj);
  if (mid == m.goodbye_mid)
    m.goodbye_acked = true;
  for (Inflight &f : m.inflight)
    if (f.mid == mid)
      f.acked = true;
  while (!m.inflight.empty() && m.inflight.front().acked) {
    m.queue.acknowledge(m.inflight.front().end);
    m.inflight.pop_front();
    m.acked++;
  }
}

void on_message(mosquitto *, void *obj, const mosquitto_message *msg) {
  Mqtt &m = *static_cast<Mqtt *>(obj);
  Incoming in;
  in.topic = msg->topic != nullptr ? msg->topic : "";
  in.retained = msg->retain;
  if (msg->payloadlen > 0 && static_cast<size_t>(msg->payloadlen) <= kMaxCommandPayload)
    in.payload.assign(static_cast<const char *>(msg->payload),
                      static_cast<size_t>(msg->payloadlen));
  else if (msg->payloadlen > 0)
    in.payload = "\x01";  // too long: refused as not a command's payload
  std::string_view rest = in.topic;
  if (rest.substr(0, m.base.size() + 1) == m.base + "/") {
    rest.remove_prefix(m.base.size() + 1);
    size_t slash = rest.find('/');
    in.verb = rest.substr(0, slash);
    in.path = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  }
  std::lock_guard<std::mutex> lock(m.mutex);
  if (m.inbox.size() >= kMaxInbox) {
    m.inbox_dropped++;
    return;
  }
  m.inbox.push_back(std::move(in));
}

std::string client_error(int rc) {
  if (rc == MOSQ_ERR_ERRNO)
    return mosquitto_strerror(rc);
  std::string text = mosquitto_strerror(rc);
  while (!text.empty() && text.back() == '.')
    text.pop_back();
  return text;
}

// Sends from the queue while the window has room.
void send_queued(Mqtt &m) {
  std::string topic, payload;
  uint64_t next = 0;
  if (m.cursor < m.queue.head())
    m.cursor = m.queue.head();
  while (m.inflight.size() < kInflight && m.queue.read(m.cursor, topic, payload, next)) {
    int mid = 0;
    int rc = mosquitto_publish(m.client, &mid, topic.c_str(), static_cast<int>(payload.size()),
                               payload.data(), 1, false);
    if (rc != MOSQ_ERR_SUCCESS)
      break;  // the connection is going: the loop says why
    m.inflight.push_back({mid, next, false});
    m.cursor = next;
  }
}

void publish_direct(Mqtt &m, const Outgoing &o) {
  if (!m.up)
    return;  // a status is replaced by the next; a reply's asker is gone with the connection
  mosquitto_publish(m.client, nullptr, o.topic.c_str(), static_cast<int>(o.body.size()),
                    o.body.data(), 1, o.kind == Outgoing::Status);
}

void update_figures(Mqtt &m) {
  std::lock_guard<std::mutex> lock(m.mutex);
  m.queued = m.queue.pending_count();
  m.queued_bytes = m.queue.pending_bytes();
  m.queue_dropped = m.queue.dropped();
  m.sent = m.acked;
  if (!m.queue.error().empty() && m.last_error.empty())
    m.last_error = m.queue.error();
}

// Ends the connection: "offline" as the last word, so that it is not taken for a crash.
void say_goodbye(Mqtt &m) {
  if (!m.up)
    return;
  const std::string state = m.base + "/state";
  mosquitto_publish(m.client, &m.goodbye_mid, state.c_str(), 7, "offline", 1, true);
  Clock::time_point until = Clock::now() + std::chrono::seconds(2);
  while (!m.goodbye_acked && Clock::now() < until &&
         mosquitto_loop(m.client, 50, 1) == MOSQ_ERR_SUCCESS) {
  }
  mosquitto_disconnect(m.client);
}

void publisher_thread(Mqtt &m) {
  bool tried = false, socket_open = false, was_up = false;
  auto backoff = std::chrono::milliseconds(250);
  Clock::time_point next_try = Clock::now(), saved = Clock::now();
  for (;;) {
    std::deque<Outgoing> work;
    bool stopping;
    Clock::time_point stop_by;
    {
      std::lock_guard<std::mutex> lock(m.mutex);
      work.swap(m.outbox);
      stopping = m.stopping;
      stop_by = m.stop_by;
    }
    for (const Outgoing &o : work) {
      if (o.kind == Outgoing::Queued)
        m.queue.append(o.topic, o.body);
      else
        publish_direct(m, o);
    }
    Clock::time_point now = Clock::now();
    if (stopping && (!m.up || m.queue.pending_count() == 0 || now >= stop_by))
      break;
    if (!socket_open && now >= next_try) {
      // Without waiting for the connection (a broker whose packets are dropped would hold the
      // thread, and the host's stop, for minutes): the loop below completes it.
      int rc = tried
                   ? mosquitto_reconnect_async(m.client)
                   : mosquitto_connect_async(m.client, m.url.host.c_str(), m.url.port, kKeepaliveS);
      tried = true;
      was_up = false;
      socket_open = rc == MOSQ_ERR_SUCCESS;
      if (!socket_open) {
        set_error(m, "cannot connect to " + m.url_text + ": " + client_error(rc));
        next_try = now + backoff;
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(5));
      }
    }
    if (!socket_open) {
      std::unique_lock<std::mutex> lock(m.mutex);
      m.wake.wait_until(lock, std::min(next_try, now + std::chrono::milliseconds(100)),
                        [&] { return !m.outbox.empty() || m.stopping; });
    } else {
      if (m.up)
        send_queued(m);
      int rc = mosquitto_loop(m.client, 20, 1);
      if (rc != MOSQ_ERR_SUCCESS) {
        socket_open = false;
        m.up = false;
        {
          std::lock_guard<std::mutex> lock(m.mutex);
          m.connected = false;
          if (rc != MOSQ_ERR_CONN_REFUSED || m.last_error.empty())
            m.last_error = (was_up ? "the connection to " + m.url_text + " ended: "
                                   : "cannot connect to " + m.url_text + ": ") +
                           client_error(rc);
        }
        // Messages in flight stay with libmosquitto, which sends them again first when the
        // connection is back; the queue goes on after them.
        next_try = Clock::now() + backoff;
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(5));
      } else if (m.up) {
        if (m.greet)
          greet(m);
        backoff = std::chrono::milliseconds(250);
        was_up = true;
      }
    }
    if (Clock::now() - saved >= std::chrono::milliseconds(200)) {
      m.queue.save();
      saved = Clock::now();
    }
    update_figures(m);
  }
  say_goodbye(m);
  m.queue.save();
  update_figures(m);
}

void push(Mqtt &m, Outgoing o) {
  std::lock_guard<std::mutex> lock(m.mutex);
  if (m.outbox.size() >= kMaxOutbox) {
    m.outbox_dropped++;
    return;
  }
  m.outbox.push_back(std::move(o));
  m.wake.notify_one();
}

// UTC with milliseconds: 2027-01-02T06:37:00.123Z.
std::string utc_text(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  auto days = std::chrono::floor<std::chrono::days>(
      std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms)));
  std::chrono::year_month_day ymd{days};
  int64_t in_day =
      ms - std::chrono::duration_cast<std::chrono::milliseconds>(days.time_since_epoch()).count();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(in_day / 3600000),
                static_cast<int>(in_day / 60000 % 60), static_cast<int>(in_day / 1000 % 60),
                static_cast<int>(in_day % 1000));
  return buf;
}

void queue_value(Mqtt &m, const Variable &var, const std::optional<Bytes> &value, bool forced,
                 uint32_t tick, std::chrono::system_clock::time_point at) {
  JsonFields f;
  f.text("name", var.name)
      .text("type", type_name(var.type))
      .text("kind", kind_name(var.type))
      .raw("value", value ? json_value(var.type, *value) : "null")
      .raw("text", value ? json_string(format_value(var.type, *value)) : "null")
      .flag("forced", forced)
      .number("cycle", tick)
      .text("time", utc_text(at));
  push(m, {Outgoing::Queued, m.base + "/value/" + topic_path(var.name), f.members()});
}

// Runs one command received, as a typed one runs; the reply's members.
Reply run_received(Mqtt &m, Session &s, const Incoming &in, std::string &id, std::string &name) {
  id = "null";
  json body = json::parse(in.payload, nullptr, false);
  if (body.is_object() && body.contains("id")) {
    const json &given = body["id"];
    if ((given.is_string() && given.get<std::string>().size() <= 128) || given.is_number_integer())
      id = given.dump();
  }
  if (!m.commands)
    return {Outcome::NotAllowed, "commands are off (the host runs without --mqtt-commands)"};
  if (in.retained)
    return {Outcome::NotAllowed,
            "a retained command is refused: it would run again at every connection"};
  std::string variable = variable_of_path(in.path);
  if (variable.empty())
    return {Outcome::UnknownName, "the topic names no variable"};
  int index = find_variable(*m.vars, variable);
  if (index < 0 || !m.allowed[static_cast<size_t>(index)])
    return {Outcome::NotAllowed, variable + " is not among the variables --mqtt-commands allows"};
  const Variable &var = (*m.vars)[static_cast<size_t>(index)];
  name = var.name;
  const bool with_value = in.verb != "release";
  if (body.is_discarded() || !body.is_object())
    return {Outcome::BadValue,
            with_value ? "give {\"id\": ID, \"value\": VALUE}" : "give {\"id\": ID}"};
  for (const auto &[key, item] : body.items())
    if (key != "id" && !(with_value && key == "value"))
      return {Outcome::BadValue, "unknown member '" + key.substr(0, 32) + "'"};
  if (!with_value)
    return command_release(s, var.name);
  if (!body.contains("value"))
    return {Outcome::BadValue, "give {\"id\": ID, \"value\": VALUE}"};
  std::string text, error;
  if (!json_value_text(body["value"], var, text, error))
    return {Outcome::BadValue, error};
  return in.verb == "set" ? command_set(s, var.name, text) : command_force(s, var.name, text);
}

bool known_verb(std::string_view verb) {
  for (const char *v : kVerbs)
    if (verb == v)
      return true;
  return false;
}

}  // namespace

bool mqtt_available([[maybe_unused]] bool tls, std::string &why) {
#ifndef KARVON_MQTT_TLS
  if (tls) {
    why =
        "this build has no TLS for MQTT (libmosquitto was built without OpenSSL): mqtts:// "
        "is not available; use mqtt:// on a trusted network, or a TLS tunnel to the broker";
    return false;
  }
#endif
  why.clear();
  return true;
}

Mqtt *mqtt_start(const Options &opt, const std::vector<Variable> &vars, const std::string &name,
                 std::string &error) {
  auto m = std::make_unique<Mqtt>();
  parse_mqtt_url(opt.mqtt.url, m->url, error);
  m->url_text = opt.mqtt.url;
  m->name = name;
  m->base = opt.mqtt.prefix + "/" + name;
  m->vars = &vars;
  m->commands = opt.mqtt.commands;
  m->status_every = std::chrono::milliseconds(opt.mqtt.status_ms);
  m->limit = opt.mqtt.queue_bytes;
  if (!resolve_rates(vars, opt.mqtt, m->rates, error))
    return nullptr;
  if (m->commands && !resolve_allowed(vars, opt.mqtt.allowed, m->allowed, error))
    return nullptr;
  if (!m->commands)
    m->allowed.assign(vars.size(), false);
  if (!opt.mqtt.auth_file.empty()) {
    std::string text, why;
    if (!read_file(opt.mqtt.auth_file, text, why, 65536)) {
      error = "--mqtt-auth " + opt.mqtt.auth_file + ": " + why;
      return nullptr;
    }
    // Refused rather than warned about: a password that others read is no longer a secret.
    if (os::others_may_read(opt.mqtt.auth_file)) {
      error = "--mqtt-auth " + opt.mqtt.auth_file +
              ": other users of this machine may read it; chmod 600 it";
      return nullptr;
    }
    if (!parse_mqtt_auth(text, m->auth, why)) {
      error = "--mqtt-auth " + opt.mqtt.auth_file + ": " + why;
      return nullptr;
    }
  }
  // The auth file's own paths are taken from where it is.
  auto beside_auth = [&](const std::string &file) {
    return file.empty() || std::filesystem::path(file).has_root_directory()
               ? file
               : directory_of(opt.mqtt.auth_file) + file;
  };
  const std::string ca = !opt.mqtt.ca.empty() ? opt.mqtt.ca : beside_auth(m->auth.ca);
  const std::string cert = !opt.mqtt.cert.empty() ? opt.mqtt.cert : beside_auth(m->auth.cert);
  const std::string key = !opt.mqtt.key.empty() ? opt.mqtt.key : beside_auth(m->auth.key);
  if (!m->url.tls && (!m->auth.ca.empty() || !m->auth.cert.empty() || !m->auth.key.empty())) {
    error = "--mqtt-auth " + opt.mqtt.auth_file + ": ca, cert and key go with an mqtts:// URL";
    return nullptr;
  }
  if (m->url.tls) {
    std::string why;
    if (!mqtt_available(true, why)) {
      error = why;
      return nullptr;
    }
    if (ca.empty()) {
      error = "mqtts:// needs the CA that signed the broker's certificate (--mqtt-ca FILE)";
      return nullptr;
    }
    if (cert.empty() != key.empty()) {
      error = "a client certificate goes with its key (--mqtt-cert and --mqtt-key)";
      return nullptr;
    }
  }
  std::string why;
  const std::string queue_file =
      (std::filesystem::path(opt.state_dir) / ("mqtt_queue_" + name)).string();
  if (!m->queue.open(queue_file, m->limit, why)) {
    error = "the MQTT queue " + queue_file + ": " + why;
    return nullptr;
  }

  mosquitto_lib_init();
  // The client's id is its topic: unique in the fleet, and the same at every start, so that
  // the broker keeps its session (persistent: clean session off).
  m->client = mosquitto_new(m->base.c_str(), false, m.get());
  if (m->client == nullptr) {
    error = "libmosquitto cannot make a client";
    return nullptr;
  }
  mosquitto_int_option(m->client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_max_inflight_messages_set(m->client, 20);
  const std::string state = m->base + "/state";
  mosquitto_will_set(m->client, state.c_str(), 7, "offline", 1, true);
  if (!m->auth.username.empty())
    mosquitto_username_pw_set(m->client, m->auth.username.c_str(),
                              m->auth.password.empty() ? nullptr : m->auth.password.c_str());
  if (m->url.tls) {
    int rc =
        mosquitto_tls_set(m->client, ca.c_str(), nullptr, cert.empty() ? nullptr : cert.c_str(),
                          key.empty() ? nullptr : key.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      error = "mqtts://: the CA, certificate or key cannot be used: " + client_error(rc);
      mosquitto_destroy(m->client);
      return nullptr;
    }
  }
  mosquitto_connect_callback_set(m->client, on_connect);
  mosquitto_disconnect_callback_set(m->client, on_disconnect);
  mosquitto_publish_callback_set(m->client, on_publish);
  mosquitto_message_callback_set(m->client, on_message);
  Mqtt *raw = m.release();
  raw->thread = std::thread(publisher_thread, std::ref(*raw));
  return raw;
}

void mqtt_values(Mqtt *m, const Session &s, uint32_t tick, Clock::time_point arrival,
                 const std::vector<std::optional<Bytes>> &values) {
  if (m == nullptr)
    return;
  if (m->rate_states.size() < s.watched.size())
    m->rate_states.resize(s.watched.size());
  const auto at =
      std::chrono::system_clock::now() -
      std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - arrival);
  for (size_t i = 0; i < values.size() && i < s.watched.size(); i++) {
    const Variable &var = s.vars[static_cast<size_t>(s.watched[i].var)];
    bool forced = s.forced.count(i) != 0 && !set_pending(s, i);
    if (mqtt_rate_seen(m->rate_states[i], m->rates[static_cast<size_t>(s.watched[i].var)], var.type,
                       values[i], forced, tick, arrival))
      queue_value(*m, var, values[i], forced, tick, at);
  }
}

namespace {

// The changes whose interval is over; with `all`, every one still waiting.
void send_waiting(Mqtt &m, const Session &s, bool all) {
  Clock::time_point now = Clock::now();
  for (size_t i = 0; i < m.rate_states.size(); i++) {
    RateState &r = m.rate_states[i];
    const MqttRate &rate = m.rates[static_cast<size_t>(s.watched[i].var)];
    if (all && r.waiting)
      r.sent_at = now - std::chrono::milliseconds(rate.interval_ms);
    if (mqtt_rate_due(r, rate, now))
      queue_value(m, s.vars[static_cast<size_t>(s.watched[i].var)], r.sent, r.sent_forced, r.tick,
                  std::chrono::system_clock::now());
  }
}

}  // namespace

void mqtt_flush(Mqtt *m, const Session &s) {
  if (m != nullptr)
    send_waiting(*m, s, true);
}

void mqtt_tick(Mqtt *m, const Session &s, const std::function<std::string()> &status) {
  if (m == nullptr)
    return;
  send_waiting(*m, s, false);
  Clock::time_point now = Clock::now();
  if (now - m->status_at >= m->status_every) {
    m->status_at = now;
    push(*m, {Outgoing::Status, m->base + "/status", status()});
  }
}

void mqtt_log(Mqtt *m, const std::string &line) {
  if (m == nullptr)
    return;
  // "[log L ...]": the level is the digit after "[log ".
  std::string level = line.size() > 6 && line.compare(0, 5, "[log ") == 0 ? line.substr(5, 1) : "";
  if (level.empty() || level[0] < '0' || level[0] > '9')
    return;
  push(*m, {Outgoing::Queued, m->base + "/log/" + level,
            JsonFields().raw("level", level).text("text", line).members()});
}

void mqtt_serve(Mqtt *m, Session &s, std::vector<std::string> &notes,
                std::vector<std::string> &refusals) {
  if (m == nullptr)
    return;
  std::deque<Incoming> received;
  bool connected;
  std::string error;
  {
    std::lock_guard<std::mutex> lock(m->mutex);
    received.swap(m->inbox);
    connected = m->connected;
    error = m->last_error;
  }
  if (connected != m->said_connected) {
    notes.push_back(connected ? "mqtt: connected to " + m->url_text + " as " + m->base
                              : "mqtt: disconnected from " + m->url_text +
                                    (error.empty() ? "" : " (" + error + ")") +
                                    "; values queue on disk until it is back");
    m->said_connected = connected;
    m->said_error = error;
  } else if (!connected && error != m->said_error && !error.empty()) {
    refusals.push_back("mqtt: " + error);
    m->said_error = error;
  }
  for (const Incoming &in : received) {
    std::string id, name;
    Reply r;
    if (!known_verb(in.verb))
      r = {Outcome::UnknownName, "not a command topic"};
    else
      r = run_received(*m, s, in, id, name);
    const std::string what = "mqtt: " + json_string(in.topic.substr(0, 300));
    if (r.ok())
      notes.push_back(what + ": " + r.text);
    else
      refusals.push_back(what + ": refused: " + r.text);
    push(*m, {Outgoing::Reply, m->base + "/reply",
              "{" +
                  JsonFields()
                      .raw("id", id)
                      .text("command", known_verb(in.verb) ? in.verb : "")
                      .raw("name", name.empty() ? "null" : json_string(name))
                      .flag("ok", r.ok())
                      .text("text", r.text)
                      .members() +
                  "}"});
  }
}

std::string mqtt_status_json(Mqtt *m) {
  std::lock_guard<std::mutex> lock(m->mutex);
  return "{" +
         JsonFields()
             .text("url", m->url_text)
             .text("topic", m->base)
             .flag("connected", m->connected)
             .number("connections", m->connections)
             .number("sent", m->sent)
             .raw("queue", "{" +
                               JsonFields()
                                   .number("messages", m->queued)
                                   .number("bytes", m->queued_bytes)
                                   .number("limit_bytes", m->limit)
                                   .number("dropped", m->queue_dropped + m->outbox_dropped)
                                   .members() +
                               "}")
             .flag("commands", m->commands)
             .number("commands_dropped", m->inbox_dropped)
             .raw("last_error", m->last_error.empty() ? "null" : json_string(m->last_error))
             .members() +
         "}";
}

std::string mqtt_status_text(Mqtt *m) {
  std::lock_guard<std::mutex> lock(m->mutex);
  std::string text = std::string("mqtt ") + (m->connected ? "connected" : "not connected") +
                     ", queue " + std::to_string(m->queued) + " messages (" +
                     std::to_string(m->queued_bytes) + " bytes)";
  if (uint64_t dropped = m->queue_dropped + m->outbox_dropped)
    text += ", " + std::to_string(dropped) + " dropped (queue full)";
  if (!m->last_error.empty())
    text += ", last error: " + m->last_error;
  return text;
}

std::string mqtt_finish(Mqtt *m, std::chrono::milliseconds grace) {
  if (m == nullptr)
    return "";
  {
    std::lock_guard<std::mutex> lock(m->mutex);
    m->stopping = true;
    m->stop_by = Clock::now() + grace;
    m->wake.notify_all();
  }
  m->thread.join();
  mosquitto_destroy(m->client);
  mosquitto_lib_cleanup();
  std::string figures = std::to_string(m->acked) + " sent, " + std::to_string(m->queued) +
                        " left queued on disk (" + std::to_string(m->queued_bytes) + " bytes)";
  if (uint64_t dropped = m->queue_dropped + m->outbox_dropped)
    figures += ", " + std::to_string(dropped) + " dropped (queue full)";
  if (!m->last_error.empty())
    figures += ", last error: " + m->last_error;
  delete m;
  return figures;
}

}  // namespace host
