// Cycle timing: how late each cycle starts against its own slot of the ideal grid of its period,
// at 1 ms for 5000 cycles and at 10 ms for 1000 cycles, for three loops measured in the same run:
//   plain    a loop of absolute-deadline waits, the machine's limit (clock_nanosleep with
//            TIMER_ABSTIME; on Windows a periodic waitable timer), which like the timer never
//            catches up: after a late wake it waits for the first grid point still ahead;
//   timer    PlcLoop's wait as it is: the runtime's timer PLC_timer armed by PLC_SetTimer and
//            waited on with WaitForSingleObject, on a thread created by CreateThread after
//            timeBeginPeriod(1), as startPLC does;
//   runtime  the running runtime (startPLC), seen from the host: the cycle is re-phased with
//            PLC_SetTimer at a known instant, and a host thread spinning on __tick stamps
//            every cycle start (it adds well under a microsecond).
// The loops take turns in rounds of a tenth of the cycles each, in an order that rotates from
// round to round, so that load on the machine falls on all three alike.
// A cycle's slot is the latest grid point at or before its start (the expiry that released it);
// a stall therefore costs the cycles after it nothing, and shows as lost slots instead.
// Figures per loop: lateness p50, p99, p99.9 and max in microseconds; the drift of lateness,
// in microseconds per cycle; and the slots that passed without a cycle of their own.
// Usage: bench_cycle_timing [divisor [rounds]]  (divides the cycle counts and sets the number of
// rounds, 10 by default, for a quick look; the test command runs a small one)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "karvon.h"

#ifdef _WIN32
#include <direct.h>
#else
#include <errno.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
int64_t now_ns() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER count;
  QueryPerformanceCounter(&count);
  int64_t c = count.QuadPart;
  return c / frequency * 1000000000 + c % frequency * 1000000000 / frequency;
}
#else
int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
#endif

// One round of one loop: the grid is origin + k * period, k = 1, 2, ...
struct Round {
  int64_t period_ns;
  int cycles;
  int64_t origin_ns;
  std::vector<int64_t> starts_ns;  // each cycle's start, filled in by the loop
  bool failed;
};

struct Figures {
  double p50, p99, p999, max, drift;  // microseconds, drift per cycle
  int lost;
};

// What the rounds of one loop add up to.
struct Tally {
  std::vector<int64_t> lateness_ns;
  std::vector<double> slopes_ns;  // lateness change per cycle, of every pair within a round
  int lost = 0;
};

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

/* Lateness against each cycle's own slot, and the slots lost between cycles. The drift is the
 * median slope over every pair of cycles of a round (Theil-Sen): a burst of load on the machine,
 * which throws a least-squares slope far off, hardly moves it. */
void add_round(Tally &tally, const Round &round) {
  std::vector<int64_t> lateness;
  int64_t previous_slot = 0;
  for (int k = 1; k <= round.cycles; ++k) {
    int64_t start = round.starts_ns[k - 1];
    int64_t slot = std::max<int64_t>((start - round.origin_ns) / round.period_ns, 1);
    if (slot > previous_slot + 1)
      tally.lost += static_cast<int>(slot - previous_slot - 1);
    lateness.push_back(start - (round.origin_ns + slot * round.period_ns));
    previous_slot = slot;
  }
  for (size_t i = 0; i < lateness.size(); ++i)
    for (size_t j = i + 1; j < lateness.size(); ++j)
      tally.slopes_ns.push_back(static_cast<double>(lateness[j] - lateness[i]) /
                                static_cast<double>(j - i));
  tally.lateness_ns.insert(tally.lateness_ns.end(), lateness.begin(), lateness.end());
}

double percentile_us(const std::vector<int64_t> &sorted, double q) {
  size_t rank = static_cast<size_t>(q * static_cast<double>(sorted.size()) + 0.999999);
  rank = std::clamp<size_t>(rank, 1, sorted.size());
  return static_cast<double>(sorted[rank - 1]) / 1000.0;
}

Figures summarise(const Tally &tally) {
  std::vector<int64_t> sorted = tally.lateness_ns;
  std::sort(sorted.begin(), sorted.end());
  return Figures{percentile_us(sorted, 0.50),      percentile_us(sorted, 0.99),
                 percentile_us(sorted, 0.999),     static_cast<double>(sorted.back()) / 1000.0,
                 median(tally.slopes_ns) / 1000.0, tally.lost};
}

DWORD WINAPI plain_loop(LPVOID arg) {
  auto *round = static_cast<Round *>(arg);
  const int64_t period = round->period_ns;
#ifdef _WIN32
  HANDLE timer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
  LARGE_INTEGER due;
  due.QuadPart = -(period / 100);
  round->origin_ns = now_ns();
  SetWaitableTimer(timer, &due, static_cast<LONG>(period / 1000000), nullptr, nullptr, FALSE);
  for (int k = 1; k <= round->cycles; ++k) {
    WaitForSingleObject(timer, INFINITE);
    round->starts_ns[k - 1] = now_ns();
  }
  CloseHandle(timer);
#else
  round->origin_ns = now_ns();
  int64_t point = 1;
  for (int k = 1; k <= round->cycles; ++k) {
    int64_t deadline = round->origin_ns + point * period;
    timespec at{static_cast<time_t>(deadline / 1000000000),
                static_cast<long>(deadline % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    int64_t start = now_ns();
    round->starts_ns[k - 1] = start;
    point = (start - round->origin_ns) / period + 1;  // the first grid point still ahead
  }
#endif
  return 0;
}

DWORD WINAPI timer_loop(LPVOID arg) {
  auto *round = static_cast<Round *>(arg);
  round->origin_ns = now_ns();
  PLC_SetTimer(round->period_ns, static_cast<uint64_t>(round->period_ns));
  for (int k = 1; k <= round->cycles; ++k) {
    if (WaitForSingleObject(PLC_timer, INFINITE) != WAIT_OBJECT_0) {
      round->failed = true;
      return 1;
    }
    round->starts_ns[k - 1] = now_ns();
  }
  return 0;
}

bool run_on_thread(LPTHREAD_START_ROUTINE loop, Round &round) {
  HANDLE thread = CreateThread(nullptr, 0, loop, &round, 0, nullptr);
  if (thread == nullptr)
    return false;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return !round.failed;
}

bool measure_plain(Round &round) { return run_on_thread(plain_loop, round); }

bool measure_timer(Round &round) {
  PLC_timer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
  if (PLC_timer == nullptr)
    return false;
  bool ok = run_on_thread(timer_loop, round);
  CloseHandle(PLC_timer);
  PLC_timer = nullptr;
  return ok;
}

bool measure_runtime(Round &round) {
  common_ticktime__ = static_cast<uint64_t>(round.period_ns);
  if (startPLC(0, nullptr) != 0)
    return false;
  std::atomic_ref<uint32_t> tick(__tick);  // the PLC thread's first store in every cycle
  round.origin_ns = now_ns();
  PLC_SetTimer(round.period_ns, static_cast<uint64_t>(round.period_ns));
  uint32_t last = tick.load(std::memory_order_relaxed);
  for (int seen = 0; seen < round.cycles;) {
    uint32_t now_tick = tick.load(std::memory_order_relaxed);
    if (now_tick == last)
      continue;
    round.starts_ns[seen++] = now_ns();
    last = now_tick;
  }
  stopPLC();
  return true;
}

void print_row(const char *period, const char *loop, int cycles, const Figures &f) {
  printf("%-6s %-8s %7d %9.1f %9.1f %9.1f %9.1f %10.4f %7d\n", period, loop, cycles, f.p50, f.p99,
         f.p999, f.max, f.drift, f.lost);
}

// The runtime keeps its retain file in the working directory: use a scratch one.
void enter_scratch_directory() {
#ifdef _WIN32
  _mkdir("bench_cycle_timing.tmp");
  if (_chdir("bench_cycle_timing.tmp") != 0)
    printf("note: running in the current directory\n");
#else
  char dir[] = "/tmp/karvon-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0)
    printf("note: running in the current directory\n");
#endif
}

void leave_scratch_directory() {
  remove("retain_buffer_file");
  remove("retain_buffer_file.bak");
  char here[4096];
#ifdef _WIN32
  if (_getcwd(here, sizeof here) != nullptr && _chdir("..") == 0)
    _rmdir(here);
#else
  if (getcwd(here, sizeof here) != nullptr && chdir("/") == 0)
    rmdir(here);
#endif
}

}  // namespace

int main(int argc, char **argv) {
  const int divisor = argc > 1 ? std::max(1, atoi(argv[1])) : 1;
  const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 10;
  enter_scratch_directory();
  timeBeginPeriod(1);  // as startPLC does, before the loop threads are created
  struct Setting {
    const char *name;
    int64_t period_ns;
    int cycles;
  };
  const Setting settings[] = {{"1 ms", 1000000, 5000}, {"10 ms", 10000000, 1000}};
  printf(
      "Lateness of each cycle start against its own slot of the ideal grid, in "
      "microseconds; drift in microseconds per cycle; lost: slots without a cycle.\n");
  printf("%-6s %-8s %7s %9s %9s %9s %9s %10s %7s\n", "period", "loop", "cycles", "p50", "p99",
         "p99.9", "max", "drift", "lost");
  bool all_met = true;
  for (const Setting &s : settings) {
    const int per_round = std::max(10, s.cycles / divisor / rounds);
    Tally plain, timer, runtime;
    bool runtime_ran = true;
    for (int r = 0; r < rounds; ++r) {
      for (int turn = 0; turn < 3; ++turn) {
        Round round{s.period_ns, per_round, 0, std::vector<int64_t>(per_round), false};
        switch ((r + turn) % 3) {
          case 0:
            if (!measure_plain(round)) {
              printf("%s: the plain loop could not run\n", s.name);
              return 1;
            }
            add_round(plain, round);
            break;
          case 1:
            if (!measure_timer(round)) {
              printf("%s: the timer loop could not run\n", s.name);
              return 1;
            }
            add_round(timer, round);
            break;
          default:
            if (runtime_ran && (runtime_ran = measure_runtime(round)))
              add_round(runtime, round);
        }
      }
    }
    const int cycles = per_round * rounds;
    const Figures base = summarise(plain);
    print_row(s.name, "plain", cycles, base);
    std::vector<std::pair<const char *, Figures>> compared = {{"timer", summarise(timer)}};
    if (runtime_ran)
      compared.push_back({"runtime", summarise(runtime)});
    for (const auto &[loop, f] : compared)
      print_row(s.name, loop, cycles, f);
    if (!runtime_ran) {
      printf("%-6s %-8s startPLC failed\n", s.name, "runtime");
      all_met = false;
    }
    for (const auto &[loop, f] : compared) {
      bool met =
          f.p50 <= 1.15 * base.p50 && f.p99 <= 1.15 * base.p99 && f.drift < 0.1 && f.drift > -0.1;
      all_met = all_met && met;
      printf("%-6s %-8s p50 %.2fx, p99 %.2fx of plain, drift %+.4f us/cycle: %s\n", s.name, loop,
             f.p50 / base.p50, f.p99 / base.p99, f.drift, met ? "goal met" : "goal NOT met");
    }
  }
  printf("goal (p50 and p99 within 1.15x of plain, |drift| < 0.1 us/cycle): %s\n",
         all_met ? "met" : "NOT met");
  leave_scratch_directory();
  return 0;
}
