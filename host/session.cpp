// The channels between a run's threads: the stop channel, the inbox, and the period figures.
#include <cmath>

#include "host/session.h"

namespace host {

void StopChannel::request(const std::string &reason, int failure) {
  // The first reason and the first failure are kept independently: a planned stop followed by a
  // failure still reports the planned reason, but the run exits with the failure's code.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!wanted_) {
    wanted_ = true;
    reason_ = reason;
  }
  if (failure != kExitOk && failure_ == kExitOk)
    failure_ = failure;
}

bool StopChannel::wanted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return wanted_;
}

std::string StopChannel::reason() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reason_;
}

int StopChannel::failure() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

void Inbox::push_sample(Sample &&s) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (samples_.size() >= kMaxSamples) {
    dropped_++;
    return;
  }
  // Within a batch the main thread wakes by itself at its end: only a buffer that starts a
  // batch late wakes it, so that a fast PLC costs one wake per batch, not per buffer.
  const bool wake = samples_.empty() && s.arrival >= handed_ + kBatch;
  samples_.push_back(std::move(s));
  if (wake)
    wake_.notify_one();
}

void Inbox::push_command(std::string line) {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.push_back(std::move(line));
  wake_.notify_one();
}

void Inbox::poke() {
  std::lock_guard<std::mutex> lock(mutex_);
  poked_ = true;
  wake_.notify_one();
}

void Inbox::acquisition_ended() {
  std::lock_guard<std::mutex> lock(mutex_);
  acquisition_ended_ = true;
  wake_.notify_all();
}

void Inbox::take(std::chrono::milliseconds timeout, std::deque<Sample> &samples,
                 std::vector<std::string> &commands) {
  std::unique_lock<std::mutex> lock(mutex_);
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const Clock::time_point now = Clock::now(), batch_end = handed_ + kBatch;
    if (!commands_.empty() || poked_ || (!samples_.empty() && now >= batch_end) || now >= deadline)
      break;
    // While the batch lasts, the buffers that come do not wake this thread: look at its end.
    wake_.wait_until(lock, batch_end > now ? std::min(batch_end, deadline) : deadline);
  }
  poked_ = false;
  if (!samples_.empty())
    handed_ = Clock::now();
  samples.swap(samples_);
  commands.swap(commands_);
}

void Inbox::take_samples(std::deque<Sample> &samples) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!samples_.empty())
    handed_ = Clock::now();
  samples.swap(samples_);
}

// The flag stays set, so a thread that ended before the call makes this return at once. False
// means that the time ran out.
bool Inbox::wait_acquisition_ended(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return wake_.wait_for(lock, timeout, [&] { return acquisition_ended_; });
}

uint64_t Inbox::dropped() {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

// Keeps a running mean and sum of squared deviations, so no period has to be stored. For 10 then
// 12 the mean goes from 10 to 11 and m2 from 0 to 2 * 1 = 2, and stddev_ms gives sqrt(2 / 1) =
// 1.414. The second factor must use the updated mean.
void PeriodStats::add(double ms) {
  if (count == 0 || ms < min_ms)
    min_ms = ms;
  if (count == 0 || ms > max_ms)
    max_ms = ms;
  count++;
  double delta = ms - mean_ms;
  mean_ms += delta / static_cast<double>(count);
  m2 += delta * (ms - mean_ms);
}

double PeriodStats::stddev_ms() const {
  return count > 1 ? std::sqrt(m2 / static_cast<double>(count - 1)) : 0;
}

// Words the PLC thread writes; read as relaxed atomics, as the library writes them.
uint32_t load_word(uint32_t *word) {
  return std::atomic_ref<uint32_t>(*word).load(std::memory_order_relaxed);
}

}  // namespace host
