// The host program's own logic: the variables file, the command line, scenarios and their
// schedule, the commands, the log, the Python child and the web state (values: test_values.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "host/default_scenario.h"
#include "host/host.h"
#include "host/http.h"
#include "host/session.h"

using namespace host;

namespace {

// Takes ints so that a table can write 0xFF or 'h' without casts; each is cut to its low 8 bits,
// so a list entry should lie in 0..255.
Bytes bytes(std::initializer_list<int> list) {
  Bytes b;
  for (int v : list)
    b.push_back(static_cast<uint8_t>(v));
  return b;
}

// Parses the variables file whose path the build passes in as a macro. EXPECT is used because
// ASSERT cannot return from a function with a result; so after a failed read the calling test
// still goes on, with whatever `vars` then holds.
std::vector<Variable> step1_vars() {
  std::string text, error;
  std::vector<Variable> vars;
  EXPECT_TRUE(read_file(KARVON_HOST_VARS_FILE, text, error))
      << KARVON_HOST_VARS_FILE << ": " << error;
  EXPECT_TRUE(parse_variables(text, "karvon.vars", vars, error)) << error;
  return vars;
}

// ---- variables file ----------------------------------------------------------------------------

TEST(HostVariables, GeneratedFileListsStep1ByRow) {
  std::vector<Variable> vars = step1_vars();
  const char *names[] = {"SET_WORD",    "GATE_WORD",  "CLOCK_WORD", "LATCH_OUT",    "HOLD_OUT",
                         "TOGGLE_WORD", "ONES_WORD",  "SET_ACTIVE", "GATE_ACTIVE",  "CLOCK_ACTIVE",
                         "LATCH_STATE", "HOLD_STATE", "CLOCK_EDGE", "CLOCK_MEMORY", "TOGGLE_STATE"};
  ASSERT_EQ(vars.size(), 15u);
  for (uint32_t i = 0; i < 15; i++) {
    EXPECT_EQ(vars[i].row, i);
    EXPECT_EQ(vars[i].name, names[i]);
    bool word = i <= 2 || i == 5 || i == 6;
    EXPECT_EQ(vars[i].type.code, word ? 3u : 15u) << names[i];
    EXPECT_EQ(type_name(vars[i].type), word ? "WORD" : "BOOL") << names[i];
  }
  EXPECT_EQ(find_variable(vars, "latch_out"), 3);
  EXPECT_EQ(find_variable(vars, "LATCH"), -1);
}

// A located variable's line ends with its address; the rest of the line reads as any other.
TEST(HostVariables, LocatedVariablesKeepTheirAddress) {
  std::vector<Variable> vars;
  std::string error;
  ASSERT_TRUE(
      parse_variables("0 P.LEVEL 12 UINT at %IW2\n1 P.RUN 15 BOOL inner at %QX0.1\n"
                      "2 P.N 12 UINT\n",
                      "f", vars, error))
      << error;
  ASSERT_EQ(vars.size(), 3u);
  EXPECT_EQ(vars[0].address, "%IW2");
  EXPECT_EQ(type_name(vars[0].type), "UINT");
  EXPECT_EQ(vars[1].address, "%QX0.1");
  EXPECT_TRUE(vars[1].inner);
  EXPECT_EQ(vars[2].address, "");
  EXPECT_FALSE(parse_variables("0 A 12 UINT at\n", "f", vars, error));
}

TEST(HostVariables, RejectsMalformedLinesWithTheirNumber) {
  struct Case {
    const char *text, *error;
  } cases[] = {
      {"0 A 3\n1 B\n", "f:2: expected 'row name type-code [type [inner]]'"},
      {"0 A 3 WORD x\n", "f:1: expected 'row name type-code [type [inner]]'"},
      {"0 A 3 WORD inner x\n", "f:1: expected 'row name type-code [type [inner]]'"},
      {"0 S.\n", "f:1: expected 'row name type-code [type [inner]]'"},
      {"0 S. 3\n", "f:1: 'S.' is not a variable name"},
      {"0 A[] 3\n", "f:1: 'A[]' is not a variable name"},
      {"0 A[1 3\n", "f:1: 'A[1' is not a variable name"},
      {"0 A[1,] 3\n", "f:1: 'A[1,]' is not a variable name"},
      {"0 A[1]] 3\n", "f:1: 'A[1]]' is not a variable name"},
      {"0 A.1B 3\n", "f:1: 'A.1B' is not a variable name"},
      {"x A 3\n", "f:1: row 'x' is not a number"},
      {"0 9A 3\n", "f:1: '9A' is not a variable name"},
      {"0 A 61\n", "f:1: type code '61' is not 0 to 60"},
      // A located variable's line ends with its address.
      {"0 A 15 BOOL at IX0.0\n", "f:1: 'IX0.0' is not an address such as %IX0.0"},
      {"0 A 15 BOOL at %IX0\n", "f:1: '%IX0' is not an address"},
      {"0 A 15 BOOL at %IX0.8\n", "f:1: '%IX0.8' is not an address"},
      {"0 A 7 INT at %IW1.2\n", "f:1: '%IW1.2' is not an address"},
      {"0 A 7 INT at %KW1\n", "f:1: '%KW1' is not an address"},
      {"0 A 3\n\n# c\n1 a 3\n", "f:4: variable a is listed twice"},
      {"0 A 3\n0 B 3\n", "f:2: row 0 is listed twice"},
      {"# nothing\n", "f: lists no variable"},
      // The type's name is the code's, or an enumeration's listed before, held as a DINT.
      {"0 A 3 INT\n",
       "f:1: type INT is neither type code 3's (WORD) nor an enumeration listed "
       "before"},
      {"0 A 4 MODE\nenum MODE X Y\n", "f:1: type MODE is neither"},
      {"enum MODE X Y\n0 A 7 MODE\n", "f:2: type code 7 cannot hold the enumeration MODE (a DINT)"},
      {"enum MODE X Y\n0 A 4 MODE\nenum LATE Z\n",
       "f:3: an enumeration must come before the "
       "variables"},
      {"enum MODE\n", "f:1: expected 'enum NAME NAME...'"},
      {"enum INT A B\n", "f:1: 'INT' is not an enumeration's name"},
      {"enum M A 1B\n", "f:1: '1B' is not a name"},
      {"enum M A b B\n", "f:1: M names b twice"},
      {"enum M A\nenum M B\n", "f:2: enumeration M is listed twice"},
  };
  for (const Case &c : cases) {
    std::vector<Variable> vars;
    std::string error;
    EXPECT_FALSE(parse_variables(c.text, "f", vars, error)) << c.text;
    EXPECT_EQ(error.substr(0, std::strlen(c.error)), c.error);
  }
  // Rows of a compiled program are named by their path and carry their type's name, an
  // enumeration's names before them, and "inner" on a block's own cells; the build's other
  // lines are read elsewhere.
  std::vector<Variable> vars;
  std::string error;
  ASSERT_TRUE(
      parse_variables("id 00112233445566778899AABBCCDDEEFF\n"
                      "enum MODE OFF LOW HIGH\n"
                      "0 INSTANCE0.COUNT 4 DINT\n1 S0.V[-2] 7 INT\n2 S0.P[3].X 0 REAL\n"
                      "3 S0.M 24 MODE\n4 S0.T.ET 14 TIME\n5 S0.T.EN 15 BOOL inner\n"
                      "  # a comment\n7 NAME_1 60   # not handled\r\n"
                      "8 S0.MX[1,-3] 7 INT\n9 S0.N[1][2].A[3] 7 INT\n"
                      "seal 0123\n",
                      "f", vars, error))
      << error;
  ASSERT_EQ(vars.size(), 9u);
  EXPECT_EQ(vars[1].name, "S0.V[-2]");
  EXPECT_EQ(vars[7].name, "S0.MX[1,-3]");      // a matrix's element
  EXPECT_EQ(vars[8].name, "S0.N[1][2].A[3]");  // an array of arrays
  EXPECT_EQ(find_variable(vars, "instance0.count"), 0);
  EXPECT_EQ(vars[3].type.code, 24u);
  EXPECT_EQ(vars[3].type.enumeration, "MODE");
  EXPECT_EQ(vars[3].type.enumerators, (std::vector<std::string>{"OFF", "LOW", "HIGH"}));
  EXPECT_EQ(type_name(vars[4].type), "TIME");
  EXPECT_FALSE(vars[4].inner);
  EXPECT_TRUE(vars[5].inner);
  EXPECT_EQ(vars[6].row, 7u);
  EXPECT_EQ(vars[6].type.code, 60u);
  EXPECT_FALSE(handled(vars[6].type));
}

// The variables file is held against the library's own table before anything is registered.
TEST(HostVariables, MustMatchTheLibrarysTable) {
  // The table has entries only for rows the debugger handles, so an entry's place is not its row
  // number. Entry 2 (code 16) is row 3 only because the file marks row 2 as code 60, which moves
  // the later rows up by one.
  const std::vector<uint32_t> library = {3, 15, 16};  // rows 0, 1 and (after a code-60 row 2) 3
  struct Case {
    const char *file, *error;  // error empty: the file fits
  } const cases[] = {
      {"0 A 3\n1 B 15\n2 C 60\n3 D 16\n", ""},
      {"3 D 16\n2 C 60\n", ""},  // any order, any subset
      {"1 B 15\n", ""},
      {"0 A 15\n", "f:1: row 0 A: type code 15 in the variables file, 3 in the library"},
      {"2 C 60\n3 D 3\n", "f:2: row 3 D: type code 3 in the variables file, 16 in the library"},
      // Row 2 not listed as code 60: the walk's third entry is taken for row 2, and row 3 is
      // looked for as a fourth the library does not have.
      {"3 D 16\n", "f:1: row 3 D: the library has no row 3"},
      {"0 A 3\n9 G 3\n",
       "f:2: row 9 G: the library has no row 9 (it has 3 rows the debugger handles)"},
      {"4294967295 G 3\n", "f:1: row 4294967295 G: the library has no row 4294967295"},
  };
  for (const Case &c : cases) {
    std::vector<Variable> vars;
    std::string error;
    // Every file in the table must be well formed in itself, so that a refusal can only come from
    // the comparison with the library.
    ASSERT_TRUE(parse_variables(c.file, "f", vars, error)) << error;
    bool ok = check_variables(vars, library, "f", error);
    if (*c.error == '\0') {
      EXPECT_TRUE(ok) << c.file << ": " << error;
    } else {
      EXPECT_FALSE(ok) << c.file;
      // Only the beginning is compared, so a row may leave out the end of a long message, such as
      // the note on how many rows the library has.
      EXPECT_EQ(error.substr(0, std::strlen(c.error)), c.error);
    }
  }
}

TEST(HostVariables, IdentityLinesGiveTheIdAndWhatTheSealCovers) {
  const char *file = "# c\nid 00FF\n0 A 3\nseal D74723047155FD54\n# after\n";
  VarsIdentity id;
  std::string error;
  ASSERT_TRUE(parse_identity(file, "f", id, error)) << error;
  EXPECT_EQ(id.id, "00FF");
  EXPECT_TRUE(id.sealed);
  EXPECT_EQ(id.seals, std::vector<uint64_t>{0xD74723047155FD54u});
  EXPECT_EQ(id.sealed_size, 18u);  // "# c\nid 00FF\n0 A 3\n"
  std::vector<Variable> vars;
  ASSERT_TRUE(parse_variables(file, "f", vars, error)) << error;
  EXPECT_EQ(vars.size(), 1u);
  ASSERT_TRUE(parse_identity("0 A 3\n", "f", id, error)) << error;
  EXPECT_TRUE(id.id.empty());
  EXPECT_FALSE(id.sealed);

  struct Case {
    const char *text, *error;
  } const cases[] = {
      {"id XYZ\n", "f:1: expected 'id HEX', the program's identifier in hexadecimal digits"},
      {"id 00FF 11\n", "f:1: expected 'id HEX'"},
      {"id 00\nid 11\n", "f:2: a second id line"},
      {"0 A 3\nseal 12\n", "f:2: expected 'seal [LIBRARY] HEX' with 16 hexadecimal digits"},
      {"seal 0123456789ABCDEFF\n", "f:1: expected 'seal [LIBRARY] HEX'"},
      {"seal a.so 0123456789ABCDEF\nseal a.dll 0123456789ABCDEF\n0 A 3\n",
       "f:3: text after the seal line (line 1)"},
      {"seal 0123456789ABCDEF\n0 A 3\n",
       "f:2: text after the seal line (line 1), which the seal does not cover"},
      {"0 A 3\n  seal 0123456789ABCDEF\n", "f:2: 'seal' does not start its line"},
  };
  for (const Case &c : cases) {
    EXPECT_FALSE(parse_identity(c.text, "f", id, error)) << c.text;
    EXPECT_EQ(error.substr(0, std::strlen(c.error)), c.error) << error;
  }
}

// The seal is FNV-1a over the library's bytes and then the file's before the seal line.
TEST(HostVariables, TheSealTiesTheFileToItsLibrary) {
  namespace fs = std::filesystem;
  fs::path dir =
      fs::temp_directory_path() /
      ("karvon_host_seal_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  fs::create_directories(dir);
  std::string lib = (dir / "lib").string(), other = (dir / "other").string();
  for (const auto &[path, text] :
       {std::pair{lib, "not really a library\n"}, std::pair{other, "not really a library!"}}) {
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  }
  std::string error;
  auto sealed = [&](const std::string &library, const std::string &text) {
    VarsIdentity id;
    EXPECT_TRUE(parse_identity(text, "v.vars", id, error)) << error;
    return check_seal(library, "v.vars", text, id, error);
  };
  EXPECT_TRUE(sealed(lib, "id 00FF\n0 A 4 DINT\nseal D74723047155FD54\n")) << error;
  // Another library, or another row under the same seal: the file is not that library's.
  EXPECT_FALSE(sealed(other, "id 00FF\n0 A 4 DINT\nseal D74723047155FD54\n"));
  std::string refused = "the variables file v.vars does not belong to the library " + other +
                        ": it is sealed D74723047155FD54";
  EXPECT_EQ(error.substr(0, refused.size()), refused);
  EXPECT_FALSE(sealed(lib, "id 00FF\n0 B 4 DINT\nseal D74723047155FD54\n"));
  // Sealed to a .so and a .dll of the same rows: either library is the file's.
  const char *both =
      "id 00FF\n0 A 4 DINT\nseal x.dll 0123456789ABCDEF\nseal lib D74723047155FD54\n";
  EXPECT_TRUE(sealed(lib, both)) << error;
  EXPECT_FALSE(sealed(other, both));
  EXPECT_NE(error.find("it is sealed 0123456789ABCDEF or D74723047155FD54"), std::string::npos)
      << error;
  EXPECT_FALSE(sealed((dir / "none").string(), "id 00FF\nseal D74723047155FD54\n"));
  EXPECT_NE(error.find("cannot read the library"), std::string::npos) << error;
  fs::remove_all(dir);
}

TEST(HostFiles, ReadsOnlyRegularFilesOfBoundedSize) {
  namespace fs = std::filesystem;
  fs::path dir =
      fs::temp_directory_path() /
      ("karvon_host_files_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  // A directory left by an earlier run is no error here, and opening with "wb" empties old files
  // in it, so the sizes below do not depend on what was there.
  fs::create_directories(dir);
  std::string small = (dir / "small").string(), big = (dir / "big").string();
  FILE *f = std::fopen(small.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("0 A 3\n", f);
  std::fclose(f);
  f = std::fopen(big.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // 257 blocks of 4096 bytes are 1,052,672 bytes, one block more than the default limit of
  // 1,048,576.
  std::string block(4096, '#');
  for (int i = 0; i < 257; i++)  // 1 MiB and a block
    std::fwrite(block.data(), 1, block.size(), f);
  std::fclose(f);
  std::string text, error;
  EXPECT_TRUE(read_file(small, text, error)) << error;
  EXPECT_EQ(text, "0 A 3\n");
  EXPECT_FALSE(read_file(big, text, error));
  EXPECT_EQ(error, "larger than 1024 KiB");
  // The same file passes when the caller gives a higher limit, here 2 MiB; so it was refused for
  // its size alone.
  EXPECT_TRUE(read_file(big, text, error, size_t{2} << 20)) << error;
  // A directory exists and can be named like a file, so it needs its own refusal, apart from "no
  // such file".
  EXPECT_FALSE(read_file(dir.string(), text, error));
  EXPECT_EQ(error, "not a regular file");
  EXPECT_FALSE(read_file((dir / "none").string(), text, error));
  EXPECT_EQ(error, "no such file");
  fs::remove_all(dir);
}

// A library NAME.so (or .dll) has its variables file beside it and its state in NAME.state.
TEST(HostFiles, StateDirectoryIsMadeWhereMissingAndMustBeADirectory) {
  namespace fs = std::filesystem;
  EXPECT_EQ(default_vars_file("out/demo/demo.so"), "out/demo/demo.vars");
  EXPECT_EQ(default_vars_file("karvon.dll"), "karvon.vars");
  EXPECT_EQ(default_state_dir("out/demo/demo.so"), "demo.state");
  // Paths the run opens after it changed into the state directory.
  EXPECT_EQ(absolute_path("/x/run.csv"), "/x/run.csv");
  EXPECT_EQ(absolute_path(""), "");
  EXPECT_EQ(fs::path(absolute_path("run.csv")), fs::current_path() / "run.csv");
  fs::path dir =
      fs::temp_directory_path() /
      ("karvon_host_state_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::string error;
  EXPECT_TRUE(prepare_state_dir((dir / "a" / "b").string(), error)) << error;
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
  EXPECT_TRUE(fs::is_empty(dir / "a" / "b"));  // the probe is gone
  EXPECT_TRUE(prepare_state_dir((dir / "a" / "b").string(), error)) << error;
  FILE *f = std::fopen((dir / "file").string().c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_FALSE(prepare_state_dir((dir / "file").string(), error));
  EXPECT_EQ(error, "not a directory");
  EXPECT_FALSE(prepare_state_dir((dir / "file" / "x").string(), error));
  fs::remove_all(dir);
}

// ---- command line ------------------------------------------------------------------------------

bool parse(std::vector<const char *> args, Options &opt, std::string &error) {
  // Puts the program's name first, as main receives it, so the tests list only the options. The
  // vector is taken by value, and the caller's list stays as it was.
  args.insert(args.begin(), "karvon_host");
  return parse_options(static_cast<int>(args.size()), args.data(), opt, error);
}

TEST(HostOptions, ReadsEveryOption) {
  Options opt;
  std::string error;
  ASSERT_TRUE(parse({"--library",
                     "lib.so",
                     "--vars=v.txt",
                     "--build-id",
                     "00ff",
                     "--tick-ms",
                     "5",
                     "--cycles=20",
                     "--duration",
                     "2.5",
                     "--watch",
                     "A,B",
                     "--watch=C",
                     "--force",
                     "A=1",
                     "--force",
                     "S=x=y",
                     "--scenario",
                     "s.txt",
                     "--display",
                     "lines",
                     "--python-cmd",
                     "/usr/bin/python3",
                     "--state-dir",
                     "st",
                     "--list",
                     "--show-scenario",
                     "-h"},
                    opt, error))
      << error;
  EXPECT_EQ(opt.library, "lib.so");
  EXPECT_EQ(opt.vars_file, "v.txt");
  EXPECT_EQ(opt.build_id, "00ff");
  EXPECT_EQ(opt.tick_ms, 5u);
  EXPECT_EQ(opt.cycles, 20u);
  EXPECT_DOUBLE_EQ(opt.duration_s, 2.5);
  EXPECT_EQ(opt.watch, (std::vector<std::string>{"A", "B", "C"}));
  ASSERT_EQ(opt.forces.size(), 2u);
  EXPECT_EQ(opt.forces[1].name, "S");
  EXPECT_EQ(opt.forces[1].value, "x=y");
  EXPECT_EQ(opt.scenario_file, "s.txt");
  EXPECT_EQ(opt.display, Display::Lines);
  EXPECT_TRUE(opt.python);
  EXPECT_EQ(opt.python_cmd, "/usr/bin/python3");
  EXPECT_EQ(opt.state_dir, "st");
  EXPECT_TRUE(opt.list && opt.show_scenario && opt.help);

  Options defaults;
  ASSERT_TRUE(parse({}, defaults, error));
  EXPECT_TRUE(defaults.library.empty() && defaults.watch.empty() && !defaults.python);
  EXPECT_EQ(defaults.display, Display::Auto);
  EXPECT_EQ(defaults.tick_ms, 0u);
}

// "--watch A B" as well as "--watch A,B": the words after the option's value name more
// variables, up to the next option.
TEST(HostOptions, WatchTakesTheWordsAfterIt) {
  Options opt;
  std::string error;
  ASSERT_TRUE(
      parse({"--watch", "A", "B,C", "--cycles", "3", "--watch=D", "E,M[1,3],F"}, opt, error))
      << error;
  EXPECT_EQ(opt.watch, (std::vector<std::string>{"A", "B", "C", "D", "E", "M[1,3]", "F"}));
  EXPECT_EQ(opt.cycles, 3u);
  Options stray;
  EXPECT_FALSE(parse({"--cycles", "3", "B"}, stray, error));
  EXPECT_NE(error.find("unknown option 'B'"), std::string::npos) << error;
}

TEST(HostOptions, RejectsBadOptionsWithAClearMessage) {
  struct Case {
    std::vector<const char *> args;
    const char *error;
  } cases[] = {
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"--tick-ms"}, "option --tick-ms needs a value"},
      {{"--tick-ms", "0"}, "--tick-ms '0': give whole milliseconds"},
      {{"--tick-ms", "5.5"}, "--tick-ms '5.5'"},
      {{"--tick-ms", "3600001"}, "--tick-ms '3600001'"},
      {{"--cycles", "0"}, "--cycles '0'"},
      {{"--cycles", "-3"}, "--cycles '-3'"},
      {{"--duration", "0"}, "--duration '0'"},
      {{"--duration", "soon"}, "--duration 'soon'"},
      {{"--build-id", "XYZ"}, "--build-id 'XYZ'"},
      {{"--build-id", "abc"}, "--build-id 'abc'"},
      {{"--force", "A"}, "--force 'A': write NAME=VALUE"},
      {{"--force", "=1"}, "--force '=1'"},
      {{"--display", "fancy"}, "--display 'fancy'"},
      {{"--state-dir", ""}, "--state-dir '': give a directory"},
      {{"--list=yes"}, "option --list takes no value"},
      {{"--scenario", "a", "--no-scenario"}, "exclude each other"},
      {{"stray"}, "unknown option 'stray'"},
  };
  for (const Case &c : cases) {
    Options opt;
    std::string error;
    EXPECT_FALSE(parse(c.args, opt, error)) << c.error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// The address handed to the system is exactly what was checked: four numbers, nothing to resolve.
TEST(HostOptions, HttpAddressIsAnIpv4AddressAndAPort) {
  struct Good {
    const char *text, *address;
    int port;
  } good[] = {{"8080", "127.0.0.1", 8080},
              {"0", "127.0.0.1", 0},
              {"0.0.0.0:80", "0.0.0.0", 80},
              {"192.168.1.20:65535", "192.168.1.20", 65535}};
  for (const Good &g : good) {
    std::string address, error;
    // Starts at a value no port can have, so a parse that leaves `port` unwritten cannot pass, not
    // even for port 0.
    int port = -1;
    EXPECT_TRUE(parse_http_address(g.text, address, port, error)) << g.text << ": " << error;
    EXPECT_EQ(address, g.address);
    EXPECT_EQ(port, g.port);
  }
  for (const char *bad :
       {"", "65536", "-1", "80x", "localhost:80", ":80", "1.2.3:80", "1.2.3.4.5:80", "256.0.0.1:80",
        "1..2.3:80", "1.2.3.4.:80", "1.2.3.4:", "[::1]:80", "1.2.3.0004:80"}) {
    std::string address = "unchanged", error;
    int port = -7;
    EXPECT_FALSE(parse_http_address(bad, address, port, error)) << bad;
    EXPECT_NE(error.find("give [ADDR:]PORT"), std::string::npos) << error;
    EXPECT_EQ(address, "unchanged");
    EXPECT_EQ(port, -7);
  }
}

// ---- scenarios ---------------------------------------------------------------------------------

TEST(HostScenario, ReadsEveryAction) {
  std::vector<Variable> vars = step1_vars();
  std::vector<Step> steps;
  std::string error;
  ASSERT_TRUE(
      parse_scenario("# comment\n\n"
                     "at 0 force set_word = 16#10\n"
                     "  at 3 release SET_WORD\n"
                     "at 3 release all\n"
                     "at 4 set GATE_WORD=2\n"
                     "at 4 expect LATCH_OUT=TRUE\n"
                     "at 9 note  hello   there \n"
                     "at 9 stop\n",
                     "s", vars, steps, error))
      << error;
  ASSERT_EQ(steps.size(), 7u);
  EXPECT_EQ(steps[0].action, Action::Force);
  EXPECT_EQ(steps[0].var, 0);
  // 16#10 is 16, kept as the two bytes of a WORD. Values are turned into bytes while the scenario
  // is read, so a bad value is refused before the run starts.
  EXPECT_EQ(steps[0].value, bytes({0x10, 0}));
  EXPECT_EQ(steps[0].line, 3);
  EXPECT_EQ(steps[1].action, Action::Release);
  EXPECT_EQ(steps[2].action, Action::ReleaseAll);
  EXPECT_EQ(steps[3].action, Action::Set);
  EXPECT_EQ(steps[3].var, 1);
  EXPECT_EQ(steps[4].action, Action::Expect);
  EXPECT_EQ(steps[4].value, bytes({1}));
  EXPECT_EQ(steps[5].action, Action::Note);
  // A note loses the spaces around it but keeps those inside.
  EXPECT_EQ(steps[5].text, "hello   there");
  EXPECT_EQ(steps[6].action, Action::Stop);
  EXPECT_EQ(steps[6].tick, 9u);
}

TEST(HostScenario, RejectsMalformedLinesWithTheirNumber) {
  std::vector<Variable> vars = step1_vars();
  struct Case {
    const char *text, *error;
  } cases[] = {
      {"at 1 stop\nforce SET_WORD=1\n", "s:2: expected 'at TICK ACTION ...'"},
      {"at x stop\n", "s:1: tick 'x' is not a number"},
      {"at -1 stop\n", "s:1: tick '-1' is not a number"},
      {"at 1\n", "s:1: missing action after the tick"},
      {"at 1 jump\n", "s:1: unknown action 'jump'"},
      {"at 1 force NOPE=1\n", "s:1: unknown variable 'NOPE'"},
      {"at 1 force SET_WORD\n", "s:1: expected NAME=VALUE"},
      {"at 1 set SET_WORD=70000\n", "s:1: bad value '70000' for SET_WORD (WORD): out of range"},
      {"at 1 expect LATCH_OUT=2\n", "s:1: bad value '2' for LATCH_OUT (BOOL): not a BOOL"},
      {"at 1 release\n", "s:1: release takes one variable name, or 'all'"},
      {"at 1 release A B\n", "s:1: release takes one variable name"},
      {"at 1 stop now\n", "s:1: stop takes no argument"},
      {"at 5 stop\n# c\nat 4 stop\n", "s:3: tick 4 comes before the previous step's tick 5"},
  };
  for (const Case &c : cases) {
    std::vector<Step> steps;
    std::string error;
    EXPECT_FALSE(parse_scenario(c.text, "s", vars, steps, error)) << c.text;
    // Only a part is compared, because the messages for bad values go on with the allowed range.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// The default scenario reads against the shipped variables file, and its expectations are
// STEP1's answers to its steps, in order: the end-to-end cases (host_default_scenario, the
// recordings, --output json) count these 18 passing.
TEST(HostScenario, DefaultScenarioFitsTheApplication) {
  std::vector<Step> steps;
  std::string error;
  ASSERT_TRUE(parse_scenario(kDefaultScenario, "default", step1_vars(), steps, error)) << error;
  const struct {
    uint32_t tick;
    int var;  // row: 3 LATCH_OUT, 4 HOLD_OUT, 5 TOGGLE_WORD, 6 ONES_WORD
    Bytes value;
  } expected[] = {
      {10, 3, {1}},    {10, 4, {0}},        {10, 5, {0, 0}},     {15, 3, {0}},
      {20, 3, {0}},    {20, 4, {0}},        {25, 3, {1}},        {25, 4, {1}},
      {30, 4, {0}},    {30, 3, {1}},        {35, 4, {0}},        {35, 3, {0}},
      {40, 4, {0}},    {45, 5, {255, 255}}, {50, 5, {255, 255}}, {55, 5, {0, 0}},
      {60, 6, {0, 0}}, {65, 6, {255, 255}},
  };
  size_t next = 0, sets = 0;
  for (const Step &s : steps) {
    sets += s.action == Action::Set;
    if (s.action != Action::Expect)
      continue;
    ASSERT_LT(next, std::size(expected)) << "an expectation more: " << s.text;
    EXPECT_EQ(s.tick, expected[next].tick) << s.text;
    EXPECT_EQ(s.var, expected[next].var) << s.text;
    EXPECT_EQ(s.value, expected[next].value) << s.text;
    next++;
  }
  EXPECT_EQ(next, std::size(expected));
  EXPECT_GT(sets, 0u);
  EXPECT_EQ(steps.back().action, Action::Stop);
  EXPECT_EQ(steps.back().tick, 65u);
}

// A path names every variable below it, in the file's order and in any case; the variable of
// that very name is itself, and a name that only starts like a path is not below it.
TEST(HostVariables, WatchPathNamesEverythingBelowIt) {
  const std::vector<Variable> vars = {
      {0, "S0.LEVELS[1]", elementary_type(7)},  {1, "S0.LEVELS[2]", elementary_type(7)},
      {2, "S0.LEVELS_MAX", elementary_type(7)}, {3, "S0.T.Q", elementary_type(15)},
      {4, "S0.T.ET", elementary_type(14)},      {5, "S0.ODD.X", elementary_type(60)},
      {6, "S0.T", elementary_type(15)},         {7, "RES0.G", elementary_type(4)},
  };
  struct Case {
    const char *name;
    std::vector<int> rows;
    const char *error;
  } cases[] = {
      {"s0.levels", {0, 1}, ""},
      {"S0.LEVELS[2]", {1}, ""},
      {"S0.T", {6}, ""},  // a variable of that name, not what lies below the name
      {"S0", {0, 1, 2, 3, 4, 6}, ""},
      {"S0.ODD", {}, "no variable below 'S0.ODD' has a type the debugger handles"},
      {"S0.ODD.X", {}, "which the debugger does not handle"},
      {"S0.LEVEL", {}, "unknown variable 'S0.LEVEL'"},
      {"S0.", {}, "unknown variable 'S0.'"},
      {"", {}, "unknown variable ''"},
  };
  for (const Case &c : cases) {
    std::vector<int> got;
    std::string error;
    EXPECT_EQ(lookup_watch(vars, c.name, got, error), c.rows.size() > 0) << c.name;
    EXPECT_EQ(got, c.rows) << c.name;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
  }
}

TEST(HostScenario, PlanWatchesWhatForcesAndStepsName) {
  std::vector<Variable> vars = step1_vars();
  std::vector<Step> steps;
  std::string error;
  ASSERT_TRUE(parse_scenario("at 1 expect TOGGLE_WORD=0\n", "s", vars, steps, error));
  Options opt;
  opt.watch = {"latch_out", "SET_WORD"};
  opt.forces = {{"GATE_WORD", "16#1"}};
  Plan plan;
  ASSERT_TRUE(make_plan(opt, vars, steps, plan, error)) << error;
  EXPECT_EQ(plan.watch, (std::vector<int>{0, 1, 3, 5}));  // in row order
  ASSERT_EQ(plan.forces.size(), 1u);
  EXPECT_EQ(plan.forces[0].first, 1);
  EXPECT_EQ(plan.forces[0].second, bytes({1, 0}));

  Options all;
  ASSERT_TRUE(make_plan(all, vars, {}, plan, error));
  EXPECT_EQ(plan.watch.size(), 15u);

  struct Case {
    std::vector<std::string> watch;
    std::vector<ForceArg> forces;
    const char *error;
  } cases[] = {
      {{"NOPE"}, {}, "unknown variable 'NOPE' in --watch"},
      {{}, {{"NOPE", "1"}}, "unknown variable 'NOPE' in --force"},
      {{}, {{"ONES_WORD", "-40000"}}, "bad value '-40000' for ONES_WORD (WORD): out of range"},
  };
  for (const Case &c : cases) {
    Options bad;
    bad.watch = c.watch;
    bad.forces = c.forces;
    EXPECT_FALSE(make_plan(bad, vars, {}, plan, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  std::vector<Variable> odd = {{0, "A", elementary_type(KARVON_TYPE_UNHANDLED)}};
  EXPECT_FALSE(make_plan(all, odd, {}, plan, error));
  EXPECT_NE(error.find("no variable the debugger can trace"), std::string::npos) << error;
}

// The schedule waits after every change of the registrations until the buffer of the tick two
// past the one read after the change, releases the variables of set steps once their value has
// settled, and applies one tick's steps at a time, however far behind the host reads buffers.
TEST(HostScenario, ScheduleSettlesEveryChangeAndKeepsTicksApart) {
  std::vector<Variable> vars = step1_vars();
  std::vector<Step> steps;
  std::string error;
  // In the expected logs below a step appears as the number of its line here, 1 to 5, so "2: 1 2"
  // means that at tick 2 the set and the expect were due.
  ASSERT_TRUE(
      parse_scenario("at 2 set SET_WORD=1\nat 2 expect LATCH_OUT=TRUE\n"
                     "at 3 force GATE_WORD=0\nat 4 note x\nat 5 stop\n",
                     "s", vars, steps, error));
  // lag: how many cycles ahead of the buffer in hand the PLC is when the host changes things.
  auto run = [&](uint32_t lag) {
    Scheduler s;
    std::vector<std::string> log;
    for (uint32_t tick = 1; tick <= 20; tick++) {
      Due due = scheduler_on_buffer(s, steps, tick);
      std::string what;
      for (int v : due.releases)
        what += "release " + vars[v].name + " ";
      for (const Step *step : due.steps)
        what += std::to_string(step->line) + " ";
      // Set, force and the release of a set variable change the registrations; expect, note and
      // stop do not and so cause no waiting.
      bool changed = !due.releases.empty();
      for (const Step *step : due.steps)
        changed |= step->action == Action::Set || step->action == Action::Force;
      if (changed)
        scheduler_changed(s, tick + lag);
      if (!what.empty())
        log.push_back(std::to_string(tick) + ": " + what);
    }
    EXPECT_TRUE(scheduler_finished(s, steps)) << "lag " << lag;
    return log;
  };
  // With no lag, the set at tick 2 settles at 4, where SET_WORD is released. That release is a
  // change as well, so the force of tick 3 waits until 6, and the note until 8. The note changes
  // nothing, yet the stop comes one buffer later, since one buffer carries only one tick's steps.
  EXPECT_EQ(run(0), (std::vector<std::string>{"2: 1 2 ", "4: release SET_WORD ", "6: 3 ", "8: 4 ",
                                              "9: 5 "}));
  // With a lag of 3, the set at tick 2 is reported as tick 5 and settles at 7. The release then
  // reports 10 and settles at 12, and the force reports 15 and settles at 17.
  EXPECT_EQ(run(3), (std::vector<std::string>{"2: 1 2 ", "7: release SET_WORD ", "12: 3 ", "17: 4 ",
                                              "18: 5 "}));

  // A late host: everything is due at once, yet each tick's steps stay a group of their own.
  Scheduler late;
  // At tick 100 all five steps are overdue, but only the two of tick 2 are handed out. Otherwise
  // the force of tick 3 could act before the expect of tick 2 was judged.
  Due first = scheduler_on_buffer(late, steps, 100);
  ASSERT_EQ(first.steps.size(), 2u);
  scheduler_changed(late, 100);
  EXPECT_FALSE(scheduler_finished(late, steps));
  // A count that wraps around: tick 0xFFFFFFFF is before the settled tick 1, tick 2 after it.
  Scheduler wrap;
  scheduler_changed(wrap, UINT32_MAX);
  // In 32 bits 0xFFFFFFFF + 2 is 1. A plain "greater or equal" would take 0xFFFFFFFF as past tick
  // 1 and run the steps on a buffer that has not settled.
  EXPECT_TRUE(scheduler_on_buffer(wrap, steps, UINT32_MAX).steps.empty());
  EXPECT_EQ(scheduler_on_buffer(wrap, steps, 2).steps.size(), 2u);
}

// ---- acquisition -------------------------------------------------------------------------------

// A library that hands out `fake_buffers` buffers, then the stop's release.
uint32_t fake_buffers = 0, fake_served = 0, fake_freed = 0;
// Atomic because the acquisition thread sets it, through the fake library, while the test's own
// thread is running.
std::atomic<bool> fake_stopping{false};
// One buffer used again for every cycle, as a library may do it: a sample that kept the pointer
// and not a copy would show the last cycle's bytes.
uint8_t fake_trace[3];

// Runs on the acquisition thread. Buffer k has tick 100 + k and k's low byte first, so both order
// and content can be checked afterwards. After the last buffer it sets the flag before returning
// the null buffer, so the thread finds the stop already wanted when it looks at that release.
int fake_get_debug_data(uint32_t *tick, uint32_t *size, void **buffer) {
  if (fake_served == fake_buffers) {
    fake_stopping.store(true);
    *size = 0;
    *buffer = nullptr;
    return 0;
  }
  fake_served++;
  *tick = 100 + fake_served;
  fake_trace[0] = static_cast<uint8_t>(fake_served);
  *size = sizeof fake_trace;
  *buffer = fake_trace;
  return 0;
}

// A plain counter is enough: the test reads it only after joining the thread that writes it.
int fake_free_debug_data() {
  fake_freed++;
  return 1;
}

// Nobody takes from the inbox while the acquisition thread runs, as when the display is slow:
// the thread still takes and gives back every buffer, and past the inbox's bound it drops
// buffers (counted) instead of waiting.
TEST(HostAcquisition, NeverWaitsForTheMainThread) {
  // One run well within the bound and one past it: 4096 + 7 = 4103 buffers, of which 7 must be
  // dropped.
  for (uint32_t n : {5u, static_cast<uint32_t>(Inbox::kMaxSamples) + 7}) {
    SCOPED_TRACE(n);
    Api api;
    api.GetDebugData = fake_get_debug_data;
    api.FreeDebugData = fake_free_debug_data;
    fake_buffers = n;
    fake_served = fake_freed = 0;
    fake_stopping.store(false);
    Inbox inbox;
    StopChannel stop;
    // std::thread copies its arguments, so the references must be wrapped; the inbox and the
    // channel have to be the very ones the test looks at.
    std::thread t(acquisition_thread, std::cref(api), std::ref(inbox), std::ref(stop),
                  std::cref(fake_stopping));
    // Waits for the thread's own report with a time limit, so a thread stuck on the full inbox
    // makes the test fail and not hang.
    ASSERT_TRUE(inbox.wait_acquisition_ended(std::chrono::seconds(60)));
    t.join();
    EXPECT_EQ(fake_freed, n + 1);  // every buffer and the stop's release
    std::deque<Sample> samples;
    std::vector<std::string> commands;
    inbox.take(std::chrono::milliseconds(0), samples, commands);
    size_t kept = std::min<size_t>(n, Inbox::kMaxSamples);
    ASSERT_EQ(samples.size(), kept);
    EXPECT_EQ(inbox.dropped(), n - kept);
    for (size_t i = 0; i < kept; i++) {
      // The sample at place i has tick 101 + i, so the oldest buffers are kept and the ones
      // arriving at a full inbox are dropped. The first byte wraps: the sample at i = 255 carries
      // 0.
      EXPECT_EQ(samples[i].tick, 101 + i);
      EXPECT_EQ(samples[i].data,
                bytes({static_cast<int>((i + 1) & 0xFF), 0, 0}));  // a copy of that cycle's buffer
    }
    // Dropped buffers are counted but are no reason to end the run.
    EXPECT_FALSE(stop.wanted());
  }
}

// ---- online commands ---------------------------------------------------------------------------

// A library that records the registrations it is given.
uint32_t fake_tick = 40;
// The set as last registered, in the order of the slots. Resetting clears it, so it shows one
// whole registration and not a history.
std::vector<std::pair<uint32_t, Bytes>> fake_registered;  // row, forced value (empty: none)
int fake_sections = 0;

// Counts the suspended sections, which lets the test see whether anything was registered again at
// all.
int fake_suspend(int) {
  fake_sections++;
  return 0;
}
int fake_resume() { return 0; }
void fake_reset() { fake_registered.clear(); }
// A null pointer means that the variable is watched but not forced. The forced bytes are copied
// because the pointer belongs to the caller. Exactly two are read, so a test that forces another
// type has to change this.
int fake_register(uint32_t row, void *force) {
  Bytes value;
  if (force != nullptr)
    value.assign(static_cast<uint8_t *>(force), static_cast<uint8_t *>(force) + 2);  // WORDs here
  fake_registered.emplace_back(row, value);
  return 0;
}

// Each command checks as the command line does and leaves everything as it was when it refuses;
// each change is a new whole registration, and a set is released once settled.
TEST(HostCommands, CheckLikeTheCommandLineAndChangeNothingWhenRefused) {
  std::vector<Variable> vars = step1_vars();
  Api api;
  api.suspendDebug = fake_suspend;
  api.resumeDebug = fake_resume;
  api.ResetDebugVariables = fake_reset;
  api.RegisterDebugVariable = fake_register;
  api.tick = &fake_tick;
  Options opt;
  Plan plan;
  Console console(false, 0);
  StopChannel stop;
  Session s(opt, api, vars, plan, console, stop);
  s.slot_of_var.assign(vars.size(), -1);
  add_slot(s, 6);  // ONES_WORD
  ASSERT_TRUE(register_all(s));
  int sections = fake_sections;

  struct Refusal {
    const char *line, *error;
    Outcome why;
  } const refusals[] = {
      {"force NOPE 1", "unknown variable 'NOPE'", Outcome::UnknownName},
      {"force SET_WORD 70000", "bad value '70000' for SET_WORD (WORD): out of range 0..65535",
       Outcome::BadValue},
      {"force SET_WORD -1", "bad value '-1' for SET_WORD (WORD): out of range 0..65535",
       Outcome::BadValue},
      {"set LATCH_OUT maybe",
       "bad value 'maybe' for LATCH_OUT (BOOL): not a BOOL (TRUE, FALSE, 1 or 0)",
       Outcome::BadValue},
      {"force SET_WORD", "force takes a variable name and a value", Outcome::BadValue},
      {"release ONES_WORD", "ONES_WORD is not forced", Outcome::NotForced},
      {"release NOPE", "unknown variable 'NOPE'", Outcome::UnknownName},
      {"release all", "nothing is forced", Outcome::NotForced},
      {"release", "release takes one variable name, or 'all'", Outcome::BadValue},
      {"watch", "watch takes one or more variable names", Outcome::BadValue},
      {"watch LATCH_OUT NOPE", "unknown variable 'NOPE'", Outcome::UnknownName},
      {"status now", "status takes no argument", Outcome::BadValue},
      {"jump", "unknown command 'jump' (force, set, release, watch, status, quit or help)",
       Outcome::BadValue},
  };
  for (const Refusal &r : refusals) {
    Reply reply = run_command_line(s, r.line);
    EXPECT_EQ(reply.outcome, r.why) << r.line;
    EXPECT_EQ(reply.text, r.error) << r.line;
  }
  EXPECT_EQ(fake_sections, sections);  // nothing was registered again
  EXPECT_EQ(s.watched.size(), 1u);     // nor watched
  EXPECT_TRUE(s.forced.empty());

  Reply r = run_command_line(s, "force set_word 16#10");
  EXPECT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(r.text, "[tick 40] force SET_WORD = 16");
  EXPECT_EQ(fake_registered,
            (std::vector<std::pair<uint32_t, Bytes>>{{6, {}}, {0, bytes({16, 0})}}));
  EXPECT_EQ(s.scheduler.settled_from, 42u);
  // The buffers of ticks 40 and 41 may carry the set without SET_WORD; only those after it do.
  ASSERT_EQ(s.layout_changes.size(), 1u);
  EXPECT_EQ(s.layout_changes[0].count, 2u);

  r = run_command_line(s, "set GATE_WORD 1");
  EXPECT_TRUE(r.ok()) << r.text;
  ASSERT_EQ(s.command_sets.size(), 1u);
  EXPECT_EQ(s.command_sets[0].at_tick, 42u);
  EXPECT_EQ(fake_registered.back(), (std::pair<uint32_t, Bytes>{1, bytes({1, 0})}));

  // A set is a write, not a force: release leaves it to end on its own, and shows nothing
  // forced; a force on the variable outlasts it.
  r = run_command_line(s, "release all");
  EXPECT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(fake_registered,
            (std::vector<std::pair<uint32_t, Bytes>>{{6, {}}, {0, {}}, {1, bytes({1, 0})}}));
  for (const Refusal &again :
       {Refusal{"release all", "nothing is forced", Outcome::NotForced},
        Refusal{"release GATE_WORD", "GATE_WORD is not forced", Outcome::NotForced}}) {
    r = run_command_line(s, again.line);
    EXPECT_EQ(r.outcome, again.why) << again.line;
    EXPECT_EQ(r.text, again.error) << again.line;
  }
  EXPECT_NE(run_command_line(s, "status").text.find("forced: none;"), std::string::npos);
  EXPECT_TRUE(run_command_line(s, "force GATE_WORD 0").ok());
  EXPECT_TRUE(s.command_sets.empty());
  r = run_command_line(s, "release all");
  EXPECT_TRUE(r.ok()) << r.text;
  EXPECT_TRUE(s.forced.empty());
  for (const auto &[row, value] : fake_registered)
    EXPECT_TRUE(value.empty()) << "row " << row;

  EXPECT_TRUE(run_command_line(s, "status").ok());
  EXPECT_FALSE(stop.wanted());
  EXPECT_TRUE(run_command_line(s, "quit").ok());
  EXPECT_TRUE(stop.wanted());
  EXPECT_EQ(stop.reason(), "the quit command");
}

// ---- the library's log ------------------------------------------------------------------------

struct FakeMessage {
  std::string bytes;
  // False stands both for a message already overwritten and for one still being written; the
  // reader cannot tell them apart from one attempt.
  bool readable;
};
// Shared by the two functions below, which take no context; the test empties it at its end.
std::vector<FakeMessage> fake_log[LOG_LEVELS];

uint32_t fake_count(uint8_t level) {
  return level < LOG_LEVELS ? static_cast<uint32_t>(fake_log[level].size()) : 0;
}

// An empty message returns 0 just as an unreadable one does. The difference is that a readable
// message sets tick, sec and nsec, while an unreadable one leaves them untouched.
uint32_t fake_message(uint8_t level, uint32_t index, char *buf, uint32_t max_size, uint32_t *tick,
                      int32_t *sec, int32_t *nsec) {
  if (level >= LOG_LEVELS || index >= fake_log[level].size() || !fake_log[level][index].readable)
    return 0;
  const std::string &m = fake_log[level][index].bytes;
  std::memcpy(buf, m.data(), std::min<size_t>(m.size(), max_size));
  *tick = 7;
  *sec = 86400;
  *nsec = 5000000;
  // Returns the full length even when `max_size` cut the copy short.
  return static_cast<uint32_t>(m.size());
}

TEST(HostLog, PrintsNewMessagesAndReportsLostOnesOnlyOnceTheyStayUnreadable) {
  Api api;
  api.GetLogCount = fake_count;
  api.GetLogMessage = fake_message;
  // The length 38 is given so that the string keeps its final zero byte; without it the literal
  // would end at 37 characters. The output must drop that zero and the final line feed, and show
  // the tab inside the text as \x09.
  fake_log[1] = {{std::string("RETAIN memory invalid - defaults used\0", 38), true},
                 {"", true},
                 {"a\tb\n", true}};
  // An unreadable message, a readable one and another unreadable one: the first must in time count
  // as lost and the last must be waited for.
  fake_log[0] = {{"old", false}, {"x", true}, {"newest", false}};
  LogReader reader;
  std::vector<std::string> lines;
  auto out = [&](const std::string &l) { lines.push_back(l); };

  read_logs(api, reader, false, out);
  // The fake's 86400 seconds are exactly one day after 1970-01-01, and 5,000,000 nanoseconds are
  // the .005.
  const std::string stamp = " tick 7 1970-01-02 00:00:00.005] ";
  EXPECT_EQ(lines,
            (std::vector<std::string>{"[log 1" + stamp + "RETAIN memory invalid - defaults used",
                                      "[log 1" + stamp, "[log 1" + stamp + "a\\x09b"}));
  lines.clear();
  read_logs(api, reader, false, out);
  EXPECT_TRUE(lines.empty());  // level 0's first message may still be in the writing
  // After three passes "old" is given up and reported, which lets "x" behind it be printed.
  // "newest" is now the first one unread and starts its own waiting.
  read_logs(api, reader, false, out);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"[log 0] 1 message(s) overwritten before the host read them",
                                      "[log 0" + stamp + "x"}));
  lines.clear();
  fake_log[0][2].readable = true;  // its writer finished
  fake_log[0].push_back({"never", false});
  // With `true` nothing is waited for any more: "newest" is printed now that it is readable, and
  // "never" is reported lost at its first failed read.
  read_logs(api, reader, true, out);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[log 0" + stamp + "newest",
                       "[log 0] 1 message(s) overwritten before the host read them"}));
  // "old" and "never", added up over the passes.
  EXPECT_EQ(reader.lost[0], 2u);
  EXPECT_EQ(reader.lost[1], 0u);
  for (auto &level : fake_log)
    level.clear();
}

// ---- the Python child --------------------------------------------------------------------------

TEST(HostPython, ChildEvaluatesScriptsAndKeepsItsState) {
  // The build passes an empty path when it found no interpreter; the test is then skipped and does
  // not fail.
  if (std::string(KARVON_HOST_PYTHON).empty())
    GTEST_SKIP() << "no python3 on this machine";
  std::string error;
  PythonChild *child = python_start(KARVON_HOST_PYTHON, error);
  ASSERT_NE(child, nullptr) << error;
  struct Case {
    const char *script;
    std::optional<std::string> answer;
  } cases[] = {
      {"1 + 2", "3"},
      {"x = 20", std::nullopt},
      {"x * 2", "40"},
      {"'a\\nb' + chr(0xe9)", "a\nb\xc3\xa9"},
      {"1 / 0", "ZeroDivisionError: division by zero"},
      {"import sys\nsys.exit(3)", "SystemExit: 3"},
      {"print('to stderr')", std::nullopt},
      {"None", std::nullopt},
  };
  for (const Case &c : cases) {
    std::optional<std::string> result;
    // True means that the child answered, also when the script itself raised an exception.
    ASSERT_TRUE(python_eval(child, c.script, result)) << c.script;
    EXPECT_EQ(result, c.answer) << c.script;
  }
  python_finish(child);
}

TEST(HostPython, MissingInterpreterIsAClearError) {
  std::string error;
  // Starting already fails and returns null, so a wrong path is not left to be found at the first
  // script.
  EXPECT_EQ(python_start("/nowhere/python3-missing", error), nullptr);
  EXPECT_NE(error.find("python3-missing"), std::string::npos) << error;
}

}  // namespace

// ---- the console's live table ----------------------------------------------------------------

TEST(HostConsole, TableKeepsToTheTerminalsHeight) {
  struct Case {
    size_t rows;
    int lines;
    size_t shown;
    bool cut;
  };
  // Two lines for the tick and the header, two left free below; a cut table's last line says so.
  const Case cases[] = {
      {83, 0, 83, false},  // height unknown: no limit
      {10, 44, 10, false}, {40, 44, 40, false}, {41, 44, 39, true}, {83, 44, 39, true},
      {83, 6, 1, true},    {83, 5, 0, true},    {0, 3, 0, false},
  };
  for (const Case &c : cases) {
    TableWindow w = table_window(c.rows, c.lines);
    EXPECT_EQ(w.shown, c.shown) << c.rows << " rows on " << c.lines << " lines";
    EXPECT_EQ(w.cut, c.cut) << c.rows << " rows on " << c.lines << " lines";
  }
}

static int console_test_lines = 10;

TEST(HostConsole, TallTableIsRedrawnWithinTheTerminalAndFollowsItsHeight) {
  std::vector<TableRow> rows;
  for (int i = 0; i < 83; i++)
    rows.push_back({"VAR" + std::to_string(i), "INT", std::to_string(i), i == 50, 1});
  console_test_lines = 10;
  Console console(true, 200, false, [] { return console_test_lines; });
  testing::internal::CaptureStdout();
  console.table(7, rows);
  console.pump();
  console_test_lines = 20;  // the window was made taller
  console.table(8, rows);
  console.finish();
  std::string out = testing::internal::GetCapturedStdout();

  size_t second = out.find("\r\x1b[");
  ASSERT_NE(second, std::string::npos) << out;
  std::string first_draw = out.substr(0, second), second_draw = out.substr(second);
  // Eight lines (ten less the two kept free), and the redraw goes back over exactly those.
  EXPECT_EQ(std::count(first_draw.begin(), first_draw.end(), '\n'), 8) << first_draw;
  EXPECT_NE(first_draw.find("  VAR4 "), std::string::npos);
  EXPECT_EQ(first_draw.find("  VAR5 "), std::string::npos);
  EXPECT_NE(first_draw.find("  rows 1-5 of 83, 1 forced among the rest (terminal too short"),
            std::string::npos)
      << first_draw;
  EXPECT_EQ(second_draw.rfind("\r\x1b[8A\x1b[J", 0), 0u);
  EXPECT_EQ(std::count(second_draw.begin(), second_draw.end(), '\n'), 18) << second_draw;
  EXPECT_NE(second_draw.find("  VAR14 "), std::string::npos);
  EXPECT_EQ(second_draw.find("  VAR15 "), std::string::npos);
  EXPECT_NE(second_draw.find("  rows 1-15 of 83, 1 forced"), std::string::npos);
}

// ---- the web workbench's shared state
// ------------------------------------------------------------

TEST(HostWeb, CommandsWaitForTheMainThreadAndAreRefusedOnceTheRunStops) {
  WebState state;
  Reply answered{Outcome::Done, ""}, refused{Outcome::Done, ""};
  std::atomic<int> woken{0};
  state.on_request([&] { woken++; });
  std::thread page([&] { answered = state.submit(WebRequest::Force, "SET_WORD", "5"); });
  // The main thread's turn: it takes the command once it is there, and answers it.
  std::vector<std::shared_ptr<WebRequest>> taken;
  while (taken.empty())
    taken = state.take_requests();
  ASSERT_EQ(taken.size(), 1u);
  // The main thread is told right after the command is there: the page's thread may not have
  // told it yet when it is seen.
  const auto told_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (woken.load() == 0 && std::chrono::steady_clock::now() < told_by)
    std::this_thread::yield();
  EXPECT_EQ(woken.load(), 1);  // told, and once
  EXPECT_EQ(taken[0]->verb, WebRequest::Force);
  EXPECT_EQ(taken[0]->name, "SET_WORD");
  EXPECT_EQ(taken[0]->value, "5");
  taken[0]->reply.set_value({Outcome::BadValue, "bad value"});
  page.join();
  EXPECT_EQ(answered.outcome, Outcome::BadValue);  // run, and refused by the command itself
  EXPECT_EQ(answered.text, "bad value");

  // A command still waiting when the run stops is refused, and so is every later one.
  std::thread late([&] { refused = state.submit(WebRequest::ReleaseAll, "", ""); });
  state.close();
  late.join();
  EXPECT_EQ(refused.outcome, Outcome::Busy);
  EXPECT_EQ(refused.text, "the run is stopping");
  EXPECT_TRUE(state.wait_events(*state.open_stream(), std::chrono::milliseconds(0)).empty());
  EXPECT_TRUE(state.closed());
}

std::vector<std::string> texts(const std::vector<WebState::Event> &events) {
  std::vector<std::string> out;
  for (const WebState::Event &e : events)
    out.push_back(*e);
  return out;
}

TEST(HostWeb, AStreamGetsTheWholeStateThenOnlyWhatChangedAndTheWholeAgainWhenFarBehind) {
  using std::chrono::milliseconds;
  WebState state;
  state.publish({"{\"a\":1}", "{\"b\":1}"}, "{\"s\":1}");
  state.publish({"{\"a\":2}", "{\"b\":1}"}, "{\"s\":2}");
  std::shared_ptr<WebState::Reader> fresh = state.open_stream(), other = state.open_stream(),
                                    slow = state.open_stream();
  EXPECT_EQ(texts(state.wait_events(*fresh, milliseconds(0))),
            std::vector<std::string>{
                "data: {\"variables\":[{\"a\":2},{\"b\":1}],\"status\":{\"s\":2},\"log_next\":0}"
                "\n\n"});
  EXPECT_TRUE(state.wait_events(*fresh, milliseconds(0)).empty());  // nothing newer
  other->seen = slow->seen = fresh->seen;

  // Two updates later, both, in order, each with only its own changes; the same bytes for
  // every stream.
  state.add_host_message("m");
  state.publish({"{\"a\":2}", "{\"b\":3}"}, "{\"s\":3}");
  state.publish({"{\"a\":2}", "{\"b\":3}"}, "{\"s\":4}");
  std::vector<WebState::Event> events = state.wait_events(*fresh, milliseconds(0));
  EXPECT_EQ(texts(events),
            (std::vector<std::string>{
                "data: {\"changes\":[{\"b\":3}],\"status\":{\"s\":3},\"log_next\":1}\n\n",
                "data: {\"changes\":[],\"status\":{\"s\":4},\"log_next\":1}\n\n"}));
  std::vector<WebState::Event> others = state.wait_events(*other, milliseconds(0));
  ASSERT_EQ(others.size(), 2u);
  EXPECT_EQ(others[0].get(), events[0].get());
  EXPECT_EQ(state.variables(), "[{\"a\":2},{\"b\":3}]");

  // A stream further behind than the updates kept gets the whole state again.
  for (size_t i = 0; i <= WebState::kKeptUpdates; i++)
    state.publish({"{\"a\":" + std::to_string(i + 10) + "}", "{\"b\":3}"}, "{}");
  EXPECT_EQ(texts(state.wait_events(*slow, milliseconds(0))),
            std::vector<std::string>{
                "data: {\"variables\":[{\"a\":74},{\"b\":3}],\"status\":{},\"log_next\":1}\n\n"});

  // A stream waiting is woken by the next publication, and by the close.
  EXPECT_EQ(state.wait_events(*other, milliseconds(0)).size(), 1u);  // the whole state
  std::vector<std::string> got;
  std::thread waiting([&] { got = texts(state.wait_events(*other, std::chrono::seconds(60))); });
  fresh->woken = false;
  state.close_stream(fresh);  // a stream that ended is no longer woken
  state.publish({"{\"a\":5}", "{\"b\":3}"}, "{}");
  waiting.join();
  EXPECT_EQ(got, std::vector<std::string>{
                     "data: {\"changes\":[{\"a\":5}],\"status\":{},\"log_next\":1}\n\n"});
  EXPECT_FALSE(fresh->woken);
  waiting = std::thread([&] { got = texts(state.wait_events(*other, std::chrono::seconds(60))); });
  state.close();
  waiting.join();
  EXPECT_TRUE(got.empty());
}

TEST(HostWeb, TheLogFiltersByLevelAndIndex) {
  WebState state;
  state.add_log("[log 0 tick 3 2026-01-01 00:00:00.000] zero");
  state.add_log("[log 2 tick 4 2026-01-01 00:00:00.000] two \"quoted\"");
  state.add_host_message("force X 1: done");
  EXPECT_EQ(state.log(2, 0),
            "{\"messages\":[{\"index\":1,\"level\":2,\"text\":\"[log 2 tick 4 2026-01-01 "
            "00:00:00.000] two "
            "\\\"quoted\\\"\"}],\"next\":3}");
  EXPECT_EQ(state.log(-1, 0),
            "{\"messages\":[{\"index\":2,\"level\":-1,\"text\":\"force X 1: done\"}],\"next\":3}");
  EXPECT_EQ(state.log(-2, 2),
            "{\"messages\":[{\"index\":2,\"level\":-1,\"text\":\"force X 1: done\"}],\"next\":3}");
  EXPECT_EQ(state.log(-2, 3), "{\"messages\":[],\"next\":3}");
  // Only the newest messages are kept; their indexes go on.
  for (size_t i = 0; i < WebState::kMaxLog; i++)
    state.add_host_message("m");
  EXPECT_NE(state.log(-2, 0).find("{\"messages\":[{\"index\":3,"), std::string::npos);
}

namespace {

// A retain file as the library writes it: retained size, hash size, hash, data, then the CRC-32
// of what comes before it, little-endian, so that the whole file's CRC is the residue.
std::string retain_file(uint32_t data_size) {
  std::string bytes;
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; i++)
      bytes += static_cast<char>(v >> (8 * i));
  };
  le32(data_size);
  le32(4);
  bytes += "HASH";
  for (uint32_t i = 0; i < data_size; i++)
    bytes += static_cast<char>(i * 7);
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int b = 0; b < 8; b++)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  le32(~crc);
  return bytes;
}

}  // namespace

// The status says whether each retain file is whole with its CRC holding, read in pieces: a
// file larger than one piece (4 KiB) is checked to its end.
TEST(HostWeb, TheStatusChecksEachRetainFileWhole) {
  namespace fs = std::filesystem;
  fs::path dir =
      fs::temp_directory_path() /
      ("karvon_host_retain_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  fs::create_directories(dir);
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  const std::string whole = retain_file(5000);
  std::string flipped = whole;
  flipped[4500] ^= 1;
  std::string huge = whole;
  huge[3] = 0x7F;  // a retained size far beyond the file
  struct Case {
    const char *what;
    std::string bytes;
    const char *valid;
  } const cases[] = {
      {"whole", whole, "\"valid\":true"},
      {"one bit flipped past the first piece", flipped, "\"valid\":false"},
      {"cut short", whole.substr(0, whole.size() - 1), "\"valid\":false"},
      {"a byte too many", whole + "x", "\"valid\":false"},
      {"a size beyond the file", huge, "\"valid\":false"},
      {"shorter than the header", whole.substr(0, 11), "\"valid\":false"},
  };
  for (const Case &c : cases) {
    FILE *f = std::fopen("retain_buffer_file", "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
    std::fclose(f);
    std::string status = retain_json();
    EXPECT_NE(status.find("{\"file\":{\"present\":true,\"size\":" + std::to_string(c.bytes.size()) +
                          "," + c.valid),
              std::string::npos)
        << c.what << ": " << status;
    EXPECT_NE(status.find("\"backup\":{\"present\":false}"), std::string::npos) << status;
  }
  fs::current_path(before);
  fs::remove_all(dir);
}
