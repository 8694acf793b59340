// The host's view of the debugger at a 1 ms period: a host thread that reads and frees every
// buffer. Reports the ticks that handed it no buffer and the delay from the start of a cycle (the
// moment __tick moves, seen by a thread spinning on it) to the moment the host thread returns
// from GetDebugData with that cycle's buffer. Beside it, measured the same way in the same run,
// the floor: a bare POSIX semaphore hand-over, a thread on a 1 ms clock_nanosleep grid that moves
// a tick and posts a sem_t that the host thread waits on. The two take turns in rounds, so that
// load on the machine falls on both alike.
// Usage: bench_debug_host [rounds]  (10 rounds of 1000 cycles each by default)
#include <semaphore.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "karvon.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kCycles = 1000;  // per round
constexpr uint32_t kMargin = 1000;  // cycles that may pass before the host's first buffer
constexpr int64_t kPeriodNs = 1000000;

// Stamps of one round, indexed by tick - base.
struct Round {
  std::vector<Clock::time_point> cycle_start = std::vector<Clock::time_point>(kCycles + kMargin);
  std::vector<Clock::time_point> woke = std::vector<Clock::time_point>(kCycles + kMargin);
  std::vector<bool> received = std::vector<bool>(kCycles + kMargin);
  uint32_t base_tick = 0;
  uint32_t first_tick = 0, last_tick = 0;
  uint32_t buffers = 0;
};

struct Tally {
  std::vector<double> delays_us;
  uint32_t span = 0, buffers = 0, unstamped = 0;
};

// Stamps the moment each tick begins; `tick` reads the tick word.
template <typename Read>
void spin_on_tick(Round &round, Read tick, const std::atomic<bool> &done) {
  uint32_t seen = tick();
  while (!done.load(std::memory_order_relaxed)) {
    uint32_t now_tick = tick();
    if (now_tick == seen)
      continue;
    Clock::time_point now = Clock::now();
    seen = now_tick;
    uint32_t i = now_tick - round.base_tick;
    if (i < round.cycle_start.size())
      round.cycle_start[i] = now;
  }
}

// Records a buffer of `tick` received at `now`; false once the round has all its cycles.
bool receive(Round &round, uint32_t tick, Clock::time_point now) {
  uint32_t i = tick - round.base_tick;
  if (i >= round.woke.size())
    return false;
  if (round.buffers++ == 0)
    round.first_tick = tick;
  round.last_tick = tick;
  round.woke[i] = now;
  round.received[i] = true;
  return tick - round.first_tick + 1 < kCycles;
}

void debug_host(Round &round) {
  for (;;) {
    uint32_t tick = 0, size = 0;
    void *data = nullptr;
    if (GetDebugData(&tick, &size, &data) != 0)
      return;
    Clock::time_point now = Clock::now();
    volatile uint8_t sink = 0;  // the host reads the values in place
    for (uint32_t i = 0; i < size; ++i)
      sink = sink + static_cast<const uint8_t *>(data)[i];
    FreeDebugData();
    if (!receive(round, tick, now))
      return;
  }
}

void add_round(Tally &tally, const Round &round) {
  tally.span += round.last_tick - round.first_tick + 1;
  tally.buffers += round.buffers;
  for (uint32_t tick = round.first_tick; tick != round.last_tick + 1; ++tick) {
    uint32_t i = tick - round.base_tick;
    if (!round.received[i])
      continue;
    if (round.cycle_start[i] == Clock::time_point{}) {
      ++tally.unstamped;
      continue;
    }
    tally.delays_us.push_back(
        std::chrono::duration<double, std::micro>(round.woke[i] - round.cycle_start[i]).count());
  }
}

int rows_seen = 0;
void count_row(const VariableDescriptor *) { ++rows_seen; }

bool measure_runtime(Tally &tally) {
  Round round;
  std::atomic_ref<uint32_t> tick_ref(__tick);
  round.base_tick = tick_ref.load(std::memory_order_relaxed);
  std::atomic<bool> done{false};
  common_ticktime__ = kPeriodNs;
  std::thread spinner([&] {
    spin_on_tick(
        round, [&] { return tick_ref.load(std::memory_order_relaxed); }, done);
  });
  if (startPLC(0, nullptr) != 0) {
    done = true;
    spinner.join();
    return false;
  }
  rows_seen = 0;
  __for_each_variable_do(count_row);
  suspendDebug(0);
  for (int row = 0; row < rows_seen; ++row)
    RegisterDebugVariable(static_cast<uint32_t>(row), nullptr);
  resumeDebug();
  std::thread host(debug_host, std::ref(round));
  host.join();
  stopPLC();
  done = true;
  spinner.join();
  add_round(tally, round);
  return true;
}

// The floor: the same hand-over with nothing but a POSIX semaphore between the two threads.
void measure_bare(Tally &tally) {
  Round round;
  sem_t ready;
  sem_init(&ready, 0, 0);
  std::atomic<uint32_t> tick{0};
  std::atomic<bool> done{false}, stop{false};
  round.base_tick = 0;
  std::thread spinner([&] {
    spin_on_tick(
        round, [&] { return tick.load(std::memory_order_relaxed); }, done);
  });
  std::thread cycle([&] {
    timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    while (!stop.load()) {
      at.tv_nsec += kPeriodNs;
      if (at.tv_nsec >= 1000000000) {
        at.tv_nsec -= 1000000000;
        at.tv_sec += 1;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
      tick.fetch_add(1, std::memory_order_relaxed);
      sem_post(&ready);
    }
    sem_post(&ready);
  });
  for (;;) {
    sem_wait(&ready);
    Clock::time_point now = Clock::now();
    if (!receive(round, tick.load(std::memory_order_relaxed), now))
      break;
  }
  stop = true;
  cycle.join();
  done = true;
  spinner.join();
  sem_destroy(&ready);
  add_round(tally, round);
}

double pct(const std::vector<double> &sorted, double p) {
  return sorted.empty() ? 0.0 : sorted[static_cast<size_t>(p * (sorted.size() - 1))];
}

void print_row(const char *name, Tally &t) {
  std::sort(t.delays_us.begin(), t.delays_us.end());
  std::printf("%-26s %7u %7u %7u %8.1f %8.1f %9.1f", name, t.span, t.buffers, t.span - t.buffers,
              pct(t.delays_us, 0.5), pct(t.delays_us, 0.99),
              t.delays_us.empty() ? 0.0 : t.delays_us.back());
  if (t.unstamped != 0)
    std::printf("  (%u cycles the spinner did not see begin)", t.unstamped);
  std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  Tally runtime, bare;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0)
      measure_bare(bare);
    if (!measure_runtime(runtime)) {
      std::printf("startPLC failed\n");
      return 1;
    }
    if (r % 2 != 0)
      measure_bare(bare);
  }
  std::printf("Hand-over at 1 ms, cycle start to host wake-up, in microseconds (%d rounds):\n",
              rounds);
  std::printf("%-26s %7s %7s %7s %8s %8s %9s\n", "hand-over", "cycles", "buffers", "missed", "p50",
              "p99", "max");
  print_row("debugger (GetDebugData)", runtime);
  print_row("floor: POSIX sem_t", bare);
  std::printf("ratio to the floor: p50 %.2fx, p99 %.2fx\n",
              pct(runtime.delays_us, 0.5) / pct(bare.delays_us, 0.5),
              pct(runtime.delays_us, 0.99) / pct(bare.delays_us, 0.99));
  return 0;
}
