// The Modbus TCP server: HMIs and SCADA read the process image and write the memory words. One
// thread accepts, one serves each client, so a client that stalls holds up only its own; no
// request reaches the PLC thread other than through the library's exchange.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <modbus.h>

#include "host/console.h"
#include "host/host.h"
#include "host/io_drivers.h"

namespace host {

namespace {

// A client that starts a request finishes it within this, or is dropped; one that sends nothing
// for a minute is dropped too, so that idle connections cannot keep every slot.
constexpr uint32_t kByteTimeoutMs = 1000;
constexpr int kWaitMs = 100, kIdleWaits = 600;

modbus_t *ctx_of(void *p) { return static_cast<modbus_t *>(p); }

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

// What a request asks for, as its function code says.
struct ModbusServer::Request {
  int function;
  Table table;
  bool write;
  uint32_t address, count;
};

ModbusServer::ModbusServer(const ServerConfig &config, const IoExchange &x, InputImage &inputs)
    : config_(config),
      x_(x),
      inputs_(inputs),
      memory_shadow_(x.layout->memory_bytes),
      shadow_cycle_(x.layout->memory_bytes, kNeverWritten) {}

ModbusServer::~ModbusServer() { stop(); }

bool ModbusServer::listen(std::string &error) {
  int port = config_.port;
  std::string why;
  listener_ = os::listen_tcp(config_.address, port, why);
  if (listener_ == os::kNoSocket) {
    error = "cannot listen on " + config_.address + ":" + std::to_string(config_.port) + ": " + why;
    return false;
  }
  port_ = port;
  return true;
}

void ModbusServer::start() {
  acceptor_ = std::thread([this] { accept_loop(); });
}

void ModbusServer::stop() {
  stop_.set();
  if (acceptor_.joinable())
    acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (os::Socket s : clients_)
      os::shutdown_socket(s);
  }
  for (auto &[id, t] : threads_)
    t.join();
  threads_.clear();
  if (listener_ != os::kNoSocket) {
    os::close_socket(listener_);
    listener_ = os::kNoSocket;
  }
}

void ModbusServer::accept_loop() {
  while (!stop_.is_set()) {
    if (!os::wait_readable(listener_, 100))
      continue;
    os::Socket s = os::accept_socket(listener_);
    if (s == os::kNoSocket)
      continue;
    const std::string peer = os::peer_address(s);
    const bool allowed =
        config_.allow.empty() ||
        std::find(config_.allow.begin(), config_.allow.end(), peer) != config_.allow.end();
    std::lock_guard<std::mutex> lock(mutex_);
    // At the cap, or from an address the file does not allow: closed at once, so that neither
    // holds a thread.
    if (!allowed || static_cast<int>(clients_.size()) >= config_.max_clients) {
      turned_away_++;
      os::close_socket(s);
      continue;
    }
    // The threads of clients that left are joined as new ones come.
    for (uint64_t id : finished_) {
      threads_[id].join();
      threads_.erase(id);
    }
    finished_.clear();
    const uint64_t id = connections_++;
    clients_.push_back(s);
    threads_[id] = std::thread([this, s, id] { serve_client(s, id); });
  }
}

void ModbusServer::serve_client(os::Socket s, uint64_t id) {
  // A context of its own for the accepted socket: its address is never used.
  modbus_t *ctx = modbus_new_tcp("127.0.0.1", 502);
  if (ctx != nullptr) {
    modbus_set_socket(ctx, static_cast<int>(s));
    const uint32_t sec = kByteTimeoutMs / 1000, usec = kByteTimeoutMs % 1000 * 1000;
    modbus_set_byte_timeout(ctx, sec, usec);
    modbus_set_indication_timeout(ctx, sec, usec);
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    int idle = 0;
    while (!stop_.is_set() && idle < kIdleWaits) {
      if (!os::wait_readable(s, kWaitMs)) {
        idle++;
        continue;
      }
      idle = 0;
      int length = modbus_receive(ctx, query);
      if (length == 0)
        continue;  // not a request for this server
      if (length < 0 || answer(ctx, query, length) < 0)
        break;  // gone, malformed, too slow, or not reading its answers
    }
    modbus_set_socket(ctx, -1);
    modbus_free(ctx);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase(clients_, s);
  os::close_socket(s);
  finished_.push_back(id);
}

// Checks the request against the map and answers it: refused requests get their exception and
// change nothing. The result of the send, negative when the client is gone.
int ModbusServer::answer(void *p, const uint8_t *query, int length) {
  modbus_t *ctx = ctx_of(p);
  const int h = modbus_get_header_length(ctx);
  auto refuse = [&](int exception) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_++;
    refused_++;
    return modbus_reply_exception(ctx, query, static_cast<unsigned>(exception));
  };
  if (length < h + 5)
    return refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  Request r{query[h], Table::Coils, false, be16(query + h + 1), be16(query + h + 3)};
  uint32_t most = 0;
  switch (r.function) {
    case MODBUS_FC_READ_COILS: r.table = Table::Coils, most = MODBUS_MAX_READ_BITS; break;
    case MODBUS_FC_READ_DISCRETE_INPUTS:
      r.table = Table::DiscreteInputs, most = MODBUS_MAX_READ_BITS;
      break;
    case MODBUS_FC_READ_HOLDING_REGISTERS:
      r.table = Table::HoldingRegisters, most = MODBUS_MAX_READ_REGISTERS;
      break;
    case MODBUS_FC_READ_INPUT_REGISTERS:
      r.table = Table::InputRegisters, most = MODBUS_MAX_READ_REGISTERS;
      break;
    case MODBUS_FC_WRITE_SINGLE_COIL: r.table = Table::Coils, r.write = true, r.count = 1; break;
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
      r.table = Table::HoldingRegisters, r.write = true, r.count = 1;
      break;
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
      r.table = Table::Coils, r.write = true, most = MODBUS_MAX_WRITE_BITS;
      break;
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
      r.table = Table::HoldingRegisters, r.write = true, most = MODBUS_MAX_WRITE_REGISTERS;
      break;
    default: return refuse(MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
  }
  const bool single =
      r.function == MODBUS_FC_WRITE_SINGLE_COIL || r.function == MODBUS_FC_WRITE_SINGLE_REGISTER;
  if (!single) {
    if (r.count < 1 || r.count > most)
      return refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    if (r.write) {
      uint32_t bytes = table_of_bits(r.table) ? (r.count + 7) / 8 : r.count * 2;
      if (length < h + 6 + static_cast<int>(bytes) || query[h + 5] != bytes)
        return refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
  } else if (r.function == MODBUS_FC_WRITE_SINGLE_COIL) {
    uint16_t v = be16(query + h + 3);
    if (v != 0xFF00 && v != 0x0000)
      return refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  }
  if (r.address + r.count > 65536)
    return refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
  // Every address of the request must be mapped, and writable for a write.
  for (uint32_t a = r.address; a < r.address + r.count;) {
    auto block = std::find_if(config_.map.begin(), config_.map.end(), [&](const IoBlock &b) {
      return b.table == r.table && a >= b.start && a < b.start + b.count;
    });
    if (block == config_.map.end() || (r.write && block->area != 'M'))
      return refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    a = block->start + block->count;
  }
  // The answer is libmodbus's, from a mapping of just the request's addresses.
  modbus_mapping_t *m = modbus_mapping_new_start_address(
      r.table == Table::Coils ? r.address : 0, r.table == Table::Coils ? r.count : 0,
      r.table == Table::DiscreteInputs ? r.address : 0,
      r.table == Table::DiscreteInputs ? r.count : 0,
      r.table == Table::HoldingRegisters ? r.address : 0,
      r.table == Table::HoldingRegisters ? r.count : 0,
      r.table == Table::InputRegisters ? r.address : 0,
      r.table == Table::InputRegisters ? r.count : 0);
  if (m == nullptr)
    return refuse(MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
  int rc;
  if (!r.write) {
    read_items(r, m);
    rc = modbus_reply(ctx, query, length, m);
  } else if (int exception = write_items(r, query + h); exception != 0) {
    rc = refuse(exception);
  } else {
    rc = modbus_reply(ctx, query, length, m);
  }
  modbus_mapping_free(m);
  std::lock_guard<std::mutex> lock(mutex_);
  requests_++;
  return rc;
}

// Fills the mapping with the values the request reads: %I from the host's image, %Q and %M from
// the last cycle the library published.
bool ModbusServer::read_items(const Request &r, void *p) {
  modbus_mapping_t *m = static_cast<modbus_mapping_t *>(p);
  const karvon_io_layout &l = *x_.layout;
  std::vector<uint8_t> inputs, published(size_t{l.output_bytes} + l.memory_bytes);
  inputs_.copy(inputs);
  x_.read_outputs(published.data(), static_cast<uint32_t>(published.size()), nullptr);
  auto area = [&](char a) {
    return a == 'I'   ? inputs.data()
           : a == 'Q' ? published.data()
                      : published.data() + l.output_bytes;
  };
  for (uint32_t i = 0; i < r.count; i++) {
    uint32_t a = r.address + i;
    for (const IoBlock &b : config_.map) {
      if (b.table != r.table || a < b.start || a >= b.start + b.count)
        continue;
      uint32_t k = a - b.start;
      switch (r.table) {
        case Table::Coils: m->tab_bits[i] = get_bit(area(b.area), b.at + k); break;
        case Table::DiscreteInputs: m->tab_input_bits[i] = get_bit(area(b.area), b.at + k); break;
        case Table::HoldingRegisters:
          m->tab_registers[i] = get_word(area(b.area), b.at + 2 * k);
          break;
        case Table::InputRegisters:
          m->tab_input_registers[i] = get_word(area(b.area), b.at + 2 * k);
          break;
      }
      break;
    }
  }
  return true;
}

// Hands what the request writes to the library, a run of %M bytes a block. 0, or the
// exception to answer (the library's queue of memory writes is full: busy, nothing written).
int ModbusServer::write_items(const Request &r, const uint8_t *pdu) {
  const bool single =
      r.function == MODBUS_FC_WRITE_SINGLE_COIL || r.function == MODBUS_FC_WRITE_SINGLE_REGISTER;
  const uint8_t *data = pdu + (single ? 3 : 6);
  auto bit_value = [&](uint32_t i) {
    return single ? be16(data) == 0xFF00 : ((data[i / 8] >> (i % 8)) & 1) != 0;
  };
  std::lock_guard<std::mutex> lock(memory_mutex_);
  const karvon_io_layout &l = *x_.layout;
  std::vector<uint8_t> published(size_t{l.output_bytes} + l.memory_bytes);
  uint64_t cycle = 0;
  x_.read_outputs(published.data(), static_cast<uint32_t>(published.size()), &cycle);
  const uint8_t *memory = published.data() + l.output_bytes;
  for (uint32_t i = 0; i < r.count;) {
    const uint32_t a = r.address + i;
    const IoBlock &b = *std::find_if(config_.map.begin(), config_.map.end(), [&](const IoBlock &x) {
      return x.table == r.table && a >= x.start && a < x.start + x.count;
    });
    const uint32_t n = std::min(r.count - i, b.start + b.count - a), k = a - b.start;
    uint32_t first, bytes;
    std::vector<uint8_t> run;
    if (table_of_bits(r.table)) {
      first = (b.at + k) / 8;
      bytes = (b.at + k + n - 1) / 8 - first + 1;
      // A byte this server wrote shows in the image once the cycle after the write has
      // published: until then its own copy is the newer one.
      for (uint32_t j = 0; j < bytes; j++) {
        const uint64_t written = shadow_cycle_[first + j];
        run.push_back(written != kNeverWritten && cycle < written + 2 ? memory_shadow_[first + j]
                                                                      : memory[first + j]);
      }
      for (uint32_t j = 0; j < n; j++)
        put_bit(run.data(), b.at + k + j - uint64_t{first} * 8, bit_value(i + j));
    } else {
      first = b.at + 2 * k;
      bytes = 2 * n;
      run.resize(bytes);
      for (uint32_t j = 0; j < n; j++)
        put_word(run.data(), 2 * j, be16(data + 2 * (i + j)));
    }
    if (x_.write_memory(first, run.data(), bytes) != 0)
      return MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY;
    for (uint32_t j = 0; j < bytes; j++) {
      memory_shadow_[first + j] = run[j];
      shadow_cycle_[first + j] = cycle;
    }
    i += n;
  }
  return 0;
}

std::string ModbusServer::status_text() {
  std::lock_guard<std::mutex> lock(mutex_);
  return "server " + config_.address + ":" + std::to_string(port_) + " " +
         std::to_string(clients_.size()) + (clients_.size() == 1 ? " client, " : " clients, ") +
         std::to_string(requests_) + " requests, " + std::to_string(refused_) + " refused" +
         (turned_away_ ? ", " + std::to_string(turned_away_) + " connections turned away" : "");
}

std::string ModbusServer::status_json() {
  std::lock_guard<std::mutex> lock(mutex_);
  return "{" +
         JsonFields()
             .text("address", config_.address)
             .number("port", static_cast<uint64_t>(port_))
             .number("clients", clients_.size())
             .number("connections", connections_)
             .number("requests", requests_)
             .number("refused", refused_)
             .number("turned_away", turned_away_)
             .members() +
         "}";
}

}  // namespace host
