// The host program's parsers over arbitrary text: the command line, the variables file, the
// scenario and the values of each type, and the decoder of trace buffers. The first byte picks
// the parser. Properties held: a parser either succeeds or gives a message; a value it parsed
// formats to text that parses back to the same bytes; a parsed scenario's schedule runs to
// its end; the decoder never reads outside the buffer and accounts for what it used.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/console.h"
#include "host/host.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

using host::Bytes;

host::Variable variable(uint32_t row, const char *name, uint32_t code) {
  return {row, name, host::elementary_type(code)};
}

// An enumeration as a variables file gives it.
const host::ValueType kMode = {KARVON_TYPE_DINT, "MODE", {"OFF", "LOW", "HIGH"}};

// The application's variables, and one of each other kind of value a variables file may name.
const std::vector<host::Variable> &variables() {
  static const std::vector<host::Variable> vars = {
      variable(0, "SET_WORD", 3),       variable(1, "GATE_WORD", 3),
      variable(2, "CLOCK_WORD", 3),     variable(3, "LATCH_OUT", 15),
      variable(4, "HOLD_OUT", 15),      variable(5, "TOGGLE_WORD", 3),
      variable(6, "ONES_WORD", 3),      variable(7, "SET_ACTIVE", 15),
      variable(8, "GATE_ACTIVE", 15),   variable(9, "CLOCK_ACTIVE", 15),
      variable(10, "LATCH_STATE", 15),  variable(11, "HOLD_STATE", 15),
      variable(12, "CLOCK_EDGE", 15),   variable(13, "CLOCK_MEMORY", 15),
      variable(14, "TOGGLE_STATE", 15), variable(15, "NAME_TEXT", 16),
      variable(16, "GAIN", 21),         variable(17, "BIG", 5),
      variable(18, "SMALL", 2),         variable(19, "WIDE", 4),
      variable(20, "REF_TEXT", 36),     variable(21, "SKIPPED", 60),
      variable(22, "LEVEL", 0),         variable(23, "DELAY", 14),
      variable(24, "DAY", 17),          variable(25, "CLOCK", 18),
      variable(26, "STAMP", 19),        {27, "MODE", kMode},
  };
  return vars;
}

void fuzz_options(const std::string &text) {
  std::vector<std::string> words = {"karvon_host"};
  size_t start = 0;
  for (size_t i = 0; i <= text.size() && words.size() < 64; ++i)
    if (i == text.size() || text[i] == '\0') {
      words.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  std::vector<const char *> argv;
  for (const std::string &w : words)
    argv.push_back(w.c_str());
  argv.push_back(nullptr);
  host::Options opt;
  std::string error;
  if (!host::parse_options(static_cast<int>(words.size()), argv.data(), opt, error)) {
    FUZZ_CHECK(!error.empty(), "options refused without a message");
    return;
  }
  if (!opt.build_id.empty())
    FUZZ_CHECK(host::valid_build_id(opt.build_id), "build id '%s' taken", opt.build_id.c_str());
  host::Plan plan;
  if (!host::make_plan(opt, variables(), {}, plan, error))
    FUZZ_CHECK(!error.empty(), "a plan refused without a message");
}

void fuzz_variables(const std::string &text) {
  std::vector<host::Variable> vars;
  std::string error;
  host::VarsIdentity identity;
  if (host::parse_identity(text, "fuzz.vars", identity, error)) {
    FUZZ_CHECK(identity.sealed_size <= text.size(), "a seal over %zu of %zu bytes",
               identity.sealed_size, text.size());
    FUZZ_CHECK(identity.id.empty() || host::valid_build_id(identity.id), "id '%s' taken",
               identity.id.c_str());
  } else {
    FUZZ_CHECK(!error.empty(), "an identity refused without a message");
  }
  if (!host::parse_variables(text, "fuzz.vars", vars, error)) {
    FUZZ_CHECK(!error.empty(), "variables refused without a message");
    return;
  }
  for (const host::Variable &v : vars)
    FUZZ_CHECK(host::find_variable(vars, v.name) >= 0, "variable '%s' not found", v.name.c_str());
}

void fuzz_scenario(const std::string &text) {
  std::vector<host::Step> steps;
  std::string error;
  if (!host::parse_scenario(text, "fuzz.scenario", variables(), steps, error)) {
    FUZZ_CHECK(!error.empty(), "a scenario refused without a message");
    return;
  }
  for (const host::Step &s : steps)
    FUZZ_CHECK(s.var < static_cast<int>(variables().size()), "step names variable %d", s.var);
  // The schedule over buffers that come at every tick, or late, towards the next step's. A
  // buffer is at most 2^30 ticks late: the scheduler compares ticks by their distance modulo
  // 2^32, as the tick wraps, so a tick 2^31 or more past the last change reads as one before it.
  // A real host is a few cycles late; a step near 2^32 is reached in a few such hops.
  host::Scheduler sched;
  uint32_t tick = 0;
  size_t limit = steps.size() * 8 + 64;
  for (size_t buffers = 0; buffers < limit && !host::scheduler_finished(sched, steps); ++buffers) {
    bool ahead = sched.next < steps.size() && steps[sched.next].tick > tick;
    tick += ahead ? std::min<uint32_t>(steps[sched.next].tick - tick, uint32_t{1} << 30) : 1;
    host::Due due = host::scheduler_on_buffer(sched, steps, tick);
    if (!due.steps.empty() || !due.releases.empty() || due.release_sets)
      host::scheduler_changed(sched, tick);  // as if __tick read just after the change
  }
  FUZZ_CHECK(host::scheduler_finished(sched, steps), "the schedule of %zu steps never ends",
             steps.size());
}

// A value parsed formats to text that parses back to the same bytes, and to that text in JSON.
void fuzz_value(const host::ValueType &type, const std::string &text) {
  Bytes value;
  std::string error;
  if (!host::parse_value(type, text, value, error)) {
    FUZZ_CHECK(!error.empty(), "a value refused without a message");
    return;
  }
  const karvon_type *t = karvon_type_of(type.code);
  FUZZ_CHECK(t != nullptr, "a value parsed for code %u", type.code);
  if (t->kind == KARVON_KIND_STRING)
    FUZZ_CHECK(!value.empty() && value[0] <= host::kStringChars && value.size() == value[0] + 1u,
               "a STRING of %zu bytes", value.size());
  else
    FUZZ_CHECK(value.size() == t->width, "a %s of %zu bytes", t->name, value.size());
  Bytes forced = host::force_bytes(type.code, value);
  FUZZ_CHECK(forced.size() == t->width, "%zu bytes forced for a %s", forced.size(), t->name);
  std::string shown = host::format_value(type, value);
  Bytes again;
  FUZZ_CHECK(host::parse_value(type, shown, again, error), "'%s' does not parse: %s", shown.c_str(),
             error.c_str());
  FUZZ_CHECK(again == value, "'%s' parses to other bytes", shown.c_str());
  // The JSON value is the same text, as a number or in a string.
  std::string json = host::json_value(type, value);
  FUZZ_CHECK(json == shown || json == host::json_string(shown), "JSON %s for '%s'", json.c_str(),
             shown.c_str());
}

void fuzz_trace(FuzzedDataProvider &in) {
  std::vector<uint32_t> codes;
  size_t n = in.ConsumeIntegralInRange<size_t>(0, 40);
  for (size_t i = 0; i < n; ++i)
    codes.push_back(in.ConsumeIntegralInRange<uint32_t>(0, 64));
  std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
  // Its exact size on the heap: a read past the end is seen.
  std::vector<uint8_t> buffer(bytes);
  size_t used = 0;
  auto values = host::decode_trace(codes, buffer.data(), buffer.size(), &used);
  FUZZ_CHECK(values.size() == codes.size() && used <= buffer.size(), "decoded %zu of %zu bytes",
             used, buffer.size());
  size_t total = 0;
  for (const auto &v : values)
    total += v ? v->size() : 0;
  FUZZ_CHECK(total == used, "values of %zu bytes from %zu used", total, used);
  (void)host::trace_mismatch(codes, values, buffer.size(), used);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: fuzz_options(in.ConsumeRemainingBytesAsString()); break;
    case 1: fuzz_variables(in.ConsumeRemainingBytesAsString()); break;
    case 2: fuzz_scenario(in.ConsumeRemainingBytesAsString()); break;
    case 3: {
      uint32_t code = in.ConsumeIntegralInRange<uint32_t>(0, 64);
      host::ValueType type = code == 64 ? kMode : host::elementary_type(code);
      fuzz_value(type, in.ConsumeRemainingBytesAsString());
      break;
    }
    default: fuzz_trace(in); break;
  }
  return 0;
}
