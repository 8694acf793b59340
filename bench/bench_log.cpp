// What logging costs: LogMessage of 16, 64 and 1024-byte messages from 1 and from 4 threads,
// beside a ring of the same record format kept behind one std::mutex, measured in the same
// run; GetLogMessage of the newest and of the oldest message a ring still holds; and reading a
// full ring's messages oldest to newest beside as many reads of the newest.
//
// usage: bench_log [runs]   (median of `runs` runs per figure, 31 by default)
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "karvon.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMask = LOG_BUFFER_SIZE - 1;
constexpr uint8_t kLevel = 2;

void put_u32(uint8_t *at, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void copy_in(uint8_t *ring, uint32_t offset, const uint8_t *from, uint32_t n) {
  offset &= kMask;
  uint32_t first = std::min(n, LOG_BUFFER_SIZE - offset);
  std::memcpy(ring + offset, from, first);
  std::memcpy(ring, from + first, n - first);
}

// The same records (message bytes, then the 20-byte trailer, stamped the same way), with the
// reservation and both copies under one lock.
class MutexRing {
 public:
  int log(const char *buf, uint32_t size) {
    if (size > LOG_MAX_MESSAGE_SIZE)
      return 0;
    PLC_Timespec now;
    PLC_GetTime(&now);
    uint8_t trailer[20];
    put_u32(trailer + 4, size);
    put_u32(trailer + 8, __tick);
    put_u32(trailer + 12, static_cast<uint32_t>(now.seconds));
    put_u32(trailer + 16, static_cast<uint32_t>(now.nanoseconds));
    std::lock_guard<std::mutex> hold(lock_);
    put_u32(trailer, count_);
    copy_in(ring_, offset_, reinterpret_cast<const uint8_t *>(buf), size);
    copy_in(ring_, offset_ + size, trailer, sizeof trailer);
    offset_ = (offset_ + size + 20) & kMask;
    ++count_;
    return 1;
  }

 private:
  std::mutex lock_;
  uint8_t ring_[LOG_BUFFER_SIZE] = {};
  uint32_t offset_ = 0;
  uint32_t count_ = 0;
};

MutexRing mutex_ring;

int log_lock_free(const char *buf, uint32_t size) {
  return LogMessage(kLevel, const_cast<char *>(buf), size);
}
int log_mutex(const char *buf, uint32_t size) { return mutex_ring.log(buf, size); }

// Wall time for `threads` threads each writing `each` messages of `size` bytes, from the
// moment all of them are released.
double run_writers(int (*write)(const char *, uint32_t), int threads, uint32_t size, int each) {
  std::vector<char> message(size, 'm');
  std::barrier start(threads + 1);
  std::atomic<int> refused{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < each; ++i)
        if (write(message.data(), size) != 1)
          refused.fetch_add(1);
    });
  start.arrive_and_wait();
  Clock::time_point begin = Clock::now();
  for (std::thread &t : pool)
    t.join();
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
  if (refused.load() != 0) {
    std::fprintf(stderr, "a message was refused\n");
    std::exit(1);
  }
  return ns;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void bench_writers(int runs) {
  std::printf(
      "LogMessage: ns per message (wall time / messages) and messages per second, "
      "median of %d runs; ratio: median of the runs' lock-free / mutex ratios\n",
      runs);
  std::printf("%7s %7s | %12s %14s | %12s %14s | %7s\n", "size", "threads", "lock-free ns",
              "lock-free msg/s", "mutex ns", "mutex msg/s", "ratio");
  for (uint32_t size : {16u, 64u, 1024u}) {
    for (int threads : {1, 4}) {
      int each = 100000 / threads;
      double total = static_cast<double>(each) * threads;
      std::vector<double> ours, theirs, ratios;
      run_writers(log_lock_free, threads, size, each);  // warm-up, not counted
      run_writers(log_mutex, threads, size, each);
      // Short runs in pairs, in alternating order, so that a slow spell of the machine hits
      // both sides of a pair alike.
      for (int r = 0; r < runs; ++r) {
        ResetLogCount();
        double a, b;
        if (r % 2 == 0) {
          a = run_writers(log_lock_free, threads, size, each) / total;
          b = run_writers(log_mutex, threads, size, each) / total;
        } else {
          b = run_writers(log_mutex, threads, size, each) / total;
          a = run_writers(log_lock_free, threads, size, each) / total;
        }
        ours.push_back(a);
        theirs.push_back(b);
        ratios.push_back(a / b);
      }
      double a = median(ours), b = median(theirs);
      std::printf("%7u %7d | %12.1f %14.0f | %12.1f %14.0f | %7.2f\n", size, threads, a, 1e9 / a, b,
                  1e9 / b, median(ratios));
    }
  }
}

// ns per GetLogMessage of one index, median of `runs` runs of `calls` calls.
double time_reads(uint32_t index, uint32_t size, int calls, int runs) {
  std::vector<char> buf(size);
  uint32_t tick;
  int32_t sec, nsec;
  std::vector<double> per_call;
  for (int r = 0; r < runs; ++r) {
    Clock::time_point begin = Clock::now();
    for (int i = 0; i < calls; ++i)
      if (GetLogMessage(kLevel, index, buf.data(), size, &tick, &sec, &nsec) != size) {
        std::fprintf(stderr, "message %u not found\n", index);
        std::exit(1);
      }
    per_call.push_back(std::chrono::duration<double, std::nano>(Clock::now() - begin).count() /
                       calls);
  }
  return median(per_call);
}

void bench_readers(int runs) {
  std::printf("\nGetLogMessage: ns per call, median of %d runs\n", runs);
  std::printf("%7s | %10s | %10s %18s\n", "size", "newest", "oldest", "(messages held)");
  for (uint32_t size : {16u, 64u, 1024u}) {
    ResetLogCount();
    std::vector<char> message(size, 'r');
    for (int i = 0; i < 5000; ++i)
      LogMessage(kLevel, message.data(), size);
    uint32_t count = GetLogCount(kLevel);
    uint32_t oldest = count - 1;
    while (oldest > 0 &&
           GetLogMessage(kLevel, oldest - 1, nullptr, 0, nullptr, nullptr, nullptr) == size)
      --oldest;
    double newest_ns = time_reads(count - 1, size, 200000, runs);
    double oldest_ns = time_reads(oldest, size, size >= 1024 ? 200000 : 20000, runs);
    std::printf("%7u | %10.1f | %10.1f %18u\n", size, newest_ns, oldest_ns, count - oldest);
  }
}

// One pass reading messages first..last of the level in order, or `last` that many times; ns.
double read_pass(uint32_t first, uint32_t last, bool in_order, std::vector<char> &buf) {
  uint32_t tick;
  int32_t sec, nsec;
  uint32_t size = static_cast<uint32_t>(buf.size());
  Clock::time_point begin = Clock::now();
  for (uint32_t index = first; index <= last; ++index)
    if (GetLogMessage(kLevel, in_order ? index : last, buf.data(), size, &tick, &sec, &nsec) !=
        size) {
      std::fprintf(stderr, "message %u not found\n", in_order ? index : last);
      std::exit(1);
    }
  return std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
}

// The floor of an ordered read is reading the newest message as often: the same copies, with
// nothing to find.
void bench_ordered_read(int runs) {
  std::printf(
      "\nReading a full ring: all its messages oldest to newest, beside as many reads of "
      "the newest; us per pass, median of %d runs; ratio: median of the runs' "
      "ordered / newest ratios (target: at most 3)\n",
      runs);
  std::printf("%7s %9s | %12s | %12s | %7s\n", "size", "messages", "ordered us", "newest us",
              "ratio");
  for (uint32_t size : {16u, 64u, 1024u}) {
    ResetLogCount();
    std::vector<char> buf(size, 'o');
    for (int i = 0; i < 5000; ++i)
      LogMessage(kLevel, buf.data(), size);
    uint32_t last = GetLogCount(kLevel) - 1;
    uint32_t first = last;
    while (first > 0 &&
           GetLogMessage(kLevel, first - 1, nullptr, 0, nullptr, nullptr, nullptr) == size)
      --first;
    std::vector<double> ordered, newest, ratios;
    read_pass(first, last, true, buf);  // warm-up, not counted
    for (int r = 0; r < runs; ++r) {
      // Alternating order inside each pair, as for the writers.
      double a, b;
      if (r % 2 == 0) {
        a = read_pass(first, last, true, buf);
        b = read_pass(first, last, false, buf);
      } else {
        b = read_pass(first, last, false, buf);
        a = read_pass(first, last, true, buf);
      }
      ordered.push_back(a / 1000);
      newest.push_back(b / 1000);
      ratios.push_back(a / b);
    }
    std::printf("%7u %9u | %12.2f | %12.2f | %7.2f\n", size, last - first + 1, median(ordered),
                median(newest), median(ratios));
  }
}

}  // namespace

int main(int argc, char **argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 31;
  if (runs < 1)
    runs = 1;
  bench_writers(runs);
  bench_readers(runs);
  bench_ordered_read(runs);
  ResetLogCount();
  return 0;
}
