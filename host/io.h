// The host's I/O drivers over Modbus TCP: a server for HMIs and SCADA on the process image, and
// a client that polls remote I/O devices into %I and writes %Q out to them. Configured by a TOML
// file (--io FILE), checked against the program's located variables before the PLC starts.
//
// Threads: the server listens on one thread and serves each client on one of its own; each
// device is polled on a thread of its own. The host owns the one %I image: every writer of it
// (a device's inputs, its health bit) changes it and hands it whole to the library under one
// lock, so the PLC always takes an image in which each poll's values arrived together.
#ifndef KARVON_HOST_IO_H
#define KARVON_HOST_IO_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "karvon_io.h"

namespace host {

// ---- the configuration (io_config.cpp) -------------------------------------------------------

// The four Modbus tables.
enum class Table : uint8_t { Coils, DiscreteInputs, HoldingRegisters, InputRegisters };
const char *table_name(Table t);
inline bool table_of_bits(Table t) { return t == Table::Coils || t == Table::DiscreteInputs; }

// A run of `count` items of a table from `start`, tied to an area of the image from `bit` (a
// bit table: bit `bit` of the area counted from bit 0 of byte 0, one bit an item) or `byte` (a
// register table: two bytes an item, the register's value little-endian as the words lie).
struct IoBlock {
  Table table;
  uint32_t start = 0, count = 0;
  char area = 'I';  // 'I', 'Q' or 'M'
  uint32_t at = 0;  // the first bit (bit tables) or byte (register tables) in the area
  int line = 0;     // in the file, for messages
  // A device's inputs: their values while it does not answer, when its inputs do not hold.
  std::vector<uint16_t> defaults;
};

struct ServerConfig {
  bool enabled = false;
  std::string address = "127.0.0.1";  // loopback unless the file says otherwise
  int port = 502;                     // 0: any free port, announced once listening
  int max_clients = 16;
  // Who may connect to a server beyond loopback (required there: Modbus checks no one).
  std::vector<std::string> allow;
  std::vector<IoBlock> map;  // what clients reach; only %M may be written
};

struct DeviceConfig {
  std::string name;
  std::string address;
  int port = 502;
  int unit = 1;
  // A device that stops answering shows as lost within two poll periods when its timeout is no
  // longer than one: the timeout is the poll period unless the file gives another.
  uint32_t poll_ms = 100, timeout_ms = 0;
  bool hold_on_loss = true;     // false: its inputs take the blocks' defaults while it is lost
  int healthy_bit = -1;         // a bit of %I set while the device answers, or -1
  std::vector<IoBlock> reads;   // into %I
  std::vector<IoBlock> writes;  // from %Q
  int line = 0;
};

struct IoConfig {
  std::string file;
  ServerConfig server;
  std::vector<DeviceConfig> devices;
};

// Parses and checks the file's text against the program's layout: a value of the wrong type, an
// unknown field, an address outside the program's located variables, two writers of one input
// or one output, a client write outside %M. False with "FILE:LINE: message" in `error`.
bool parse_io_config(std::string_view text, const std::string &file, const karvon_io_layout &layout,
                     IoConfig &out, std::string &error);

// ---- the drivers (io.cpp, io_server.cpp, io_device.cpp) ---------------------------------------

// The library's exchange, as the host resolved it.
struct IoExchange {
  const karvon_io_layout *layout = nullptr;
  decltype(&::WriteIoInputs) write_inputs = nullptr;
  decltype(&::WriteIoMemory) write_memory = nullptr;
  decltype(&::ReadIoOutputs) read_outputs = nullptr;
};

class IoDrivers {
 public:
  // Told, from a device's thread, when the device answers again or stops answering (`why`).
  using Notify =
      std::function<void(const std::string &device, bool connected, const std::string &why)>;
  // Listens for the server's clients (so that a port in use is refused before the PLC starts);
  // nullptr with the reason in `error`.
  static std::unique_ptr<IoDrivers> create(const IoConfig &config, const IoExchange &exchange,
                                           Notify notify, std::string &error);
  virtual ~IoDrivers() = default;
  // The port the server listens on, 0 without a server.
  virtual int server_port() const = 0;
  // Starts the server's and the devices' threads.
  virtual void start() = 0;
  // Ends every connection and thread; returns once they are done.
  virtual void stop() = 0;
  // One line for the status command and the summary, e.g. "server 127.0.0.1:1502 (2 clients,
  // 340 requests, 1 refused); tank: connected, 120 polls, 0 failed, 1.2 ms".
  virtual std::string status_text() = 0;
  // {"server":{...}|null,"devices":[{...}...]}
  virtual std::string status_json() = 0;
};

}  // namespace host

#endif  // KARVON_HOST_IO_H
