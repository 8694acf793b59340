// A program with located variables (located.st) through its generated units and the scan
// cycle: the layout a host reads, inputs taken at a cycle's start, outputs published after it,
// memory written between cycles, forced located variables, and the hand-over while a driver
// writes without pause.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "karvon_io.h"
#include "plc_app.h"

namespace {

// located.st's areas: %I 64 bytes, %Q 16, %M 3.
constexpr uint32_t kIn = 64, kOut = 16, kMem = 3;

struct Outputs {
  std::array<uint8_t, kOut> q;
  std::array<uint8_t, kMem> m;
  uint64_t cycle;
};

Outputs read_outputs() {
  uint8_t image[kOut + kMem];
  Outputs o{};
  EXPECT_EQ(ReadIoOutputs(image, sizeof image, &o.cycle), 0);
  memcpy(o.q.data(), image, kOut);
  memcpy(o.m.data(), image + kOut, kMem);
  return o;
}

uint32_t le32(const uint8_t *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
int16_t le16s(const uint8_t *p) { return static_cast<int16_t>(p[0] | p[1] << 8); }

// RUN is %IX0.0, STOP %IX0.3, LEVEL %IW1 (bytes 2-3), COUNT %ID1 (bytes 4-7) and TAIL, the
// image's last double word, %ID15 (bytes 60-63), which gets the same value.
std::array<uint8_t, kIn> inputs(bool run, bool stop, int16_t level, uint32_t count) {
  std::array<uint8_t, kIn> in{};
  in[0] = static_cast<uint8_t>((run ? 0x01 : 0) | (stop ? 0x08 : 0) | 0x40);  // bit 6: unbound
  in[2] = static_cast<uint8_t>(level);
  in[3] = static_cast<uint8_t>(static_cast<uint16_t>(level) >> 8);
  for (int i = 0; i < 4; i++)
    in[4 + i] = in[60 + i] = static_cast<uint8_t>(count >> (8 * i));
  return in;
}

void write_inputs(const std::array<uint8_t, kIn> &in) {
  ASSERT_EQ(WriteIoInputs(in.data(), kIn), 0);
}

TEST(StLocated, LayoutGivesEveryPointItsAreaAndTheVariablesFileItsAddress) {
  const karvon_io_layout *l = GetIoLayout();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->input_bytes, kIn);
  EXPECT_EQ(l->output_bytes, kOut);
  EXPECT_EQ(l->memory_bytes, kMem);
  ASSERT_EQ(l->point_count, 14u);
  struct Point {
    uint32_t index;
    const char *path;
    uint32_t offset;
    char area, size;
    uint8_t bit, type;
  };
  for (const Point &want : {Point{0, "RATIO", 8, 'Q', 'D', 0, KARVON_TYPE_REAL},
                            Point{2, "LINE0.STOP", 0, 'I', 'X', 3, KARVON_TYPE_BOOL},
                            Point{5, "LINE0.COUNT", 4, 'I', 'D', 0, KARVON_TYPE_DINT},
                            Point{9, "LINE0.DOUBLED", 2, 'Q', 'W', 0, KARVON_TYPE_INT},
                            Point{11, "LINE0.ABOVE", 2, 'M', 'X', 1, KARVON_TYPE_BOOL},
                            Point{12, "LINE0.TAIL", 60, 'I', 'D', 0, KARVON_TYPE_DINT}}) {
    const karvon_io_point &p = l->points[want.index];
    EXPECT_STREQ(p.path, want.path);
    EXPECT_EQ(p.offset, want.offset) << want.path;
    EXPECT_EQ(p.area, want.area) << want.path;
    EXPECT_EQ(p.size, want.size) << want.path;
    EXPECT_EQ(p.bit, want.bit) << want.path;
    EXPECT_EQ(p.type, want.type) << want.path;
  }

  std::ifstream in(KARVON_LOCATED_VARS);
  std::stringstream text;
  text << in.rdbuf();
  std::string vars = text.str();
  for (const char *row : {"\n0 RATIO 0 REAL at %QD2\n", "\n2 LINE0.STOP 15 BOOL at %IX0.3\n",
                          "\n4 LINE0.LEVEL_AGAIN 7 INT at %IW1\n",
                          "\n11 LINE0.ABOVE 15 BOOL at %MX2.1\n", "\n14 LINE0.CYCLES 4 DINT\n"})
    EXPECT_NE(vars.find(row), std::string::npos) << row;
}

// Each step: an input image, one cycle, the outputs it published.
TEST(StLocated, EachCyclePublishesWhatTheProgramMadeOfItsInputs) {
  config_init__();
  Outputs initial = read_outputs();
  EXPECT_EQ(initial.cycle, __tick);
  float ratio;
  memcpy(&ratio, &initial.q[8], 4);
  EXPECT_EQ(ratio, 1.5f);  // initial values go out before the first cycle
  EXPECT_EQ(initial.m[0], 100);
  EXPECT_EQ(initial.m[1], 0);

  struct Step {
    bool run, stop;
    int16_t level;
    uint32_t count;
    uint8_t q0;  // PUMP bit 0, ALARM bit 5
    int16_t doubled;
    uint8_t m2;  // ABOVE bit 1
  };
  uint64_t cycle = initial.cycle;
  for (const Step &s : {Step{true, false, 150, 0x12345678u, 0x21, 300, 0x02},
                        Step{true, true, 50, 0xFFFFFFFFu, 0x00, 100, 0x00},
                        Step{true, false, 100, 7u, 0x01, 200, 0x00},
                        Step{false, false, -20, 0x80000000u, 0x00, -40, 0x00}}) {
    write_inputs(inputs(s.run, s.stop, s.level, s.count));
    __run();
    Outputs o = read_outputs();
    EXPECT_EQ(o.cycle, ++cycle);
    EXPECT_EQ(o.q[0], s.q0) << s.level;
    EXPECT_EQ(le16s(&o.q[2]), s.doubled);
    EXPECT_EQ(le32(&o.q[4]), s.count);
    EXPECT_EQ(le32(&o.q[12]), s.count);
    EXPECT_EQ(le32(&o.q[8]), 0x3FC00000u);  // 1.5f, untouched
    EXPECT_EQ(o.m[2], s.m2);
  }
  // Of two images written before a cycle, the cycle takes the later one.
  write_inputs(inputs(true, false, 1, 1));
  write_inputs(inputs(true, false, 2, 2));
  __run();
  EXPECT_EQ(le32(&read_outputs().q[4]), 2u);
}

TEST(StLocated, MemoryWritesApplyWholeAtTheNextCycleInTheirOrder) {
  config_init__();
  write_inputs(inputs(false, false, 150, 0));
  const uint8_t setpoint[] = {200, 0};
  ASSERT_EQ(WriteIoMemory(0, setpoint, 2), 0);
  const uint8_t byte2[] = {0xFF};  // ABOVE's byte: the bits no variable holds stay as written
  ASSERT_EQ(WriteIoMemory(2, byte2, 1), 0);
  EXPECT_EQ(read_outputs().m[0], 100);  // nothing before the cycle
  __run();
  Outputs o = read_outputs();
  EXPECT_EQ(o.q[0], 0x00);  // 150 is not above 200
  EXPECT_EQ(o.m[0], 200);
  EXPECT_EQ(o.m[2], 0xFD);  // ABOVE computed FALSE, the others kept

  struct Bad {
    uint32_t offset, size;
  };
  uint8_t bytes[KARVON_IO_MEMORY_WRITE_MAX + 1] = {};
  for (const Bad &b : {Bad{2, 2}, Bad{3, 1}, Bad{0, 0}, Bad{0, 4}, Bad{0xFFFFFFFFu, 2}})
    EXPECT_EQ(WriteIoMemory(b.offset, bytes, b.size), -1) << b.offset << " " << b.size;
  EXPECT_EQ(WriteIoMemory(0, bytes, KARVON_IO_MEMORY_WRITE_MAX + 1), -1);

  // A full queue refuses the next write; a cycle applies what waits, the last write last.
  for (uint8_t i = 1; i <= KARVON_IO_MEMORY_QUEUE; i++) {
    const uint8_t value[] = {i, 0};
    ASSERT_EQ(WriteIoMemory(0, value, 2), 0) << int{i};
  }
  const uint8_t refused[] = {250, 0};
  EXPECT_EQ(WriteIoMemory(0, refused, 2), -1);
  __run();
  EXPECT_EQ(read_outputs().m[0], KARVON_IO_MEMORY_QUEUE);
  EXPECT_EQ(WriteIoMemory(0, refused, 2), 0);  // room again
  __run();
  EXPECT_EQ(read_outputs().m[0], 250);
}

// Between config_init__ and the first cycle the start restores retained values into the cells;
// a memory variable's value must come from its cell then, not from the initial image.
TEST(StLocated, AMemoryValueWrittenAfterInitIsWhatTheFirstCycleSees) {
  config_init__();
  plc::IO_PROG &line = RES0__LINE0;
  line.st_SETPOINT.value = 40;  // as the restore of a retained SETPOINT writes it
  write_inputs(inputs(false, false, 50, 0));
  __run();
  Outputs o = read_outputs();
  EXPECT_EQ(line.st_SETPOINT.value, 40);
  EXPECT_EQ(o.m[0], 40);
  EXPECT_EQ(o.q[0], 0x20);  // ALARM: 50 is above 40
  // A memory write queued meanwhile still applies over it.
  const uint8_t setpoint[] = {60, 0};
  config_init__();
  line.st_SETPOINT.value = 40;
  ASSERT_EQ(WriteIoMemory(0, setpoint, 2), 0);
  __run();
  EXPECT_EQ(read_outputs().m[0], 60);
  EXPECT_EQ(read_outputs().q[0], 0x00);
}

TEST(StLocated, ForcedLocatedVariablesKeepTheirValueInTheProgramAndInTheImage) {
  config_init__();
  write_inputs(inputs(false, false, 10, 0));
  int16_t level = 500;
  IEC_BOOL pump = 1;
  ASSERT_EQ(RegisterDebugVariable(3, &level), 0);  // LEVEL, an input
  ASSERT_EQ(RegisterDebugVariable(7, &pump), 0);   // PUMP, an output
  __run();
  Outputs o = read_outputs();
  EXPECT_EQ(o.q[0], 0x21);         // PUMP forced on, ALARM from the forced LEVEL
  EXPECT_EQ(le16s(&o.q[2]), 510);  // the forced LEVEL and the image's LEVEL_AGAIN
  ResetDebugVariables();
  __run();
  o = read_outputs();
  EXPECT_EQ(o.q[0], 0x00);
  EXPECT_EQ(le16s(&o.q[2]), 20);
}

TEST(StLocated, ImagesOfAnotherSizeAreRefusedAndNothingIsCopied) {
  uint8_t in[kIn + 1] = {};
  EXPECT_EQ(WriteIoInputs(in, kIn - 1), -1);
  EXPECT_EQ(WriteIoInputs(in, kIn + 1), -1);
  uint8_t out[kOut + kMem + 1];
  memset(out, 0xA5, sizeof out);
  uint64_t cycle = 77;
  EXPECT_EQ(ReadIoOutputs(out, kOut + kMem + 1, &cycle), -1);
  EXPECT_EQ(ReadIoOutputs(out, kOut, &cycle), -1);
  EXPECT_EQ(cycle, 77u);
  for (uint8_t b : out)
    EXPECT_EQ(b, 0xA5);
}

// Drivers write new images at every moment while the PLC runs at a 1 ms tick. COUNT, one
// 32-bit value over two registers, always carries two equal halves, LEVEL is its low 14 bits
// and TAIL, at the image's other end, its copy: an output seen with unequal halves is a torn
// value, a DOUBLED that is not twice ECHO's low bits or a TAIL_ECHO apart from ECHO a cycle
// that mixed two images. Two drivers that write at once each write images of their own values.
void follow_drivers_writing_without_pause(uint32_t drivers) {
  common_ticktime__ = 1000000;
  // The first cycles may come before the drivers' first image: they take this one, which
  // holds to the same rule (an earlier test's image need not).
  write_inputs(inputs(true, false, 0, 0));
  ASSERT_EQ(startPLC(0, nullptr), 0);
  std::atomic<bool> done{false};
  std::vector<std::thread> pool;
  for (uint32_t d = 0; d < drivers; d++)
    pool.emplace_back([&, d] {
      for (uint32_t v = 1 + d; !done.load(); v += drivers) {
        uint16_t half = static_cast<uint16_t>(v);
        auto image = inputs(true, false, static_cast<int16_t>(half & 0x3FFF), half * 0x10001u);
        WriteIoInputs(image.data(), kIn);
      }
    });
  uint64_t last_cycle = 0;
  uint32_t cycles_seen = 0, last_echo = 0, changes = 0;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (changes < 300 && std::chrono::steady_clock::now() < give_up) {
    Outputs o = read_outputs();
    uint32_t echo = le32(&o.q[4]);
    if (echo >> 16 != (echo & 0xFFFF) ||
        le16s(&o.q[2]) != static_cast<int16_t>(2 * (echo & 0x3FFF)) || le32(&o.q[12]) != echo ||
        o.cycle < last_cycle) {
      ADD_FAILURE() << "cycle " << o.cycle << " after " << last_cycle << ": ECHO " << std::hex
                    << echo << ", TAIL_ECHO " << le32(&o.q[12]) << ", DOUBLED " << le16s(&o.q[2]);
      break;
    }
    if (o.cycle != last_cycle)
      cycles_seen++;
    if (echo != last_echo)
      changes++;
    last_cycle = o.cycle;
    last_echo = echo;
  }
  done.store(true);
  for (std::thread &t : pool)
    t.join();
  stopPLC();
  EXPECT_EQ(changes, 300u) << "the outputs followed the drivers " << changes << " times in "
                           << cycles_seen << " cycles";
}

TEST(StLocated, InputsStayWholeWhileADriverWritesWithoutPause) {
  follow_drivers_writing_without_pause(1);
}

TEST(StLocated, InputsStayWholeWhileTwoDriversWriteAtOnce) {
  follow_drivers_writing_without_pause(2);
}

}  // namespace
