// The drivers' own parts, shared by io.cpp, io_server.cpp and io_device.cpp.
#ifndef KARVON_HOST_IO_DRIVERS_H
#define KARVON_HOST_IO_DRIVERS_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/io.h"
#include "host/os.h"

namespace host {

inline bool get_bit(const uint8_t *bytes, uint64_t bit) {
  return (bytes[bit / 8] >> (bit % 8)) & 1;
}
inline void put_bit(uint8_t *bytes, uint64_t bit, bool on) {
  uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
  bytes[bit / 8] = static_cast<uint8_t>(on ? bytes[bit / 8] | mask : bytes[bit / 8] & ~mask);
}
// A register of a word area: bytes 2k and 2k+1, little-endian.
inline uint16_t get_word(const uint8_t *bytes, uint32_t at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}
inline void put_word(uint8_t *bytes, uint32_t at, uint16_t v) {
  bytes[at] = static_cast<uint8_t>(v);
  bytes[at + 1] = static_cast<uint8_t>(v >> 8);
}

// The host's one %I image. Every change is made under its lock and handed whole to the library
// before the lock is let go, so the library sees one writer and never half of a change.
class InputImage {
 public:
  explicit InputImage(const IoExchange &x) : x_(x), image_(x.layout->input_bytes) {}
  void change(const std::function<void(uint8_t *image)> &edit) {
    std::lock_guard<std::mutex> lock(mutex_);
    edit(image_.data());
    x_.write_inputs(image_.data(), static_cast<uint32_t>(image_.size()));
  }
  void copy(std::vector<uint8_t> &out) {
    std::lock_guard<std::mutex> lock(mutex_);
    out = image_;
  }

 private:
  const IoExchange &x_;
  std::mutex mutex_;
  std::vector<uint8_t> image_;
};

// A stop that the drivers' threads wait on instead of sleeping.
class StopFlag {
 public:
  void set() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    wake_.notify_all();
  }
  bool is_set() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }
  // True when the stop came within `ms`.
  bool wait_ms(uint32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return wake_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopped_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
};

// ---- the server (io_server.cpp) --------------------------------------------------------------

class ModbusServer {
 public:
  ModbusServer(const ServerConfig &config, const IoExchange &x, InputImage &inputs);
  ~ModbusServer();
  bool listen(std::string &error);
  int port() const { return port_; }
  void start();
  void stop();
  std::string status_text();
  std::string status_json();

 private:
  void accept_loop();
  void serve_client(os::Socket s, uint64_t id);
  struct Request;
  int answer(void *ctx, const uint8_t *query, int length);
  bool read_items(const Request &r, void *mapping);
  int write_items(const Request &r, const uint8_t *query);

  const ServerConfig &config_;
  const IoExchange &x_;
  InputImage &inputs_;
  os::Socket listener_ = os::kNoSocket;
  int port_ = 0;
  StopFlag stop_;
  std::thread acceptor_;
  std::mutex mutex_;                         // the clients and the figures
  std::map<uint64_t, std::thread> threads_;  // by connection
  std::vector<uint64_t> finished_;           // connections whose thread is ending
  std::vector<os::Socket> clients_;
  uint64_t requests_ = 0, refused_ = 0, turned_away_ = 0, connections_ = 0;
  // The memory writes of coils change single bits of a byte: each bit write sends the whole
  // byte, made from the last published image and the bytes this server wrote since.
  std::mutex memory_mutex_;
  std::vector<uint8_t> memory_shadow_;
  std::vector<uint64_t> shadow_cycle_;  // the published cycle when each byte was written
  static constexpr uint64_t kNeverWritten = UINT64_MAX;
};

// ---- a polled device (io_device.cpp) -----------------------------------------------------------

class ModbusDevice {
 public:
  ModbusDevice(const DeviceConfig &config, const IoExchange &x, InputImage &inputs,
               const IoDrivers::Notify &notify);
  ~ModbusDevice();
  void start();
  void stop();
  std::string status_text();
  std::string status_json();
  // The inputs' defaults, which they have until the device first answers.
  void put_defaults(uint8_t *image) const;

 private:
  void run();
  bool poll(void *ctx);
  bool write_outputs(void *ctx, bool all);
  void lost(const std::string &why);

  const DeviceConfig &config_;
  const IoExchange &x_;
  InputImage &inputs_;
  const IoDrivers::Notify &notify_;
  enum class Told { Nothing, Connected, Lost } told_ = Told::Nothing;  // the device's thread's
  StopFlag stop_;
  std::thread thread_;
  std::vector<std::vector<uint16_t>> sent_;  // the values last written out, by write block
  std::vector<uint8_t> outputs_;
  std::mutex mutex_;  // the figures
  bool connected_ = false;
  std::string last_error_;
  uint64_t polls_ = 0, failed_ = 0, connects_ = 0;
  double response_ms_ = 0;
};

}  // namespace host

#endif  // KARVON_HOST_IO_DRIVERS_H
