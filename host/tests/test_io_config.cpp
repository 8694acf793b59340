// The I/O configuration file against a small program's located variables: what a good file
// means, and every refusal with its line.
#include <gtest/gtest.h>

#include "host/io.h"

using namespace host;

namespace {

// %IW0, %IW1, %ID1 (%IW2 and %IW3), %IX8.0, %IX8.1, %IX10.0; %QX0.0, %QX0.1, %QW1; %MW0, %MW1.
const karvon_io_point kPoints[] = {
    {"LEVEL", 0, 'I', 'W', 0, 0},    {"FLOW", 2, 'I', 'W', 0, 0},  {"TOTAL", 4, 'I', 'D', 0, 0},
    {"LOW", 8, 'I', 'X', 0, 0},      {"HIGH", 8, 'I', 'X', 1, 0},  {"TANK_OK", 10, 'I', 'X', 0, 0},
    {"PUMP", 0, 'Q', 'X', 0, 0},     {"VALVE", 0, 'Q', 'X', 1, 0}, {"SPEED", 2, 'Q', 'W', 0, 0},
    {"SETPOINT", 0, 'M', 'W', 0, 0}, {"LIMIT", 2, 'M', 'W', 0, 0},
};
const karvon_io_layout kLayout = {11, 4, 4, sizeof kPoints / sizeof kPoints[0], kPoints};

bool parse(const std::string &text, IoConfig &c, std::string &error) {
  return parse_io_config(text, "io.toml", kLayout, c, error);
}

const char *kDevice = R"(
[[device]]
name = "tank"
address = "127.0.0.1"
port = 1503
unit = 3
poll_ms = 50
timeout_ms = 200
healthy = "%IX10.0"
on_loss = "default"

[[device.read]]
table = "input_registers"
start = 10
count = 4
address = "%IW0"
default = [100, 0, 0, 0]

[[device.read]]
table = "discrete_inputs"
count = 2
address = "%IX8.0"
default = true

[[device.write]]
table = "coils"
count = 2
address = "%QX0.0"
)";

}  // namespace

TEST(IoConfig, ServerWithoutMapServesTheWholeImage) {
  IoConfig c;
  std::string error;
  ASSERT_TRUE(parse("[server]\nport = 1502\n", c, error)) << error;
  EXPECT_TRUE(c.server.enabled);
  EXPECT_EQ(c.server.address, "127.0.0.1");
  EXPECT_EQ(c.server.port, 1502);
  struct Want {
    Table table;
    uint32_t start, count;
    char area;
  };
  // 11 input bytes: 88 discrete inputs, 5 whole input registers; 4 output bytes: 32 coils and 2
  // holding registers from 0; 4 memory bytes: 2 holding registers from 1024.
  const Want want[] = {{Table::DiscreteInputs, 0, 88, 'I'},
                       {Table::Coils, 0, 32, 'Q'},
                       {Table::InputRegisters, 0, 5, 'I'},
                       {Table::HoldingRegisters, 0, 2, 'Q'},
                       {Table::HoldingRegisters, 1024, 2, 'M'}};
  ASSERT_EQ(c.server.map.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    EXPECT_EQ(c.server.map[i].table, want[i].table) << i;
    EXPECT_EQ(c.server.map[i].start, want[i].start) << i;
    EXPECT_EQ(c.server.map[i].count, want[i].count) << i;
    EXPECT_EQ(c.server.map[i].area, want[i].area) << i;
    EXPECT_EQ(c.server.map[i].at, 0u) << i;
  }
}

// A map of the file's own replaces the default one whole.
TEST(IoConfig, ServerMapOfItsOwn) {
  IoConfig c;
  std::string error;
  ASSERT_TRUE(
      parse("[server]\n[[server.map]]\ntable = \"input_registers\"\nstart = 100\n"
            "count = 2\naddress = \"%ID1\"\n[[server.map]]\ntable = \"coils\"\n"
            "start = 7\ncount = 9\naddress = \"%QX0.1\"\n",
            c, error))
      << error;
  ASSERT_EQ(c.server.map.size(), 2u);
  EXPECT_EQ(c.server.map[0].table, Table::InputRegisters);
  EXPECT_EQ(c.server.map[0].start, 100u);
  EXPECT_EQ(c.server.map[0].at, 4u);  // byte 4
  EXPECT_EQ(c.server.map[1].table, Table::Coils);
  EXPECT_EQ(c.server.map[1].at, 1u);  // bit 1 of byte 0: it may span bits no variable has
  EXPECT_EQ(c.server.map[1].area, 'Q');
}

TEST(IoConfig, DeviceBlocksAndTheirDefaults) {
  IoConfig c;
  std::string error;
  ASSERT_TRUE(parse(kDevice, c, error)) << error;
  IoConfig defaults;
  ASSERT_TRUE(
      parse("[[device]]\nname = \"b\"\naddress = \"127.0.0.1\"\npoll_ms = 40\n"
            "[[device.read]]\ntable = \"coils\"\ncount = 1\naddress = \"%IX8.0\"\n",
            defaults, error))
      << error;
  EXPECT_EQ(defaults.devices[0].port, 502);
  EXPECT_EQ(defaults.devices[0].unit, 1);
  EXPECT_EQ(defaults.devices[0].timeout_ms, 40u);  // the poll period
  EXPECT_TRUE(defaults.devices[0].hold_on_loss);
  EXPECT_EQ(defaults.devices[0].healthy_bit, -1);
  EXPECT_FALSE(c.server.enabled);
  ASSERT_EQ(c.devices.size(), 1u);
  const DeviceConfig &d = c.devices[0];
  EXPECT_EQ(d.name, "tank");
  EXPECT_EQ(d.port, 1503);
  EXPECT_EQ(d.unit, 3);
  EXPECT_EQ(d.poll_ms, 50u);
  EXPECT_EQ(d.timeout_ms, 200u);
  EXPECT_FALSE(d.hold_on_loss);
  EXPECT_EQ(d.healthy_bit, 80);  // %IX10.0
  ASSERT_EQ(d.reads.size(), 2u);
  EXPECT_EQ(d.reads[0].start, 10u);
  EXPECT_EQ(d.reads[0].at, 0u);  // byte 0
  EXPECT_EQ(d.reads[0].defaults, (std::vector<uint16_t>{100, 0, 0, 0}));
  EXPECT_EQ(d.reads[1].at, 64u);  // bit 0 of byte 8
  EXPECT_EQ(d.reads[1].defaults, (std::vector<uint16_t>{1, 1}));
  ASSERT_EQ(d.writes.size(), 1u);
  EXPECT_EQ(d.writes[0].table, Table::Coils);
  EXPECT_EQ(d.writes[0].line, 25);
}

// Registers run from the address's first byte, whatever its size: %ID1 is %IW2 and %IW3.
TEST(IoConfig, RegistersFromADoubleWord) {
  IoConfig c;
  std::string error;
  ASSERT_TRUE(
      parse("[[device]]\nname = \"a\"\naddress = \"127.0.0.1\"\n[[device.read]]\n"
            "table = \"input_registers\"\ncount = 2\naddress = \"%ID1\"\n",
            c, error))
      << error;
  EXPECT_EQ(c.devices[0].reads[0].at, 4u);
}

// Each bad file is refused with the line of what is wrong.
TEST(IoConfig, BadFilesAreRefusedWithTheirLine) {
  const std::string device = "[[device]]\nname = \"a\"\naddress = \"127.0.0.1\"\n";
  const std::string read_iw = "[[device.read]]\ntable = \"input_registers\"\ncount = 1\n";
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "io.toml:1: neither a [server] nor a [[device]]"},
      {"[server]\nport = \"502\"\n", "io.toml:2: port must be an integer"},
      {"[server]\nport = 70000\n", "io.toml:2: port 70000: give 0 to 65535"},
      {"[server]\nprot = 502\n", "io.toml:2: unknown field 'prot' in [server]"},
      {"[sever]\n", "io.toml:1: unknown field 'sever' in the file"},
      {"[server]\nport = 502\nport = 503\n", "io.toml:3: "},  // toml++'s own words
      {"[server]\naddress = \"localhost\"\n", "io.toml:2: address 'localhost': give an IPv4"},
      {"[server]\naddress = \"0.0.0.0\"\n", "io.toml:1: a server on 0.0.0.0 needs allow = "},
      {"[server]\n[[server.map]]\ntable = \"holding_registers\"\ncount = 2\naddress = \"%MW0\"\n"
       "[[server.map]]\ntable = \"holding_registers\"\nstart = 1\ncount = 1\naddress = \"%QW1\"\n",
       "io.toml:6: holding_registers 1 and on are also mapped by line 2"},
      {"[server]\n[[server.map]]\ntable = \"coils\"\ncount = 1\naddress = \"%MW0\"\n",
       "io.toml:5: a table of bits takes a bit address"},
      {"[server]\n[[server.map]]\ntable = \"holding_registers\"\ncount = 3\naddress = \"%MW0\"\n",
       "io.toml:5: the block passes the end of %M (4 bytes"},
      {device, "io.toml:1: device 'a' has no [[device.read]] or [[device.write]]"},
      {device + "colour = 1\n", "io.toml:4: unknown field 'colour' in a [[device]]"},
      {device + "unit = 256\n", "io.toml:4: unit 256: give 0 to 255"},
      {device + "on_loss = \"zero\"\n", "io.toml:4: on_loss 'zero': give hold"},
      {device + "healthy = \"%QX0.0\"\n", "io.toml:4: healthy: give an input bit"},
      {device + "healthy = \"%IX9.0\"\n", "io.toml:4: healthy: %IX9.0 is not a located variable"},
      {device + read_iw + "address = \"%IW4\"\n",
       "io.toml:7: %IW4 is not a located variable of the program"},
      {device + read_iw + "address = \"%IW40\"\n", "io.toml:7: the block passes the end of %I"},
      {device + read_iw + "address = \"%QW1\"\n", "io.toml:7: a device's read block goes into %I"},
      {device + read_iw + "address = \"IW0\"\n",
       "io.toml:7: address 'IW0': give a located address"},
      {device + read_iw + "address = \"%IW0\"\nsize = 2\n", "io.toml:8: unknown field 'size'"},
      {device + read_iw + "address = \"%IW0\"\ndefault = [1, 2]\n",
       "io.toml:8: default: give one value or 1"},
      {device + "[[device.read]]\ntable = \"input_registers\"\ncount = 126\naddress = \"%IW0\"\n",
       "io.toml:6: count 126: give 1 to 125"},
      {device + "[[device.write]]\ntable = \"input_registers\"\ncount = 1\naddress = \"%QW1\"\n",
       "io.toml:5: a device's input_registers cannot be written"},
      {device + "[[device.write]]\ntable = \"coils\"\ncount = 1\naddress = \"%IX8.0\"\n",
       "io.toml:7: a device's write block goes out of %Q"},
      {device + read_iw + "address = \"%IW0\"\n" + device + read_iw + "address = \"%IW0\"\n",
       "io.toml:8: a second device named 'a' (line 1)"},
  };
  for (const Case &c : cases) {
    IoConfig config;
    std::string error;
    EXPECT_FALSE(parse(c.text, config, error)) << c.text;
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.text << "\n" << error;
  }
}

// Two devices driving one output, or two writers of one input bit (a block or a health bit),
// leave it to whichever came last: refused, naming both.
TEST(IoConfig, TwoWritersOfOneBitAreRefused) {
  auto device = [](const char *name, const std::string &blocks) {
    return std::string("[[device]]\nname = \"") + name + "\"\naddress = \"127.0.0.1\"\n" + blocks;
  };
  const char *coils = "[[device.write]]\ntable = \"coils\"\ncount = 2\naddress = \"%QX0.0\"\n";
  const char *coil1 = "[[device.write]]\ntable = \"coils\"\ncount = 1\naddress = \"%QX0.1\"\n";
  const char *words =
      "[[device.read]]\ntable = \"input_registers\"\ncount = 2\naddress = \"%IW2\"\n";
  const char *dword =
      "[[device.read]]\ntable = \"holding_registers\"\ncount = 1\naddress = \"%IW3\"\n";
  const char *healthy =
      "healthy = \"%IX8.1\"\n[[device.read]]\ntable = \"coils\"\ncount = 1\n"
      "address = \"%IX10.0\"\n";
  const char *bits = "[[device.read]]\ntable = \"coils\"\ncount = 2\naddress = \"%IX8.0\"\n";
  struct Case {
    std::string text, error;
  } cases[] = {
      {device("a", coils) + device("b", coil1),
       "io.toml:11: output bits of device 'b' are also written out by device 'a' (line 4)"},
      {device("a", words) + device("b", dword),
       "io.toml:11: input bits of device 'b' are also written by device 'a' (line 4)"},
      {device("a", healthy) + device("b", bits),
       "io.toml:12: input bits of device 'b' are also written by device 'a' (line 1)"},
  };
  for (const Case &c : cases) {
    IoConfig config;
    std::string error;
    EXPECT_FALSE(parse(c.text, config, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  // One device may send an output to two of its own registers.
  IoConfig config;
  std::string error;
  EXPECT_TRUE(parse(device("a", std::string(coils) + coil1), config, error)) << error;
}
