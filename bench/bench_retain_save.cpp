// Retain save: the cost of one save as the scan cycle makes it (InValidateRetainBuffer, one
// Retain call per 4-byte variable, ValidateRetainBuffer), for 64 bytes and for 16 KiB of
// retained data, with the sync to stable storage and without it. Every save is forced, as in
// the last cycle before a stop, and the files live in a fresh directory under the system's
// temporary directory (so the figures are those of that file system).
// Figures per case: p50, p99 and max of one save in microseconds.
// Usage: bench_retain_save [saves]  (saves per case without sync; a quarter of it with sync)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "karvon.h"
#include "runtime/retain.h"

namespace fs = std::filesystem;

namespace {

double micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

void save_once(std::vector<uint32_t> &values, uint32_t round) {
  InValidateRetainBuffer();
  for (uint32_t i = 0; i < values.size(); ++i) {
    values[i] = round * 2654435761u + i;
    Retain(i * 4, 4, &values[i]);
  }
  ValidateRetainBuffer();
}

void run_case(uint32_t bytes, bool sync, int saves) {
  retain_set_sync(sync);
  CleanupRetain();
  std::remove(rb_file);
  std::remove(rb_file_bckp);
  retain_build_header(bytes);
  CheckRetainBuffer();
  std::vector<uint32_t> values(bytes / 4);
  std::vector<double> us;
  us.reserve(static_cast<size_t>(saves));
  for (int round = 0; round < saves + 5; ++round) {
    auto start = std::chrono::steady_clock::now();
    save_once(values, static_cast<uint32_t>(round));
    if (round >= 5)  // the first saves create the files
      us.push_back(micros_since(start));
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))]; };
  printf("%6u bytes  %-7s  %5d saves  p50 %9.1f us  p99 %9.1f us  max %9.1f us\n", bytes,
         sync ? "sync" : "no sync", saves, at(0.5), at(0.99), us.back());
  CleanupRetain();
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
    run_case(bytes, false, saves);
    run_case(bytes, true, saves / 4);
  }
  PLC_shutdown = 0;

  fs::current_path(home);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
