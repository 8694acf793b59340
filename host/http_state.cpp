// What the web workbench shows, as the main thread publishes it, and the commands it hands back.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "host/console.h"
#include "host/http.h"
#include "host/io.h"
#include "host/mqtt.h"
#include "host/os.h"
#include "host/record.h"

namespace host {

// ---- the shared state ------------------------------------------------------------------------

namespace {

WebState::Event event_of(const std::string &json) {
  return std::make_shared<const std::string>("data: " + json + "\n\n");
}

std::string joined(const std::vector<std::string> &objects, const std::vector<size_t> *only) {
  std::string out = "[";
  auto add = [&](const std::string &o) {
    if (out.size() > 1)
      out += ',';
    out += o;
  };
  if (only == nullptr)
    for (const std::string &o : objects)
      add(o);
  else
    for (size_t i : *only)
      add(objects[i]);
  return out + "]";
}

}  // namespace

void WebState::publish(std::vector<std::string> variables, std::string status) {
  // Built here, outside the lock, once for every stream. The log's count is the main thread's
  // own (only it adds messages), read under the lock all the same.
  uint64_t log_next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    log_next = log_next_;
  }
  const std::string tail =
      ",\"status\":" + status + ",\"log_next\":" + std::to_string(log_next) + "}";
  std::vector<size_t> changed;
  for (size_t i = 0; i < variables.size(); i++)
    if (i >= published_.size() || variables[i] != published_[i])
      changed.push_back(i);
  std::string all = joined(variables, nullptr);
  Event snapshot = event_of("{\"variables\":" + all + tail);
  Event update = event_of("{\"changes\":" + joined(variables, &changed) + tail);
  published_ = std::move(variables);
  std::unique_lock<std::mutex> lock(mutex_);
  variables_ = std::move(all);
  status_ = std::move(status);
  snapshot_ = std::move(snapshot);
  updates_.push_back(std::move(update));
  if (updates_.size() > kKeptUpdates)
    updates_.pop_front();
  version_++;
  lock.unlock();
  wake_readers();
}

void WebState::wake_readers() {
  std::lock_guard<std::mutex> lock(readers_mutex_);
  for (const std::shared_ptr<Reader> &r : readers_) {
    {
      std::lock_guard<std::mutex> woken(r->mutex);
      r->woken = true;
    }
    r->cv.notify_one();
  }
}

std::shared_ptr<WebState::Reader> WebState::open_stream() {
  auto reader = std::make_shared<Reader>();
  std::lock_guard<std::mutex> lock(readers_mutex_);
  readers_.push_back(reader);
  return reader;
}

void WebState::close_stream(const std::shared_ptr<Reader> &reader) {
  std::lock_guard<std::mutex> lock(readers_mutex_);
  std::erase(readers_, reader);
}

// A line without that prefix gets level -1, the same as the host's own messages: "[log 2 tick 17
// ..." is stored at level 2, "tick 17" at -1. The size test comes first so that line[5] exists.
void WebState::add_log(const std::string &line) {
  // "[log L ...": the level is the digit after "[log ".
  int level =
      line.size() > 5 && line.compare(0, 5, "[log ") == 0 && line[5] >= '0' && line[5] <= '9'
          ? line[5] - '0'
          : -1;
  std::lock_guard<std::mutex> lock(mutex_);
  // log_next_ goes on counting when old lines are dropped, so an index keeps naming the same
  // message. It is not a position in log_.
  log_.push_back({log_next_++, level, line});
  if (log_.size() > kMaxLog)
    log_.pop_front();
}

void WebState::add_host_message(const std::string &text) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.push_back({log_next_++, -1, text});
  if (log_.size() > kMaxLog)
    log_.pop_front();
}

std::vector<std::shared_ptr<WebRequest>> WebState::take_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<WebRequest>> taken;
  // The swap moves the requests out of reach of close(), so the caller must answer each one it
  // takes: a submit() is waiting on it.
  taken.swap(requests_);
  return taken;
}

void WebState::close() {
  std::vector<std::shared_ptr<WebRequest>> refused;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    refused.swap(requests_);
  }
  wake_readers();
  for (auto &r : refused)
    r->reply.set_value({Outcome::Busy, "the run is stopping"});
}

std::string WebState::variables() {
  std::lock_guard<std::mutex> lock(mutex_);
  return variables_;
}

std::string WebState::status() {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

// A level of -2 selects everything, -1 the messages without a library level, and 0 or more exactly
// that level. The start index is inclusive: with messages 5, 6 and 7 held, after = 6 returns 6 and
// 7, and "next" is 8.
std::string WebState::log(int level, uint64_t after) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out = "{\"messages\":[";
  bool first = true;
  for (const LogLine &l : log_) {
    if (l.index < after || (level != -2 && l.level != level))
      continue;
    out += (first ? "" : ",");
    out += "{" +
           JsonFields()
               .number("index", l.index)
               .raw("level", std::to_string(l.level))
               .text("text", l.text)
               .members() +
           "}";
    first = false;
  }
  // "next" is taken from the counter and not from the last line sent, so a reader whose filter
  // matched nothing still moves forward. Passing it back as the next start index repeats no
  // message.
  out += "],\"next\":" + std::to_string(log_next_) + "}";
  return out;
}

std::vector<WebState::Event> WebState::wait_events(Reader &reader,
                                                   std::chrono::milliseconds timeout) {
  // The publications so far are looked at below; one after this sets the flag again, so no
  // wake is missed.
  {
    std::lock_guard<std::mutex> woken(reader.mutex);
    reader.woken = false;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  uint64_t &seen = reader.seen;
  if (!closed_ && version_ == seen) {
    lock.unlock();
    {
      std::unique_lock<std::mutex> woken(reader.mutex);
      reader.cv.wait_for(woken, timeout, [&] { return reader.woken; });
    }
    lock.lock();
  }
  if (closed_ || version_ == seen)
    return {};
  const uint64_t behind = version_ - seen;
  std::vector<Event> events;
  if (seen == 0 || behind > updates_.size())
    events.push_back(snapshot_);
  else
    events.assign(updates_.end() - static_cast<std::ptrdiff_t>(behind), updates_.end());
  seen = version_;
  return events;
}

bool WebState::closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

void WebState::on_request(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(mutex_);
  wake_ = std::move(wake);
}

Reply WebState::submit(WebRequest::Verb verb, std::string name, std::string value) {
  auto request = std::make_shared<WebRequest>();
  request->verb = verb;
  request->name = std::move(name);
  request->value = std::move(value);
  std::future<Reply> reply = request->reply.get_future();
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
      return {Outcome::Busy, "the run is stopping"};
    if (requests_.size() >= kMaxRequests)
      return {Outcome::Busy, "too many commands waiting; try again"};
    requests_.push_back(request);
    wake = wake_;
  }
  if (wake)
    wake();
  // The main thread answers within its next turn (a few tens of milliseconds) or refuses every
  // waiting command when the run stops; the bound is for a main thread that is stuck. A command
  // it has not taken yet is withdrawn, so that one refused is never run later.
  if (reply.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
    return reply.get();
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::erase(requests_, request) != 0)
    return {Outcome::Busy, "no answer from the run; the command was not run"};
  return {Outcome::Busy,
          "no answer from the run in time; it took the command, which may still take effect"};
}

// ---- the published JSON --------------------------------------------------------------------

std::vector<std::string> variable_objects(const Session &s) {
  std::vector<std::string> out;
  out.reserve(s.vars.size());
  for (size_t v = 0; v < s.vars.size(); v++) {
    const Variable &var = s.vars[v];
    JsonFields f;
    f.text("name", var.name)
        .text("type", type_name(var.type))
        .text("kind", kind_name(var.type))
        .number("row", var.row)
        .flag("inner", var.inner);
    int slot = s.slot_of_var[v];
    if (slot < 0) {
      f.flag("watched", false)
          .raw("value", "null")
          .raw("text", "null")
          .raw("plot", "null")
          .flag("forced", false)
          .raw("changed_at", "null");
    } else {
      size_t i = static_cast<size_t>(slot);
      const std::optional<Bytes> &value = s.shown[i];
      f.flag("watched", true)
          .raw("value", value ? json_value(var.type, *value) : "null")
          .raw("text", value ? json_string(format_value(var.type, *value)) : "null")
          .raw("plot", value ? plot_value(var.type, *value) : "null")
          .flag("forced", s.forced.count(i) != 0 && !set_pending(s, i))
          .number("changed_at", s.changed_at[i]);
    }
    out.push_back("{" + f.members() + "}");
  }
  return out;
}

namespace {

// The result goes into the JSON as a bare number with three decimals: a nominal_ns of 50000000 is
// divided by 1e6 and printed as 50.000.
std::string number(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", x);
  return buf;
}

}  // namespace

std::string period_json(const Session &s) {
  if (s.periods.count == 0)
    return "null";
  return "{" +
         JsonFields()
             .raw("min_ms", number(s.periods.min_ms))
             .raw("mean_ms", number(s.periods.mean_ms))
             .raw("max_ms", number(s.periods.max_ms))
             .raw("jitter_ms", number(s.periods.stddev_ms()))
             .number("count", s.periods.count)
             .members() +
         "}";
}

std::string log_counts_json(const Session &s) {
  std::string levels = "[";
  for (int l = 0; l < LOG_LEVELS; l++) {
    // Appended piece by piece: GCC's -O3 flags the operator+ form (-Wrestrict).
    if (l)
      levels += ',';
    levels += std::to_string(s.api.GetLogCount(static_cast<uint8_t>(l)));
  }
  return levels + "]";
}

std::string status_json(const Session &s, const RunFigures &run) {
  uint64_t lost = 0;
  for (uint64_t n : s.log.lost)
    lost += n;
  JsonFields f;
  f.flag("running", run.running)
      .number("tick", s.last_tick)
      .number("cycles", run.cycles)
      .number("received", s.received)
      .number("missed", s.missed)
      .number("dropped", run.dropped)
      .number("cycles_lost", cycles_lost(s))
      .raw("tick_ms", number(static_cast<double>(s.nominal_ns) / 1e6))
      .raw("period", period_json(s))
      .raw("log_messages", log_counts_json(s))
      .number("log_messages_lost", lost)
      .number("expectations_passed", static_cast<uint64_t>(s.expects_passed))
      .number("expectations_failed", static_cast<uint64_t>(s.expects_failed))
      .text("state_dir", s.opt.state_dir)
      .raw("retain", run.retain)
      .number("retain_saves_failed", s.retain_failures)
      .raw("retain_failure", s.retain_failures ? json_string(s.retain_failure) : "null")
      .raw("io", s.io != nullptr ? s.io->status_json() : std::string("null"))
      .raw("python", run.python ? "{" +
                                      JsonFields()
                                          .text("state", run.python_child_lost ? "gone" : "running")
                                          .number("scripts", run.python_scripts)
                                          .members() +
                                      "}"
                                : std::string("{\"state\":\"off\"}"));
  if (s.mqtt != nullptr)
    f.raw("mqtt", mqtt_status_json(s.mqtt));
  return "{" + f.members() + "}";
}

// ---- the retain file -----------------------------------------------------------------------

namespace {

uint32_t le32(const uint8_t *b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// True when the file's layout is whole and its CRC holds: a stored retain size R and hash
// size H, 12 + H + R bytes, and the CRC-32 of the whole file at the residue. Read through a
// small buffer: the file may be as large as the application's retained data.
bool retain_file_valid(const std::string &path) {
  constexpr uint64_t kMaxRetainFile = uint64_t{16} << 20;
  std::string why;
  // Open so that the PLC's save may still rename over it: a reader must never fail a save.
  os::FileHandle f = os::open_file_to_read(path, why);
  if (f == os::kNoFile)
    return false;
  uint8_t buf[4096];
  const uint64_t size = os::file_size(f);
  bool valid = size >= 12 && os::read_file_at(f, 0, buf, 12);
  uint64_t expected = valid ? 12 + uint64_t{le32(buf)} + le32(buf + 4) : 0;
  valid = valid && expected <= kMaxRetainFile && size == expected;
  uint32_t crc = crc32(0, buf, 12);
  for (uint64_t at = 12; valid && at < expected; at += sizeof buf) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, expected - at));
    valid = os::read_file_at(f, at, buf, n);
    crc = crc32(crc, buf, n);
  }
  os::close_file(f);
  // The CRC of the whole file, its stored CRC included, is CRC-32's residue.
  return valid && crc == 0x2144DF1Cu;
}

std::string file_json(const std::string &path) {
  // As the library sees them: a link or anything but a regular file is no retain file.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec)))
    return "{\"present\":false}";
  auto size = std::filesystem::file_size(path, ec);
  if (ec)
    return "{\"present\":false}";
  auto mtime = std::filesystem::last_write_time(path, ec);
  std::string when = "null";
  if (!ec) {
    std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            std::chrono::file_clock::to_sys(mtime)));
    std::tm tm{};
    if (std::tm *g = std::gmtime(&t)) {
      tm = *g;
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
      when = json_string(buf);
    }
  }
  return "{" +
         JsonFields()
             .flag("present", true)
             .number("size", size)
             .flag("valid", retain_file_valid(path))
             .raw("last_save", when)
             .members() +
         "}";
}

}  // namespace

// Each call reads both files whole to check them. A missing file is reported as not present, not
// as an error.
std::string retain_json() {
  // The library keeps its retain files in the working directory: the state directory, which
  // the host changed into before the start.
  return "{\"file\":" + file_json("retain_buffer_file") +
         ",\"backup\":" + file_json("retain_buffer_file.bak") + "}";
}

}  // namespace host
