// Start/stop soak: starts and stops the PLC many times at a 1 ms tick while host threads use the
// debugger (registering, forcing, GetDebugData/FreeDebugData), the log (writing and reading)
// and the Python bridge (a thread serving PythonIterator, another taking and giving the Python
// lock), all at once. After every stop the platform layer's count of open handles must be back
// where it was before the start, and (under AddressSanitizer) nothing may leak by the end. A
// watchdog ends the run with a failure and every thread's stack when a round stops making
// progress: a deadlock.
//
//   soak [--rounds N] [--seed S] [--watchdog-s T] [--registrars N] [--host-stops-first]
//
// --registrars: how many more host threads only change the registrations (1 by default), so
// that threads contend for the debug section.
// By default the host threads go on using the library while stopPLC runs, as a host that does
// not coordinate its threads with the stop would: each ends when a call of its fails or, for
// the calls that never wait, when the round is over. With --host-stops-first the host asks its
// threads to finish and joins them before it calls stopPLC; only the Python thread, whose
// PythonIterator waits until the stop releases it, crosses the stop.
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "karvon.h"
#include "platform/test_hooks.h"

extern char **environ;

namespace {

// ---- figures ----------------------------------------------------------------------------------

enum Kind {
  kStart,
  kStop,
  kSuspend,
  kResume,
  kRegister,
  kForce,
  kGetData,
  kFreeData,
  kLogWrite,
  kLogRead,
  kIterator,
  kLock,
  kReschedule,
  kKinds
};
const char *const kKindNames[kKinds] = {"startPLC",
                                        "stopPLC",
                                        "suspendDebug",
                                        "resumeDebug",
                                        "RegisterDebugVariable",
                                        "  of them forcing",
                                        "GetDebugData",
                                        "FreeDebugData",
                                        "LogMessage",
                                        "GetLogMessage",
                                        "PythonIterator",
                                        "LockPython/UnLockPython",
                                        "nRT_reschedule"};
std::atomic<uint64_t> calls[kKinds];

void count(Kind k) { calls[k].fetch_add(1, std::memory_order_relaxed); }

// ---- options ----------------------------------------------------------------------------------

struct Options {
  uint64_t rounds = 1000;
  uint32_t seed = 1;
  int watchdog_s = 60;
  bool host_stops_first = false;
  int registrars = 1;  // host threads that only change the registrations
};

// ---- the watchdog -----------------------------------------------------------------------------

std::mutex watch_mutex;
std::condition_variable watch_changed;
uint64_t watch_progress = 0;  // raised at every step of the main thread
const char *watch_phase = "starting";
uint64_t watch_round = 0;
bool watch_done = false;

void step(const char *phase, uint64_t round) {
  std::lock_guard<std::mutex> lock(watch_mutex);
  ++watch_progress;
  watch_phase = phase;
  watch_round = round;
  watch_changed.notify_all();
}

// Every thread's stack, from a debugger attached to this process.
void print_stacks() {
  std::string pid = std::to_string(getpid());
  const char *argv[] = {"gdb",  "-batch", "-nx", "-p", pid.c_str(), "-ex", "thread apply all bt",
                        nullptr};
  pid_t child;
  if (posix_spawnp(&child, "gdb", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
    std::fprintf(stderr, "soak: gdb cannot be started; no stacks\n");
    return;
  }
  int status;
  waitpid(child, &status, 0);
}

void watchdog(int seconds) {
  std::unique_lock<std::mutex> lock(watch_mutex);
  for (;;) {
    uint64_t seen = watch_progress;
    bool moved = watch_changed.wait_for(lock, std::chrono::seconds(seconds),
                                        [&] { return watch_done || watch_progress != seen; });
    if (watch_done)
      return;
    if (!moved) {
      std::fprintf(stderr, "soak: FAILED: no progress for %d s in round %llu (%s): deadlock\n",
                   seconds, static_cast<unsigned long long>(watch_round), watch_phase);
      std::fflush(stderr);
      print_stacks();
      std::fflush(stdout);
      _exit(2);
    }
  }
}

// ---- one round --------------------------------------------------------------------------------

struct Round {
  uint64_t number;
  std::atomic<bool> host_stop{false};   // --host-stops-first: the host asks its threads to end
  std::atomic<bool> round_over{false};  // the stop has returned: threads that never wait end
  // Progress of this round, for the main thread to wait on before it stops the PLC.
  std::mutex mutex;
  std::condition_variable changed;
  int buffers = 0, writes = 0, reads = 0, locks = 0;
  bool enough() const { return buffers >= 2 && writes >= 1 && reads >= 1 && locks >= 1; }
  void note(int Round::*counter) {
    std::lock_guard<std::mutex> lock(mutex);
    if (this->*counter < 2) {
      ++(this->*counter);
      changed.notify_all();
    }
  }
  bool ending() const { return host_stop.load() || round_over.load(); }
};

std::mt19937 rng_for(const Options &opt, const Round &r, int thread) {
  std::seed_seq seq{opt.seed, static_cast<uint32_t>(r.number), static_cast<uint32_t>(thread)};
  return std::mt19937(seq);
}

// The application's rows: 0-2, 5 and 6 are WORDs (code 3), the others BOOLs (code 15).
uint32_t width_of_row(uint32_t row) { return row <= 2 || row == 5 || row == 6 ? 2 : 1; }

// Holding the debug section: a new set of traced rows, some of them forced.
bool register_variables(std::mt19937 &rng) {
  count(kSuspend);
  if (suspendDebug(0) != 0)
    return false;
  ResetDebugVariables();
  int n = 1 + static_cast<int>(rng() % 20);
  for (int i = 0; i < n; ++i) {
    uint32_t row = rng() % 15;
    uint8_t value[2] = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
    bool force = rng() % 4 == 0;
    if (width_of_row(row) == 1)
      value[0] &= 1;
    count(kRegister);
    if (force)
      count(kForce);
    if (RegisterDebugVariable(row, force ? value : nullptr) != 0) {
      std::fprintf(stderr, "soak: FAILED: a registration of %d variables was refused\n", n);
      std::exit(1);
    }
  }
  count(kResume);
  resumeDebug();
  return true;
}

// The natural loop of a host serving trace buffers: take one, read it in place, free it, until
// a wait fails. A stop releases a waiting call with an empty buffer.
void debugger_thread(const Options &opt, Round &r) {
  std::mt19937 rng = rng_for(opt, r, 0);
  uint64_t served = 0;
  while (!r.ending()) {
    if (served % 8 == 0 && !register_variables(rng))
      return;
    uint32_t tick, size;
    void *buffer;
    count(kGetData);
    if (GetDebugData(&tick, &size, &buffer) != 0)
      return;
    if (size > 4095) {
      std::fprintf(stderr, "soak: FAILED: a trace buffer of %u bytes\n", size);
      std::exit(1);
    }
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < size; ++i)
      sum = sum + static_cast<const uint8_t *>(buffer)[i];
    count(kFreeData);
    FreeDebugData();
    ++served;
    r.note(&Round::buffers);
  }
}

// Another host thread changing what is traced and forced, contending for the debug section.
void registrar_thread(const Options &opt, Round &r, int index) {
  std::mt19937 rng = rng_for(opt, r, 10 + index);
  while (!r.ending() && register_variables(rng)) {
    count(kReschedule);
    nRT_reschedule();
  }
}

void log_writer_thread(const Options &opt, Round &r) {
  std::mt19937 rng = rng_for(opt, r, 1);
  std::vector<char> text(LOG_MAX_MESSAGE_SIZE, 'x');
  while (!r.ending()) {
    uint32_t size = rng() % 64 == 0 ? rng() % LOG_MAX_MESSAGE_SIZE : rng() % 200;
    count(kLogWrite);
    LogMessage(static_cast<uint8_t>(rng() % LOG_LEVELS), text.data(), size);
    r.note(&Round::writes);
  }
}

void log_reader_thread(const Options &opt, Round &r) {
  std::mt19937 rng = rng_for(opt, r, 2);
  std::vector<char> text(LOG_BUFFER_SIZE);
  while (!r.ending()) {
    auto level = static_cast<uint8_t>(rng() % LOG_LEVELS);
    uint32_t newest = GetLogCount(level);
    uint32_t tick;
    int32_t sec, nsec;
    count(kLogRead);
    uint32_t size = GetLogMessage(level, newest - 1 - rng() % 4, text.data(),
                                  static_cast<uint32_t>(text.size()), &tick, &sec, &nsec);
    if (size > LOG_MAX_MESSAGE_SIZE) {
      std::fprintf(stderr, "soak: FAILED: a log message of %u bytes\n", size);
      std::exit(1);
    }
    r.note(&Round::reads);
  }
}

// Serves PythonIterator until it gives null, which the stop makes it do.
void python_thread() {
  char *previous = nullptr;
  static char answer[] = "42";
  for (;;) {
    count(kIterator);
    char *script = PythonIterator(previous, nullptr);
    if (script == nullptr)
      return;
    previous = answer;
  }
}

// A host looking at the Python side's state takes the lock briefly, now and then.
void python_lock_thread(Round &r) {
  while (!r.ending()) {
    count(kLock);
    if (LockPython() != 0)
      return;
    UnLockPython();
    r.note(&Round::locks);
    count(kReschedule);
    nRT_reschedule();
  }
}

void fail(const char *what, uint64_t round) {
  std::fprintf(stderr, "soak: FAILED in round %llu: %s\n", static_cast<unsigned long long>(round),
               what);
  std::exit(1);
}

void run_round(const Options &opt, uint64_t number) {
  Round r;
  r.number = number;
  unsigned handles = seam_open_handles();
  step("startPLC", number);
  common_ticktime__ = 1000000;
  count(kStart);
  if (startPLC(0, nullptr) != 0)
    fail("startPLC failed", number);

  std::thread python(python_thread);
  std::vector<std::thread> host;
  host.emplace_back(debugger_thread, std::cref(opt), std::ref(r));
  host.emplace_back(log_writer_thread, std::cref(opt), std::ref(r));
  host.emplace_back(log_reader_thread, std::cref(opt), std::ref(r));
  host.emplace_back(python_lock_thread, std::ref(r));
  for (int i = 0; i < opt.registrars; ++i)
    host.emplace_back(registrar_thread, std::cref(opt), std::ref(r), i);
  step("waiting for the host threads to get going", number);
  {
    std::unique_lock<std::mutex> lock(r.mutex);
    r.changed.wait(lock, [&] { return r.enough(); });
  }

  if (opt.host_stops_first) {
    step("joining the host threads before the stop", number);
    r.host_stop.store(true);
    for (std::thread &t : host)
      t.join();
  }
  step("stopPLC", number);
  count(kStop);
  stopPLC();
  r.round_over.store(true);
  step("joining the threads after the stop", number);
  python.join();
  if (!opt.host_stops_first)
    for (std::thread &t : host)
      t.join();
  step("counting handles", number);
  unsigned after = seam_open_handles();
  if (after != handles) {
    std::fprintf(stderr, "soak: FAILED in round %llu: %u handles open after the stop, %u before\n",
                 static_cast<unsigned long long>(number), after, handles);
    std::exit(1);
  }
}

bool parse(int argc, char **argv, Options &opt) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool more = i + 1 < argc;
    if (a == "--rounds" && more)
      opt.rounds = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--seed" && more)
      opt.seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    else if (a == "--watchdog-s" && more)
      opt.watchdog_s = std::atoi(argv[++i]);
    else if (a == "--registrars" && more)
      opt.registrars = std::atoi(argv[++i]);
    else if (a == "--host-stops-first")
      opt.host_stops_first = true;
    else
      return false;
  }
  return opt.rounds > 0 && opt.watchdog_s > 0 && opt.registrars >= 0;
}

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  if (!parse(argc, argv, opt)) {
    std::fprintf(stderr,
                 "usage: soak [--rounds N] [--seed S] [--watchdog-s T] [--registrars N] "
                 "[--host-stops-first]\n");
    return 2;
  }
  // Lets the watchdog's debugger attach where ptrace is limited to descendants.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::thread dog(watchdog, opt.watchdog_s);
  auto began = std::chrono::steady_clock::now();
  for (uint64_t round = 1; round <= opt.rounds; ++round)
    run_round(opt, round);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  {
    std::lock_guard<std::mutex> lock(watch_mutex);
    watch_done = true;
    watch_changed.notify_all();
  }
  dog.join();

  std::printf(
      "soak: %llu rounds at a 1 ms tick in %.1f s (%s), handles back to base after every stop\n",
      static_cast<unsigned long long>(opt.rounds), seconds,
      opt.host_stops_first ? "host threads joined before each stop"
                           : "host threads running across each stop");
  for (int k = 0; k < kKinds; ++k)
    std::printf("  %-24s %12llu\n", kKindNames[k],
                static_cast<unsigned long long>(calls[k].load()));
  return 0;
}
