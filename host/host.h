// karvon_host: the program that loads the PLC library by path, runs it, shows what it does and
// forces its variables. Declarations shared by the host's units and its tests.
#ifndef KARVON_HOST_HOST_H
#define KARVON_HOST_HOST_H

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/values.h"
#include "karvon.h"
#include "karvon_io.h"

namespace host {

struct IoConfig;  // host/io.h

// Exit codes of the program.
enum ExitCode : int {
  kExitOk = 0,
  kExitRunFailed = 1,     // startPLC failed, a registration was refused, an expect step failed
  kExitBadInput = 2,      // command line, variables file, scenario or a value
  kExitBadLibrary = 3,    // the library cannot be loaded or lacks an export
  kExitRetainFailed = 4,  // the run ended, but retained values could not be saved every time
};

// Takes the next line, without its newline, off the front of `text`.
inline std::string_view take_line(std::string_view &text) {
  size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  return line;
}

// Equal but for the case of ASCII letters, as IEC names and keywords compare.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// `s` without white space at either end.
inline std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

// The value of a hexadecimal digit, or -1.
inline int hex_digit(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

// Splits off the first word of `s`; `s` keeps the rest, trimmed.
inline std::string_view next_word(std::string_view &s) {
  s = trim(s);
  size_t end = 0;
  while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end])))
    end++;
  std::string_view word = s.substr(0, end);
  s = trim(s.substr(end));
  return word;
}

// True when the two texts are equal, in a time that depends on the lengths only, never on where
// they differ: a secret is compared so that timing the answers cannot reveal it piece by piece.
inline bool same_secret(std::string_view given, std::string_view secret) {
  unsigned char differ = given.size() == secret.size() ? 0 : 1;
  for (size_t i = 0; i < secret.size(); i++)
    differ |= static_cast<unsigned char>(secret[i] ^ (i < given.size() ? given[i] : 0));
  return differ == 0;
}

// The CRC-32 of zlib and of the library's retain file (reflected, polynomial 0xEDB88320) of
// `n` more bytes after a CRC of the bytes before them (0 for none): so it chains over pieces.
uint32_t crc32(uint32_t crc, const void *data, size_t n);

// ---- variables file ------------------------------------------------------------------------

struct Variable {
  uint32_t row;
  std::string name;
  ValueType type;            // its type code, and an enumeration's names
  bool inner = false;        // a cell of a block's own workings (EN, ENO, a library block's state)
  int line = 0;              // in the variables file, for messages
  std::string address = "";  // a located variable's, as in "%QX0.0"; else ""
};

// Text of the variables file, '#' starting a comment: "enum NAME A B ..." for each enumeration
// (its names by value), then one variable a line, "row name type-code [type [inner]] [at ADDR]",
// where type is the IEC type's name (an enumeration's own name for a variable of one) and ADDR a
// located variable's address. The identity
// lines "id" and "seal" are parse_identity's.
bool parse_variables(std::string_view text, const std::string &source, std::vector<Variable> &out,
                     std::string &error);

// The identity lines of the variables file (include/karvon_vars.h).
struct VarsIdentity {
  std::string id;       // the program's PLC_ID; "" without an id line
  bool sealed = false;  // false for a file without a seal line (an older build)
  // One seal for each library the file was sealed to (a program built for both targets into
  // one directory has its .so and its .dll beside one variables file).
  std::vector<uint64_t> seals;
  size_t sealed_size = 0;  // the bytes of the file the seals cover: all before the first one
};
// Fails for a malformed id or seal line, a second id line, or text after the seal lines.
bool parse_identity(std::string_view text, const std::string &source, VarsIdentity &out,
                    std::string &error);
// Recomputes the seal over the library file and the text of the variables file; fails, naming
// both files, when it is not the one the file carries: the file was not written with this build
// of the library, whatever its rows say.
bool check_seal(const std::string &library, const std::string &vars_file, std::string_view text,
                const VarsIdentity &identity, std::string &error);
// Index in `vars` of the variable named `name` (IEC names ignore case), or -1.
int find_variable(const std::vector<Variable> &vars, std::string_view name);
// The checks every way of naming a variable goes through (command line, scenario, commands):
// the index of a variable the debugger handles, or false with "unknown variable 'X'" or why
// the debugger does not handle it.
bool lookup_variable(const std::vector<Variable> &vars, std::string_view name, int &index,
                     std::string &error);
// The variables a name given to --watch or the watch command stands for, in the file's order:
// the variable of that name, or else every one below it as a path (S0.LEVELS: an array's
// elements, S0.TIMER: a block instance's variables, S0: a whole program instance), leaving out
// those the debugger does not handle. Names ignore case. Fails with lookup_variable's messages,
// or when nothing below the path can be traced.
bool lookup_watch(const std::vector<Variable> &vars, std::string_view name, std::vector<int> &out,
                  std::string &error);
// lookup_variable, then the value parsed for the variable's type (values.cpp); the error names
// both, as in "bad value '70000' for SET_WORD (WORD): out of range 0..65535".
bool resolve_assignment(const std::vector<Variable> &vars, std::string_view name,
                        std::string_view value, int &index, Bytes &out, std::string &error);

// ---- command line --------------------------------------------------------------------------

enum class Display { Auto, Table, Lines };

struct ForceArg {
  std::string name;
  std::string value;
};

// The options of the MQTT publisher (--mqtt ...); host/mqtt.h uses them.
struct MqttOptions {
  std::string url;        // empty: no MQTT
  std::string auth_file;  // username, password and TLS files (--mqtt-auth)
  std::string prefix = "karvon";
  std::string ca, cert, key;         // mqtts:// only
  bool commands = false;             // --mqtt-commands given
  std::vector<std::string> allowed;  // its list: exact names, or PATH.* for all below PATH
  // --mqtt-deadband and --mqtt-interval: [NAME=]VALUE, in the order given; no name: every
  // variable that no later NAME= entry names.
  std::vector<std::pair<std::string, double>> deadbands;
  std::vector<std::pair<std::string, uint32_t>> intervals_ms;
  uint64_t queue_bytes = uint64_t{16} << 20;  // the queue on disk, at most
  uint32_t status_ms = 5000;                  // the status, this often
};

struct Options {
  std::string library;    // empty: the library beside the program
  std::string vars_file;  // empty: the variables file beside the library
  std::string build_id;   // empty: the variables file's, else the built-in one
  // Empty: NAME.state beside where the run starts. Once the run is ready to start, the absolute
  // path of the directory the PLC runs in.
  std::string state_dir;
  std::string scenario_file;  // empty: the default scenario
  bool no_scenario = false;
  uint32_t tick_ms = 0;            // 0: the library's own period
  uint64_t cycles = 0;             // 0: no limit
  double duration_s = 0;           // 0: no limit
  std::vector<std::string> watch;  // empty: every variable
  std::vector<ForceArg> forces;
  Display display = Display::Auto;
  bool python = false;
  std::string python_cmd = "python3";
  bool help = false;
  bool list = false;
  bool show_scenario = false;
  std::string record;        // empty: no recording; else a .csv or .jsonl file
  bool json_output = false;  // --output json
  bool realtime = false;
  std::string http_address = "127.0.0.1";  // --http: the address listened on
  int http_port = -1;                      // -1: no web workbench; 0: any free port
  std::string http_token_file;             // empty: a token of this run's own
  std::string http_read_token_file;        // empty: no token that only reads
  std::string http_cert, http_key;         // both or neither: HTTPS
  std::vector<std::string> http_hosts;     // --http-host: names a request may give as its host
  bool http_readonly = false;
  std::string name;  // --name: the PLC's name among others (MQTT topics); empty: the library's
  MqttOptions mqtt;
  std::string io_file;  // --io: the I/O drivers' configuration; empty: no I/O
};

// "[ADDR:]PORT" of --http: an IPv4 address (default 127.0.0.1) and a port 0-65535 (0: any free
// one, announced once listening).
bool parse_http_address(std::string_view text, std::string &address, int &port, std::string &error);

// Upper bound of the variables file and of a scenario file.
constexpr size_t kMaxInputFile = size_t{1} << 20;

bool parse_options(int argc, const char *const *argv, Options &out, std::string &error);
std::string usage_text(const std::string &build_id);
bool valid_build_id(std::string_view id);

// ---- scenario ------------------------------------------------------------------------------

enum class Action { Force, Release, ReleaseAll, Set, Expect, Note, Stop };

struct Step {
  uint32_t tick;
  Action action;
  int var = -1;      // index in the variables, for the actions that name one
  Bytes value;       // for force, set and expect
  std::string text;  // for note; for the others the step as written, for messages
  int line;
};

bool parse_scenario(std::string_view text, const std::string &source,
                    const std::vector<Variable> &vars, std::vector<Step> &out, std::string &error);

// Decides, buffer by buffer, when scenario steps come due. When the host has changed the
// registrations and then reads __tick as T, cycle T may still have run the program before the
// change (the program runs before the publish step, outside the debug section); cycle T+1 runs
// entirely after it, and cycle T+2 after a second whole execution, which logic that reads its
// previous execution's results (a latch reset by the gate of the cycle before) needs. So a
// change is "settled" from the buffer of tick T+2 on, and nothing else is applied before: each
// step's effect is seen whole, however late the host reads its buffers, and an expect step
// always checks settled values.
struct Scheduler {
  size_t next = 0;
  bool settling = false;
  uint32_t settled_from = 0;      // while settling: the first tick whose buffer counts
  std::vector<int> set_releases;  // variables forced by a "set" step, released once settled
};

struct Due {
  bool release_sets = false;  // release these variables (from set_releases) now
  std::vector<int> releases;
  std::vector<const Step *> steps;  // the steps of one tick, in file order
};

Due scheduler_on_buffer(Scheduler &s, const std::vector<Step> &steps, uint32_t tick);
// The host changed the registrations and read __tick as `tick` after the change.
void scheduler_changed(Scheduler &s, uint32_t tick);
bool scheduler_finished(const Scheduler &s, const std::vector<Step> &steps);

// ---- the library ---------------------------------------------------------------------------

// The exports the host uses, resolved by name.
struct Api {
  decltype(&::startPLC) startPLC = nullptr;
  decltype(&::stopPLC) stopPLC = nullptr;
  decltype(&::suspendDebug) suspendDebug = nullptr;
  decltype(&::resumeDebug) resumeDebug = nullptr;
  decltype(&::ResetDebugVariables) ResetDebugVariables = nullptr;
  decltype(&::RegisterDebugVariable) RegisterDebugVariable = nullptr;
  decltype(&::GetDebugData) GetDebugData = nullptr;
  decltype(&::FreeDebugData) FreeDebugData = nullptr;
  decltype(&::GetLogCount) GetLogCount = nullptr;
  decltype(&::GetLogMessage) GetLogMessage = nullptr;
  decltype(&::PythonIterator) PythonIterator = nullptr;  // only with --python
  decltype(&::__for_each_variable_do) for_each_variable = nullptr;
  const char **PLC_ID = nullptr;
  karvon_handle *PLC_thread = nullptr;
  uint64_t *common_ticktime = nullptr;
  uint32_t *tick = nullptr;
  // Optional: a library built before saves counted their failures.
  decltype(&::GetRetainFailures) GetRetainFailures = nullptr;
  // Optional: a library that wraps __tick (built before each task kept a count of its own).
  uint32_t *greatest_tick_count = nullptr;
  // Optional: exported only by a library whose program has located variables.
  decltype(&::GetIoLayout) GetIoLayout = nullptr;
  decltype(&::WriteIoInputs) WriteIoInputs = nullptr;
  decltype(&::WriteIoMemory) WriteIoMemory = nullptr;
  decltype(&::ReadIoOutputs) ReadIoOutputs = nullptr;
};

bool load_library(const std::string &path, bool with_python, Api &api, std::string &error);
// The type code of each row the library's debugger handles, in row order, as its own table
// gives them (rows of code 60 are left out).
std::vector<uint32_t> library_codes(const Api &api);
// Fails, naming the row, when a variable of the file is not the library's row of that number
// and type code: registering it would make the library read a forced value of the wrong width.
bool check_variables(const std::vector<Variable> &vars, const std::vector<uint32_t> &codes,
                     const std::string &source, std::string &error);

// The library prints on standard output (its retained size at every start, why a start failed).
// Runs `call` with standard output going into a pipe that a thread drains, and returns the lines
// printed meanwhile, for the host to show as its own output; where the pipe cannot be made, the
// print goes to standard output as before and the result is empty. Only one thread may print
// while it runs: anything written to standard output meanwhile is captured with the rest.
std::vector<std::string> capture_library_print(const std::function<void()> &call);

// ---- the library's log -----------------------------------------------------------------------

struct LogReader {
  uint32_t next[LOG_LEVELS] = {};  // the next index to read, per level
  int retries[LOG_LEVELS] = {};
  uint64_t lost[LOG_LEVELS] = {};
  std::vector<char> text = std::vector<char>(LOG_BUFFER_SIZE);
};

// Hands `out` one line for each message written since the last call, and one for each run of
// messages lost. A message that cannot be read is either overwritten or still being written
// (a writer reserves its record before it fills it); it is given up as lost only when it stays
// unreadable for three calls, or at once in a final read, when no writer is left.
void read_logs(const Api &api, LogReader &reader, bool final_read,
               const std::function<void(const std::string &)> &out);

// ---- the Python child ----------------------------------------------------------------------

// A python3 child process that evaluates the scripts the PLC hands out. It talks to the host
// over a loopback socket (pipes do not reach a Unix child from a Windows program under Wine).
struct PythonChild;
// `program` is run as "PROGRAM -c CODE PORT" with KARVON_PY_TOKEN in its environment: a Python 3
// interpreter (on Windows an executable, not a script). On failure `program_at_fault` says
// whether the program is to blame (it does not start, connect or introduce itself).
PythonChild *python_start(const std::string &program, std::string &error,
                          bool *program_at_fault = nullptr);
// How many connections to the child's port were dropped before its own: they did not carry the
// token (another program, or another user of the machine, got there first).
int python_strangers(PythonChild *child);
// Evaluates one script: an expression gives its value as text, statements give no result, an
// exception gives "<ExceptionName>: <message>". False when the child is gone.
bool python_eval(PythonChild *child, std::string_view script, std::optional<std::string> &result);
// False, with how it ended, once the child is gone. Any thread; never waits.
bool python_alive(PythonChild *child, std::string &how);
// Unblocks a python_eval in progress on another thread; the child sees end of input.
void python_interrupt(PythonChild *child);
void python_finish(PythonChild *child);

// ---- paths and input files -------------------------------------------------------------------

std::string directory_of(const std::string &path);  // "" or the path up to its last separator
// A relative path as seen from the working directory of now, so that it still names the same file
// once the program has changed directory; a path from the root, and "", stay as they are.
std::string absolute_path(const std::string &path);
// "NAME.vars" beside the library NAME.so or NAME.dll, and the default state directory
// "NAME.state" (in the working directory).
std::string default_vars_file(const std::string &library);
std::string default_state_dir(const std::string &library);
// Creates the directory (and its parents) when missing and checks that a file can be written
// into it; false with the reason in `error`.
bool prepare_state_dir(const std::string &dir, std::string &error);
// Reads a regular file of at most `limit` bytes; false with a short reason ("no such file",
// "not a regular file", "larger than 1024 KiB") in `error`.
bool read_file(const std::string &path, std::string &out, std::string &error,
               size_t limit = kMaxInputFile);
// Continues the FNV-1a digest `digest` over every byte of the file.
bool digest_file(const std::string &path, uint64_t &digest, std::string &error);

// ---- the run -------------------------------------------------------------------------------

// What the run registers and does, checked against the variables before anything starts.
struct Plan {
  std::vector<int> watch;                     // indices in the variables, in registration order
  std::vector<std::pair<int, Bytes>> forces;  // from --force, by index in the variables
  std::vector<Step> steps;
  std::vector<std::string> warnings;  // e.g. a --force that a scenario step overrides
  // The default scenario was not run: the program is not the one it walks.
  bool default_scenario_skipped = false;
  std::shared_ptr<const IoConfig> io;  // --io, checked against the library's layout
};

// Resolves --watch and --force and adds the variables they and the steps name to the watch
// list. Fails with a message for an unknown name or a value that does not fit.
bool make_plan(const Options &opt, const std::vector<Variable> &vars, std::vector<Step> steps,
               Plan &plan, std::string &error);

int run_host(const Options &opt, const Api &api, const std::string &library_path,
             const std::string &build_id, const std::vector<Variable> &vars, const Plan &plan);

}  // namespace host

#endif  // KARVON_HOST_HOST_H
