// Paths and input files.
#include <cstdio>
#include <filesystem>

#include "host/host.h"

namespace host {

// Splits the directory off a path and reads whole files into memory up to a size limit; the
// directory keeps its separator, so a file name can be appended directly: "lib/a.so" gives "lib/",
// "a.so" gives "".
std::string directory_of(const std::string &path) {
  size_t sep = path.find_last_of("/\\");
  return sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
}

bool read_file(const std::string &path, std::string &out, std::string &error, size_t limit) {
  // Only a regular file: a FIFO would block the open, a device like /dev/zero never ends.
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) {
    error = "no such file";
    return false;
  }
  if (!std::filesystem::is_regular_file(st)) {
    error = "not a regular file";
    return false;
  }
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    error = "cannot open it";
    return false;
  }
  out.clear();
  char buf[4096];
  size_t n;
  bool too_big = false;
  while (!too_big && (n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    // Tested before appending, so `out` never grows past the limit; a file of exactly `limit`
    // bytes still passes.
    too_big = out.size() + n > limit;
    if (!too_big)
      out.append(buf, n);
  }
  // fread returns 0 both at the end and on an error; ferror tells them apart and must be asked
  // before fclose.
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (too_big)
    error = "larger than " + std::to_string(limit / 1024) + " KiB";
  else if (failed)
    error = "read error";
  return !too_big && !failed;
}

}  // namespace host
