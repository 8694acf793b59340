// The publisher's options, its names and topics, and the rate of each variable's messages.
#include <cmath>
#include <cstdlib>

#include "host/mqtt.h"

namespace host {

namespace {

// mqtt_takes_value answers from this table, while apply_mqtt_option compares against its own chain
// of names, so a new option has to be added in both places.
constexpr const char *kMqttValued[] = {"--mqtt",           "--mqtt-auth",      "--mqtt-prefix",
                                       "--mqtt-ca",        "--mqtt-cert",      "--mqtt-key",
                                       "--mqtt-commands",  "--mqtt-deadband",  "--mqtt-interval",
                                       "--mqtt-queue-kib", "--mqtt-status-ms", "--name"};

// Decimal digits only, with no sign, space or suffix; `out` is written only on success, so a
// caller's default survives a refusal.
bool parse_count(std::string_view text, uint64_t max, uint64_t &out) {
  // Twelve digits at most keep `n` far below the 64-bit limit, so the sum below cannot wrap round
  // before it is compared with `max`.
  if (text.empty() || text.size() > 12)
    return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > max)
    return false;
  out = n;
  return true;
}

// "[NAME=]VALUE": the name ("" for every variable) and the value's text.
std::pair<std::string, std::string_view> split_rate(std::string_view value) {
  // Splits at the last '=', so "STATION0.LEVELS[2]=0.5" gives that name and "0.5". Without any '='
  // the whole text is the value and the empty name stands for every variable.
  size_t eq = value.rfind('=');
  if (eq == std::string_view::npos)
    return {"", value};
  return {std::string(value.substr(0, eq)), value.substr(eq + 1)};
}

// '/' is not among them, which is what keeps a name within one topic level. The cast matters
// because std::isalnum is undefined for a negative char.
bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

}  // namespace

bool mqtt_takes_value(std::string_view name) {
  for (const char *v : kMqttValued)
    if (name == v)
      return true;
  return false;
}

// The result only says whether the name was recognised: a refused value also returns true, so the
// caller must look at `error` as well. Each value is checked here by its own form alone; rules
// between options wait for check_mqtt_options, as the options may come in any order.
bool apply_mqtt_option(std::string_view name, std::string_view value, Options &out,
                       std::string &error) {
  MqttOptions &m = out.mqtt;
  const std::string text(value);
  auto refuse = [&](const std::string &why) {
    error = std::string(name) + " '" + text + "': " + why;
    return true;
  };
  if (name == "--mqtt") {
    MqttUrl url;
    if (!parse_mqtt_url(value, url, error))
      return true;
    m.url = text;
  } else if (name == "--name") {
    if (!valid_topic_name(value))
      return refuse("give 1-64 letters, digits, '_', '-' or '.'");
    out.name = text;
  } else if (name == "--mqtt-prefix") {
    if (!valid_topic_prefix(value))
      return refuse("give topic levels of letters, digits, '_', '-' or '.' joined by '/'");
    m.prefix = text;
  } else if (name == "--mqtt-auth" || name == "--mqtt-ca" || name == "--mqtt-cert" ||
             name == "--mqtt-key") {
    if (value.empty())
      return refuse("give a file");
    (name == "--mqtt-auth"   ? m.auth_file
     : name == "--mqtt-ca"   ? m.ca
     : name == "--mqtt-cert" ? m.cert
                             : m.key) = text;
  } else if (name == "--mqtt-commands") {
    m.commands = true;
    std::string_view list = value;
    // Takes one item per turn up to the next comma; "A, B.*,,C" adds A, B.* and C, since blank
    // items are skipped. Items are added to those of an earlier --mqtt-commands, and the names are
    // matched to variables later, by resolve_allowed.
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view item = trim(list.substr(0, comma));
      if (!item.empty())
        m.allowed.emplace_back(item);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    if (m.allowed.empty())
      return refuse("give the variables that may be written, NAME or PATH.*, by commas");
  } else if (name == "--mqtt-deadband") {
    auto [var, number] = split_rate(value);
    char *end = nullptr;
    std::string n(number);
    double d = std::strtod(n.c_str(), &end);
    // The end pointer must reach the end of the text, or "5x" would pass as 5. strtod also reads
    // "inf" and "nan", which the finite test turns away.
    if (n.empty() || end != n.c_str() + n.size() || !std::isfinite(d) || d < 0)
      return refuse("give [NAME=]NUMBER, a number of 0 or more");
    m.deadbands.emplace_back(var, d);
  } else if (name == "--mqtt-interval") {
    auto [var, number] = split_rate(value);
    uint64_t ms = 0;
    if (!parse_count(number, 3600000, ms))
      return refuse("give [NAME=]MILLISECONDS, 0-3600000");
    m.intervals_ms.emplace_back(var, static_cast<uint32_t>(ms));
  } else if (name == "--mqtt-queue-kib") {
    uint64_t kib = 0;
    // The upper bound is 2^30 KiB, so the multiplication by 1024 below gives at most 2^40 bytes
    // and cannot overflow.
    if (!parse_count(value, uint64_t{1} << 30, kib) || kib < 1)
      return refuse("give the queue's size on disk in KiB, 1 or more");
    m.queue_bytes = kib * 1024;
  } else if (name == "--mqtt-status-ms") {
    uint64_t ms = 0;
    if (!parse_count(value, 3600000, ms) || ms < 100)
      return refuse("give milliseconds, 100-3600000");
    m.status_ms = static_cast<uint32_t>(ms);
  } else {
    return false;
  }
  return true;
}

bool check_mqtt_options(const Options &out, std::string &error) {
  const MqttOptions &m = out.mqtt;
  // An option counts as given when its field differs from the default written here. These literals
  // must match the defaults of MqttOptions: if one changes alone, a command line without any MQTT
  // option would be refused.
  const bool given = !m.auth_file.empty() || m.prefix != "karvon" || !m.ca.empty() ||
                     !m.cert.empty() || !m.key.empty() || m.commands || !m.deadbands.empty() ||
                     !m.intervals_ms.empty() || m.queue_bytes != (uint64_t{16} << 20) ||
                     m.status_ms != 5000;
  if (m.url.empty()) {
    if (given)
      error = "the --mqtt-* options go with --mqtt URL";
    return !given;
  }
  // The stored URL already passed this parser in apply_mqtt_option, so it is parsed again only to
  // learn whether it asks for TLS.
  MqttUrl url;
  parse_mqtt_url(m.url, url, error);
  if (!url.tls && (!m.ca.empty() || !m.cert.empty() || !m.key.empty())) {
    error = "--mqtt-ca, --mqtt-cert and --mqtt-key go with an mqtts:// URL";
    return false;
  }
  // Refused when exactly one of the two is set; both or neither pass.
  if (m.cert.empty() != m.key.empty()) {
    error = "--mqtt-cert and --mqtt-key go together: the client's certificate and its key";
    return false;
  }
  return true;
}

// Works on a local MqttUrl and copies it to `out` at the very end, so a refused URL leaves `out`
// as it was.
bool parse_mqtt_url(std::string_view text, MqttUrl &out, std::string &error) {
  auto refuse = [&](const std::string &why) {
    error = "--mqtt '" + std::string(text) + "': " + why;
    return false;
  };
  std::string_view rest = text;
  MqttUrl url;
  if (rest.substr(0, 7) == "mqtt://") {
    rest.remove_prefix(7);
  } else if (rest.substr(0, 8) == "mqtts://") {
    rest.remove_prefix(8);
    url.tls = true;
    url.port = 8883;
  } else {
    return refuse("give mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
  }
  // The password would show in the process list and the shell's history.
  if (rest.find('@') != std::string_view::npos)
    return refuse("credentials do not go on the command line: put them in --mqtt-auth FILE");
  if (!rest.empty() && rest.back() == '/')
    rest.remove_suffix(1);
  std::string_view host = rest, port;
  bool has_port = false;
  // Brackets set the colons of an IPv6 address apart from the one before the port: "[::1]:1884"
  // gives host "::1" and port "1884". Only the characters are checked here, not whether they form
  // a real address.
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos)
      return refuse("an IPv6 address ends with ']'");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty() && after.front() != ':')
      return refuse("give mqtt://HOST[:PORT] with nothing after the port");
    has_port = !after.empty();
    port = has_port ? after.substr(1) : after;
    for (char c : host)
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
        return refuse("not an IPv6 address in brackets");
  } else {
    // The first colon ends the host. An IPv6 address without brackets therefore fails: "::1"
    // leaves an empty host, and "fe80::1" leaves ":1" as the port, which is not a number.
    size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    has_port = colon != std::string_view::npos;
    port = has_port ? rest.substr(colon + 1) : std::string_view();
    for (char c : host)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-')
        return refuse("give a host name or address, then :PORT, and nothing else");
  }
  if (host.empty() || host.size() > 253)
    return refuse("give a host");
  // Starts from the scheme's default port, which stays when no port was written. "HOST:" does
  // count as having a port, and its empty text is refused.
  uint64_t p = static_cast<uint64_t>(url.port);
  if (has_port && (!parse_count(port, 65535, p) || p == 0))
    return refuse("give a port 1-65535");
  url.host = host;
  url.port = static_cast<int>(p);
  out = url;
  return true;
}

// Fills a local MqttAuth and copies it out only when every line was good. A key given twice keeps
// its last value.
bool parse_mqtt_auth(std::string_view text, MqttAuth &out, std::string &error) {
  MqttAuth auth;
  int line_no = 0;
  while (!text.empty()) {
    std::string_view line = take_line(text);
    line_no++;
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    std::string_view t = trim(line);
    if (t.empty() || t.front() == '#')
      continue;
    // Only the first '=' separates, so a password may contain more of them: "password = a=b" gives
    // "a=b".
    size_t eq = t.find('=');
    std::string_view key = trim(t.substr(0, eq));
    if (eq == std::string_view::npos) {
      error = "line " + std::to_string(line_no) + ": write key = value";
      return false;
    }
    // Trimmed: a password that begins or ends with white space cannot be given.
    std::string value(trim(t.substr(eq + 1)));
    std::string *field = key == "username"   ? &auth.username
                         : key == "password" ? &auth.password
                         : key == "ca"       ? &auth.ca
                         : key == "cert"     ? &auth.cert
                         : key == "key"      ? &auth.key
                                             : nullptr;
    if (field == nullptr) {
      error = "line " + std::to_string(line_no) + ": unknown key '" +
              std::string(key).substr(0, 32) + "' (username, password, ca, cert, key)";
      return false;
    }
    *field = value;
  }
  if (!auth.password.empty() && auth.username.empty()) {
    error = "a password without a username";
    return false;
  }
  out = auth;
  return true;
}

bool valid_topic_name(std::string_view name) {
  if (name.empty() || name.size() > 64)
    return false;
  for (char c : name)
    if (!name_char(c))
      return false;
  return true;
}

// Checks one level per turn with valid_topic_name. A leading, trailing or doubled '/' leaves an
// empty level, which that check refuses: "a/" passes "a" and then fails on "".
bool valid_topic_prefix(std::string_view prefix) {
  if (prefix.empty() || prefix.size() > 128)
    return false;
  while (true) {
    size_t slash = prefix.find('/');
    if (!valid_topic_name(prefix.substr(0, slash)))
      return false;
    if (slash == std::string_view::npos)
      return true;
    prefix.remove_prefix(slash + 1);
  }
}

std::string topic_path(std::string_view variable) {
  std::string path(variable);
  for (char &c : path)
    if (c == '.')
      c = '/';
  return path;
}

// '.' is not accepted in the path, so a variable has a single spelling as a topic:
// "STATION0/LEVELS[2]" gives "STATION0.LEVELS[2]", while "STATION0.LEVELS[2]" gives "".
std::string variable_of_path(std::string_view path) {
  if (path.empty() || path.size() > 256 || path.front() == '/' || path.back() == '/')
    return "";
  std::string name;
  char previous = 0;
  for (char c : path) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '[' || c == ']' ||
              c == ',' || c == '/';
    if (!ok || (c == '/' && previous == '/'))
      return "";
    name += c == '/' ? '.' : c;
    previous = c;
  }
  return name;
}

// `out` starts all false and entries only ever add permission, so their order does not matter. On
// failure it may be partly filled and must not be used.
bool resolve_allowed(const std::vector<Variable> &vars, const std::vector<std::string> &list,
                     std::vector<bool> &out, std::string &error) {
  out.assign(vars.size(), false);
  for (const std::string &item : list) {
    std::string_view name = item;
    if (name.size() > 2 && name.substr(name.size() - 2) == ".*") {
      std::string_view path = name.substr(0, name.size() - 2);
      bool any = false;
      for (size_t i = 0; i < vars.size(); i++) {
        std::string_view v = vars[i].name;
        // The character after the path must be '.' or '[', so "TANK.*" takes TANK.LEVEL and
        // TANK[1] but neither TANK2.LEVEL nor TANK itself. Variables whose type is not handled are
        // passed over without an error.
        if (v.size() > path.size() && iequals(v.substr(0, path.size()), path) &&
            (v[path.size()] == '.' || v[path.size()] == '[') && handled(vars[i].type)) {
          out[i] = true;
          any = true;
        }
      }
      // A pattern that matches nothing is an error, so that a misspelt path is noticed at once
      // instead of quietly permitting nothing.
      if (!any) {
        error = "--mqtt-commands: nothing below '" + std::string(path) + "' can be written";
        return false;
      }
      continue;
    }
    int index = -1;
    if (!lookup_variable(vars, name, index, error)) {
      error = "--mqtt-commands: " + error;
      return false;
    }
    out[static_cast<size_t>(index)] = true;
  }
  return true;
}

bool resolve_rates(const std::vector<Variable> &vars, const MqttOptions &opt,
                   std::vector<MqttRate> &out, std::string &error) {
  out.assign(vars.size(), MqttRate{});
  // Applies one setting to the variables an entry names, or to all of them for an empty name.
  // Entries run in the order given, so a general one placed last overrides the named ones before
  // it: "A=5" then "2" leaves A at 2.
  auto each = [&](const std::string &name, auto &&apply) {
    if (name.empty()) {
      for (MqttRate &r : out)
        apply(r);
      return true;
    }
    std::vector<int> named;
    if (!lookup_watch(vars, name, named, error))
      return false;
    for (int v : named)
      apply(out[static_cast<size_t>(v)]);
    return true;
  };
  // The deadband and the interval are separate fields, so an entry for one leaves the other as it
  // was. `d = d` makes a copy because a structured binding cannot be captured directly before
  // C++20.
  for (const auto &[name, d] : opt.deadbands)
    if (!each(name, [d = d](MqttRate &r) { r.deadband = d; })) {
      error = "--mqtt-deadband: " + error;
      return false;
    }
  for (const auto &[name, ms] : opt.intervals_ms)
    if (!each(name, [ms = ms](MqttRate &r) { r.interval_ms = ms; })) {
      error = "--mqtt-interval: " + error;
      return false;
    }
  return true;
}

namespace {

// A number of the value for the deadband, where the type is a number.
std::optional<double> numeric(const ValueType &t, const Bytes &v) {
  std::string_view kind = kind_name(t);
  // For other kinds the result is empty, and mqtt_rate_seen then treats any change as worth
  // sending, whatever the deadband.
  if (kind != "signed" && kind != "unsigned" && kind != "bits" && kind != "real")
    return std::nullopt;
  std::string json = json_value(t, v);
  // A number may come as a JSON string; its quotes are removed because strtod would stop at the
  // first one.
  if (!json.empty() && json.front() == '"')
    json = json.substr(1, json.size() - 2);
  char *end = nullptr;
  double d = std::strtod(json.c_str(), &end);
  if (end == json.c_str() || !std::isfinite(d))
    return std::nullopt;
  return d;
}

// Both ways of sending end here, so the interval is counted from the moment of sending, and a
// change still waiting is dropped in favour of what has just gone.
void hold_as_sent(RateState &r, const std::optional<Bytes> &value, bool forced,
                  std::chrono::steady_clock::time_point now) {
  r.sent_any = true;
  r.sent = value;
  r.sent_forced = forced;
  r.sent_at = now;
  r.waiting = false;
}

}  // namespace

bool mqtt_rate_seen(RateState &r, const MqttRate &rate, const ValueType &type,
                    const std::optional<Bytes> &value, bool forced, uint32_t tick,
                    std::chrono::steady_clock::time_point now) {
  // The very first value skips all the tests and goes at once, as there is nothing to compare it
  // with.
  if (r.sent_any) {
    // The has_value comparison must come first: once it holds and `value` is set, `r.sent` is set
    // too and may be dereferenced. Two absent values count as the same.
    bool same = forced == r.sent_forced && value.has_value() == r.sent.has_value() &&
                (!value || same_value(type, *value, *r.sent));
    if (same) {
      r.waiting = false;  // back where it was sent: nothing to say
      return false;
    }
    // The comparison is with the value last sent, not last seen, so a slow drift still gets
    // through. With a deadband of 0.5 and 10.0 sent, 10.3 is dropped and 10.5 passes, as the test
    // is strict. A change of `forced`, or a value appearing or vanishing, is not held back by the
    // deadband.
    if (rate.deadband > 0 && forced == r.sent_forced && value && r.sent) {
      std::optional<double> a = numeric(type, *value), b = numeric(type, *r.sent);
      if (a && b && std::fabs(*a - *b) < rate.deadband) {
        // Also cancels an earlier change that was waiting. With an interval of 1000 ms, a deadband
        // of 0.5 and 10 sent at 0, a 12 seen at 400 waits, but 10.2 at 600 clears it and nothing
        // is due at 1000.
        r.waiting = false;
        return false;
      }
    }
    if (rate.interval_ms > 0 && now - r.sent_at < std::chrono::milliseconds(rate.interval_ms)) {
      // Only the newest change is kept, with the tick at which it was seen, so values in between
      // are not sent. `sent_at` stays untouched, or steady changes would push the message back for
      // ever.
      r.waiting = true;
      r.value = value;
      r.forced = forced;
      r.tick = tick;
      return false;
    }
  }
  hold_as_sent(r, value, forced, now);
  r.tick = tick;
  return true;
}

bool mqtt_rate_due(RateState &r, const MqttRate &rate, std::chrono::steady_clock::time_point now) {
  // A change is due as soon as the full interval has passed, the exact moment included, matching
  // the test in mqtt_rate_seen.
  if (!r.waiting || now - r.sent_at < std::chrono::milliseconds(rate.interval_ms))
    return false;
  // `r.tick` is left alone, so it still tells when the value was seen, not when it was sent.
  hold_as_sent(r, r.value, r.forced, now);
  return true;
}

}  // namespace host
