// The retain start-up check and restore over arbitrary file bytes. The input describes the
// build (its retained size and PLC_ID) and the bytes of the main file and of the backup; the
// target writes them, runs the start-up test and, when it passes, reads the data area back as
// the restore walk would. An independent check of the format decides what must be accepted:
// a file is restored only when its CRC, its sizes, its identifier and its length all fit the
// running build, and the restore hands out exactly that file's data area.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "karvon.h"
#include "runtime/internal.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t le32(const Bytes &b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void put_le32(Bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Bit by bit, independent of the library's table.
uint32_t crc32(const uint8_t *bytes, size_t n) {
  uint32_t reg = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    reg ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit)
      reg = (reg & 1u) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
  }
  return ~reg;
}

bool crc_fits(const Bytes &file) {
  return file.size() >= 4 && crc32(file.data(), file.size() - 4) == le32(file, file.size() - 4);
}

// CRC and identifier as the running build has them.
bool crc_and_identifier_fit(const Bytes &file) {
  if (file.size() < 8 || !crc_fits(file))
    return false;
  uint32_t hash_size = le32(file, 4);
  if (hash_size != retain_info.hash_size || 8 + static_cast<uint64_t>(hash_size) > file.size())
    return false;
  return hash_size == 0 || std::memcmp(file.data() + 8, retain_info.hash_bytes, hash_size) == 0;
}

// Everything fits: the file is a save of this very layout.
bool valid_for_build(const Bytes &file) {
  return crc_and_identifier_fit(file) && le32(file, 0) == retain_info.retain_size &&
         file.size() ==
             8 + static_cast<uint64_t>(retain_info.hash_size) + retain_info.retain_size + 4;
}

struct FileCase {
  bool present;
  Bytes bytes;
};

FileCase take_file(FuzzedDataProvider &in, size_t max_size) {
  FileCase f;
  f.present = in.ConsumeBool();
  bool fix_crc = in.ConsumeBool();  // lets the fuzzer reach every header with a valid CRC
  f.bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, max_size));
  if (fix_crc && f.bytes.size() >= 4)
    put_le32(f.bytes, f.bytes.size() - 4, crc32(f.bytes.data(), f.bytes.size() - 4));
  return f;
}

void write_or_remove(const char *name, const FileCase &f) {
  std::remove(name);
  if (!f.present)
    return;
  FILE *out = std::fopen(name, "wb");
  if (out == nullptr)
    std::abort();
  if (!f.bytes.empty() && std::fwrite(f.bytes.data(), 1, f.bytes.size(), out) != f.bytes.size())
    std::abort();
  std::fclose(out);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Each fuzzing process works in a directory of its own: the file names are fixed.
  char dir[] = "/tmp/karvon-fuzz-retain-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0)
    std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  uint32_t retain_size = in.ConsumeIntegralInRange<uint32_t>(0, 64);
  int id_kind = in.ConsumeIntegralInRange<int>(0, 2);  // null, empty, from the input
  std::string id = in.ConsumeRandomLengthString(40);
  FileCase main_file = take_file(in, 256);
  FileCase backup = take_file(in, 256);
  std::vector<uint32_t> pieces;  // how the restore walk splits the data area
  while (in.remaining_bytes() > 0 && pieces.size() < 8)
    pieces.push_back(in.ConsumeIntegralInRange<uint32_t>(0, 16));

  PLC_ID = id_kind == 0 ? nullptr : id_kind == 1 ? "" : id.c_str();
  write_or_remove(rb_file, main_file);
  write_or_remove(rb_file_bckp, backup);
  retain_set_size(retain_size);
  InitRetain();

  int accepted = CheckRetainBuffer();
  const FileCase *expected = nullptr;
  if (main_file.present && valid_for_build(main_file.bytes))
    expected = &main_file;
  else if (backup.present && valid_for_build(backup.bytes))
    expected = &backup;

  if (retain_size == 0) {
    FUZZ_CHECK(accepted == 1 && retain_buffer == nullptr, "nothing retained: no file opened");
  } else if (accepted == 1) {
    FUZZ_CHECK(retain_buffer != nullptr, "a passed start-up test leaves the file open");
    // The file the library must have taken: the main one when it is a save of this build,
    // else the backup.
    FUZZ_CHECK(expected != nullptr,
               "a file that is not a save of this build was accepted (retain size %u, hash size "
               "%u; main %d/%zu bytes, backup %d/%zu bytes)",
               retain_size, retain_info.hash_size, main_file.present, main_file.bytes.size(),
               backup.present, backup.bytes.size());
    Bytes restored(retain_size, 0xA5);
    uint32_t offset = 0;
    for (uint32_t piece : pieces) {
      uint32_t count = piece < retain_size - offset ? piece : retain_size - offset;
      Remind(offset, count, restored.data() + offset);
      offset += count;
    }
    if (offset < retain_size)
      Remind(offset, retain_size - offset, restored.data() + offset);
    const uint8_t *area = expected->bytes.data() + 8 + retain_info.hash_size;
    FUZZ_CHECK(std::memcmp(restored.data(), area, retain_size) == 0,
               "the restore did not hand out the %s file's data area",
               expected == &main_file ? "main" : "backup");
    // A request reaching past the data area is not served: the file's CRC would be read as
    // data, or bytes from beyond its end.
    uint32_t past = pieces.empty() ? 1 : pieces.back() + 1;
    uint32_t from = past < retain_size ? retain_size - past : 0;
    Bytes guard(past + 1, 0x5A);
    Remind(from, past + 1, guard.data());
    FUZZ_CHECK(guard == Bytes(past + 1, 0x5A), "a request past the data area was served");
  } else {
    FUZZ_CHECK(expected == nullptr, "a valid save of this build was refused");
  }
  CleanupRetain();
  return 0;
}
