// Paths and input files.
#include <cstdio>
#include <filesystem>

#include "host/host.h"
#include "karvon_vars.h"

namespace host {

// Splits the directory off a path and reads whole files into memory up to a size limit; the
// directory keeps its separator, so a file name can be appended directly: "lib/a.so" gives "lib/",
// "a.so" gives "".
std::string directory_of(const std::string &path) {
  size_t sep = path.find_last_of("/\\");
  return sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
}

std::string absolute_path(const std::string &path) {
  // A path from the root stays as given (on Windows one without a drive keeps meaning the
  // current drive, which a change of directory on that drive leaves alone).
  if (path.empty() || std::filesystem::path(path).has_root_directory())
    return path;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? path : p.string();
}

std::string default_vars_file(const std::string &library) {
  return directory_of(library) + std::filesystem::path(library).stem().string() + ".vars";
}

std::string default_state_dir(const std::string &library) {
  return std::filesystem::path(library).stem().string() + ".state";
}

bool prepare_state_dir(const std::string &dir, std::string &error) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec) && !std::filesystem::create_directories(dir, ec) && ec) {
    error = ec.message();
    return false;
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    error = "not a directory";
    return false;
  }
  // The library writes its retain file here only once it runs: find out now.
  std::string probe = (std::filesystem::path(dir) / "karvon_host.probe").string();
  FILE *f = std::fopen(probe.c_str(), "wb");
  bool written = f != nullptr && std::fputc('.', f) != EOF;
  if (f != nullptr)
    written = std::fclose(f) == 0 && written;
  std::remove(probe.c_str());
  if (!written)
    error = "no file can be written into it";
  return written;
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

bool digest_file(const std::string &path, uint64_t &digest, std::string &error) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    error = "cannot open it";
    return false;
  }
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    digest = karvon_fnv1a64(digest, buf, n);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed)
    error = "read error";
  return !failed;
}

uint32_t crc32(uint32_t crc, const void *data, size_t n) {
  const auto *p = static_cast<const uint8_t *>(data);
  crc = ~crc;
  for (size_t i = 0; i < n; i++) {
    crc ^= p[i];
    for (int b = 0; b < 8; b++)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

}  // namespace host
