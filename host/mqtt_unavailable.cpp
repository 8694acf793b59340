// A build without libmosquitto: --mqtt is refused with the reason, before the PLC starts.
#include "host/mqtt.h"

namespace host {

// Gives the MQTT entry points bodies that do nothing, so callers can use the same names in a build
// without the library. mqtt_start passes on mqtt_available's reason and yields null; the other
// functions ignore that handle, so calling them with it does nothing.
struct Mqtt {};

bool mqtt_available(bool, std::string &why) {
  why = "this build of the program has no MQTT (libmosquitto was not found when it was built)";
  return false;
}

Mqtt *mqtt_start(const Options &, const std::vector<Variable> &, const std::string &,
                 std::string &error) {
  mqtt_available(false, error);
  return nullptr;
}

void mqtt_values(Mqtt *, const Session &, uint32_t, std::chrono::steady_clock::time_point,
                 const std::vector<std::optional<Bytes>> &) {}
void mqtt_tick(Mqtt *, const Session &, const std::function<std::string()> &) {}
void mqtt_flush(Mqtt *, const Session &) {}
void mqtt_log(Mqtt *, const std::string &) {}
void mqtt_serve(Mqtt *, Session &, std::vector<std::string> &, std::vector<std::string> &) {}
// The JSON literal null, which stays valid when set into a larger JSON document.
std::string mqtt_status_json(Mqtt *) { return "null"; }
std::string mqtt_status_text(Mqtt *) { return ""; }
std::string mqtt_finish(Mqtt *, std::chrono::milliseconds) { return ""; }

}  // namespace host
