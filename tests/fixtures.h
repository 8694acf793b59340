// Helpers the test files share: little-endian bytes as the library's files and buffers hold
// them, a scratch working directory and whole-file reading.
#ifndef KARVON_TESTS_FIXTURES_H
#define KARVON_TESTS_FIXTURES_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

// Appends the low `width` bytes of `value`, least significant first.
inline void append_le(std::vector<uint8_t> &out, uint64_t value, size_t width = 4) {
  for (size_t i = 0; i < width; ++i)
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The unsigned number in the `width` bytes at `p`, least significant first.
inline uint64_t read_le(const uint8_t *p, size_t width = 4) {
  uint64_t value = 0;
  for (size_t i = width; i-- > 0;)
    value = value << 8 | p[i];
  return value;
}

// The whole file; empty when it cannot be read.
inline std::vector<uint8_t> read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A new, empty directory under the system's temporary one, the working directory while the
// object lives (the library's files are named relative to it); removed with all it holds
// afterwards. ctest runs tests side by side, so the name is drawn until it is one nobody has.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(const std::string &prefix = "karvon-test-") {
    home_ = std::filesystem::current_path();
    std::random_device random;
    do
      path_ = std::filesystem::temp_directory_path() / (prefix + std::to_string(random()));
    while (!std::filesystem::create_directory(path_));
    std::filesystem::current_path(path_);
  }
  ~ScopedTempDir() {
    std::error_code ignored;
    std::filesystem::current_path(home_, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  ScopedTempDir(const ScopedTempDir &) = delete;
  ScopedTempDir &operator=(const ScopedTempDir &) = delete;

  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path home_, path_;
};

#endif  // KARVON_TESTS_FIXTURES_H
