// What one scan cycle costs the PLC thread, beside the floor of each figure measured in the same
// run, against the shipped library:
//   instructions per idle cycle and per cycle tracing every debug row, counted by callgrind on
//   the PLC thread (everything inside PlcLoop), beside a bare loop of clock_nanosleep with
//   TIMER_ABSTIME and one clock_gettime, counted the same way;
//   system calls per idle cycle and per tracing cycle, counted by strace on the running
//   library (natively, where clock readings are no system calls), beside the bare loop's one.
// Instruction counts are deterministic: each figure is the difference of two runs of different
// lengths divided by the difference of their cycle counts, so start and stop fall out.
//
// Usage:
//   bench_cycle_cost                       prints the figures (needs valgrind and strace)
//   bench_cycle_cost --bound IDLE TRACE    also fails unless the instruction counts are at most
//                                          IDLE and TRACE (used by the test suite)
//   bench_cycle_cost --run MODE CYCLES     one measured run (MODE: idle, trace, bare), started
//                                          by the driver under callgrind or strace
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "callgrind.h"
#include "karvon.h"

namespace {

constexpr int64_t kPeriodNs = 2000000;  // long enough for a cycle under callgrind
constexpr int kShortRun = 100, kLongRun = 300;

// ---- the measured runs ------------------------------------------------------------------------

uint32_t current_tick() {
  return std::atomic_ref<uint32_t>(__tick).load(std::memory_order_relaxed);
}

void pause_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void wait_for_tick(uint32_t tick) {
  while (current_tick() < tick)
    pause_ms(1);
}

int rows_seen = 0;
void count_row(const VariableDescriptor *) { ++rows_seen; }

// The host side of tracing: takes and frees every buffer until told to stop.
void trace_host(const std::atomic<bool> &stop) {
  while (!stop.load()) {
    uint32_t tick = 0, size = 0;
    void *data = nullptr;
    if (GetDebugData(&tick, &size, &data) != 0)
      return;
    FreeDebugData();
  }
}

// Marks the window the syscall count is taken over: the driver looks for this call.
void mark_window() { syscall(SYS_getppid); }

int run_plc(bool trace, int cycles) {
  common_ticktime__ = static_cast<uint64_t>(kPeriodNs);
  if (startPLC(0, nullptr) != 0) {
    std::printf("startPLC failed\n");
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread host;
  if (trace) {
    __for_each_variable_do(count_row);
    suspendDebug(0);
    for (int row = 0; row < rows_seen; ++row)
      RegisterDebugVariable(static_cast<uint32_t>(row), nullptr);
    resumeDebug();
    host = std::thread(trace_host, std::cref(stop));
  }
  uint32_t first = current_tick() + 5;  // past start-up
  wait_for_tick(first);
  mark_window();
  uint32_t from = current_tick();
  wait_for_tick(from + static_cast<uint32_t>(cycles));
  uint32_t to = current_tick();
  mark_window();
  stop.store(true);
  if (host.joinable())
    host.join();
  stopPLC();
  std::printf("window %u\ncycles %u\n", to - from, current_tick());
  return 0;
}

extern "C" __attribute__((noinline)) void bench_bare_sleep_loop(int cycles) {
  timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  for (int k = 0; k < cycles; ++k) {
    at.tv_nsec += kPeriodNs;
    if (at.tv_nsec >= 1000000000) {
      at.tv_nsec -= 1000000000;
      at.tv_sec += 1;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
  }
}

extern "C" __attribute__((noinline)) void bench_bare_clock_reads(int reads) {
  for (int k = 0; k < reads; ++k) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    asm volatile("" : : "r"(&now) : "memory");
  }
}

// The loop runs on a thread of its own, as the PLC's does, so that the window's count leaves out
// the marking thread.
int run_bare(int cycles) {
  std::atomic<bool> go{false}, done{false};
  std::thread loop([&] {
    while (!go.load())
      pause_ms(1);
    bench_bare_sleep_loop(cycles);
    done.store(true);
    while (go.load())
      pause_ms(1);
  });
  mark_window();
  go.store(true);
  while (!done.load())
    pause_ms(1);
  mark_window();
  go.store(false);
  loop.join();
  bench_bare_clock_reads(cycles);
  std::printf("window %d\ncycles %d\n", cycles, cycles);
  return 0;
}

// ---- the driver -------------------------------------------------------------------------------

std::string g_self, g_scratch;

long value_after(const std::string &text, const char *key) {
  size_t at = text.find(key);
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + std::strlen(key));
}

// Inclusive instructions of each named function in one callgrind run, and its cycle count.
struct Profile {
  long cycles = -1;
  std::map<std::string, double> inclusive;
};

Profile profile(const char *mode, int cycles, const std::vector<std::string> &functions) {
  Profile p;
  std::string out_file = g_scratch + "/callgrind." + mode + "." + std::to_string(cycles);
  std::string run = "cd " + g_scratch + " && LD_BIND_NOW=1 valgrind -q --tool=callgrind" +
                    " --toggle-collect=PlcLoop --toggle-collect='bench_bare_*'" +
                    " --callgrind-out-file=" + out_file + " " + g_self + " --run " + mode + " " +
                    std::to_string(cycles) + " 2>&1";
  p.cycles = value_after(read_command(run), "cycles ");
  p.inclusive = inclusive_costs(out_file, functions);
  std::remove(out_file.c_str());
  return p;
}

// Per-cycle inclusive cost of each function: the difference of a long and a short run.
std::map<std::string, double> per_cycle(const char *mode, const std::vector<std::string> &fns,
                                        bool &ok) {
  Profile shorter = profile(mode, kShortRun, fns), longer = profile(mode, kLongRun, fns);
  std::map<std::string, double> cost;
  if (shorter.cycles <= 0 || longer.cycles <= shorter.cycles) {
    ok = false;
    return cost;
  }
  for (const std::string &f : fns)
    cost[f] = (longer.inclusive[f] - shorter.inclusive[f]) /
              static_cast<double>(longer.cycles - shorter.cycles);
  return cost;
}

// System calls per cycle in the marked window: every call of the threads other than the one
// that marks it, natively under strace.
double syscalls_per_cycle(const char *mode, int cycles, bool &ok) {
  std::string trace_file = g_scratch + "/strace." + mode;
  std::string output =
      read_command("cd " + g_scratch + " && strace -f -qq -o " + trace_file + " " + g_self +
                   " --run " + mode + " " + std::to_string(cycles) + " 2>&1");
  long window = value_after(output, "window ");
  FILE *in = std::fopen(trace_file.c_str(), "r");
  if (!in || window <= 0) {
    std::printf("strace run of %s: %s\n", mode, output.c_str());
    ok = false;
    if (in)
      std::fclose(in);
    return 0;
  }
  char line[4096];
  int marks = 0;
  long marker = -1, calls = 0;
  while (std::fgets(line, sizeof line, in) != nullptr && marks < 2) {
    long tid = std::atol(line);
    const char *call = std::strchr(line, ' ');
    if (!call)
      continue;
    while (*call == ' ')  // the thread id is padded to a width
      ++call;
    if (std::strncmp(call, "getppid(", 8) == 0) {
      marker = tid;
      ++marks;
      continue;
    }
    // A call that blocked shows as a start and a "resumed" line: count it once.
    if (marks == 1 && tid != marker && std::strncmp(call, "<...", 4) != 0)
      ++calls;
  }
  std::fclose(in);
  std::remove(trace_file.c_str());
  if (marks < 2) {
    std::printf("strace run of %s: the window's marks are missing\n", mode);
    ok = false;
    return 0;
  }
  return static_cast<double>(calls) / static_cast<double>(window);
}

double sum(std::map<std::string, double> &cost, std::initializer_list<const char *> names) {
  double total = 0;
  for (const char *n : names)
    total += cost[n];
  return total;
}

int drive(long idle_bound, long trace_bound) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0)
    return 1;
  self[n] = '\0';
  g_self = self;
  char scratch[] = "/tmp/karvon-cycle-cost-XXXXXX";
  if (mkdtemp(scratch) == nullptr)
    return 1;
  g_scratch = scratch;

  const std::vector<std::string> plc = {"PlcLoop",
                                        "PLC_timer_notify",
                                        "config_run__",
                                        "PLC_GetTime",
                                        "TryEnterDebugSection",
                                        "LeaveDebugSection",
                                        "__retrieve_py_ext",
                                        "__publish_py_ext",
                                        "py_ext_begin_cycle()",
                                        "__PythonEvalFB",
                                        "retain_save_cycle_now()",
                                        "__publish_debug",
                                        "InitiateDebugTransfer"};
  const std::vector<std::string> bare = {"bench_bare_sleep_loop", "bench_bare_clock_reads"};
  bool ok = true;
  auto idle = per_cycle("idle", plc, ok);
  auto trace = per_cycle("trace", plc, ok);
  auto floor = per_cycle("bare", bare, ok);
  if (!ok) {
    std::printf("a callgrind run failed (is valgrind installed?)\n");
    return 1;
  }
  std::printf("Instructions on the PLC thread per cycle (callgrind), %.0f ms period:\n",
              kPeriodNs / 1e6);
  std::printf("  %-44s %8.0f\n", "idle cycle", idle["PlcLoop"]);
  std::printf("    %-42s %8.0f\n", "timer wait and loop",
              idle["PlcLoop"] - idle["PLC_timer_notify"]);
  std::printf("    %-42s %8.0f\n", "application (config_run__)", idle["config_run__"]);
  std::printf("    %-42s %8.0f\n", "wall clock readings (PLC_GetTime)", idle["PLC_GetTime"]);
  std::printf("    %-42s %8.0f\n", "debug section try and give",
              sum(idle, {"TryEnterDebugSection", "LeaveDebugSection"}));
  // The cycle leaves the try to its first evaluating block; this application has none.
  std::printf("    %-42s %8.0f\n", "Python lock try and give",
              sum(idle, {"__retrieve_py_ext", "py_ext_begin_cycle()", "__PythonEvalFB",
                         "__publish_py_ext"}));
  // With nothing retained the cycle makes no call for it.
  std::printf("    %-42s %8.0f\n", "retain save decision", idle["retain_save_cycle_now()"]);
  std::printf("  %-44s %8.0f\n", "cycle tracing all debug rows", trace["PlcLoop"]);
  std::printf("    %-42s %8.0f\n", "debug publication (__publish_debug)", trace["__publish_debug"]);
  std::printf("      %-40s %8.0f\n", "debug section try and give",
              sum(trace, {"TryEnterDebugSection", "LeaveDebugSection"}));
  std::printf("      %-40s %8.0f\n", "debug-data signal, waking the host",
              trace["InitiateDebugTransfer"]);
  std::printf("  floor: %-37s %8.0f\n", "bare clock_nanosleep(TIMER_ABSTIME) loop",
              floor["bench_bare_sleep_loop"]);
  std::printf("  floor: %-37s %8.0f\n", "one clock_gettime", floor["bench_bare_clock_reads"]);
  std::printf("  idle cycle / bare loop: %.1fx\n",
              idle["PlcLoop"] / floor["bench_bare_sleep_loop"]);

  bool bounded = idle_bound < 0 || (idle["PlcLoop"] <= static_cast<double>(idle_bound) &&
                                    trace["PlcLoop"] <= static_cast<double>(trace_bound));
  if (idle_bound >= 0) {
    std::printf("bounds: idle <= %ld, trace <= %ld: %s\n", idle_bound, trace_bound,
                bounded ? "met" : "NOT met");
  } else {
    bool strace_ok = true;
    double idle_calls = syscalls_per_cycle("idle", 500, strace_ok);
    double trace_calls = syscalls_per_cycle("trace", 500, strace_ok);
    double bare_calls = syscalls_per_cycle("bare", 500, strace_ok);
    if (strace_ok) {
      std::printf("System calls per cycle, all threads but the caller's (strace, native):\n");
      std::printf("  %-44s %8.2f\n", "idle cycle", idle_calls);
      std::printf("  %-44s %8.2f\n", "cycle tracing all debug rows (wakes the host)", trace_calls);
      std::printf("  floor: %-37s %8.2f\n", "bare clock_nanosleep loop", bare_calls);
    } else {
      std::printf("system calls: an strace run failed (is strace installed?)\n");
    }
  }
  rmdir(g_scratch.c_str());
  return bounded ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "--run") == 0) {
    int cycles = std::atoi(argv[3]);
    if (std::strcmp(argv[2], "bare") == 0)
      return run_bare(cycles);
    return run_plc(std::strcmp(argv[2], "trace") == 0, cycles);
  }
  if (argc == 4 && std::strcmp(argv[1], "--bound") == 0)
    return drive(std::atol(argv[2]), std::atol(argv[3]));
  if (argc == 1)
    return drive(-1, -1);
  std::printf("usage: %s [--bound IDLE TRACE | --run idle|trace|bare CYCLES]\n", argv[0]);
  return 2;
}
