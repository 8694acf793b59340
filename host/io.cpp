// The I/O drivers of one run: the host's %I image, the server and the devices, started after
// the PLC and stopped before it.
#include "host/io_drivers.h"

namespace host {

namespace {

class Drivers final : public IoDrivers {
 public:
  Drivers(const IoConfig &config, const IoExchange &x, Notify notify)
      : config_(config), x_(x), notify_(std::move(notify)), inputs_(x_) {
    if (config_.server.enabled)
      server_ = std::make_unique<ModbusServer>(config_.server, x_, inputs_);
    for (const DeviceConfig &d : config_.devices)
      devices_.push_back(std::make_unique<ModbusDevice>(d, x_, inputs_, notify_));
  }
  ~Drivers() override { stop(); }

  bool listen(std::string &error) { return !server_ || server_->listen(error); }
  int server_port() const override { return server_ ? server_->port() : 0; }

  void start() override {
    // Until a device first answers its inputs have their defaults and its health bit is off.
    inputs_.change([&](uint8_t *image) {
      for (auto &d : devices_)
        d->put_defaults(image);
    });
    if (server_)
      server_->start();
    for (auto &d : devices_)
      d->start();
  }

  void stop() override {
    for (auto &d : devices_)
      d->stop();
    if (server_)
      server_->stop();
  }

  std::string status_text() override {
    std::string text;
    if (server_)
      text = server_->status_text();
    for (auto &d : devices_)
      text += (text.empty() ? "" : "; ") + d->status_text();
    return text;
  }

  std::string status_json() override {
    // Appended piece by piece: GCC's -O3 flags the operator+ form (-Wrestrict).
    std::string json = "{\"server\":";
    json += server_ ? server_->status_json() : std::string("null");
    json += ",\"devices\":[";
    for (size_t i = 0; i < devices_.size(); i++) {
      if (i)
        json += ',';
      json += devices_[i]->status_json();
    }
    json += "]}";
    return json;
  }

 private:
  IoConfig config_;
  IoExchange x_;
  Notify notify_;
  InputImage inputs_;
  std::unique_ptr<ModbusServer> server_;
  std::vector<std::unique_ptr<ModbusDevice>> devices_;
};

}  // namespace

std::unique_ptr<IoDrivers> IoDrivers::create(const IoConfig &config, const IoExchange &exchange,
                                             Notify notify, std::string &error) {
  auto drivers = std::make_unique<Drivers>(config, exchange, std::move(notify));
  if (!drivers->listen(error))
    return nullptr;
  return drivers;
}

}  // namespace host
