// The I/O configuration file: TOML read with toml++, every field checked for its type and range
// and every address against the program's located variables, with the line of what is wrong.
#include <algorithm>
#include <charconv>

#include <toml++/toml.h>

#include "host/host.h"
#include "host/http.h"
#include "host/io.h"

namespace host {

namespace {

// The largest run one Modbus request moves, by table and direction.
constexpr uint32_t kMaxReadBits = 2000, kMaxReadRegisters = 125;
constexpr uint32_t kMaxWriteBits = 1968, kMaxWriteRegisters = 123;

struct TableName {
  const char *name;
  Table table;
};
// Searched both ways: read_block turns the file's name into a Table, and table_name turns a Table
// back into the name for messages. A Table value without a row here could not be configured, and
// table_name would answer "?" for it.
constexpr TableName kTables[] = {{"coils", Table::Coils},
                                 {"discrete_inputs", Table::DiscreteInputs},
                                 {"holding_registers", Table::HoldingRegisters},
                                 {"input_registers", Table::InputRegisters}};

// Which bits of each area the program's located variables cover.
struct Coverage {
  // One entry per bit of the area, indexed by area_index, with bit 0 of byte 0 first. The size is
  // the area's whole length, so a false entry is a gap between variables and not the end of the
  // area.
  std::vector<bool> bits[3];  // I, Q, M
  uint32_t bytes[3] = {};
};

int area_index(char area) { return area == 'I' ? 0 : area == 'Q' ? 1 : 2; }

// 'B' and 'X' both fall through to 1. Callers that need the width of a single bit test for 'X'
// themselves before calling this.
uint32_t size_bytes(char size) { return size == 'W' ? 2 : size == 'D' ? 4 : size == 'L' ? 8 : 1; }

Coverage coverage_of(const karvon_io_layout &layout) {
  Coverage c;
  c.bytes[0] = layout.input_bytes;
  c.bytes[1] = layout.output_bytes;
  c.bytes[2] = layout.memory_bytes;
  for (int a = 0; a < 3; a++)
    c.bits[a].assign(size_t{c.bytes[a]} * 8, false);
  for (uint32_t i = 0; i < layout.point_count; i++) {
    const karvon_io_point &p = layout.points[i];
    std::vector<bool> &bits = c.bits[area_index(static_cast<char>(p.area))];
    // The offset counts bytes, and the bit counts only for a point of size 'X'. A word at offset 6
    // covers bits 48 to 63, and a bit point at offset 4, bit 2 covers bit 34 alone.
    uint64_t first = uint64_t{p.offset} * 8 + (p.size == 'X' ? p.bit : 0);
    uint64_t n = p.size == 'X' ? 1 : uint64_t{size_bytes(static_cast<char>(p.size))} * 8;
    // The second bound drops whatever part of a point lies beyond the area's declared length, so
    // the write stays inside the vector.
    for (uint64_t b = first; b < first + n && b < bits.size(); b++)
      bits[b] = true;
  }
  return c;
}

// A located address as the file writes it: %IX4.2, %I4.2, %QW3, %MW0.
struct Address {
  char area = 0, size = 0;
  uint32_t index = 0;
  uint8_t bit = 0;
  // The index counts items of the address's own size, not bytes: %QW3 is byte 6, %ID1 is byte 4,
  // and %IX4.2 is byte 4. The product is taken in 64 bits, since a nine-digit index times 8 does
  // not fit in 32.
  uint64_t byte() const { return uint64_t{index} * (size == 'X' ? 1 : size_bytes(size)); }
  // %IX4.2 gives 4 * 8 + 2 = 34, and %QW3 gives 48. Coverage::bits is indexed by the same count,
  // so the result can be looked up there once it is checked against the area's size.
  uint64_t first_bit() const { return byte() * 8 + (size == 'X' ? bit : 0); }
};

// Digits only, the whole string: from_chars takes no sign or leading space for an unsigned value,
// and the comparison of `end` refuses anything left over. Nine digits at most keep the value below
// 2^32, so it cannot overflow.
bool parse_number(std::string_view s, uint32_t &out) {
  if (s.empty() || s.size() > 9)
    return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Takes the address apart from the left: '%', the area, an optional size letter, the index, then a
// bit for bit addresses only. It knows nothing of the program's layout; the callers check the
// result against Coverage. On false, `a` may be partly filled.
bool parse_address(std::string_view s, Address &a) {
  if (s.size() < 3 || s[0] != '%' || std::string_view("IQM").find(s[1]) == std::string_view::npos)
    return false;
  a.area = s[1];
  s.remove_prefix(2);
  // Without a size letter the address is a bit address, so %I4.2 and %IX4.2 come out the same. The
  // size letter may be lower case, the area letter may not.
  a.size = 'X';
  if (std::isalpha(static_cast<unsigned char>(s[0]))) {
    a.size = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    s.remove_prefix(1);
  }
  if (std::string_view("XBWDL").find(a.size) == std::string_view::npos)
    return false;
  size_t dot = s.find('.');
  // A bit address must have a dot and no other may: %IX4 and %IW0.1 are both refused here.
  if ((a.size == 'X') != (dot != std::string_view::npos))
    return false;
  uint32_t bit = 0;
  // Without a dot, substr(0, npos) is the whole remainder, so one call reads the index in both
  // forms. The bit after the dot runs from 0 to 7.
  if (!parse_number(s.substr(0, dot), a.index) ||
      (dot != std::string_view::npos && (!parse_number(s.substr(dot + 1), bit) || bit > 7)))
    return false;
  a.bit = static_cast<uint8_t>(bit);
  return true;
}

// Reads one table of the file, saying the first thing wrong with its line.
class Reader {
 public:
  // Keeps references, not copies: the file name and the error string must outlive the Reader, and
  // every helper given the same Reader reports into the same string.
  Reader(const std::string &file, std::string &error) : file_(file), error_(error) {}

  // Keeps the first message and ignores later ones. It returns false whatever happens, so a check
  // can report and leave in one `return r.fail(...)`. An `error` that was not empty beforehand
  // would swallow the message, which is why parse_io_config clears it first.
  bool fail(const toml::source_region &at, const std::string &message) {
    if (error_.empty())
      error_ = file_ + ":" + std::to_string(at.begin.line) + ": " + message;
    return false;
  }

  // Every key of `t` must be one of `known`.
  bool only(const toml::table &t, std::initializer_list<std::string_view> known,
            const std::string &what) {
    for (auto &&[key, node] : t)
      if (std::find(known.begin(), known.end(), key.str()) == known.end()) {
        std::string list;
        for (std::string_view k : known)
          list += (list.empty() ? "" : ", ") + std::string(k);
        return fail(key.source(), "unknown field '" + std::string(key.str()) + "' in " + what +
                                      " (" + list + ")");
      }
    return true;
  }

  // An absent optional field succeeds and leaves `out` as it was, so the caller puts the default
  // there beforehand. An absent required field is reported at the line of the table, there being
  // no line of its own.
  bool text(const toml::table &t, std::string_view key, std::string &out, bool required,
            const std::string &what) {
    const toml::node *n = t.get(key);
    if (n == nullptr)
      return !required || fail(t.source(), what + " needs " + std::string(key));
    if (!n->is_string())
      return fail(n->source(), std::string(key) + " must be a string");
    out = n->as_string()->get();
    return true;
  }

  bool integer(const toml::table &t, std::string_view key, int64_t low, int64_t high, int64_t &out,
               bool required, const std::string &what) {
    // As with text(), a missing optional field leaves `out` alone. The range is checked only on a
    // value the file gives, so a default may lie outside it.
    const toml::node *n = t.get(key);
    if (n == nullptr)
      return !required || fail(t.source(), what + " needs " + std::string(key));
    if (!n->is_integer())
      return fail(n->source(), std::string(key) + " must be an integer");
    int64_t v = n->as_integer()->get();
    if (v < low || v > high)
      return fail(n->source(), std::string(key) + " " + std::to_string(v) + ": give " +
                                   std::to_string(low) + " to " + std::to_string(high));
    out = v;
    return true;
  }

  template <typename T>
  bool integer_into(const toml::table &t, std::string_view key, int64_t low, int64_t high, T &out,
                    const std::string &what) {
    // Goes through 64 bits so that the range check sees the file's full value before it is
    // narrowed to T. The caller's bounds must therefore fit T. Starting from the current value
    // means an absent field writes the default back unchanged.
    int64_t v = static_cast<int64_t>(out);
    if (!integer(t, key, low, high, v, false, what))
      return false;
    out = static_cast<T>(v);
    return true;
  }

  bool address(const toml::table &t, std::string_view key, Address &out, const std::string &what) {
    std::string s;
    if (!text(t, key, s, true, what))
      return false;
    // The key is known to exist by now, since text() was told it is required, so t.get(key) is not
    // null in the message.
    if (!parse_address(s, out))
      return fail(t.get(key)->source(),
                  std::string(key) + " '" + s + "': give a located address such as %IX0.1 or %QW2");
    return true;
  }

 private:
  const std::string &file_;
  std::string &error_;
};

// Borrows the HTTP option's address parser by adding a port it can read. Only the verdict is used;
// the parsed address, the port and the parser's message are dropped.
bool valid_host_address(std::string_view a) {
  std::string address;
  int port;
  std::string ignored;
  return parse_http_address(std::string(a) + ":0", address, port, ignored);
}

// What a block of the file means, checked: `role` is "map" (the server), "read" or "write" (a
// device).
bool read_block(Reader &r, const toml::table &t, std::string_view role, const Coverage &cov,
                IoBlock &b) {
  // The checks run from the field names to the table, the range and the address, each relying on
  // the ones before: the table decides whether the address must be a bit, and the count decides
  // how far the block reaches. `b` may be partly filled on false, and read_blocks then discards
  // it.
  const std::string what = "a " + std::string(role) + " block";
  const bool device = role != "map";
  if (!r.only(t,
              role == "read"
                  ? std::initializer_list<std::string_view>{"table", "start", "count", "address",
                                                            "default"}
                  : std::initializer_list<std::string_view>{"table", "start", "count", "address"},
              what))
    return false;
  b.line = static_cast<int>(t.source().begin.line);
  std::string table;
  if (!r.text(t, "table", table, true, what))
    return false;
  auto found = std::find_if(std::begin(kTables), std::end(kTables),
                            [&](const TableName &n) { return table == n.name; });
  if (found == std::end(kTables))
    return r.fail(
        t.get("table")->source(),
        "table '" + table + "': give coils, discrete_inputs, holding_registers or input_registers");
  b.table = found->table;
  const bool bits = table_of_bits(b.table);
  if (role == "write" && (b.table == Table::DiscreteInputs || b.table == Table::InputRegisters))
    return r.fail(t.get("table")->source(),
                  "a device's " + table + " cannot be written: write coils or holding_registers");
  // A device's block must fit in one request, so its limit depends on the direction and on bits or
  // registers. A block of the server's map only describes what clients can reach, and may span a
  // whole table of 65536.
  uint32_t most = !device          ? 65536
                  : role == "read" ? (bits ? kMaxReadBits : kMaxReadRegisters)
                                   : (bits ? kMaxWriteBits : kMaxWriteRegisters);
  int64_t start = 0, count = 0;
  if (!r.integer(t, "start", 0, 65535, start, false, what) ||
      !r.integer(t, "count", 1, most, count, true, what))
    return false;
  // The last address used is start + count - 1: start 65535 with count 1 passes, with count 2 it
  // does not.
  if (start + count > 65536)
    return r.fail(t.get("count")->source(), "start + count passes the table's last address 65535");
  b.start = static_cast<uint32_t>(start);
  b.count = static_cast<uint32_t>(count);
  Address a;
  if (!r.address(t, "address", a, what))
    return false;
  const toml::source_region &at = t.get("address")->source();
  // Registers may start at any byte, word, double or long address. The size letter only sets where
  // the block starts; each register still takes two bytes.
  if (bits != (a.size == 'X'))
    return r.fail(
        at,
        std::string(
            bits ? "a table of bits takes a bit address (%IX0.0)"
                 : "a table of registers takes a byte, word, double or long address (%IW0, %ID1)"));
  // 0 stands for the server's map, which may lie in any of the three areas.
  const char wanted = role == "read" ? 'I' : role == "write" ? 'Q' : 0;
  if (wanted != 0 && a.area != wanted)
    return r.fail(at, std::string("a device's ") + std::string(role) + " block goes " +
                          (wanted == 'I' ? "into %I" : "out of %Q"));
  b.area = a.area;
  // The unit follows the table: %IX4.2 is stored as bit 34, %IW3 as byte 6. Whoever reads `at`
  // must look at the table first, as claim_first does.
  b.at = static_cast<uint32_t>(bits ? a.first_bit() : a.byte());
  const int area = area_index(a.area);
  // Three registers from %ID1 cover 48 bits from bit 32, which is bytes 4 to 9. The end is
  // compared in 64 bits, and this has to come before the loop below, which indexes the coverage
  // without a bound of its own.
  const uint64_t first = a.first_bit(), n = uint64_t{b.count} * (bits ? 1 : 16);
  if (first + n > uint64_t{cov.bytes[area]} * 8)
    return r.fail(at, "the block passes the end of %" + std::string(1, a.area) + " (" +
                          std::to_string(cov.bytes[area]) +
                          " bytes in the program's located variables)");
  // A device's bits all belong to the program's variables: one that none covers is a slip of
  // the address. The server's map may span gaps, which read as 0.
  if (device)
    for (uint64_t bit = first; bit < first + n; bit++)
      if (!cov.bits[area][bit])
        return r.fail(at, "%" + std::string(1, a.area) + (bits ? "X" : "W") +
                              (bits ? std::to_string(bit / 8) + "." + std::to_string(bit % 8)
                                    : std::to_string(bit / 16)) +
                              " is not a located variable of the program");
  // Only a read block gets this far with the field, as only() refused it for the other roles. A
  // single value is repeated for every item, while an array must have exactly `count` of them, so
  // `defaults` ends up either empty or `count` long.
  if (const toml::node *d = t.get("default")) {
    std::vector<const toml::node *> items;
    if (const toml::array *arr = d->as_array()) {
      if (arr->size() != b.count)
        return r.fail(d->source(), "default: give one value or " + std::to_string(b.count));
      for (const toml::node &item : *arr)
        items.push_back(&item);
    } else {
      items.assign(b.count, d);
    }
    for (const toml::node *item : items) {
      // -1 marks any other type, so a wrong type and a negative number meet the same refusal
      // below. A boolean counts as 0 or 1, for registers too.
      int64_t v = item->is_boolean()   ? int64_t{item->as_boolean()->get()}
                  : item->is_integer() ? item->as_integer()->get()
                                       : -1;
      if (v < 0 || v > (bits ? 1 : 65535))
        return r.fail(item->source(), std::string("default: give ") +
                                          (bits ? "true, false, 0 or 1" : "integers 0 to 65535"));
      b.defaults.push_back(static_cast<uint16_t>(v));
    }
  }
  return true;
}

bool read_blocks(Reader &r, const toml::table &t, std::string_view key, std::string_view role,
                 const Coverage &cov, std::vector<IoBlock> &out) {
  const toml::node *n = t.get(key);
  if (n == nullptr)
    return true;
  // The test for an array of tables is what allows as_table() to be dereferenced in the loop
  // without a check of its own.
  const toml::array *arr = n->as_array();
  if (arr == nullptr || !arr->is_array_of_tables())
    return r.fail(n->source(), std::string(key) + " must be an array of tables ([[...]])");
  for (const toml::node &item : *arr) {
    IoBlock b;
    if (!read_block(r, *item.as_table(), role, cov, b))
      return false;
    out.push_back(std::move(b));
  }
  return true;
}

bool read_server(Reader &r, const toml::table &t, const Coverage &cov, ServerConfig &s) {
  if (!r.only(t, {"address", "port", "max_clients", "allow", "map"}, "[server]"))
    return false;
  // The presence of the [server] table is what switches the server on; there is no field for it.
  s.enabled = true;
  if (!r.text(t, "address", s.address, false, "[server]"))
    return false;
  if (!valid_host_address(s.address))
    return r.fail(t.get("address")->source(),
                  "address '" + s.address + "': give an IPv4 address such as 127.0.0.1");
  if (!r.integer_into(t, "port", 0, 65535, s.port, "[server]") ||
      !r.integer_into(t, "max_clients", 1, 256, s.max_clients, "[server]") ||
      !read_blocks(r, t, "map", "map", cov, s.map))
    return false;
  if (const toml::node *n = t.get("allow")) {
    const toml::array *arr = n->as_array();
    if (arr == nullptr)
      return r.fail(n->source(), "allow must be an array of IPv4 addresses");
    for (const toml::node &item : *arr) {
      if (!item.is_string() || !valid_host_address(item.as_string()->get()))
        return r.fail(item.source(), "allow: give IPv4 addresses such as \"192.168.1.20\"");
      s.allow.push_back(item.as_string()->get());
    }
  }
  // Modbus has no authentication: beyond this machine, who may connect is the file's to say.
  if (!is_loopback_address(s.address) && s.allow.empty())
    return r.fail(t.source(), "a server on " + s.address +
                                  " needs allow = [\"ADDR\", ...]: the clients that may connect "
                                  "(Modbus checks no one, and a client may write %M)");
  return true;
}

bool read_device(Reader &r, const toml::table &t, const Coverage &cov, DeviceConfig &d) {
  const std::string what = "a [[device]]";
  if (!r.only(t,
              {"name", "address", "port", "unit", "poll_ms", "timeout_ms", "healthy", "on_loss",
               "read", "write"},
              what))
    return false;
  d.line = static_cast<int>(t.source().begin.line);
  if (!r.text(t, "name", d.name, true, what) || !r.text(t, "address", d.address, true, what))
    return false;
  if (d.name.empty() || d.name.size() > 64)
    return r.fail(t.get("name")->source(), "name: give 1 to 64 characters");
  if (!valid_host_address(d.address))
    return r.fail(t.get("address")->source(),
                  "address '" + d.address + "': give an IPv4 address such as 192.168.1.20");
  if (!r.integer_into(t, "port", 1, 65535, d.port, what) ||
      !r.integer_into(t, "unit", 0, 255, d.unit, what) ||
      !r.integer_into(t, "poll_ms", 1, 3600000, d.poll_ms, what) ||
      !r.integer_into(t, "timeout_ms", 1, 60000, d.timeout_ms, what))
    return false;
  // The range above starts at 1, so 0 can only mean that the file gave no timeout. A poll period
  // of 100 ms gives a timeout of 100 ms; one of an hour is cut to the 60000 ms the field itself
  // allows.
  if (d.timeout_ms == 0)
    d.timeout_ms = std::min<uint32_t>(d.poll_ms, 60000);
  // The default passes the test below, so a refusal means that the file has the field and its line
  // can be looked up.
  std::string on_loss = "hold";
  if (!r.text(t, "on_loss", on_loss, false, what))
    return false;
  if (on_loss != "hold" && on_loss != "default")
    return r.fail(t.get("on_loss")->source(),
                  "on_loss '" + on_loss + "': give hold (the last values) or default");
  d.hold_on_loss = on_loss == "hold";
  if (t.get("healthy") != nullptr) {
    Address a;
    if (!r.address(t, "healthy", a, what))
      return false;
    const toml::source_region &at = t.get("healthy")->source();
    if (a.area != 'I' || a.size != 'X')
      return r.fail(at, "healthy: give an input bit such as %IX10.0");
    // The size is compared first because the index comes straight from the file and may lie past
    // the area. For %IX10.0 the bit looked up and stored is 80.
    if (a.first_bit() >= cov.bits[0].size() || !cov.bits[0][a.first_bit()])
      return r.fail(at, "healthy: %IX" + std::to_string(a.index) + "." + std::to_string(a.bit) +
                            " is not a located variable of the program");
    d.healthy_bit = static_cast<int>(a.first_bit());
  }
  if (!read_blocks(r, t, "read", "read", cov, d.reads) ||
      !read_blocks(r, t, "write", "write", cov, d.writes))
    return false;
  if (d.reads.empty() && d.writes.empty())
    return r.fail(t.source(), "device '" + d.name + "' has no [[device.read]] or [[device.write]]");
  return true;
}

// Bits [first, first + n) of an area, and whose they are.
struct Claim {
  // As area_index numbers them: 0 for inputs, 1 for outputs. check_claims makes no claims on
  // memory.
  int area;
  uint64_t first, n;
  std::string who;
  int line;
};

uint64_t claim_bits(const IoBlock &b) {
  return uint64_t{b.count} * (table_of_bits(b.table) ? 1 : 16);
}
// Brings both meanings of `at` to bits, so that a bit block and a register block can be compared:
// a register block at byte 6 starts at bit 48.
uint64_t claim_first(const IoBlock &b) {
  return table_of_bits(b.table) ? b.at : uint64_t{b.at} * 8;
}

// Two writers of one bit of the image: two devices' inputs, or two devices' outputs.
bool check_claims(Reader &r, const IoConfig &c) {
  std::vector<Claim> claims;
  for (const DeviceConfig &d : c.devices) {
    for (const IoBlock &b : d.reads)
      claims.push_back({0, claim_first(b), claim_bits(b), d.name, b.line});
    // The health bit is claimed like any input, so it may not lie inside a read block, not even
    // one of the same device.
    if (d.healthy_bit >= 0)
      claims.push_back({0, static_cast<uint64_t>(d.healthy_bit), 1, d.name, d.line});
    for (const IoBlock &b : d.writes)
      claims.push_back({1, claim_first(b), claim_bits(b), d.name, b.line});
  }
  for (size_t i = 0; i < claims.size(); i++)
    for (size_t j = 0; j < i; j++) {
      const Claim &a = claims[j], &b = claims[i];
      // The ranges are half open: bits 48 to 63 and a block starting at 64 only touch, and pass.
      // Each pair is compared once, with `b` the later claim, so the message carries the later
      // line and names the earlier one.
      if (a.area != b.area || a.first >= b.first + b.n || b.first >= a.first + a.n)
        continue;
      // A device may send one output to two of its own registers; two devices driving one
      // output, or two writers of one input, leave it to whichever came last.
      if (a.area == 1 && a.who == b.who)
        continue;
      // An IoBlock keeps only its line, not the parsed node, so a region with just that line is
      // made up for fail().
      toml::source_region at;
      at.begin.line = static_cast<toml::source_index>(b.line);
      return r.fail(at, std::string(a.area == 0 ? "input" : "output") + " bits of device '" +
                            b.who + "' are also " + (a.area == 0 ? "written" : "written out") +
                            " by device '" + a.who + "' (line " + std::to_string(a.line) + ")");
    }
  return true;
}

// The server's map when the file gives none: every input and output readable, the memory words
// readable and writable.
void default_map(const Coverage &cov, std::vector<IoBlock> &map) {
  // Cuts the run at the table's last address and leaves out an area with nothing in it. `at` stays
  // 0, so each block begins at the start of its area.
  auto add = [&](Table t, uint32_t start, char area, uint64_t items) {
    items = std::min<uint64_t>(items, 65536 - start);
    if (items > 0) {
      IoBlock b;
      b.table = t;
      b.start = start;
      b.count = static_cast<uint32_t>(items);
      b.area = area;
      map.push_back(b);
    }
  };
  add(Table::DiscreteInputs, 0, 'I', uint64_t{cov.bytes[0]} * 8);
  add(Table::Coils, 0, 'Q', uint64_t{cov.bytes[1]} * 8);
  // An area of 5 bytes gives 40 bits but only 2 registers; an odd last byte is left out of the
  // register tables.
  add(Table::InputRegisters, 0, 'I', cov.bytes[0] / 2);
  // Outputs and memory share this table. Capping the outputs at registers 0 to 1023 keeps them
  // clear of memory, which starts at 1024 however few outputs there are; without the cap check_map
  // could refuse the default map.
  add(Table::HoldingRegisters, 0, 'Q', std::min<uint32_t>(cov.bytes[1] / 2, 1024));
  add(Table::HoldingRegisters, 1024, 'M', cov.bytes[2] / 2);
}

// One Modbus address of a table with two meanings would answer one and write the other.
bool check_map(Reader &r, const std::vector<IoBlock> &map) {
  for (size_t i = 0; i < map.size(); i++)
    for (size_t j = 0; j < i; j++) {
      const IoBlock &a = map[j], &b = map[i];
      // Compares Modbus addresses within one table, not places in the image. The same bits may
      // therefore be mapped twice, as the default map does with inputs as bits and as registers.
      if (a.table == b.table && a.start < b.start + b.count && b.start < a.start + a.count) {
        toml::source_region at;
        at.begin.line = static_cast<toml::source_index>(b.line);
        return r.fail(at, std::string(table_name(b.table)) + " " + std::to_string(b.start) +
                              " and on are also mapped by line " + std::to_string(a.line));
      }
    }
  return true;
}

}  // namespace

const char *table_name(Table t) {
  for (const TableName &n : kTables)
    if (n.table == t)
      return n.name;
  return "?";
}

bool parse_io_config(std::string_view text, const std::string &file, const karvon_io_layout &layout,
                     IoConfig &out, std::string &error) {
  // fail() writes only into an empty string, so a message left from an earlier call would hide
  // this one's.
  error.clear();
  Reader r(file, error);
  toml::table root;
  try {
    root = toml::parse(text, file);
  } catch (const toml::parse_error &e) {
    return r.fail(e.source(), std::string(e.description()));
  }
  const Coverage cov = coverage_of(layout);
  // Everything is built in `c` and moved to `out` at the very end, so a refused file leaves the
  // caller's configuration untouched.
  IoConfig c;
  c.file = file;
  if (!r.only(root, {"server", "device"}, "the file"))
    return false;
  if (const toml::node *n = root.get("server")) {
    if (!n->is_table())
      return r.fail(n->source(), "server must be a table ([server])");
    if (!read_server(r, *n->as_table(), cov, c.server))
      return false;
    // Runs after read_server, which would have filled the map, and before check_map, so the
    // default goes through the same overlap test as a map from the file.
    if (c.server.map.empty() && n->as_table()->get("map") == nullptr)
      default_map(cov, c.server.map);
    if (!check_map(r, c.server.map))
      return false;
  }
  if (const toml::node *n = root.get("device")) {
    const toml::array *arr = n->as_array();
    if (arr == nullptr || !arr->is_array_of_tables())
      return r.fail(n->source(), "device must be an array of tables ([[device]])");
    for (const toml::node &item : *arr) {
      DeviceConfig d;
      if (!read_device(r, *item.as_table(), cov, d))
        return false;
      // Names have to be unique for check_claims too: it tells devices apart by name alone, and
      // would take two of the same name for one device allowed to share an output.
      for (const DeviceConfig &other : c.devices)
        if (other.name == d.name)
          return r.fail(item.source(), "a second device named '" + d.name + "' (line " +
                                           std::to_string(other.line) + ")");
      c.devices.push_back(std::move(d));
    }
  }
  if (!c.server.enabled && c.devices.empty())
    return r.fail(root.source(), "neither a [server] nor a [[device]]: nothing to drive");
  // Waits until every device is read, since a clash can be between any two of them.
  if (!check_claims(r, c))
    return false;
  out = std::move(c);
  return true;
}

}  // namespace host
