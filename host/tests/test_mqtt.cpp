// The MQTT publisher's own logic: its URL and auth file, the topics a command may name, the
// allow-list, the rate of each variable's messages and the queue on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/mqtt.h"

using namespace host;
using namespace std::chrono_literals;

namespace {

std::vector<Variable> plant_vars() {
  const char *text =
      "0 S0.LEVEL 7 INT\n"
      "1 S0.PUMP.SPEED 0 REAL\n"
      "2 S0.PUMP.ON 15 BOOL\n"
      "3 S0.LIMITS[0] 7 INT\n"
      "4 S1.LEVEL 7 INT\n";
  std::vector<Variable> vars;
  std::string error;
  EXPECT_TRUE(parse_variables(text, "plant.vars", vars, error)) << error;
  return vars;
}

Bytes int16(int v) {
  return {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>((v >> 8) & 0xFF)};
}

std::string temp_dir(const char *name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("karvon_mqtt_" + std::string(name) + "_" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  return dir.string();
}

TEST(HostMqtt, UrlsGiveHostPortAndTls) {
  struct Case {
    const char *url;
    bool ok;
    bool tls;
    const char *host;
    int port;
  } cases[] = {
      {"mqtt://127.0.0.1:1884", true, false, "127.0.0.1", 1884},
      {"mqtt://broker.plant.example", true, false, "broker.plant.example", 1883},
      {"mqtts://broker", true, true, "broker", 8883},
      {"mqtts://[::1]:8884/", true, true, "::1", 8884},
      {"mqtt://user:secret@broker:1883", false, false, "",
       0},  // credentials belong in the auth file
      {"http://broker", false, false, "", 0},
      {"mqtt://", false, false, "", 0},
      {"mqtt://broker:0", false, false, "", 0},
      {"mqtt://broker:65536", false, false, "", 0},
      {"mqtt://broker:", false, false, "", 0},
      {"mqtt://broker/topic", false, false, "", 0},
      {"mqtt://[::1", false, false, "", 0},
  };
  for (const Case &c : cases) {
    MqttUrl url;
    std::string error;
    EXPECT_EQ(parse_mqtt_url(c.url, url, error), c.ok) << c.url << ": " << error;
    if (c.ok) {
      EXPECT_EQ(url.tls, c.tls) << c.url;
      EXPECT_EQ(url.host, c.host) << c.url;
      EXPECT_EQ(url.port, c.port) << c.url;
    }
  }
  MqttUrl url;
  std::string error;
  parse_mqtt_url("mqtt://user:secret@broker", url, error);
  EXPECT_NE(error.find("--mqtt-auth"), std::string::npos) << error;
}

TEST(HostMqtt, OptionsGoTogether) {
  auto parse = [](std::vector<const char *> args, Options &opt, std::string &error) {
    args.insert(args.begin(), "karvon_host");
    return parse_options(static_cast<int>(args.size()), args.data(), opt, error);
  };
  Options opt;
  std::string error;
  ASSERT_TRUE(parse({"--mqtt", "mqtts://b:8884", "--mqtt-ca", "ca.pem", "--name", "line-7.a",
                     "--mqtt-commands", "S0.IN, S0.PUMP.*", "--mqtt-deadband", "S0.LEVEL=0.5",
                     "--mqtt-interval", "250", "--mqtt-queue-kib", "64"},
                    opt, error))
      << error;
  EXPECT_EQ(opt.name, "line-7.a");
  EXPECT_EQ(opt.mqtt.allowed, (std::vector<std::string>{"S0.IN", "S0.PUMP.*"}));
  EXPECT_EQ(opt.mqtt.deadbands, (std::vector<std::pair<std::string, double>>{{"S0.LEVEL", 0.5}}));
  EXPECT_EQ(opt.mqtt.intervals_ms, (std::vector<std::pair<std::string, uint32_t>>{{"", 250}}));
  EXPECT_EQ(opt.mqtt.queue_bytes, 65536u);
  struct Case {
    std::vector<const char *> args;
    const char *error;  // a part of it
  } cases[] = {
      {{"--mqtt-commands", "S0.IN"}, "go with --mqtt URL"},
      {{"--mqtt", "mqtt://b", "--mqtt-ca", "ca.pem"}, "go with an mqtts:// URL"},
      {{"--mqtt", "mqtts://b", "--mqtt-cert", "c.pem"}, "go together"},
      {{"--mqtt", "mqtt://b", "--name", "a/b"}, "--name 'a/b'"},
      {{"--mqtt", "mqtt://b", "--mqtt-prefix", "x/#"}, "--mqtt-prefix"},
      {{"--mqtt", "mqtt://b", "--mqtt-commands", " , "}, "give the variables"},
      {{"--mqtt", "mqtt://b", "--mqtt-deadband", "X=-1"}, "a number of 0 or more"},
      {{"--mqtt", "mqtt://b", "--mqtt-interval", "1.5"}, "MILLISECONDS"},
      {{"--mqtt", "mqtt://b", "--mqtt-queue-kib", "0"}, "1 or more"},
  };
  for (const Case &c : cases) {
    Options o;
    error.clear();
    EXPECT_FALSE(parse(c.args, o, error)) << c.error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(HostMqtt, AuthFileErrorsNeverShowAValue) {
  MqttAuth auth;
  std::string error;
  ASSERT_TRUE(
      parse_mqtt_auth("# plant broker\nusername = plc7\npassword =  s3cr3t pass \n"
                      "ca = /etc/ca.pem\n",
                      auth, error))
      << error;
  EXPECT_EQ(auth.username, "plc7");
  EXPECT_EQ(auth.password, "s3cr3t pass");
  EXPECT_EQ(auth.ca, "/etc/ca.pem");
  const char *bad[] = {"username = a\npasword = s3cr3t\n", "username a s3cr3t\n",
                       "password = s3cr3t\n"};
  for (const char *text : bad) {
    error.clear();
    EXPECT_FALSE(parse_mqtt_auth(text, auth, error)) << text;
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << error;
  }
}

TEST(HostMqtt, CommandTopicsAreParsedStrictly) {
  EXPECT_EQ(topic_path("S0.PUMP.SPEED"), "S0/PUMP/SPEED");
  struct Case {
    const char *path;
    const char *variable;  // "" refused
  } cases[] = {
      {"S0/PUMP/SPEED", "S0.PUMP.SPEED"},
      {"S0/LIMITS[0]", "S0.LIMITS[0]"},
      {"SET_WORD", "SET_WORD"},
      {"", ""},
      {"S0//LEVEL", ""},
      {"/S0/LEVEL", ""},
      {"S0/LEVEL/", ""},
      {"../retain_buffer_file", ""},
      {"S0.LEVEL", ""},  // the levels are the path: a dot is not one
      {"S0/+/LEVEL", ""},
      {"S0/#", ""},
      {"S0/LE VEL", ""},
      {"S0\\LEVEL", ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(variable_of_path(c.path), c.variable) << c.path;
  EXPECT_EQ(variable_of_path(std::string("S0/LEV\0EL", 9)), "");
  EXPECT_EQ(variable_of_path(std::string(257, 'A')), "");
  EXPECT_TRUE(valid_topic_prefix("plant/line2"));
  for (const char *bad : {"", "a//b", "/a", "a/", "a/+", "a/#", "a b"})
    EXPECT_FALSE(valid_topic_prefix(bad)) << bad;
}

TEST(HostMqtt, AllowListTakesExactNamesAndPathsBelow) {
  std::vector<Variable> vars = plant_vars();
  std::vector<bool> allowed;
  std::string error;
  ASSERT_TRUE(resolve_allowed(vars, {"s1.level", "S0.PUMP.*"}, allowed, error)) << error;
  EXPECT_EQ(allowed, (std::vector<bool>{false, true, true, false, true}));
  ASSERT_TRUE(resolve_allowed(vars, {"S0.*"}, allowed, error)) << error;
  EXPECT_EQ(allowed, (std::vector<bool>{true, true, true, true, false}));
  // A prefix of a name is not a path: S0.PUMP.* does not take S0.PUMPS.
  for (const char *bad : {"S0.PUMP", "S2.*", "S0.PUM.*", "NOPE"}) {
    error.clear();
    EXPECT_FALSE(resolve_allowed(vars, {bad}, allowed, error)) << bad;
    EXPECT_NE(error.find("--mqtt-commands"), std::string::npos) << error;
  }
}

TEST(HostMqtt, DeadbandAndIntervalLimitEachVariable) {
  std::vector<Variable> vars = plant_vars();
  MqttOptions opt;
  opt.deadbands = {{"", 5}, {"S1.LEVEL", 0}};
  opt.intervals_ms = {{"S0.PUMP", 100}};
  std::vector<MqttRate> rates;
  std::string error;
  ASSERT_TRUE(resolve_rates(vars, opt, rates, error)) << error;
  EXPECT_EQ(rates[0].deadband, 5);
  EXPECT_EQ(rates[4].deadband, 0);
  EXPECT_EQ(rates[1].interval_ms, 100u);
  EXPECT_EQ(rates[2].interval_ms, 100u);
  EXPECT_EQ(rates[0].interval_ms, 0u);

  // A deadband of 5 on an INT: sent when 5 or more from the value sent last, not from the last
  // one seen, so a slow drift is still sent.
  const ValueType &int_type = vars[0].type;
  auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  RateState r;
  struct Step {
    int value;
    bool forced;
    bool sent;
  } steps[] = {{10, false, true},  {12, false, false}, {14, false, false}, {15, false, true},
               {11, false, false}, {10, false, true},  {10, true, true}};
  uint32_t tick = 0;
  for (const Step &st : steps)
    EXPECT_EQ(mqtt_rate_seen(r, rates[0], int_type, int16(st.value), st.forced, ++tick, t0),
              st.sent)
        << "value " << st.value;

  // An interval of 100 ms: a change within it waits, the latest replacing the earlier, and is
  // sent once the interval is over; a change back to the value sent cancels it.
  MqttRate every100{0, 100};
  RateState w;
  EXPECT_TRUE(mqtt_rate_seen(w, every100, int_type, int16(1), false, 1, t0));
  EXPECT_FALSE(mqtt_rate_seen(w, every100, int_type, int16(2), false, 2, t0 + 10ms));
  EXPECT_FALSE(mqtt_rate_seen(w, every100, int_type, int16(3), false, 3, t0 + 20ms));
  EXPECT_FALSE(mqtt_rate_due(w, every100, t0 + 99ms));
  EXPECT_TRUE(mqtt_rate_due(w, every100, t0 + 100ms));
  EXPECT_EQ(w.sent, int16(3));
  EXPECT_EQ(w.tick, 3u);
  EXPECT_FALSE(mqtt_rate_due(w, every100, t0 + 300ms));
  EXPECT_FALSE(mqtt_rate_seen(w, every100, int_type, int16(4), false, 4, t0 + 150ms));
  EXPECT_FALSE(mqtt_rate_seen(w, every100, int_type, int16(3), false, 5, t0 + 160ms));
  EXPECT_FALSE(mqtt_rate_due(w, every100, t0 + 300ms));
  EXPECT_TRUE(mqtt_rate_seen(w, every100, int_type, int16(9), false, 6, t0 + 300ms));
}

// ---- the queue on disk -------------------------------------------------------------------------

std::vector<std::string> drain(DiskQueue &q, bool acknowledge) {
  std::vector<std::string> out;
  std::string topic, payload;
  uint64_t at = q.head(), next = 0;
  while (q.read(at, topic, payload, next)) {
    out.push_back(topic + " " + payload);
    if (acknowledge)
      q.acknowledge(next);
    at = next;
  }
  return out;
}

TEST(HostMqtt, QueueKeepsOrderAcrossARestartAndCutsATornEnd) {
  std::string dir = temp_dir("queue");
  std::string path = dir + "/q";
  std::string error;
  {
    DiskQueue q;
    ASSERT_TRUE(q.open(path, 1 << 20, error)) << error;
    ASSERT_TRUE(q.append("t/a", "\"v\":1"));
    ASSERT_TRUE(q.append("t/b", "\"v\":2"));
    ASSERT_TRUE(q.append("t/c", "\"v\":3"));
    std::string topic, payload;
    uint64_t next = 0;
    ASSERT_TRUE(q.read(q.head(), topic, payload, next));
    q.acknowledge(next);  // the first went out; the others wait for the broker
    EXPECT_EQ(q.pending_count(), 2u);
  }
  {
    DiskQueue q;
    ASSERT_TRUE(q.open(path, 1 << 20, error)) << error;
    EXPECT_EQ(drain(q, false),
              (std::vector<std::string>{"t/b {\"seq\":2,\"v\":2}", "t/c {\"seq\":3,\"v\":3}"}));
    ASSERT_TRUE(q.append("t/d", "\"v\":4"));  // numbers go on from the last one kept
  }
  // A crash in the middle of a write leaves part of a record at the end.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 3);
  {
    DiskQueue q;
    ASSERT_TRUE(q.open(path, 1 << 20, error)) << error;
    EXPECT_EQ(drain(q, true),
              (std::vector<std::string>{"t/b {\"seq\":2,\"v\":2}", "t/c {\"seq\":3,\"v\":3}"}));
    EXPECT_EQ(q.pending_count(), 0u);
    // The number of the record cut off is not given again: it may have reached a subscriber,
    // which would take the next message for a copy of it.
    ASSERT_TRUE(q.append("t/e", "\"v\":5"));
    EXPECT_EQ(drain(q, false), (std::vector<std::string>{"t/e {\"seq\":5,\"v\":5}"}));
  }  // closed before its directory goes: Windows removes no open file
  std::filesystem::remove_all(dir);
}

TEST(HostMqtt, QueueBoundDropsAndCountsAndCompactionKeepsOrder) {
  std::string dir = temp_dir("bound");
  {
    std::string error;
    DiskQueue q;
    const std::string members(100, 'x');
    // Each record: 12 bytes of head, a 3-byte topic, {"seq":N, ... } around 100 bytes.
    ASSERT_TRUE(q.open(dir + "/q", 1200, error)) << error;
    int appended = 0;
    for (int i = 0; i < 20; i++)
      appended += q.append("t/" + std::to_string(i % 10), "\"m\":\"" + members + "\"");
    EXPECT_LT(appended, 20);
    EXPECT_EQ(q.dropped(), static_cast<uint64_t>(20 - appended));
    EXPECT_LE(q.pending_bytes(), 1200u);
    // Acknowledging one at a time while appending never empties the file: it is rewritten from
    // its oldest message on once it grows past twice the bound, and the order holds throughout.
    std::vector<std::string> sent;
    std::string topic, payload;
    uint64_t next = 0;
    for (int round = 0; round < 200; round++) {
      ASSERT_TRUE(q.read(q.head(), topic, payload, next)) << round;
      sent.push_back(payload.substr(0, payload.find(',')));
      q.acknowledge(next);
      ASSERT_TRUE(q.append("t/z", "\"m\":\"" + members + "\"")) << round << " " << q.error();
    }
    for (size_t i = 1; i < sent.size(); i++)
      ASSERT_EQ(sent[i], "{\"seq\":" + std::to_string(i + 1)) << i;
    EXPECT_LE(std::filesystem::file_size(dir + "/q"), 2 * 1200u + 24 + 200);
  }
  std::filesystem::remove_all(dir);
}

#ifndef _WIN32
TEST(HostMqtt, QueueIsNeverOpenedThroughALink) {
  std::string dir = temp_dir("link");
  std::string target = dir + "/elsewhere";
  std::ofstream(target) << "precious";
  std::filesystem::create_symlink(target, dir + "/q");
  std::filesystem::create_hard_link(target, dir + "/hard");
  for (const char *name : {"/q", "/hard"}) {
    DiskQueue q;
    std::string error;
    EXPECT_FALSE(q.open(dir + name, 1 << 20, error)) << name;
    EXPECT_FALSE(error.empty());
  }
  std::ifstream in(target);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "precious");
  DiskQueue fresh;
  std::string error;
  ASSERT_TRUE(fresh.open(dir + "/new", 1 << 20, error)) << error;
  using std::filesystem::perms;
  EXPECT_EQ(
      std::filesystem::status(dir + "/new").permissions() & (perms::group_all | perms::others_all),
      perms::none);
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
