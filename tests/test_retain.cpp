// Retain file: the CRC-32, the header, the start-up test over crafted files, the save bracket,
// the rotation of main file and backup, failed saves, and the once-a-second save rule.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "karvon.h"
#include "runtime/retain.h"

#ifndef _WIN32
#include <unistd.h>

#include "platform/posix/seams.h"
#endif

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Bit by bit, independent of the library's table.
uint32_t reference_crc(const Bytes &bytes) {
  uint32_t reg = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    reg ^= b;
    for (int bit = 0; bit < 8; ++bit)
      reg = (reg & 1u) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
  }
  return ~reg;
}

void append_le32(Bytes &out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes header_bytes(uint32_t retain_size, const Bytes &id) {
  Bytes out;
  append_le32(out, retain_size);
  append_le32(out, static_cast<uint32_t>(id.size()));
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

// A complete retain file as a build with identifier `id` writes it.
Bytes retain_file(const Bytes &id, const Bytes &data) {
  Bytes out = header_bytes(static_cast<uint32_t>(data.size()), id);
  out.insert(out.end(), data.begin(), data.end());
  append_le32(out, reference_crc(out));
  return out;
}

void write_file(const char *name, const Bytes &bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::optional<Bytes> read_file(const char *name) {
  std::ifstream in(name, std::ios::binary);
  if (!in)
    return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr const char *kId = "00112233445566778899AABBCCDDEEFF";
const Bytes kIdBytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                        0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const Bytes kOtherIdBytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFE};

Bytes pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<uint8_t>(seed + 37 * i);
  return out;
}

// Every file test runs in a directory of its own: ctest runs tests side by side.
class RetainFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_id_ = PLC_ID;
    CleanupRetain();
    home_ = fs::current_path();
    std::random_device rd;
    for (;;) {
      dir_ = fs::temp_directory_path() / ("karvon_retain_" + std::to_string(rd()));
      if (fs::create_directory(dir_))
        break;
    }
    fs::current_path(dir_);
  }

  void TearDown() override {
    CleanupRetain();
    PLC_ID = saved_id_;
    PLC_shutdown = 0;
#ifndef _WIN32
    seam_use_real_wall_clock();
    seam_clear_failures();
#endif
    fs::current_path(home_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A start of the build `id` with `size` bytes retained, as far as the retain file goes.
  static void start_build(const char *id, uint32_t size) {
    CleanupRetain();
    PLC_ID = id;
    retain_build_header(size);
  }

  // The start-up test and the restore; nullopt when no valid file was found. The values are
  // read into a buffer with guard bytes on both sides.
  static std::optional<Bytes> restore() {
    if (CheckRetainBuffer() != 1)
      return std::nullopt;
    const uint32_t size = retain_info.retain_size;
    Bytes buffer(size + 8, 0xA5);
    Remind(0, size, buffer.data() + 4);
    fclose(retain_buffer);
    retain_buffer = nullptr;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(buffer[i], 0xA5);
      EXPECT_EQ(buffer[size + 4 + i], 0xA5);
    }
    return Bytes(buffer.begin() + 4, buffer.end() - 4);
  }

  // One save as the last cycle before a stop makes it, the values handed over in pieces.
  static void save(const Bytes &data) {
    PLC_shutdown = 1;
    InValidateRetainBuffer();
    for (size_t at = 0; at < data.size(); at += 4) {
      Bytes piece(data.begin() + at, data.begin() + std::min(at + 4, data.size()));
      Retain(static_cast<uint32_t>(at), static_cast<uint32_t>(piece.size()), piece.data());
    }
    ValidateRetainBuffer();
    PLC_shutdown = 0;
  }

  // A save that the process does not live to finish: only the first `written` bytes arrive.
  static void crash_during_save(const Bytes &data, size_t written) {
    PLC_shutdown = 1;
    InValidateRetainBuffer();
    Retain(0, static_cast<uint32_t>(written), const_cast<uint8_t *>(data.data()));
    fclose(retain_buffer);
    retain_buffer = nullptr;
    PLC_shutdown = 0;
  }

  const char *saved_id_ = nullptr;
  fs::path home_, dir_;
};

TEST(RetainCrc, CheckValueContinuationAndTable) {
  const char text[] = "123456789";
  EXPECT_EQ(GenerateCRC32Sum(text, 9, 0), 0xCBF43926u);
  for (uint32_t split = 0; split <= 9; ++split)
    EXPECT_EQ(GenerateCRC32Sum(text + split, 9 - split, GenerateCRC32Sum(text, split, 0)),
              0xCBF43926u)
        << "split at " << split;
  EXPECT_EQ(GenerateCRC32Sum(text, 0, 0x12345678u), 0x12345678u);
  // Every byte value, so every table entry, against the bitwise computation.
  Bytes all(512);
  for (size_t i = 0; i < all.size(); ++i)
    all[i] = static_cast<uint8_t>(i * 7 + i / 256);
  EXPECT_EQ(GenerateCRC32Sum(all.data(), static_cast<uint32_t>(all.size()), 0), reference_crc(all));
}

TEST(RetainHeader, FromEachKindOfPlcId) {
  const Bytes id16 = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                      0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  struct Case {
    const char *what;
    const char *id;
    Bytes bytes;
  } cases[] = {
      {"null", nullptr, {}},
      {"empty", "", {}},
      {"one digit", "7", {}},
      {"32 upper-case digits", "0123456789ABCDEFFEDCBA9876543210", id16},
      {"32 lower-case digits", "0123456789abcdeffedcba9876543210", id16},
      {"33 digits, the last ignored", "0123456789ABCDEFFEDCBA98765432109", id16},
  };
  const char *saved = PLC_ID;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string before = c.id != nullptr ? c.id : "";
    PLC_ID = c.id;
    retain_build_header(0x01020304u);
    EXPECT_EQ(retain_info.retain_size, 0x01020304u);
    ASSERT_EQ(retain_info.hash_size, c.bytes.size());
    ASSERT_NE(retain_info.hash_bytes, nullptr);
    EXPECT_EQ(Bytes(retain_info.hash_bytes, retain_info.hash_bytes + retain_info.hash_size), c.bytes);
    EXPECT_EQ(retain_info.header_offset, c.bytes.size() + 8);
    EXPECT_EQ(retain_info.header_crc, reference_crc(header_bytes(0x01020304u, c.bytes)));
    if (c.id != nullptr) {
      EXPECT_EQ(std::string(c.id), before);
    }
    CleanupRetain();
    EXPECT_EQ(retain_info.hash_bytes, nullptr);
  }
  // The start-up itself takes the size from the debugger's table.
  PLC_ID = nullptr;
  InitRetain();
  EXPECT_EQ(retain_info.retain_size, static_cast<uint32_t>(GetRetainSize()));
  EXPECT_EQ(retain_info.header_offset, 8u);
  CleanupRetain();
  PLC_ID = saved;
}

TEST_F(RetainFiles, StartUpTestOnCraftedFiles) {
  const Bytes data = pattern(10, 1), backup_data = pattern(10, 99);
  const Bytes valid = retain_file(kIdBytes, data), backup = retain_file(kIdBytes, backup_data);
  const Bytes other_build = retain_file(kOtherIdBytes, data);
  ASSERT_EQ(other_build.size(), valid.size());
  start_build(kId, 10);

  struct Case {
    const char *what;
    std::optional<Bytes> main, bak;
    std::optional<Bytes> restored;
  } cases[] = {
      {"main valid: the backup is not used", valid, backup, data},
      {"main valid, no backup", valid, std::nullopt, data},
      {"main of another build", other_build, backup, backup_data},
      {"main of four zero bytes", Bytes(4, 0), backup, backup_data},
      {"main empty", Bytes{}, backup, backup_data},
      {"main missing", std::nullopt, backup, backup_data},
      {"both of another build", other_build, other_build, std::nullopt},
      {"both missing", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(rb_file);
    std::remove(rb_file_bckp);
    if (c.main)
      write_file(rb_file, *c.main);
    if (c.bak)
      write_file(rb_file_bckp, *c.bak);
    EXPECT_EQ(restore(), c.restored);
    EXPECT_EQ(retain_buffer, nullptr);
  }

  // Four zero bytes are the CRC-32 of nothing: the CRC test passes, the header test fails.
  write_file(rb_file, Bytes(4, 0));
  FILE *zeros = fopen(rb_file, "rb");
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(CheckFileCRC(zeros), 1);
  fclose(zeros);
  EXPECT_EQ(CheckRetainFile(rb_file), 0);
  EXPECT_EQ(retain_buffer, nullptr);

  // Any single byte changed, and any truncation, fails; the backup is then used.
  for (size_t at = 0; at < valid.size(); ++at) {
    Bytes changed = valid;
    changed[at] ^= static_cast<uint8_t>(1u << (at % 8));
    write_file(rb_file, changed);
    std::remove(rb_file_bckp);
    EXPECT_EQ(restore(), std::nullopt) << "byte " << at;
    write_file(rb_file_bckp, backup);
    EXPECT_EQ(restore(), backup_data) << "byte " << at;
  }
  std::remove(rb_file_bckp);
  for (size_t length = 0; length < valid.size(); ++length) {
    write_file(rb_file, Bytes(valid.begin(), valid.begin() + static_cast<long>(length)));
    EXPECT_EQ(restore(), std::nullopt) << "length " << length;
  }
}

TEST_F(RetainFiles, IdentifierlessBuildAndNothingRetained) {
  // Without PLC_ID the header carries a hash size of 0 and such a file is accepted.
  start_build(nullptr, 6);
  write_file(rb_file, retain_file({}, pattern(6, 5)));
  EXPECT_EQ(restore(), pattern(6, 5));
  write_file(rb_file, retain_file(kIdBytes, pattern(6, 5)));
  EXPECT_EQ(restore(), std::nullopt);

  // With nothing retained no file is opened, read or written, at start or in a save.
  std::remove(rb_file);
  start_build(kId, 0);
  EXPECT_EQ(CheckRetainBuffer(), 1);
  EXPECT_EQ(retain_buffer, nullptr);
  save({});
  EXPECT_FALSE(fs::exists(rb_file));
  EXPECT_FALSE(fs::exists(rb_file_bckp));
}

TEST_F(RetainFiles, SaveBracketWritesHeaderValuesAndCrc) {
  const Bytes data = pattern(12, 7);
  start_build(kId, 12);
  ASSERT_EQ(restore(), std::nullopt);

  // No save open: Retain changes nothing.
  retain_crc = 0x5A5A5A5Au;
  Bytes value = {1, 2, 3, 4};
  Retain(0, 4, value.data());
  EXPECT_EQ(retain_crc, 0x5A5A5A5Au);
  EXPECT_FALSE(fs::exists(rb_file));

  PLC_shutdown = 1;
  InValidateRetainBuffer();
  ASSERT_NE(retain_buffer, nullptr);
  EXPECT_EQ(retain_crc, retain_info.header_crc);
  {
    // While the save is open the main file does not pass the start-up test.
    FILE *open_save = fopen(rb_file, "rb");
    ASSERT_NE(open_save, nullptr);
    EXPECT_EQ(CheckFileCRC(open_save), 0);
    fclose(open_save);
  }
  Retain(0, 4, const_cast<uint8_t *>(data.data()));
  Retain(4, 8, const_cast<uint8_t *>(data.data() + 4));
  EXPECT_EQ(retain_crc, GenerateCRC32Sum(data.data(), 12, retain_info.header_crc));
  ValidateRetainBuffer();
  PLC_shutdown = 0;
  EXPECT_EQ(retain_buffer, nullptr);
  EXPECT_EQ(read_file(rb_file), retain_file(kIdBytes, data));
  EXPECT_EQ(restore(), data);

  // Values handed over out of order land at their offsets, but the CRC follows the calls.
  std::remove(rb_file);
  std::remove(rb_file_bckp);
  start_build(kId, 12);
  ASSERT_EQ(restore(), std::nullopt);
  PLC_shutdown = 1;
  InValidateRetainBuffer();
  Retain(4, 8, const_cast<uint8_t *>(data.data() + 4));
  Retain(0, 4, const_cast<uint8_t *>(data.data()));
  ValidateRetainBuffer();
  PLC_shutdown = 0;
  EXPECT_EQ(restore(), std::nullopt);
}

TEST_F(RetainFiles, BackupIsAlwaysTheLastCompleteSave) {
  const Bytes a = pattern(64, 1), b = pattern(64, 2), c = pattern(64, 3), d = pattern(64, 4),
              e = pattern(64, 5);
  start_build(kId, 64);
  ASSERT_EQ(restore(), std::nullopt);

  save(a);
  EXPECT_EQ(read_file(rb_file), retain_file(kIdBytes, a));
  EXPECT_FALSE(fs::exists(rb_file_bckp));
  save(b);
  EXPECT_EQ(read_file(rb_file_bckp), retain_file(kIdBytes, a));
  EXPECT_EQ(read_file(rb_file), retain_file(kIdBytes, b));
  save(c);
  EXPECT_EQ(read_file(rb_file_bckp), retain_file(kIdBytes, b));

  // Cut short: the newest complete save is the backup, and a restart takes it.
  crash_during_save(d, 40);
  EXPECT_EQ(read_file(rb_file_bckp), retain_file(kIdBytes, c));
  start_build(kId, 64);
  EXPECT_EQ(restore(), c);

  // The incomplete main file is rewritten in place, never moved over the good backup: a
  // second crash still leaves that backup, and so does a completed save.
  crash_during_save(d, 10);
  start_build(kId, 64);
  EXPECT_EQ(restore(), c);
  save(d);
  EXPECT_EQ(read_file(rb_file_bckp), retain_file(kIdBytes, c));
  EXPECT_EQ(read_file(rb_file), retain_file(kIdBytes, d));
  // Now the main file is complete again and the next save moves it aside.
  save(e);
  EXPECT_EQ(read_file(rb_file_bckp), retain_file(kIdBytes, d));
  EXPECT_EQ(read_file(rb_file), retain_file(kIdBytes, e));

  // A main file validated at start-up counts as complete too.
  start_build(kId, 64);
  EXPECT_EQ(restore(), e);
  save(a);
  EXPECT_EQ(read_file(rb_file_bckp), retain_file(kIdBytes, e));
  EXPECT_EQ(read_file(rb_file), retain_file(kIdBytes, a));

  // A main file removed behind the runtime's back: the backup stays, the next save goes on.
  fs::remove(rb_file);
  save(b);
  EXPECT_EQ(read_file(rb_file_bckp), retain_file(kIdBytes, e));
  EXPECT_EQ(read_file(rb_file), retain_file(kIdBytes, b));
  save(c);
  EXPECT_EQ(read_file(rb_file_bckp), retain_file(kIdBytes, b));
}

TEST_F(RetainFiles, MainFileThatCannotBeCreated) {
  start_build(kId, 8);
  ASSERT_EQ(restore(), std::nullopt);
  fs::create_directory(rb_file);

  testing::internal::CaptureStderr();
  PLC_shutdown = 1;
  InValidateRetainBuffer();
  EXPECT_EQ(retain_buffer, nullptr);
  const uint32_t crc = retain_crc;
  Bytes value = pattern(8, 3);
  Retain(0, 8, value.data());
  EXPECT_EQ(retain_crc, crc);
  ValidateRetainBuffer();
  PLC_shutdown = 0;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to create retain file : retain_buffer_file\n");
  EXPECT_TRUE(fs::is_directory(rb_file));
  EXPECT_FALSE(fs::exists(rb_file_bckp));

  // Once the name is free again the next save goes through.
  fs::remove(rb_file);
  save(value);
  EXPECT_EQ(read_file(rb_file), retain_file(kIdBytes, value));
}

#ifndef _WIN32
TEST_F(RetainFiles, FailedWriteIsReportedOnceAndRetried) {
  const Bytes good = pattern(16, 1), next = pattern(16, 2);
  write_file(rb_file_bckp, retain_file(kIdBytes, good));
  start_build(kId, 16);
  ASSERT_EQ(restore(), good);

  // Every write to the main file fails for want of space.
  ASSERT_EQ(symlink("/dev/full", rb_file), 0);
  testing::internal::CaptureStderr();
  save(next);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to write retain file : retain_buffer_file\n");
  EXPECT_TRUE(fs::is_symlink(rb_file));
  EXPECT_EQ(read_file(rb_file_bckp), retain_file(kIdBytes, good));

  // The failed main file is not moved over the backup by the next save, which succeeds.
  fs::remove(rb_file);
  save(next);
  EXPECT_EQ(read_file(rb_file_bckp), retain_file(kIdBytes, good));
  EXPECT_EQ(read_file(rb_file), retain_file(kIdBytes, next));
  start_build(kId, 16);
  EXPECT_EQ(restore(), next);
}

TEST_F(RetainFiles, HeaderAllocationFailureLeavesFilesAlone) {
  const Bytes kept = retain_file(kIdBytes, pattern(8, 9));
  write_file(rb_file, kept);
  seam_fail_call(SEAM_HEAP_ALLOC, 0, ERROR_NOT_ENOUGH_MEMORY);
  testing::internal::CaptureStderr();
  start_build(kId, 8);
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(retain_info.hash_size, 0u);
  EXPECT_EQ(retain_info.hash_bytes, nullptr);

  // Nothing can be told to be this build's: defaults, and no save touches the files.
  EXPECT_EQ(CheckRetainBuffer(), 0);
  EXPECT_EQ(retain_buffer, nullptr);
  PLC_shutdown = 1;
  EXPECT_EQ(RetainSaveNeeded(), 0);
  save(pattern(8, 1));
  EXPECT_EQ(read_file(rb_file), kept);
  EXPECT_FALSE(fs::exists(rb_file_bckp));

  start_build(kId, 8);
  EXPECT_EQ(restore(), pattern(8, 9));
}

// Each call starts from a wall-clock time far past every save decision made so far in this
// process, ending in .999 s so that the steps below cross second boundaries.
int64_t fresh_epoch_ms() {
  static int64_t next = 2000000000999;
  next += 10000000;
  return next;
}

TEST_F(RetainFiles, SaveRuleFollowsTheClock) {
  start_build(kId, 4);
  const int64_t t = fresh_epoch_ms();
  struct Step {
    int64_t at_ms;
    bool forced;
    int saves;
    const char *what;
  } steps[] = {
      {t, false, 1, "the first decision after a long pause saves"},
      {t + 1000, false, 0, "exactly 1.000 s later: not yet"},
      {t + 1001, false, 1, "1.001 s later"},
      {t + 1500, false, 0, "within the second"},
      {t + 2001, false, 0, "exactly 1.000 s after the last save"},
      {t + 2002, false, 1, "1.001 s after the last save"},
      {t - 60000, false, 0, "clock set back"},
      {t + 1999, false, 0, "clock forward again, still before the last save"},
      {t + 3002, false, 0, "exactly 1.000 s past the last save"},
      {t + 3003, false, 1, "more than a second past the last save"},
      {t + 3004, true, 1, "the final cycle saves whatever the time"},
      {t - 60000, true, 1, "also with the clock set back"},
      {t - 59000, false, 0, "the forced save counts as the last one"},
      {t - 58999, false, 1, "and a second after it the rule saves again"},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    seam_set_wall_clock_ms(s.at_ms);
    PLC_shutdown = s.forced ? 1 : 0;
    EXPECT_EQ(RetainSaveNeeded(), s.saves);
  }

  // A stop (forced final save) and a start within the same second: no save at first.
  const int64_t stop = fresh_epoch_ms();
  seam_set_wall_clock_ms(stop);
  PLC_shutdown = 1;
  EXPECT_EQ(RetainSaveNeeded(), 1);
  PLC_shutdown = 0;
  start_build(kId, 4);
  seam_set_wall_clock_ms(stop + 999);
  EXPECT_EQ(RetainSaveNeeded(), 0);
  seam_set_wall_clock_ms(stop + 1001);
  EXPECT_EQ(RetainSaveNeeded(), 1);

  // Nothing retained: no save, and the clock is not even read.
  start_build(kId, 0);
  seam_set_wall_clock_ms(fresh_epoch_ms());
  const time_t last_reading = timetmp.time;
  PLC_shutdown = 1;
  EXPECT_EQ(RetainSaveNeeded(), 0);
  EXPECT_EQ(timetmp.time, last_reading);
}
#endif

}  // namespace
