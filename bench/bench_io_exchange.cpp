// What the process image costs per cycle for a typical image (64 input bytes, 64 output, 256
// memory, 100 located variables: bits, words and double words, bench/io_image.st compiled as
// any program is), beside a memcpy of the same 384 bytes measured in the same run. The PLC thread's
// share is taking the inputs (with a new image every cycle, or none) and publishing the outputs;
// the drivers' share is handing in an image and reading the published one.
//
// usage: bench_io_exchange [runs]   (median of `runs` runs per figure, 31 by default)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "karvon_io.h"
#include "plc_app.h"
#include "runtime/io_image.h"

namespace {

using Clock = std::chrono::steady_clock;

// bench/io_image.st's image.
constexpr uint32_t kIn = 64, kOut = 64, kMem = 256, kPoints = 100;
constexpr int kCycles = 20000;

// The compiler cannot drop a copy whose destination escapes here.
inline void keep(const void *p) { asm volatile("" : : "r"(p) : "memory"); }

uint8_t input_image[kIn];
uint8_t output_image[kOut + kMem];

void write_inputs() {
  input_image[2]++;
  if (WriteIoInputs(input_image, kIn) != 0)
    std::exit(1);
}
void read_outputs() {
  uint64_t cycle;
  if (ReadIoOutputs(output_image, sizeof output_image, &cycle) != 0)
    std::exit(1);
  keep(output_image);
}
// What config_run__ adds to the program's own run.
void plc_cycle() {
  io_take_inputs();
  io_publish_outputs();
}

// ns per call of `step`, over kCycles calls.
template <typename Step>
double ns_per(Step step) {
  Clock::time_point begin = Clock::now();
  for (int i = 0; i < kCycles; i++)
    step();
  return std::chrono::duration<double, std::nano>(Clock::now() - begin).count() / kCycles;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 31;
  if (runs < 1)
    runs = 1;
  const karvon_io_layout *layout = GetIoLayout();
  if (layout->input_bytes != kIn || layout->output_bytes != kOut || layout->memory_bytes != kMem ||
      layout->point_count != kPoints) {
    std::fprintf(stderr, "bench/io_image.st is not the image this measures\n");
    return 1;
  }
  config_init__();  // the image is the program's from here
  static uint8_t from[kIn + kOut + kMem], to[kIn + kOut + kMem];
  struct Figure {
    const char *what;
    std::vector<double> ns;
  } figures[] = {
      {"memcpy of the 384 bytes (floor)", {}},
      {"PLC: take inputs + publish outputs, a new image each cycle", {}},
      {"PLC: take inputs + publish outputs, no new image", {}},
      {"driver: write the input image", {}},
      {"driver: read the output image", {}},
  };
  for (int r = 0; r < runs; r++) {
    figures[0].ns.push_back(ns_per([] {
      from[0]++;
      std::memcpy(to, from, sizeof to);
      keep(to);
    }));
    // A new image each cycle: the write's own cost is measured apart and taken off.
    double both = ns_per([] {
      write_inputs();
      plc_cycle();
    });
    double write = ns_per(write_inputs);
    figures[1].ns.push_back(both - write);
    figures[2].ns.push_back(ns_per(plc_cycle));
    figures[3].ns.push_back(write);
    figures[4].ns.push_back(ns_per(read_outputs));
  }
  std::printf(
      "process image of %u input, %u output and %u memory bytes, %u points: ns per "
      "cycle, median of %d runs of %d\n",
      kIn, kOut, kMem, kPoints, runs, kCycles);
  double floor = median(figures[0].ns);
  for (const Figure &f : figures) {
    double ns = median(f.ns);
    std::printf("  %-62s %8.1f ns  %5.1f x memcpy\n", f.what, ns, ns / floor);
  }
  return 0;
}
