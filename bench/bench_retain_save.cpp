// Retain save: what one save costs the thread that makes it, for 64 bytes and for 16 KiB of
// retained data. Every save is forced, as in the last cycle before a stop, and the files live
// in a fresh directory under the system's temporary directory (so the file figures are those
// of that file system).
//
// While the PLC runs, the scan cycle only copies the values into an image and wakes the writer
// thread; the figures of that cost stand beside its floor measured in the same rounds: a
// memcpy of the image and the wake of a thread waiting on a semaphore (the target being at most
// twice the memcpy plus the wake). Three brackets: one Retain call for the whole area (the
// bracket's own overhead), one Retain call per 4-byte variable (a host walking them itself) and
// the debugger's save from its plan of 4-byte variables, handed over before the writer starts. Each
// save finds the writer idle in its wait, as at run time, where saves come at most once a second.
// Then the synchronous save a host gets by calling the bracket itself while the PLC is stopped,
// with and without the sync to stable storage.
// Figures per case: p50, p99 and max of one operation in microseconds.
// Usage: bench_retain_save [saves]  (saves per case; a quarter of it for the synced ones)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "karvon.h"
#include "platform/win32.h"
#include "runtime/internal.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double micros_between(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::micro>(end - start).count();
}

struct Figures {
  double p50, p99, max;
};

Figures figures_of(std::vector<double> &us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    return us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))];
  };
  return {at(0.5), at(0.99), us.back()};
}

void print_line(const char *what, int count, const Figures &f, double floor) {
  printf("  %-44s %6d  p50 %9.2f us  p99 %9.2f us  max %9.2f us", what, count, f.p50, f.p99, f.max);
  if (floor > 0)
    printf("  (%.1fx the memcpy)", f.p50 / floor);
  printf("\n");
}

// Keeps the compiler from dropping or merging copies whose result nobody reads.
void keep(void *p) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  static_cast<volatile uint8_t *>(p)[0];
}

void refresh(std::vector<uint32_t> &values, uint32_t round) {
  for (uint32_t i = 0; i < values.size(); ++i)
    values[i] = round * 2654435761u + i;
}

void bracket_per_variable(std::vector<uint32_t> &values) {
  InValidateRetainBuffer();
  for (uint32_t i = 0; i < values.size(); ++i)
    Retain(i * 4, 4, &values[i]);
  ValidateRetainBuffer();
}

void bracket_whole_area(std::vector<uint32_t> &values) {
  InValidateRetainBuffer();
  Retain(0, static_cast<uint32_t>(values.size() * 4), values.data());
  ValidateRetainBuffer();
}

// The plan the debugger would hand over for these values.
std::vector<RetainedCell> plan;

void bracket_plan(std::vector<uint32_t> &) {
  InValidateRetainBuffer();
  if (retain_save_open())
    retain_save_plan();
  ValidateRetainBuffer();
}

void fresh_files(uint32_t bytes) {
  CleanupRetain();
  std::remove(rb_file);
  std::remove(rb_file_bckp);
  retain_set_size(bytes);
  InitRetain();
  CheckRetainBuffer();
}

// A thread blocked on a semaphore, woken as the scan cycle wakes the writer: the floor of the
// wake in a save.
HANDLE wake_sem, ack_sem;
DWORD WINAPI wake_partner(LPVOID) {
  for (;;) {
    if (WaitForSingleObject(wake_sem, INFINITE) != WAIT_OBJECT_0)
      return 1;
    ReleaseSemaphore(ack_sem, 1, nullptr);
  }
}

// Long enough for the writer, or the partner, to be back in its wait before the next timing.
void pause() { std::this_thread::sleep_for(std::chrono::microseconds(300)); }

struct WriterFigures {
  Figures save, copy, wake;
};

// Each round times, with the machine quiet before each: a memcpy of the values into an image-
// sized buffer, the save, and a bare wake of a waiting thread; so all three meet the same
// caches and the same load of the machine.
WriterFigures time_writer_saves(uint32_t bytes, int saves,
                                void (*bracket)(std::vector<uint32_t> &)) {
  std::vector<uint32_t> values(bytes / 4);
  plan.clear();
  if (bracket == bracket_plan)
    for (uint32_t i = 0; i < values.size(); ++i)
      plan.push_back(RetainedCell{&values[i], i * 4, 4, false});
  retain_set_plan(plan.data(), static_cast<uint32_t>(plan.size()));
  fresh_files(bytes);
  if (!retain_writer_start()) {
    printf("  the writer could not be started\n");
    return {};
  }
  wake_sem = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  ack_sem = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  HANDLE partner = CreateThread(nullptr, 0, wake_partner, nullptr, 0, nullptr);
  std::vector<uint8_t> image(bytes);
  std::vector<double> save_us, copy_us, wake_us;
  for (int round = 0; round < saves + 5; ++round) {
    refresh(values, static_cast<uint32_t>(round));
    pause();
    // Untimed: wakes the core out of its pause, for the timed steps alike.
    memcpy(image.data(), values.data(), bytes);
    keep(image.data());
    // The two in turn first, so that neither gains from the other warming the core up.
    double copy = 0, save = 0;
    for (int step = 0; step < 2; ++step) {
      auto start = Clock::now();
      if ((step + round) % 2 == 0) {
        memcpy(image.data(), values.data(), bytes);
        keep(image.data());
        copy = micros_between(start, Clock::now());
      } else {
        bracket(values);
        save = micros_between(start, Clock::now());
      }
    }
    if (!retain_writer_flush()) {
      printf("  the writer did not finish a save within 30 s\n");
      break;
    }
    pause();
    auto give = Clock::now();
    ReleaseSemaphore(wake_sem, 1, nullptr);
    auto given = Clock::now();
    WaitForSingleObject(ack_sem, INFINITE);
    if (round >= 5) {  // the first saves create the files
      copy_us.push_back(copy);
      save_us.push_back(save);
      wake_us.push_back(micros_between(give, given));
    }
  }
  retain_writer_stop();
  CleanupRetain();
  retain_set_plan(nullptr, 0);
  CloseHandle(wake_sem);  // ends the partner's wait
  WaitForSingleObject(partner, INFINITE);
  CloseHandle(partner);
  CloseHandle(ack_sem);
  return {figures_of(save_us), figures_of(copy_us), figures_of(wake_us)};
}

Figures time_synchronous_saves(uint32_t bytes, int saves, bool sync) {
  retain_set_sync(sync);
  fresh_files(bytes);
  std::vector<uint32_t> values(bytes / 4);
  std::vector<double> us;
  us.reserve(static_cast<size_t>(saves));
  for (int round = 0; round < saves + 5; ++round) {
    refresh(values, static_cast<uint32_t>(round));
    auto start = Clock::now();
    bracket_per_variable(values);
    auto end = Clock::now();
    if (round >= 5)
      us.push_back(micros_between(start, end));
  }
  CleanupRetain();
  retain_set_sync(true);
  return figures_of(us);
}

}  // namespace

int main(int argc, char **argv) {
  int saves = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (saves < 4)
    saves = 4;
  const fs::path home = fs::current_path();
  fs::path dir;
  for (std::random_device rd;;) {
    dir = fs::temp_directory_path() / ("karvon_bench_retain_" + std::to_string(rd()));
    if (fs::create_directory(dir))
      break;
  }
  fs::current_path(dir);
  printf("retain save, files in %s\n", dir.string().c_str());

  PLC_ID = "0123456789ABCDEF0123456789ABCDEF";
  PLC_shutdown = 1;  // every decision saves, whatever the time since the last one
  for (uint32_t bytes : {64u, 16384u}) {
    printf("%u bytes retained\n", bytes);
    const WriterFigures whole = time_writer_saves(bytes, saves, bracket_whole_area);
    print_line("floor: memcpy of the image", saves, whole.copy, 0);
    print_line("floor: wake of a waiting thread", saves, whole.wake, 0);
    print_line("PLC thread, writer on, one Retain call", saves, whole.save, whole.copy.p50);
    const WriterFigures each = time_writer_saves(bytes, saves, bracket_per_variable);
    print_line("PLC thread, writer on, a Retain per variable", saves, each.save, each.copy.p50);
    const WriterFigures planned = time_writer_saves(bytes, saves, bracket_plan);
    print_line("PLC thread, writer on, the debugger's plan", saves, planned.save, planned.copy.p50);
    const double target = 2 * whole.copy.p50 + whole.wake.p50;
    printf("  target (one call): p50 %.2f us <= 2 x memcpy + wake = %.2f us: %s\n", whole.save.p50,
           target, whole.save.p50 <= target ? "met" : "missed");
    const double plan_target = 2 * planned.copy.p50 + planned.wake.p50;
    printf("  target (plan): p50 %.2f us <= 2 x memcpy + wake = %.2f us: %s\n", planned.save.p50,
           plan_target, planned.save.p50 <= plan_target ? "met" : "missed");
    print_line("host call, synchronous, no sync", saves,
               time_synchronous_saves(bytes, saves, false), whole.copy.p50);
    print_line("host call, synchronous, synced", saves / 4,
               time_synchronous_saves(bytes, saves / 4, true), whole.copy.p50);
  }
  PLC_shutdown = 0;

  fs::current_path(home);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
