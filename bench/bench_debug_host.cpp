// The host's view of the debugger at a 1 ms period: a host thread that reads and frees every
// buffer for 10,000 cycles. Reports the ticks that handed it no buffer and the delay from the
// start of a cycle (the moment __tick moves, seen by a thread spinning on it) to the moment
// the host thread returns from GetDebugData with that cycle's buffer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "application/res0.h"
#include "runtime/internal.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kCycles = 10000;
constexpr uint32_t kMargin = 1000; // cycles that may pass before the host's first buffer

struct Run {
  std::vector<Clock::time_point> cycle_start;  // by tick - first tick seen by the spinner
  std::vector<Clock::time_point> woke;         // by tick - first tick seen by the spinner
  std::vector<bool> received;
  uint32_t base_tick = 0;
  uint32_t first_tick = 0, last_tick = 0;
  uint32_t buffers = 0;
};

// Stamps the moment each tick begins.
void spin_on_tick(Run &run, const std::atomic<bool> &done) {
  uint32_t seen = run.base_tick;
  while (!done.load(std::memory_order_relaxed)) {
    uint32_t tick = plc_current_tick();
    if (tick == seen)
      continue;
    Clock::time_point now = Clock::now();
    seen = tick;
    uint32_t i = tick - run.base_tick;
    if (i < run.cycle_start.size())
      run.cycle_start[i] = now;
  }
}

void host(Run &run) {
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
    uint32_t i = tick - run.base_tick;
    if (i >= run.woke.size())
      return;
    if (run.buffers++ == 0)
      run.first_tick = tick;
    run.last_tick = tick;
    run.woke[i] = now;
    run.received[i] = true;
    if (tick - run.first_tick + 1 >= kCycles)
      return;
  }
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

int main() {
  common_ticktime__ = 1000000;  // 1 ms
  Run run;
  run.cycle_start.resize(kCycles + kMargin);
  run.woke.resize(kCycles + kMargin);
  run.received.resize(kCycles + kMargin);
  run.base_tick = plc_current_tick();

  std::atomic<bool> done{false};
  std::thread spinner(spin_on_tick, std::ref(run), std::cref(done));
  if (startPLC(0, nullptr) != 0) {
    std::printf("startPLC failed\n");
    done = true;
    spinner.join();
    return 1;
  }
  suspendDebug(0);
  for (uint32_t row = 0; row < dbgvardsc_count; ++row)
    RegisterDebugVariable(row, nullptr);
  resumeDebug();
  std::thread host_thread(host, std::ref(run));
  host_thread.join();
  stopPLC();
  done = true;
  spinner.join();

  uint32_t span = run.last_tick - run.first_tick + 1;
  std::vector<double> delays;
  uint32_t unstamped = 0;
  for (uint32_t tick = run.first_tick; tick <= run.last_tick; ++tick) {
    uint32_t i = tick - run.base_tick;
    if (!run.received[i])
      continue;
    if (run.cycle_start[i] == Clock::time_point{}) {
      ++unstamped;
      continue;
    }
    delays.push_back(micros(run.woke[i] - run.cycle_start[i]));
  }
  std::sort(delays.begin(), delays.end());
  auto pct = [&](double p) {
    return delays.empty() ? 0.0 : delays[static_cast<size_t>(p * (delays.size() - 1))];
  };
  std::printf("debug host at 1 ms: %u cycles, %u buffers, %u ticks missed\n", span, run.buffers,
              span - run.buffers);
  std::printf("cycle start to host wake-up: p50 %.1f us, p99 %.1f us, max %.1f us (%zu samples",
              pct(0.50), pct(0.99), delays.empty() ? 0.0 : delays.back(), delays.size());
  if (unstamped != 0)
    std::printf(", %u cycles the spinner did not see begin", unstamped);
  std::printf(")\n");
  return 0;
}
