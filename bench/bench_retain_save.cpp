// Retain save: what one save costs the thread that makes it, for 64 bytes and for 16 KiB of
// retained data. Every save is forced, as in the last cycle before a stop, and the files live
// in a fresh directory under the system's temporary directory (so the file figures are those
// of that file system).
//
// While the PLC runs, the scan cycle only copies the values into an image and wakes the writer
// thread; the figures of that cost stand beside its floor measured in the same rounds: a
// memcpy of the image and the wake of a thread waiting on a semaphore (the target being at most
// twice the memcpy plus the wake). The brackets: one Retain call for the whole area (the
// bracket's own overhead), one Retain call per 4-byte variable (a host walking them itself) and
// the retain unit's save from its plan of 4-byte variables, handed over before the writer starts,
// each variable in a cell with its flags as the application keeps them. The plan's cells lie
// as an array's elements, spread among other cells, or shuffled; beside each, the gather of
// the same values by a bare loop, the floor of any save that copies variable by variable. Each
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

// On some machines (AMD Zen 3 here) glibc's memcpy of a few KiB runs about 25 times slower when
// the destination lies a few bytes past the source modulo 4 KiB. The retain unit's images are
// 64-byte aligned; so are the bench's values and its floor's buffer, so that the floor and the
// saves' own copies are in the same regime.
template <typename T>
struct Aligned64 {
  using value_type = T;
  Aligned64() = default;
  template <typename U>
  Aligned64(const Aligned64<U> &) {}
  T *allocate(size_t n) {
    return static_cast<T *>(::operator new (n * sizeof(T), std::align_val_t{64}));
  }
  void deallocate(T *p, size_t) { ::operator delete (p, std::align_val_t{64}); }
  friend bool operator==(const Aligned64 &, const Aligned64 &) { return true; }
};
using Values = std::vector<uint32_t, Aligned64<uint32_t>>;

// A retained variable as the application keeps it: the value with its flags byte behind it.
struct Cell {
  uint32_t value;
  uint8_t flags;
};
std::vector<Cell> cells;

void refresh(Values &values, uint32_t round) {
  for (uint32_t i = 0; i < values.size(); ++i)
    values[i] = round * 2654435761u + i;
  for (uint32_t i = 0; i < cells.size(); ++i)
    cells[i].value = round * 2654435761u + i;
}

void bracket_per_variable(Values &values) {
  InValidateRetainBuffer();
  for (uint32_t i = 0; i < values.size(); ++i)
    Retain(i * 4, 4, &values[i]);
  ValidateRetainBuffer();
}

void bracket_whole_area(Values &values) {
  InValidateRetainBuffer();
  Retain(0, static_cast<uint32_t>(values.size() * 4), values.data());
  ValidateRetainBuffer();
}

// The plan the retain unit would take for these values.
std::vector<RetainedCell> plan;

void bracket_plan(Values &) {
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
  Figures save, copy, wake, gather;
};

// How the plan's variables lie in memory: as an array's elements; in order, with one to three
// cells of other variables between neighbours (a program's scalars of mixed types), so that
// no two are at one distance; or in a shuffled order of the cells (the worst case).
enum class Cells { array, spread, shuffled };

// The floor of a save from the plan besides the memcpy: a bare loop copying the same values
// from their cells into an image-sized buffer, four bytes at a time.
void gather(uint8_t *image) {
  for (const RetainedCell &c : plan)
    memcpy(image + c.offset, c.cell, 4);
}

// Each round times, with the machine quiet before each: a memcpy of the values into an image-
// sized buffer, the save, (with a plan) the gather of its values, and a bare wake of a waiting
// thread; so all of them meet the same caches and the same load of the machine.

WriterFigures time_writer_saves(uint32_t bytes, int saves, void (*bracket)(Values &),
                                Cells order = Cells::array) {
  Values values(bytes / 4);
  plan.clear();
  cells.clear();
  if (bracket == bracket_plan) {
    std::vector<uint32_t> place(values.size());
    std::mt19937 random(1);
    for (uint32_t i = 0, at = 0; i < place.size();
         ++i, at += order == Cells::spread ? 1 + random() % 3 : 1)
      place[i] = at;
    if (order == Cells::shuffled)
      std::shuffle(place.begin(), place.end(), random);
    cells.resize(*std::max_element(place.begin(), place.end()) + 1);
    for (uint32_t i = 0; i < place.size(); ++i)
      plan.push_back(RetainedCell{&cells[place[i]].value, i * 4, 4, false});
  }
  retain_set_plan(plan.data(), static_cast<uint32_t>(plan.size()));
  fresh_files(bytes);
  if (!retain_writer_start()) {
    printf("  the writer could not be started\n");
    return {};
  }
  wake_sem = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  ack_sem = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  HANDLE partner = CreateThread(nullptr, 0, wake_partner, nullptr, 0, nullptr);
  std::vector<uint8_t, Aligned64<uint8_t>> image(bytes);
  std::vector<double> save_us, copy_us, wake_us, gather_us;
  for (int round = 0; round < saves + 5; ++round) {
    refresh(values, static_cast<uint32_t>(round));
    pause();
    // Untimed: wakes the core out of its pause, for the timed steps alike.
    memcpy(image.data(), values.data(), bytes);
    keep(image.data());
    // Each in turn first, so that none gains from another warming the core up.
    double copy = 0, save = 0, gathered = 0;
    const int steps = plan.empty() ? 2 : 3;
    for (int step = 0; step < steps; ++step) {
      auto start = Clock::now();
      switch ((step + round) % steps) {
        case 0:
          memcpy(image.data(), values.data(), bytes);
          keep(image.data());
          copy = micros_between(start, Clock::now());
          break;
        case 1:
          bracket(values);
          save = micros_between(start, Clock::now());
          break;
        default:
          gather(image.data());
          keep(image.data());
          gathered = micros_between(start, Clock::now());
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
      gather_us.push_back(gathered);
    }
  }
  retain_writer_stop();
  CleanupRetain();
  retain_set_plan(nullptr, 0);
  CloseHandle(wake_sem);  // ends the partner's wait
  WaitForSingleObject(partner, INFINITE);
  CloseHandle(partner);
  CloseHandle(ack_sem);
  return {figures_of(save_us), figures_of(copy_us), figures_of(wake_us), figures_of(gather_us)};
}

Figures time_synchronous_saves(uint32_t bytes, int saves, bool sync) {
  retain_set_sync(sync);
  fresh_files(bytes);
  Values values(bytes / 4);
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

// The plan's save for one layout of its cells, beside the memcpy, the gather of the same
// values and the wake, all from the same rounds.
void report_plan_saves(uint32_t bytes, int saves, Cells order) {
  static const char *const names[] = {"in an array", "spread", "shuffled"};
  const char *name = names[static_cast<int>(order)];
  const WriterFigures f = time_writer_saves(bytes, saves, bracket_plan, order);
  char what[64];
  snprintf(what, sizeof what, "PLC thread, the retain plan, cells %s", name);
  print_line(what, saves, f.save, f.copy.p50);
  print_line("  floor: the gather of its values", saves, f.gather, 0);
  const double target = 2 * f.copy.p50 + f.wake.p50;
  const double gather_floor = 2 * f.gather.p50 + f.wake.p50;
  printf(
      "  target (plan, %s): p50 %.2f us <= 2 x memcpy + wake = %.2f us: %s; "
      "<= 2 x gather + wake = %.2f us: %s\n",
      name, f.save.p50, target, f.save.p50 <= target ? "met" : "missed", gather_floor,
      f.save.p50 <= gather_floor ? "met" : "missed");
}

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
    const double target = 2 * whole.copy.p50 + whole.wake.p50;
    printf("  target (one call): p50 %.2f us <= 2 x memcpy + wake = %.2f us: %s\n", whole.save.p50,
           target, whole.save.p50 <= target ? "met" : "missed");
    for (Cells order : {Cells::array, Cells::spread, Cells::shuffled})
      report_plan_saves(bytes, saves, order);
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
