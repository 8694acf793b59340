// Recording of the buffers a run receives.
#include "host/record.h"

#include <cerrno>
#include <cstring>

namespace host {

namespace {

// Writes a run's buffers to a file, one line per record, as CSV or JSON lines according to the
// file name. The order is open, header, then buffer and missed as they come, and close; header
// keeps the column list that the later records are laid out by. Each record is built as one string
// and goes through put, which stops writing after the first failure, and close gives the final
// verdict.
bool ends_with(const std::string &s, const char *suffix) {
  size_t n = std::strlen(suffix);
  // The length test comes first, since the subtraction would wrap around for a string shorter than
  // the suffix.
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// A CSV field, quoted when it holds a separator, a quote or a line break.
std::string csv_field(const std::string &s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos)
    return s;
  std::string out = "\"";
  // Quotes inside are doubled: a"b becomes "a""b".
  for (char c : s)
    out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", s);
  return buf;
}

}  // namespace

// The comparison is case-sensitive, so "run.CSV" is refused; `format` is then left as it was.
bool Recorder::format_of(const std::string &path, Format &format) {
  if (ends_with(path, ".csv"))
    format = Format::Csv;
  else if (ends_with(path, ".jsonl"))
    format = Format::Jsonl;
  else
    return false;
  return true;
}

Recorder::~Recorder() { close(); }

bool Recorder::open(const std::string &path, std::string &error) {
  if (!format_of(path, format_)) {
    error = "give a file name ending in .csv or .jsonl";
    return false;
  }
  // An existing file is emptied. Binary mode keeps the line ends a bare \n on every system.
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

void Recorder::put(const std::string &line) {
  if (file_ == nullptr || failed_)
    return;
  // Output is buffered by stdio, so a full disk may show only at a later write or in close. The
  // flag stays set, so nothing is added after a gap.
  if (std::fputs(line.c_str(), file_) < 0 || std::fputc('\n', file_) < 0)
    failed_ = true;
}

void Recorder::header(const std::vector<const Variable *> &columns) {
  columns_ = columns;
  std::string line;
  if (format_ == Format::Csv) {
    line = "kind,tick,ticks,host_s";
    // Appended piece by piece: GCC's -O3 flags the operator+ form (-Wrestrict).
    for (const Variable *v : columns_) {
      line += ',';
      line += csv_field(v->name + " (" + type_name(v->type) + ")");
    }
  } else {
    line = "{\"kind\":\"header\",\"variables\":[";
    for (size_t i = 0; i < columns_.size(); i++)
      line += std::string(i ? "," : "") + "{" +
              JsonFields()
                  .text("name", columns_[i]->name)
                  .text("type", type_name(columns_[i]->type))
                  .text("kind", kind_name(columns_[i]->type))
                  .members() +
              "}";
    line += "]}";
  }
  put(line);
}

void Recorder::buffer(uint32_t tick, double host_s,
                      const std::vector<std::optional<Bytes>> &values) {
  std::string line;
  if (format_ == Format::Csv) {
    // The 1 fills the `ticks` column, which in a missed record holds the length of the gap.
    line = "buffer," + std::to_string(tick) + ",1," + seconds_text(host_s);
    for (size_t i = 0; i < columns_.size(); i++) {
      line += ',';
      // A column without a value leaves its field empty but keeps its comma, so later columns stay
      // in place; JSON writes null instead.
      if (i < values.size() && values[i])
        line += csv_field(format_value(columns_[i]->type, *values[i]));
    }
  } else {
    line = "{\"kind\":\"buffer\",\"tick\":" + std::to_string(tick) +
           ",\"host_s\":" + seconds_text(host_s) + ",\"values\":{";
    for (size_t i = 0; i < columns_.size(); i++)
      line += std::string(i ? "," : "") + json_string(columns_[i]->name) + ":" +
              (i < values.size() && values[i] ? json_value(columns_[i]->type, *values[i]) : "null");
    line += "}}";
  }
  put(line);
}

void Recorder::missed(uint32_t first, uint64_t count, double host_s) {
  // One comma per column gives the row as many fields as the header: with two columns,
  // "missed,100,5,1.500000,," has six.
  if (format_ == Format::Csv)
    put("missed," + std::to_string(first) + "," + std::to_string(count) + "," +
        seconds_text(host_s) + std::string(columns_.size(), ','));
  else
    put("{\"kind\":\"missed\",\"tick\":" + std::to_string(first) +
        ",\"ticks\":" + std::to_string(count) + ",\"host_s\":" + seconds_text(host_s) + "}");
}

bool Recorder::close() {
  if (file_ == nullptr)
    return !failed_;
  // fclose writes out what is still buffered, so its result counts as a write. The pointer is
  // cleared even on failure because the stream is gone either way, and the destructor's second
  // call then does nothing.
  if (std::fclose(file_) != 0)
    failed_ = true;
  file_ = nullptr;
  return !failed_;
}

}  // namespace host
