// The Modbus TCP drivers' cost, each figure beside its floor measured in the same run:
//   lateness   the PLC at a 1 ms tick (bench/io_bench.st), how late each cycle starts against
//              the grid of its period, with the host's server, ten polled devices (bare
//              libmodbus servers on loopback, polled every 5 ms) and a client reading 100
//              registers from the server without pause, beside the same run without I/O; the
//              runs take turns, so load on the machine falls on both alike;
//   exchange   what one hand-over of the process image costs a driver's thread (a complete
//              input image written, the outputs read back) beside a copy of the same bytes;
//   round trip a read of 100 holding registers from the host's server and from a bare
//              libmodbus server by the same libmodbus client, and by mbpoll (a process per
//              read, so mostly its start) against both when it is installed.
// Usage: bench_modbus LIBRARY [divisor]  (LIBRARY is io_bench's; a divisor shortens every run)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <modbus.h>

#include "host/host.h"
#include "host/io.h"
#include "host/os.h"

using namespace host;

namespace {

using Clock = std::chrono::steady_clock;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A bare libmodbus server on a loopback port of its own: 200 holding and input registers,
// coils and discrete inputs; one client at a time, as a remote I/O device serves its master.
class BareServer {
 public:
  BareServer() {
    ctx_ = modbus_new_tcp("127.0.0.1", 0);
    mapping_ = modbus_mapping_new(200, 200, 200, 200);
    for (int i = 0; i < 200; i++)
      mapping_->tab_input_registers[i] = mapping_->tab_registers[i] = static_cast<uint16_t>(i);
    listener_ = modbus_tcp_listen(ctx_, 4);
    port_ = os::local_port(listener_);
    thread_ = std::thread([this] { serve(); });
  }
  ~BareServer() {
    stop_.store(true);
    thread_.join();
    os::close_socket(listener_);
    modbus_mapping_free(mapping_);
    modbus_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop_.load()) {
      if (!os::wait_readable(listener_, 50))
        continue;
      os::Socket s = os::accept_socket(listener_);
      if (s == os::kNoSocket)
        continue;
      modbus_set_socket(ctx_, static_cast<int>(s));
      while (!stop_.load()) {
        if (!os::wait_readable(s, 50))
          continue;
        int n = modbus_receive(ctx_, query);
        if (n < 0 || (n > 0 && modbus_reply(ctx_, query, n, mapping_) < 0))
          break;
      }
      os::close_socket(s);
    }
  }

  modbus_t *ctx_;
  modbus_mapping_t *mapping_;
  os::Socket listener_;
  int port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Lateness {
  std::vector<double> us;  // every cycle's, against the grid
  uint64_t lost = 0;       // slots that passed without a cycle of their own
};

// Stamps `cycles` cycle starts (the PLC thread's store of __tick opens each cycle) and measures
// each against the grid of its period: its lateness is how far it is past the latest grid point.
Lateness measure_cycles(const Api &api, int cycles, int64_t period_ns) {
  std::atomic_ref<uint32_t> tick(*api.tick);
  std::vector<int64_t> starts;
  starts.reserve(static_cast<size_t>(cycles));
  uint32_t last = tick.load(std::memory_order_relaxed);
  while (static_cast<int>(starts.size()) < cycles) {
    uint32_t t = tick.load(std::memory_order_relaxed);
    if (t == last)
      continue;
    starts.push_back(now_ns());
    last = t;
  }
  // The grid's phase is not known: each start's place in its period, taken around the first
  // one's, and the grid point put at the earliest starts (the 0.1 % earliest, so that a stray
  // early stamp does not move it).
  Lateness l;
  const int64_t half = period_ns / 2, ref = starts[0] % period_ns;
  std::vector<double> around;
  for (int64_t s : starts)
    around.push_back(static_cast<double>(
        ((s % period_ns - ref + half) % period_ns + period_ns) % period_ns - half));
  const double origin = percentile(around, 0.001);
  for (double a : around)
    l.us.push_back(std::max(0.0, a - origin) / 1e3);
  int64_t slots = (starts.back() - starts.front()) / period_ns + 1;
  l.lost = static_cast<uint64_t>(std::max<int64_t>(0, slots - cycles));
  return l;
}

std::string io_config(const std::vector<int> &device_ports) {
  std::string t = "[server]\nport = 0\n";
  for (size_t i = 0; i < device_ports.size(); i++)
    t += "[[device]]\nname = \"d" + std::to_string(i) +
         "\"\naddress = \"127.0.0.1\"\nport = " + std::to_string(device_ports[i]) +
         "\npoll_ms = 5\n[[device.read]]\ntable = \"input_registers\"\ncount = 2\naddress = "
         "\"%ID" +
         std::to_string(i) + "\"\n";
  return t;
}

// A client reading 100 holding registers from `port` without pause until `stop`; the count.
void read_without_pause(int port, const std::atomic<bool> &stop, uint64_t &reads) {
  modbus_t *c = modbus_new_tcp("127.0.0.1", port);
  uint16_t regs[100];
  if (modbus_connect(c) == 0)
    while (!stop.load() && modbus_read_registers(c, 0, 100, regs) == 100)
      reads++;
  modbus_close(c);
  modbus_free(c);
}

// One run of the PLC, with the drivers when `config` is given.
bool run_plc(const Api &api, const IoConfig *config, int cycles, Lateness &out, uint64_t &reads) {
  *api.common_ticktime = 1000000;
  char name[] = "bench_modbus";
  char *argv[] = {name, nullptr};
  std::unique_ptr<IoDrivers> io;
  if (config != nullptr) {
    IoExchange x{api.GetIoLayout(), api.WriteIoInputs, api.WriteIoMemory, api.ReadIoOutputs};
    std::string error;
    io = IoDrivers::create(*config, x, nullptr, error);
    if (!io) {
      std::printf("the drivers: %s\n", error.c_str());
      return false;
    }
  }
  if (api.startPLC(1, argv) != 0)
    return false;
  std::atomic<bool> stop{false};
  std::thread client;
  if (io) {
    io->start();
    client = std::thread(read_without_pause, io->server_port(), std::cref(stop), std::ref(reads));
  }
  out = measure_cycles(api, cycles, 1000000);
  stop.store(true);
  if (client.joinable())
    client.join();
  if (io)
    io->stop();
  api.stopPLC();
  return true;
}

void print_lateness(const char *what, const Lateness &l) {
  std::printf("  %-22s p50 %7.1f  p99 %7.1f  p99.9 %7.1f  max %7.1f us, %llu slots lost\n", what,
              percentile(l.us, 0.5), percentile(l.us, 0.99), percentile(l.us, 0.999),
              percentile(l.us, 1.0), static_cast<unsigned long long>(l.lost));
}

// Nanoseconds per call of `f`, the median of five runs of `n` calls.
template <typename F>
double ns_per_call(int n, F f) {
  std::vector<double> runs;
  for (int r = 0; r < 5; r++) {
    int64_t t0 = now_ns();
    for (int i = 0; i < n; i++)
      f();
    runs.push_back(static_cast<double>(now_ns() - t0) / n);
  }
  return percentile(runs, 0.5);
}

std::vector<double> round_trips(int port, int n) {
  std::vector<double> us;
  modbus_t *c = modbus_new_tcp("127.0.0.1", port);
  uint16_t regs[100];
  if (modbus_connect(c) == 0)
    for (int i = 0; i < n; i++) {
      int64_t t0 = now_ns();
      if (modbus_read_registers(c, 0, 100, regs) != 100)
        break;
      us.push_back(static_cast<double>(now_ns() - t0) / 1000.0);
    }
  modbus_close(c);
  modbus_free(c);
  return us;
}

// Wall time of one mbpoll read of 100 registers, the median of `n`; 0 without mbpoll.
double mbpoll_ms(int port, int n) {
  std::vector<double> ms;
  const std::string command = "mbpoll -m tcp -0 -1 -t 4 -r 0 -c 100 127.0.0.1 -p " +
                              std::to_string(port) + " >/dev/null 2>&1";
  for (int i = 0; i < n; i++) {
    int64_t t0 = now_ns();
    if (std::system(command.c_str()) != 0)
      return 0;
    ms.push_back(static_cast<double>(now_ns() - t0) / 1e6);
  }
  return percentile(ms, 0.5);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_modbus LIBRARY [divisor]\n");
    return 2;
  }
  const int divisor = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const std::string library = std::filesystem::absolute(argv[1]).string();
  Api api;
  std::string error;
  if (!load_library(library, false, api, error) || api.GetIoLayout == nullptr) {
    std::fprintf(stderr, "bench_modbus: %s\n",
                 error.empty() ? "no located variables" : error.c_str());
    return 3;
  }
  // The runtime keeps its retain file in the working directory: a scratch one.
  const auto scratch = std::filesystem::temp_directory_path() / "karvon-bench-modbus";
  std::filesystem::create_directories(scratch);
  std::filesystem::current_path(scratch);

  std::vector<std::unique_ptr<BareServer>> devices;
  std::vector<int> ports;
  for (int i = 0; i < 10; i++) {
    devices.push_back(std::make_unique<BareServer>());
    ports.push_back(devices.back()->port());
  }
  IoConfig config;
  if (!parse_io_config(io_config(ports), "bench", *api.GetIoLayout(), config, error)) {
    std::fprintf(stderr, "bench_modbus: %s\n", error.c_str());
    return 2;
  }

  const int cycles = std::max(100, 2500 / divisor);
  Lateness bare, with_io;
  uint64_t reads = 0;
  for (int round = 0; round < 4; round++) {
    const bool io = round % 2 == 1;
    Lateness l;
    if (!run_plc(api, io ? &config : nullptr, cycles, l, reads)) {
      std::fprintf(stderr, "bench_modbus: startPLC failed\n");
      return 1;
    }
    Lateness &into = io ? with_io : bare;
    into.us.insert(into.us.end(), l.us.begin(), l.us.end());
    into.lost += l.lost;
  }
  std::printf("cycle lateness at a 1 ms tick, %d cycles each:\n", 2 * cycles);
  print_lateness("without I/O (floor)", bare);
  print_lateness("server + 10 devices", with_io);
  std::printf("  (the server answered %llu reads of 100 registers meanwhile)\n",
              static_cast<unsigned long long>(reads));

  const karvon_io_layout &l = *api.GetIoLayout();
  std::vector<uint8_t> in(l.input_bytes), out(size_t{l.output_bytes} + l.memory_bytes), copy(out);
  const int n = std::max(1000, 200000 / divisor);
  *api.common_ticktime = 1000000;
  char name[] = "bench_modbus";
  char *plc_argv[] = {name, nullptr};
  api.startPLC(1, plc_argv);
  double write_ns = ns_per_call(n, [&] { api.WriteIoInputs(in.data(), l.input_bytes); });
  double read_ns = ns_per_call(
      n, [&] { api.ReadIoOutputs(out.data(), static_cast<uint32_t>(out.size()), nullptr); });
  double copy_ns = ns_per_call(n, [&] {
    std::memcpy(copy.data(), out.data(), out.size());
    std::memcpy(out.data(), in.data(), in.size());
    asm volatile("" : : "r"(copy.data()) : "memory");
  });
  api.stopPLC();
  std::printf("exchange of the image (%u input bytes, %zu output and memory bytes), per call:\n",
              l.input_bytes, out.size());
  std::printf(
      "  WriteIoInputs %.0f ns, ReadIoOutputs %.0f ns; a copy of the same bytes %.0f ns "
      "(floor)\n",
      write_ns, read_ns, copy_ns);

  // The server as a client sees it, beside a bare libmodbus server.
  IoConfig server_only = config;
  server_only.devices.clear();
  IoExchange x{api.GetIoLayout(), api.WriteIoInputs, api.WriteIoMemory, api.ReadIoOutputs};
  api.startPLC(1, plc_argv);
  std::unique_ptr<IoDrivers> io = IoDrivers::create(server_only, x, nullptr, error);
  io->start();
  const int trips = std::max(200, 5000 / divisor);
  std::vector<double> ours = round_trips(io->server_port(), trips);
  std::vector<double> floor = round_trips(devices[0]->port(), trips);
  std::printf("round trip of a read of 100 holding registers, %d reads:\n", trips);
  std::printf("  bare libmodbus server  p50 %7.1f  p99 %7.1f us (floor)\n", percentile(floor, 0.5),
              percentile(floor, 0.99));
  std::printf("  the host's server      p50 %7.1f  p99 %7.1f us\n", percentile(ours, 0.5),
              percentile(ours, 0.99));
  const int runs = std::max(5, 20 / divisor);
  double mb_floor = mbpoll_ms(devices[0]->port(), runs);
  if (mb_floor > 0)
    std::printf("  mbpoll, a process per read: bare server %.2f ms (floor), the host's %.2f ms\n",
                mb_floor, mbpoll_ms(io->server_port(), runs));
  io->stop();
  api.stopPLC();
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  std::filesystem::remove_all(scratch);
  return 0;
}
