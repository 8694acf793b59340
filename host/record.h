// Recording of the buffers a run receives, as CSV or JSON lines: a header with the variables'
// names and types, one record per buffer (the PLC's tick, the host's time, each value: in CSV
// its IEC text, in JSON its JSON value) and one per run of missed buffers.
#ifndef KARVON_HOST_RECORD_H
#define KARVON_HOST_RECORD_H

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "host/console.h"
#include "host/host.h"

namespace host {

class Recorder {
 public:
  enum class Format { Csv, Jsonl };
  // The format of a recording's file name: ".csv" or ".jsonl"; false for any other.
  static bool format_of(const std::string &path, Format &format);

  ~Recorder();
  bool open(const std::string &path, std::string &error);
  bool is_open() const { return file_ != nullptr; }
  // The recorded variables, fixed for the recording; they outlive the recorder.
  void header(const std::vector<const Variable *> &columns);
  // A buffer: `values` holds one entry per column, empty where the buffer had no value.
  void buffer(uint32_t tick, double host_s, const std::vector<std::optional<Bytes>> &values);
  // `count` buffers missed from tick `first` on, seen at `host_s`.
  void missed(uint32_t first, uint64_t count, double host_s);
  // False once a write has failed.
  bool close();
  bool failed() const { return failed_; }

 private:
  void put(const std::string &line);

  FILE *file_ = nullptr;
  Format format_ = Format::Csv;
  std::vector<const Variable *> columns_;
  bool failed_ = false;
};

}  // namespace host

#endif  // KARVON_HOST_RECORD_H
