// A remote I/O device, polled on a thread of its own: its inputs read into %I every poll period,
// its outputs written from %Q when they change and whenever the connection is made again. A
// device that stops answering is retried with a growing wait; meanwhile its inputs hold or take
// their defaults and its health bit is off, so the program can put the machine in a safe state.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include <modbus.h>

#include "host/console.h"
#include "host/io_drivers.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

modbus_t *ctx_of(void *p) { return static_cast<modbus_t *>(p); }

// What went wrong, in libmodbus's words; the socket errors in our own, which the Windows C
// runtime does not have ("Unknown error").
std::string error_text(int e, uint32_t timeout_ms) {
  switch (e) {
    case ETIMEDOUT: return "no answer within " + std::to_string(timeout_ms) + " ms";
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset";
    case EPIPE: return "connection closed";
    default: break;
  }
  std::string text = modbus_strerror(e);
  return text.rfind("Unknown error", 0) == 0 ? "error " + std::to_string(e) : text;
}

// The longest wait between two attempts to reach a lost device.
uint32_t max_backoff_ms(uint32_t poll_ms) {
  return std::clamp<uint32_t>(poll_ms * 16, 1000, 10000);
}

}  // namespace

ModbusDevice::ModbusDevice(const DeviceConfig &config, const IoExchange &x, InputImage &inputs,
                           const IoDrivers::Notify &notify)
    : config_(config),
      x_(x),
      inputs_(inputs),
      notify_(notify),
      sent_(config.writes.size()),
      outputs_(size_t{x.layout->output_bytes} + x.layout->memory_bytes) {}

ModbusDevice::~ModbusDevice() { stop(); }

void ModbusDevice::start() {
  thread_ = std::thread([this] { run(); });
}

void ModbusDevice::stop() {
  stop_.set();
  if (thread_.joinable())
    thread_.join();
}

void ModbusDevice::run() {
  modbus_t *ctx = modbus_new_tcp(config_.address.c_str(), config_.port);
  if (ctx == nullptr) {
    lost(std::string("cannot make a Modbus context: ") + modbus_strerror(errno));
    return;
  }
  modbus_set_slave(ctx, config_.unit);
  const uint32_t timeout_us = config_.timeout_ms * 1000;
  modbus_set_response_timeout(ctx, timeout_us / 1000000, timeout_us % 1000000);
  modbus_set_byte_timeout(ctx, timeout_us / 1000000, timeout_us % 1000000);
  bool connected = false;
  uint32_t backoff = config_.poll_ms;
  Clock::time_point next = Clock::now();
  while (!stop_.is_set()) {
    Clock::time_point began = Clock::now();
    const bool reconnected = !connected && modbus_connect(ctx) == 0;
    connected = connected || reconnected;
    if (!connected || !poll(ctx) || !write_outputs(ctx, reconnected)) {
      lost(error_text(errno, config_.timeout_ms));
      if (connected)
        modbus_close(ctx);
      connected = false;
      // The first retry comes a poll period later, each further one waits twice as long.
      if (stop_.wait_ms(backoff))
        break;
      backoff = std::min(backoff * 2, max_backoff_ms(config_.poll_ms));
      next = Clock::now();
      continue;
    }
    backoff = config_.poll_ms;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connected_ = true;
      connects_ += reconnected;
      polls_++;
      response_ms_ = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    }
    if (told_ != Told::Connected && notify_)
      notify_(config_.name, true, "");
    told_ = Told::Connected;
    // Polls keep their period; one that ran long is not made up by a burst.
    next += std::chrono::milliseconds(config_.poll_ms);
    Clock::time_point now = Clock::now();
    if (next < now)
      next = now;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    if (stop_.wait_ms(static_cast<uint32_t>(wait)))
      break;
  }
  if (connected)
    modbus_close(ctx);
  modbus_free(ctx);
}

// Reads every input block, then puts them all into the image at once (with the health bit), so
// that values read in one poll reach the PLC in one cycle.
bool ModbusDevice::poll(void *p) {
  modbus_t *ctx = ctx_of(p);
  std::vector<std::vector<uint16_t>> values(config_.reads.size());
  for (size_t i = 0; i < config_.reads.size(); i++) {
    const IoBlock &b = config_.reads[i];
    const int start = static_cast<int>(b.start), n = static_cast<int>(b.count);
    values[i].resize(b.count);
    int rc;
    if (table_of_bits(b.table)) {
      std::vector<uint8_t> bits(b.count);
      rc = b.table == Table::Coils ? modbus_read_bits(ctx, start, n, bits.data())
                                   : modbus_read_input_bits(ctx, start, n, bits.data());
      std::copy(bits.begin(), bits.end(), values[i].begin());
    } else {
      rc = b.table == Table::HoldingRegisters
               ? modbus_read_registers(ctx, start, n, values[i].data())
               : modbus_read_input_registers(ctx, start, n, values[i].data());
    }
    if (rc != n)
      return false;
  }
  inputs_.change([&](uint8_t *image) {
    for (size_t i = 0; i < config_.reads.size(); i++) {
      const IoBlock &b = config_.reads[i];
      for (uint32_t k = 0; k < b.count; k++)
        if (table_of_bits(b.table))
          put_bit(image, b.at + k, values[i][k] != 0);
        else
          put_word(image, b.at + 2 * k, values[i][k]);
    }
    if (config_.healthy_bit >= 0)
      put_bit(image, static_cast<uint64_t>(config_.healthy_bit), true);
  });
  return true;
}

// Writes each output block whose values changed since they were last written, or every block
// after a (re)connection: a device that restarted holds none of them.
bool ModbusDevice::write_outputs(void *p, bool all) {
  if (config_.writes.empty())
    return true;
  modbus_t *ctx = ctx_of(p);
  x_.read_outputs(outputs_.data(), static_cast<uint32_t>(outputs_.size()), nullptr);
  for (size_t i = 0; i < config_.writes.size(); i++) {
    const IoBlock &b = config_.writes[i];
    std::vector<uint16_t> now(b.count);
    for (uint32_t k = 0; k < b.count; k++)
      now[k] = table_of_bits(b.table) ? get_bit(outputs_.data(), b.at + k)
                                      : get_word(outputs_.data(), b.at + 2 * k);
    if (!all && now == sent_[i])
      continue;
    const int start = static_cast<int>(b.start), n = static_cast<int>(b.count);
    int rc;
    if (table_of_bits(b.table)) {
      std::vector<uint8_t> bits(now.begin(), now.end());
      rc = n == 1 ? modbus_write_bit(ctx, start, bits[0])
                  : modbus_write_bits(ctx, start, n, bits.data());
    } else {
      rc = n == 1 ? modbus_write_register(ctx, start, now[0])
                  : modbus_write_registers(ctx, start, n, now.data());
    }
    if (rc != n)
      return false;
    sent_[i] = std::move(now);
  }
  return true;
}

void ModbusDevice::put_defaults(uint8_t *image) const {
  for (const IoBlock &b : config_.reads)
    for (uint32_t k = 0; k < b.count; k++) {
      uint16_t v = b.defaults.empty() ? 0 : b.defaults[k];
      if (table_of_bits(b.table))
        put_bit(image, b.at + k, v != 0);
      else
        put_word(image, b.at + 2 * k, v);
    }
}

void ModbusDevice::lost(const std::string &why) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = false;
    last_error_ = why;
    polls_++;
    failed_++;
  }
  if (told_ != Told::Lost && notify_)
    notify_(config_.name, false, why);
  told_ = Told::Lost;
  inputs_.change([&](uint8_t *image) {
    if (config_.healthy_bit >= 0)
      put_bit(image, static_cast<uint64_t>(config_.healthy_bit), false);
    if (!config_.hold_on_loss)
      put_defaults(image);
  });
}

std::string ModbusDevice::status_text() {
  std::lock_guard<std::mutex> lock(mutex_);
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.2f ms", response_ms_);
  return "device " + config_.name + " " + config_.address + ":" + std::to_string(config_.port) +
         (connected_    ? " connected"
          : polls_ == 0 ? " connecting"
                        : " lost (" + last_error_ + "; retrying)") +
         ", " + std::to_string(polls_) + " polls, " + std::to_string(failed_) + " failed" +
         (polls_ > failed_ ? ", response " + std::string(ms) : "");
}

std::string ModbusDevice::status_json() {
  std::lock_guard<std::mutex> lock(mutex_);
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.3f", response_ms_);
  return "{" +
         JsonFields()
             .text("name", config_.name)
             .text("address", config_.address)
             .number("port", static_cast<uint64_t>(config_.port))
             .number("unit", static_cast<uint64_t>(config_.unit))
             .flag("connected", connected_)
             .raw("last_error", last_error_.empty() ? "null" : json_string(last_error_))
             .number("polls", polls_)
             .number("failed", failed_)
             .number("connections", connects_)
             .raw("response_ms", polls_ > failed_ ? std::string(ms) : "null")
             .members() +
         "}";
}

}  // namespace host
