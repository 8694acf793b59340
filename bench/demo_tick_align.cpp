// Demonstration of tick alignment on the real PLC (100 ms tick): a host thread plays an outside
// clock and reports each of its instants with align_tick; another host thread notes when each
// cycle starts by watching __tick. For every sync instant the program prints where the nearest
// cycle start fell relative to it, first with the outside clock running free, then after
// calibrating over a few periods and aligning at every instant with the chosen phase.
//
//   demo_tick_align [outside_period_us=250000] [phase_percent=10] [instants=16]
//
// The outside clock here runs off the same crystal as the PLC timer, so running free it keeps
// a fixed (unchosen) phase; give it a period slightly off 250 ms (250500) to see it drift.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "karvon.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalibrationCalls = 4;

std::atomic<bool> observing{true};
std::vector<Clock::time_point> cycle_starts;

// Polls __tick every 100 us; a change is a cycle start, seen up to one poll late.
void watch_cycles() {
  uint32_t seen = std::atomic_ref<uint32_t>(__tick).load(std::memory_order_relaxed);
  while (observing.load(std::memory_order_relaxed)) {
    uint32_t tick = std::atomic_ref<uint32_t>(__tick).load(std::memory_order_relaxed);
    if (tick != seen) {
      seen = tick;
      cycle_starts.push_back(Clock::now());
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

enum class Call { none, calibrate, align };

struct Instant {
  Clock::time_point at;
  Call call;
};

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Signed offset of the cycle start nearest to t (negative: the cycle came before it).
double nearest_cycle_offset_ms(Clock::time_point t) {
  auto after = std::lower_bound(cycle_starts.begin(), cycle_starts.end(), t);
  double best = 1e9;
  if (after != cycle_starts.end())
    best = ms_between(t, *after);
  if (after != cycle_starts.begin()) {
    double before = ms_between(t, *(after - 1));
    if (std::fabs(before) < std::fabs(best))
      best = before;
  }
  return best;
}

// Where the aligned tick should fall: phase per cent of the stretched tick period (the outside
// period shared out over its whole ticks), or of the outside period when that is shorter.
double target_offset_ms(double outside_ms, double tick_ms, int phase) {
  double whole_ticks = std::floor(outside_ms / tick_ms);
  double span = whole_ticks >= 1 ? outside_ms / whole_ticks : outside_ms;
  return -span * phase / 100.0;
}

// Every how many instants a tick is due next to one: 1 when the outside period holds a tick or
// more; otherwise the ticks come once per smallest multiple of the outside period above a tick.
size_t instants_per_aligned_tick(double outside_ms, double tick_ms) {
  return outside_ms >= tick_ms ? 1 : static_cast<size_t>(std::floor(tick_ms / outside_ms)) + 1;
}

void report(const char *title, const std::vector<Instant> &instants, size_t first, size_t end,
            double target_ms, size_t every) {
  std::printf("\n%s\n  instant  call       nearest cycle\n", title);
  double lo = 1e9, hi = -1e9, worst_error = 0;
  size_t first_align = end;
  for (size_t k = first; k < end; ++k) {
    const Instant &s = instants[k];
    double offset = nearest_cycle_offset_ms(s.at);
    const char *call = s.call == Call::none        ? "-"
                       : s.call == Call::calibrate ? "calibrate"
                                                   : "align";
    std::printf("  %7zu  %-9s  %+9.3f ms", k - first, call, offset);
    // The first align call re-phases the ticks for the instants after it.
    bool judged = s.call == Call::none || (k > first_align && (k - first_align) % every == 0);
    if (judged) {
      lo = std::min(lo, offset);
      hi = std::max(hi, offset);
    }
    if (judged && s.call == Call::align) {
      std::printf("   (target %+.3f, error %+.3f)", target_ms, offset - target_ms);
      worst_error = std::max(worst_error, std::fabs(offset - target_ms));
    } else if (k > first_align) {
      std::printf("   (no tick due here)");
    }
    std::printf("\n");
    if (s.call == Call::align && first_align == end)
      first_align = k;
  }
  std::printf("  judged offsets from %+.3f to %+.3f ms", lo, hi);
  if (first_align < end)
    std::printf(", worst error against the target %.3f ms", worst_error);
  std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
  long outside_us = argc > 1 ? std::atol(argv[1]) : 250000;
  int phase = argc > 2 ? std::atoi(argv[2]) : 10;
  int count = argc > 3 ? std::atoi(argv[3]) : 16;
  if (outside_us <= 0 || phase < 0 || count <= 0) {
    std::fprintf(stderr, "usage: %s [outside_period_us] [phase_percent >= 0] [instants]\n",
                 argv[0]);
    return 2;
  }
  double tick_ms = static_cast<double>(common_ticktime__) / 1e6;
  double outside_ms = outside_us / 1000.0;
  std::printf("tick %.3f ms, outside clock %.3f ms, phase %d %%\n", tick_ms, outside_ms, phase);

  size_t total = 2 * static_cast<size_t>(count) + kCalibrationCalls;
  cycle_starts.reserve(4096);
  std::vector<Instant> instants;
  instants.reserve(total);

  if (startPLC(0, nullptr) != 0) {
    std::fprintf(stderr, "startPLC failed\n");
    return 1;
  }
  std::thread watcher(watch_cycles);

  // A clock of its own, unrelated in phase to the PLC's: it starts at an arbitrary instant,
  // after the PLC's first cycle.
  Clock::time_point origin = Clock::now() + std::chrono::milliseconds(137);
  for (size_t k = 0; k < total; ++k) {
    std::this_thread::sleep_until(origin +
                                  std::chrono::microseconds(outside_us * static_cast<long>(k)));
    Call call = k < static_cast<size_t>(count)                       ? Call::none
                : k < static_cast<size_t>(count) + kCalibrationCalls ? Call::calibrate
                                                                     : Call::align;
    instants.push_back({Clock::now(), call});
    if (call == Call::calibrate)
      align_tick(-1);
    else if (call == Call::align)
      align_tick(phase);
  }
  // One more period, so that the last instant's nearest cycle has been seen.
  std::this_thread::sleep_for(std::chrono::microseconds(outside_us));
  observing.store(false);
  watcher.join();
  stopPLC();

  double target = target_offset_ms(outside_ms, tick_ms, phase);
  size_t every = instants_per_aligned_tick(outside_ms, tick_ms);
  report("Outside clock running free (no align_tick calls):", instants, 0, count, target, every);
  report("Calibrated, then aligned at every instant:", instants, count, total, target, every);
  return 0;
}
