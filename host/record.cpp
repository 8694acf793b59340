// Recording of the buffers a run receives.
#include "host/record.h"

#include <cerrno>
#include <cmath>
#include <cstring>

namespace host {

namespace {

bool ends_with(const std::string &s, const char *suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// A CSV field, quoted when it holds a separator, a quote or a line break.
std::string csv_field(const std::string &s) {
  // A field such as a"b becomes "a""b": the inner quote is doubled and the whole is wrapped, while
  // a plain field goes out unchanged.
  if (s.find_first_of(",\"\r\n") == std::string::npos)
    return s;
  std::string out = "\"";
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

// A Real that is not 8 bytes long or not finite, and a type of kind None, turn into null; JSON has
// no number for NaN or infinity. An empty BOOL reads as false.
std::string json_value(uint32_t code, const Bytes &value) {
  TypeInfo t = type_info(code);
  switch (t.kind) {
    case Kind::Bool: return !value.empty() && value[0] ? "true" : "false";
    case Kind::Integer: return format_value(code, value);
    case Kind::Real: {
      double d = 0;
      if (value.size() == 8)
        std::memcpy(&d, value.data(), 8);
      return value.size() == 8 && std::isfinite(d) ? format_value(code, value) : "null";
    }
    case Kind::String:
      // The first byte of a STRING value is not text and is skipped; an empty value has no such
      // byte, so the start must not move past its end.
      return json_string(std::string(value.begin() + (value.empty() ? 0 : 1), value.end()));
    case Kind::None: break;
  }
  return "null";
}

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
  // Mode "wb" empties an existing file of that name.
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

// Does nothing without an open file, so the run can call the recorder whether or not it records.
// The first failed write sets failed_, which stays set, and later lines are discarded.
void Recorder::put(const std::string &line) {
  if (file_ == nullptr || failed_)
    return;
  if (std::fputs(line.c_str(), file_) < 0 || std::fputc('\n', file_) < 0)
    failed_ = true;
}

void Recorder::header(const std::vector<std::pair<std::string, uint32_t>> &columns) {
  columns_ = columns;
  std::string line;
  if (format_ == Format::Csv) {
    line = "kind,tick,ticks,host_s";
    // Appended piece by piece: GCC's -O3 flags the operator+ form (-Wrestrict).
    for (const auto &[name, code] : columns_) {
      line += ',';
      line += csv_field(name + " (" + type_info(code).name + ")");
    }
  } else {
    line = "{\"kind\":\"header\",\"variables\":[";
    for (size_t i = 0; i < columns_.size(); i++)
      line += std::string(i ? "," : "") + "{\"name\":" + json_string(columns_[i].first) +
              ",\"type\":" + json_string(type_info(columns_[i].second).name) + "}";
    line += "]}";
  }
  put(line);
}

void Recorder::buffer(uint32_t tick, double host_s,
                      const std::vector<std::optional<Bytes>> &values) {
  std::string line;
  if (format_ == Format::Csv) {
    // The third field is the number of ticks the row stands for: 1 here, the length of the gap in
    // a missed row.
    line = "buffer," + std::to_string(tick) + ",1," + seconds_text(host_s);
    for (size_t i = 0; i < columns_.size(); i++) {
      line += ',';
      if (i < values.size() && values[i])
        line += csv_field(format_value(columns_[i].second, *values[i]));
    }
  } else {
    line = "{\"kind\":\"buffer\",\"tick\":" + std::to_string(tick) +
           ",\"host_s\":" + seconds_text(host_s) + ",\"values\":{";
    for (size_t i = 0; i < columns_.size(); i++)
      line +=
          std::string(i ? "," : "") + json_string(columns_[i].first) + ":" +
          (i < values.size() && values[i] ? json_value(columns_[i].second, *values[i]) : "null");
    line += "}}";
  }
  put(line);
}

void Recorder::missed(uint32_t first, uint64_t count, double host_s) {
  // One comma per column leaves the value fields empty, so with two columns the row ends in ",,"
  // and has as many fields as the header.
  if (format_ == Format::Csv)
    put("missed," + std::to_string(first) + "," + std::to_string(count) + "," +
        seconds_text(host_s) + std::string(columns_.size(), ','));
  else
    put("{\"kind\":\"missed\",\"tick\":" + std::to_string(first) +
        ",\"ticks\":" + std::to_string(count) + ",\"host_s\":" + seconds_text(host_s) + "}");
}

// fclose writes out what is still buffered, so a full disk may show up only here. Clearing file_
// lets the destructor call this again after an explicit close.
bool Recorder::close() {
  if (file_ == nullptr)
    return !failed_;
  if (std::fclose(file_) != 0)
    failed_ = true;
  file_ = nullptr;
  return !failed_;
}

}  // namespace host
