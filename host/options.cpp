// The command line.
#include <cctype>
#include <charconv>
#include <cstring>

#include "host/host.h"
#include "host/mqtt.h"
#include "host/record.h"

namespace host {

namespace {

// Turns the words of the command line into an Options record, or stops at the first error.
// parse_options walks the words, uses takes_value to tell names from values, and hands each pair
// to apply_option, which checks the value and stores it or passes it to the web access and MQTT
// helpers. Rules that span several options are checked after the last word, so the options' order
// does not matter to them. `error` must come in empty, because the helpers' success is read from
// it. After a failure `out` is partly filled. usage_text holds the help for the same options.
bool parse_u64(std::string_view s, uint64_t &out) {
  if (s.empty())
    return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Both tests are needed. from_chars stops at the first character it cannot use, so "12x" gives
  // no error but ends short of the end, while a number of 2^64 or more gives an error. For an
  // unsigned type it takes no sign and no leading space, so "-1" and " 5" fail as well. `out` may
  // already hold 12 when "12x" is refused.
  return ec == std::errc() && end == s.data() + s.size();
}

bool parse_seconds(std::string_view s, double &out) {
  if (s.empty())
    return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The range also turns away the words from_chars reads as numbers: inf is above 1e7, and nan
  // fails both comparisons. Exponents pass, so 1e3 is 1000 seconds.
  return ec == std::errc() && end == s.data() + s.size() && out > 0 && out <= 1e7;
}

// A,B,M[1,3]: split at the commas outside an element's indices.
void split_names(std::string_view list, std::vector<std::string> &out) {
  while (!list.empty()) {
    size_t comma = 0;
    // A comma ends the name only at depth 0. In "A,M[1,3]" the first pass stops at index 1 and
    // yields A; in the rest, '[' raises the depth to 1, the comma inside is passed over, and the
    // scan reaches the end, so M[1,3] stays one name.
    for (int depth = 0; comma < list.size() && (list[comma] != ',' || depth > 0); comma++)
      depth += list[comma] == '[' ? 1 : list[comma] == ']' ? -1 : 0;
    // The last name has no comma after it. npos makes substr take all that is left and makes the
    // loop break before remove_prefix, which must not be asked to remove more than the view holds.
    if (comma == list.size())
      comma = std::string_view::npos;
    std::string_view name = list.substr(0, comma);
    // Empty names, as in "A,,B" or after a trailing comma, are dropped. The others are appended to
    // what `out` already has, so several calls add up.
    if (!name.empty())
      out.emplace_back(name);
    if (comma == std::string_view::npos)
      break;
    list.remove_prefix(comma + 1);
  }
}

// Options that take a value.
constexpr const char *kValued[] = {"--library", "--vars", "--build-id", "--tick-ms", "--cycles",
                                   "--duration", "--watch", "--force", "--scenario", "--display",
                                   "--python-cmd", "--record", "--output", "--http", "--state-dir",
                                   // the web workbench's access
                                   "--http-token-file", "--http-read-token-file", "--http-cert",
                                   "--http-key", "--http-host", "--io"};

// Decides whether parse_options takes the next word as this option's value. An option whose value
// apply_option uses must be in kValued or known to mqtt_takes_value: otherwise "--x=v" is refused
// as taking no value, and in "--x v" the v is read as an option of its own.
bool takes_value(std::string_view name) {
  for (const char *v : kValued)
    if (name == v)
      return true;
  return mqtt_takes_value(name);
}

// A name a request may give as its host: letters, digits, dots and dashes.
bool valid_host_name(std::string_view name) {
  // 253 characters is the longest a DNS name can be when written out.
  if (name.empty() || name.size() > 253)
    return false;
  // The cast is needed because isalnum is undefined for a negative char, which a byte above 127 is
  // where char is signed. A colon is refused, so a name given with its port, such as plc1:8080,
  // does not pass.
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-')
      return false;
  return true;
}

// The options of who may use the web workbench. False when `name` is none of them; otherwise
// true, with `error` set when the value is refused.
bool apply_http_access_option(std::string_view name, std::string_view value, Options &out,
                              std::string &error) {
  // These four options differ only in the field they fill, so the name picks the field and one
  // branch does the check and the store. Null means the name is not one of them, and the branches
  // below try it.
  std::string *file = name == "--http-token-file"        ? &out.http_token_file
                      : name == "--http-read-token-file" ? &out.http_read_token_file
                      : name == "--http-cert"            ? &out.http_cert
                      : name == "--http-key"             ? &out.http_key
                                                         : nullptr;
  if (file != nullptr) {
    // Setting the error does not prevent the store: a refused value ends up in `out` as well. It
    // is the error that makes apply_option return false and so ends the parse.
    if (value.empty())
      error = std::string(name) + " '': give a file";
    *file = value;
  } else if (name == "--http-host") {
    if (!valid_host_name(value))
      error = "--http-host '" + std::string(value) +
              "': give a name of this machine as clients write it (letters, digits, '.', '-')";
    out.http_hosts.emplace_back(value);
  } else if (name == "--http-readonly") {
    out.http_readonly = true;
  } else {
    return false;
  }
  return true;
}

// What the web workbench's options ask for together: beyond this machine only with a token of
// the user's own, a certificate with its key.
bool check_http_options(const Options &out, std::string &error) {
  const bool access_given = !out.http_token_file.empty() || !out.http_read_token_file.empty() ||
                            !out.http_cert.empty() || !out.http_key.empty() ||
                            !out.http_hosts.empty() || out.http_readonly;
  // parse_http_address stores ports from 0 to 65535 only, so a negative port means that --http was
  // not given. Access options without it are refused rather than ignored, and with neither there
  // is nothing more to check.
  if (out.http_port < 0) {
    if (access_given)
      error =
          "--http-token-file, --http-read-token-file, --http-cert, --http-key, --http-host "
          "and --http-readonly go with --http";
    return !access_given;
  }
  // True when exactly one of the two is given; both or neither pass.
  if (out.http_cert.empty() != out.http_key.empty()) {
    error = "--http-cert and --http-key go together: the certificate and its private key";
    return false;
  }
  if (out.http_address.rfind("127.", 0) != 0 && out.http_token_file.empty()) {
    error = "--http " + out.http_address +
            ": serving beyond this machine needs --http-token-file FILE (a token of your own, "
            "which every client must give): anyone who reaches the address could otherwise "
            "force the PLC's outputs";
    return false;
  }
  return true;
}

// Handles one option, answering false when its value is refused or its name is unknown. Given
// twice, an option that fills a single field keeps its last value, while --watch, --force and
// --http-host add to their lists. Flags arrive with an empty value, since parse_options refuses
// any value written for them.
bool apply_option(std::string_view name, std::string_view value, Options &out, std::string &error) {
  if (name == "--library") {
    out.library = value;
  } else if (name == "--vars") {
    out.vars_file = value;
  } else if (name == "--build-id") {
    if (!valid_build_id(value)) {
      error = "--build-id '" + std::string(value) +
              "': give an even number of hexadecimal digits (at most 256)";
      return false;
    }
    out.build_id = value;
  } else if (name == "--tick-ms") {
    uint64_t ms = 0;
    // The upper bound, one hour, also keeps the cast to 32 bits below from losing anything. A
    // fraction such as 0.5 is refused because parse_u64 does not read past the dot.
    if (!parse_u64(value, ms) || ms < 1 || ms > 3600000) {
      error = "--tick-ms '" + std::string(value) + "': give whole milliseconds, 1 to 3600000";
      return false;
    }
    out.tick_ms = static_cast<uint32_t>(ms);
  } else if (name == "--cycles") {
    // The number is parsed straight into the field, so the field may have changed even when the
    // value is refused; the false return has to end the parse.
    if (!parse_u64(value, out.cycles) || out.cycles == 0) {
      error = "--cycles '" + std::string(value) + "': give a number of cycles above 0";
      return false;
    }
  } else if (name == "--duration") {
    if (!parse_seconds(value, out.duration_s)) {
      error = "--duration '" + std::string(value) + "': give seconds above 0, e.g. 2.5";
      return false;
    }
  } else if (name == "--watch") {
    split_names(value, out.watch);
  } else if (name == "--force") {
    size_t eq = value.find('=');
    // The first '=' divides name from value, so the value may hold more of them: S='a=b' forces S
    // to 'a=b'. An empty name is refused here, but an empty value, as in "S=", is passed on as it
    // is. Whether the variable exists and the value fits its type is not checked at this point.
    if (eq == std::string_view::npos || eq == 0) {
      error = "--force '" + std::string(value) + "': write NAME=VALUE";
      return false;
    }
    out.forces.push_back({std::string(value.substr(0, eq)), std::string(value.substr(eq + 1))});
  } else if (name == "--scenario") {
    out.scenario_file = value;
  } else if (name == "--state-dir") {
    // An empty value gets this far from "--state-dir=" or from an empty quoted word, such as a
    // shell variable that is not set.
    if (value.empty()) {
      error = "--state-dir '': give a directory";
      return false;
    }
    out.state_dir = value;
  } else if (name == "--display") {
    if (value == "auto")
      out.display = Display::Auto;
    else if (value == "table")
      out.display = Display::Table;
    else if (value == "lines")
      out.display = Display::Lines;
    else {
      error = "--display '" + std::string(value) + "': give auto, table or lines";
      return false;
    }
  } else if (name == "--python-cmd") {
    out.python_cmd = value;
    // Naming an interpreter turns the bridge on by itself. --python sets the same flag and leaves
    // the command alone, so the two can come in either order.
    out.python = true;
  } else if (name == "--output") {
    if (value == "text" || value == "json") {
      // Assigned for both words, so a later "--output text" undoes an earlier "--output json".
      out.json_output = value == "json";
    } else {
      error = "--output '" + std::string(value) + "': give text or json";
      return false;
    }
  } else if (name == "--record") {
    // Needed only as the place format_of writes to: the call serves to check the file name's
    // ending, and just the name is kept.
    Recorder::Format format;
    if (!Recorder::format_of(std::string(value), format)) {
      error = "--record '" + std::string(value) + "': give a file name ending in .csv or .jsonl";
      return false;
    }
    out.record = value;
  } else if (name == "--http") {
    if (!parse_http_address(value, out.http_address, out.http_port, error))
      return false;
  } else if (apply_http_access_option(name, value, out, error)) {
    // The helper's true means only that the name was one of its own; whether the value was
    // accepted shows in `error`. A message left there from before would make a good option fail.
    return error.empty();
  } else if (name == "--io") {
    if (value.empty()) {
      error = "--io '': give the I/O configuration file";
      return false;
    }
    out.io_file = value;
  } else if (apply_mqtt_option(name, value, out, error)) {
    // Read in the same way as the web access helper: true claims the name, and an empty `error`
    // means the value was taken.
    return error.empty();
  } else if (name == "--no-scenario") {
    out.no_scenario = true;
  } else if (name == "--realtime") {
    out.realtime = true;
  } else if (name == "--python") {
    out.python = true;
  } else if (name == "--list") {
    out.list = true;
  } else if (name == "--show-scenario") {
    out.show_scenario = true;
  } else if (name == "--help" || name == "-h") {
    out.help = true;
  } else {
    // Stray words end here too, since parse_options passes a word without dashes on as a name
    // unless it follows --watch.
    error = "unknown option '" + std::string(name) + "' (see --help)";
    return false;
  }
  return true;
}

}  // namespace

// Accepts upper and lower case digits and no prefix, so "0x1f" is refused for its x.
bool valid_build_id(std::string_view id) {
  // Two hexadecimal digits write one byte, so an odd count such as "a1f" would leave half a byte
  // over. 256 digits make 128 bytes.
  if (id.empty() || id.size() % 2 != 0 || id.size() > 256)
    return false;
  for (char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return false;
  return true;
}

// Reads [ADDR:]PORT. The views point into `text` or at the literal default, and the address is
// copied out once all the checks have passed.
bool parse_http_address(std::string_view text, std::string &address, int &port,
                        std::string &error) {
  std::string_view addr = "127.0.0.1", port_text = text;
  if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    addr = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  // Four dotted numbers 0-255: the address is handed to the system as it is, so nothing else
  // (no name to resolve, no wildcard spelt another way) gets through.
  int parts = 0;
  std::string_view rest = addr;
  bool good = !rest.empty();
  while (good && !rest.empty()) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    uint64_t n = 0;
    good = part.size() <= 3 && parse_u64(part, n) && n <= 255 && ++parts <= 4;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    // A dot with nothing after it leaves `rest` empty, which would otherwise end the loop as if
    // the address were complete: "1.2.3.4." would pass with its four parts counted.
    if (dot != std::string_view::npos && rest.empty())
      good = false;
  }
  uint64_t p = 0;
  // The loop alone lets fewer parts through, so the count is checked here; it refuses short forms
  // such as 127.1, which some systems would expand to a full address. Port 0 is allowed and leaves
  // the choice of a free port to the system.
  if (!good || parts != 4 || !parse_u64(port_text, p) || p > 65535) {
    error = "--http '" + std::string(text) +
            "': give [ADDR:]PORT with an IPv4 address and a port 0-65535, e.g. 8080 or "
            "127.0.0.1:8080";
    return false;
  }
  // Nothing is written to `address` or `port` before this point, so a refused text leaves both as
  // they were.
  address = addr;
  port = static_cast<int>(p);
  return true;
}

// Starts at 1 because argv[0] is the program's own name. Stops at the first word that fails, so
// `error` tells of one problem even when there are several.
bool parse_options(int argc, const char *const *argv, Options &out, std::string &error) {
  bool watching = false;  // the words after --watch's value name more variables
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    // "--watch A B" as well as "--watch A,B": no option takes a word of its own, and no
    // variable name starts with '-'.
    if (watching && !arg.empty() && arg[0] != '-') {
      // Each further word may be a list itself, so "--watch A B,C" registers A, B and C.
      // `watching` stays true across these words, and the next one that starts with '-' is handled
      // as an option.
      split_names(arg, out.watch);
      continue;
    }
    std::string_view name = arg, value;
    // Kept apart from the value because "--io=" has a value that is empty. Going by value.empty()
    // instead would take the next word as the file's name.
    bool has_value = false;
    if (arg.substr(0, 2) == "--") {
      // The first '=' ends the option's name, and later ones belong to the value:
      // "--force=LEVEL=5" gives the name --force and the value LEVEL=5, which apply_option then
      // splits again. A word with a single dash is not split.
      if (size_t eq = arg.find('='); eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        has_value = true;
      }
    }
    if (takes_value(name)) {
      if (!has_value) {
        // For an option that stands last on the line there is no further word to read.
        if (i + 1 >= argc) {
          error = "option " + std::string(name) + " needs a value (see --help)";
          return false;
        }
        // The increment makes the loop skip the word just taken. It is taken whatever it starts
        // with, so in "--duration -1" the -1 reaches parse_seconds, which refuses it, and is not
        // read as an option.
        value = argv[++i];
      }
    } else if (has_value) {
      error = "option " + std::string(name) + " takes no value";
      return false;
    }
    if (!apply_option(name, value, out, error))
      return false;
    // Set again after each option, so only words directly after --watch and its names count as
    // variables. In "--watch A --list B" the B is refused as an unknown option.
    watching = name == "--watch";
  }
  // Tested after the loop because either option may come first.
  if (out.no_scenario && !out.scenario_file.empty()) {
    error = "--scenario and --no-scenario exclude each other";
    return false;
  }
  // The MQTT rules are checked only once the web rules hold, so the second check cannot replace
  // the first one's message.
  return check_http_options(out, error) && check_mqtt_options(out, error);
}

// The build identifier is set in between two literals: the first ends after "application's, " and
// the second begins with the ')' that closes the parenthesis. The text repeats defaults and limits
// that are set elsewhere, so a change to an option has to be made here as well.
std::string usage_text(const std::string &build_id) {
  // Raw text: line breaks, quotes and backslashes are printed as they stand. The HELP delimiter is
  // needed because the text itself contains a ')' followed by a quote, at " (forced)", which would
  // end a plain raw string there.
  return R"HELP(Usage: karvon_host [options]

Loads the PLC library, starts the PLC, registers its variables with the debugger and shows
their values every cycle; forces and releases variables from the command line and from a
scenario of timed steps; prints the library's log; stops after a number of cycles, a
duration, a "stop" step or Ctrl-C, always through stopPLC, and prints a summary.

Options:
  --library PATH       the library to load (default: karvon.so / karvon.dll beside this
                       program)
  --vars PATH          the variables file (default: NAME.vars beside the library NAME.so
                       or NAME.dll): the program's id, an "enum NAME A B ..." line for each
                       enumeration, one variable a line (row name type-code [type [inner]])
                       and the seal that ties it to the library; a file sealed to another
                       library is refused
  --build-id HEX       the build identifier PLC_ID points at: an even number of hex digits
                       (default: the variables file's id line, else the shipped
                       application's, )HELP" +
         build_id + R"HELP()
  --state-dir DIR      the directory the PLC runs in, which holds its retain file and the
                       backup (default: NAME.state in the working directory; created when
                       missing)
  --tick-ms MS         tick period in whole milliseconds, written to common_ticktime__
                       before startPLC (default: the library's own period, which the
                       "PLC started" line shows)
  --watch A,B,...      register only these variables (also --watch A B ...; repeatable;
                       default: all). A path names every variable below it: an array
                       (S0.LEVELS: its elements), a structure, a block instance or a whole
                       program instance (S0). Variables that --force or the scenario names
                       are registered as well
  --force NAME=VALUE   force a variable from the start (repeatable)
  --scenario FILE      run this scenario instead of the default one
  --no-scenario        run no scenario
  --show-scenario      print the default scenario and exit. It walks the shipped program:
                       it runs only where every variable it names is there and takes the
                       values it gives; another program runs no scenario unless given one
  --cycles N           stop once N cycles have run; the summary's "cycles run" is the count
                       the stop line gives, and the cycles run while the PLC stops (its
                       final one among them) are counted beside it
  --duration SECONDS   stop after this time, e.g. 2.5
  --display MODE       table: a live table redrawn in place; lines: one line per change;
                       auto (default): table on a terminal, lines otherwise
  --python             serve the Python bridge: a thread calls PythonIterator in a loop and
                       hands each script to a python3 child process
  --python-cmd PROG    the Python interpreter to run (default: python3); implies --python.
                       It must be a Python 3 interpreter (on Windows an executable, not a
                       script): it is run as PROG -c CODE PORT and connects back to the host
                       on the loopback port
  --record FILE        record every buffer received to FILE.csv or FILE.jsonl: a header
                       with the variables' names and types, then one record per buffer
                       (kind buffer: the PLC's tick, the host's seconds since the start,
                       each value) and one per run of missed buffers (kind missed: the
                       first missed tick and how many); the variables registered at the
                       start are recorded
  --output FORMAT      text (default) or json: every message of the run as one JSON object
                       a line, {"event": ..., "text": ...} with the event's own members
                       (value, step, expect, released, log, command, start, started,
                       library_output, stopping, summary; warning and error on standard
                       error); no table. What the library prints on standard output comes
                       through the host: a library_output object a line in JSON, the line
                       as printed otherwise
  --http [ADDR:]PORT   serve the web workbench (live table, trend plot, force and write,
                       status, log) and its JSON API on ADDR (default 127.0.0.1) and PORT
                       (0: any free port); only that address is listened on. Every request
                       needs the access token: the printed address carries this run's own,
                       which the page keeps in a cookie; scripts send "Authorization:
                       Bearer TOKEN". An address beyond this machine needs
                       --http-token-file
  --http-token-file FILE  the token on the file's first line (16-256 letters, digits or
                       - . _ ~) instead of one of this run's own
  --http-read-token-file FILE  a second token, whose holders may only read (an
                       operator's screen)
  --http-readonly      every holder of a token may only read: commands are refused
  --http-cert FILE, --http-key FILE  serve HTTPS with this PEM certificate and its key
                       (the native build; the Windows build serves plain HTTP only)
  --http-host NAME     a name of this machine that requests may give as their host,
                       besides the address listened on and localhost (repeatable)
  --name NAME          the PLC's name in a fleet: its MQTT topics are PREFIX/NAME/...
                       (default: the library's name)
  --mqtt URL           publish to an MQTT broker, mqtt://HOST[:PORT] or mqtts://HOST[:PORT]
                       (1883, 8883): the state (online, offline as the last will), the
                       status, every change of a watched value and the log, QoS 1; values
                       and log wait in a queue on disk in the state directory while the
                       broker is away
  --mqtt-auth FILE     username = NAME, password = SECRET (and ca, cert, key) lines; the
                       file must not be readable by other users
  --mqtt-prefix PREFIX  the topics' first levels (default karvon)
  --mqtt-ca FILE, --mqtt-cert FILE, --mqtt-key FILE  mqtts://: the CA of the broker's
                       certificate, and a client certificate with its key
  --mqtt-commands LIST  take set, force and release commands from the broker for these
                       variables only (NAME or PATH.*, by commas); off without it
  --mqtt-deadband [NAME=]X  send a number's change only once it is X or more from the value
                       sent last (NAME: a variable or path; none: every variable)
  --mqtt-interval [NAME=]MS  one message per variable in MS at most; the latest waits
  --mqtt-queue-kib N   the queue on disk holds N KiB at most (16384); beyond, messages are
                       dropped and counted
  --mqtt-status-ms MS  publish the status this often (5000)
  --io FILE            run the I/O drivers the TOML file configures, over Modbus TCP: a
                       server ([server]: address, default 127.0.0.1, port, allow, map) on
                       which clients read %IX as discrete inputs, %QX as coils, %IW as
                       input registers, %QW as holding registers from 0 and write %MW as
                       holding registers from 1024; and remote devices ([[device]]: name,
                       address, port, unit, poll_ms, timeout_ms, healthy, on_loss, with
                       [[device.read]] blocks into %I and [[device.write]] blocks out of
                       %Q: table, start, count, address, default). The file is checked
                       against the program's located variables before the PLC starts
  --realtime           run the PLC thread at a real-time priority where the system allows
                       it (Linux: SCHED_FIFO and the process's memory locked; Windows:
                       THREAD_PRIORITY_TIME_CRITICAL), with a warning where it does not
  --list               print the variables and exit
  --help, -h           print this text and exit

Values, shown and typed in the IEC form of the variable's type: BOOL TRUE or FALSE (1 and
0 typed too); integers signed or unsigned as the type is, within its range, typed in
decimal, 16#hex, 8#octal or 2#binary with '_' between digits; REAL and LREAL in decimal or
exponent form (12.5, -2.5e3; shown as the shortest text that reads back the same value, nan
and inf only shown); TIME T#1h2m3s4ms (T#-1.5s, T#250us); DATE D#2024-01-31; TIME_OF_DAY
TOD#12:30:00.5; DATE_AND_TIME DT#2024-01-31-12:30:00; STRING quoted 'it$'s' with $' $$ $N
$T $hh escapes (plain text typed too), at most 126 characters; an enumeration by its name
(or its index). A prefix naming the type is allowed (INT#-5, MODE#LOW). Names ignore case.

Scenario file: one step a line, ticks never decrease; '#' at the start of a line or after
white space starts a comment (16#FF stays a value, as does '#' inside quoted text):
  at TICK force NAME=VALUE    force the variable to the value until released
  at TICK release NAME        release a forced variable ("release all": every one)
  at TICK set NAME=VALUE      force the value until the change has settled, then release
                              it: an input keeps the value (the program never writes its
                              inputs), an output is recomputed in the next cycle
  at TICK expect NAME=VALUE   check the value; a failed expectation makes the exit code 1
  at TICK note TEXT           print the text
  at TICK stop                stop the PLC
A step comes due on the first cycle whose tick is TICK or more. The steps of one tick are
applied together: expect steps check the values as they stand before the other steps of
their tick take effect. A change takes effect within the next cycles; the next tick's steps
wait until it has settled (the third buffer after the change, which shows two whole cycles
run with it), so a late host delays steps but never skips or merges them. Forcing
re-registers the whole set of variables with the forced values; releasing a variable leaves
its value in place until the program writes it.

Output (lines mode): "[tick T] NAME = VALUE" when a value changes (" (forced)" while
forced; a set is a write and shows none), "[tick T] line L: ..." when the scenario step
of line L is applied, and
"[log LEVEL tick T DATE TIME] text" for each log message of the library. Warnings and
errors go to standard error, everything else to standard output.

Commands, typed on standard input while the PLC runs, one a line; each is checked as the
same value on the command line is:
  force NAME VALUE     force the variable until released
  set NAME VALUE       write the value once: held until the change has settled, then let
                       go; a write, not a force, which release leaves alone
  release NAME         release a forced variable ("release all": every one); refused,
                       changing nothing, when there is nothing forced to release
  watch NAME...        register more variables (a path: every variable below it)
  status               cycles, buffers, forced variables, expectations so far, and the
                       I/O drivers: the server's clients, each device's state
  quit                 stop the PLC

Python bridge: each script is evaluated by the child; an expression answers its value as
text, statements answer nothing, an exception answers "Name: message".

Exit codes: 0 the run ended normally; 1 the PLC failed to start, refused a registration,
an expect step failed or the Python child was lost; 2 bad input (command line, variables
file or one that does not match the library's table or is sealed to another library,
scenario, value, --python-cmd, a state directory that cannot be made or written, --http and
its files, --io's file or its server's port, --mqtt and its files); 3 the library cannot be
loaded or lacks an export; 4 the run ended but a retain save failed (the reason is shown; the
files keep the last save that succeeded); 130
(Ctrl-C, SIGINT) or 143 (SIGTERM) when a run with an end of its own (a scenario,
--cycles, --duration) was stopped before it.
)HELP";
}

}  // namespace host
