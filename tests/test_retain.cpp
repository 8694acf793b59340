// Retain file: the CRC-32, the header, the start-up test over crafted files, the save bracket,
// the rotation of main file and backup (written synchronously and by the writer thread),
// failed saves, and the once-a-second save rule.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "blocks/iec_cells.h"
#include "karvon.h"
#include "runtime/internal.h"
#include "tests/fixtures.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include "platform/test_hooks.h"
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

Bytes header_bytes(uint32_t retain_size, const Bytes &id) {
  Bytes out;
  append_le(out, retain_size);
  append_le(out, static_cast<uint32_t>(id.size()));
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

// A complete retain file as a build with identifier `id` writes it.
Bytes retain_file(const Bytes &id, const Bytes &data) {
  Bytes out = header_bytes(static_cast<uint32_t>(data.size()), id);
  out.insert(out.end(), data.begin(), data.end());
  append_le(out, reference_crc(out));
  return out;
}

void write_file(const char *name, const Bytes &bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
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
  }

  void TearDown() override {
    CleanupRetain();
    PLC_ID = saved_id_;
    PLC_shutdown = 0;
#ifndef _WIN32
    seam_use_real_wall_clock();
    seam_clear_failures();
#endif
  }

  // A start of the build `id` with `size` bytes retained, as far as the retain file goes. It
  // ends a running writer; the next save starts one again after the restore.
  void start_build(const char *id, uint32_t size) {
    CleanupRetain();
    PLC_ID = id;
    retain_set_size(size);
    InitRetain();
    writer_started_ = false;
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

  // The bracket of one save as the last cycle before a stop makes it, the values handed over
  // in pieces.
  static void save_bracket(const Bytes &data) {
    PLC_shutdown = 1;
    InValidateRetainBuffer();
    for (size_t at = 0; at < data.size(); at += 4) {
      Bytes piece(data.begin() + at, data.begin() + std::min(at + 4, data.size()));
      Retain(static_cast<uint32_t>(at), static_cast<uint32_t>(piece.size()), piece.data());
    }
    ValidateRetainBuffer();
    PLC_shutdown = 0;
  }

  // One save, on disk when this returns. With through_writer_ the writer thread writes it, as
  // while the PLC runs (started after the restore, as startPLC does).
  void save(const Bytes &data) {
    if (through_writer_ && !writer_started_)
      writer_started_ = retain_writer_start();
    save_bracket(data);
    ASSERT_TRUE(retain_writer_flush());
  }

  // A save that the process does not live to finish: only the first `written` bytes arrive.
  // Written synchronously: a writer running is stopped first.
  void crash_during_save(const Bytes &data, size_t written) {
    retain_writer_stop();
    writer_started_ = false;
    PLC_shutdown = 1;
    InValidateRetainBuffer();
    Retain(0, static_cast<uint32_t>(written), const_cast<uint8_t *>(data.data()));
    fclose(retain_buffer);
    retain_buffer = nullptr;
    PLC_shutdown = 0;
  }

  const char *saved_id_ = nullptr;
  ScopedTempDir dir_{"karvon_retain_"};
  bool through_writer_ = false;
  bool writer_started_ = false;
};

// The tests of the file protocol run once with synchronous saves and once through the writer.
class RetainSaves : public RetainFiles, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    RetainFiles::SetUp();
    through_writer_ = GetParam();
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, RetainSaves, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "ThroughWriter" : "Synchronous";
                         });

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
    retain_set_size(0x01020304u);
    InitRetain();
    EXPECT_EQ(retain_info.retain_size, 0x01020304u);
    ASSERT_EQ(retain_info.hash_size, c.bytes.size());
    ASSERT_NE(retain_info.hash_bytes, nullptr);
    EXPECT_EQ(Bytes(retain_info.hash_bytes, retain_info.hash_bytes + retain_info.hash_size),
              c.bytes);
    EXPECT_EQ(retain_info.header_offset, c.bytes.size() + 8);
    EXPECT_EQ(retain_info.header_crc, reference_crc(header_bytes(0x01020304u, c.bytes)));
    if (c.id != nullptr) {
      EXPECT_EQ(std::string(c.id), before);
    }
    CleanupRetain();
    EXPECT_EQ(retain_info.hash_bytes, nullptr);
  }
  // The size handed over stays until the next hand-over: every start builds for it again.
  PLC_ID = nullptr;
  InitRetain();
  EXPECT_EQ(retain_info.retain_size, 0x01020304u);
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
  // While the save is open it is written under a name of its own; the main name is free.
  EXPECT_TRUE(fs::is_regular_file("retain_buffer_file.tmp"));
  EXPECT_FALSE(fs::exists(rb_file));
  Retain(0, 4, const_cast<uint8_t *>(data.data()));
  Retain(4, 8, const_cast<uint8_t *>(data.data() + 4));
  EXPECT_EQ(retain_crc, GenerateCRC32Sum(data.data(), 12, retain_info.header_crc));
  ValidateRetainBuffer();
  PLC_shutdown = 0;
  EXPECT_EQ(retain_buffer, nullptr);
  EXPECT_EQ(read_file(rb_file), retain_file(kIdBytes, data));
  EXPECT_FALSE(fs::exists("retain_buffer_file.tmp"));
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

TEST_P(RetainSaves, BackupIsAlwaysTheLastCompleteSave) {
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

  // Cut short: the partial file never takes the main name, and a restart takes the newest
  // complete save; the next save replaces what the crash left.
  crash_during_save(d, 40);
  EXPECT_EQ(read_file(rb_file), retain_file(kIdBytes, c));
  EXPECT_EQ(read_file(rb_file_bckp), retain_file(kIdBytes, b));
  start_build(kId, 64);
  EXPECT_EQ(restore(), c);
  save(d);
  EXPECT_EQ(read_file(rb_file_bckp), retain_file(kIdBytes, c));
  EXPECT_EQ(read_file(rb_file), retain_file(kIdBytes, d));
  EXPECT_FALSE(fs::exists("retain_buffer_file.tmp"));

  // A main file that is not complete (cut short by an older build, say) is replaced, never
  // moved over the good backup.
  Bytes cut = retain_file(kIdBytes, e);
  cut.resize(30);
  write_file(rb_file, cut);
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

// What a failed save prints: the message, the main file's name and the system's reason.
std::string failure_line(const char *message, const std::string &reason) {
  return std::string(message) + " : retain_buffer_file (" + reason + ")\n";
}

std::string latest_failure(uint32_t &count) {
  char reason[128];
  count = GetRetainFailures(reason, sizeof reason);
  return reason;
}

TEST_P(RetainSaves, NamesThatCannotBeWrittenFailTheSaveWithTheReason) {
  const Bytes good = pattern(8, 1), value = pattern(8, 3);
  start_build(kId, 8);
  ASSERT_EQ(restore(), std::nullopt);
  save(good);
  save(good);  // main file and backup both hold it

  // The temporary name taken by a directory that cannot be removed: nothing can be created.
  fs::create_directories("retain_buffer_file.tmp/inside");
  testing::internal::CaptureStderr();
  if (GetParam()) {
    save(value);
  } else {
    PLC_shutdown = 1;
    InValidateRetainBuffer();
    EXPECT_EQ(retain_buffer, nullptr);
    const uint32_t crc = retain_crc;
    Retain(0, 8, const_cast<uint8_t *>(value.data()));
    EXPECT_EQ(retain_crc, crc);
    ValidateRetainBuffer();
    PLC_shutdown = 0;
  }
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(printed.rfind("Failed to create retain file : retain_buffer_file (", 0) == 0)
      << printed;
  uint32_t count = 0;
  std::string reason = latest_failure(count);
  EXPECT_EQ(count, 1u);
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(printed, failure_line("Failed to create retain file", reason));
  EXPECT_EQ(read_file(rb_file), retain_file(kIdBytes, good));
  fs::remove_all("retain_buffer_file.tmp");

  // The main name taken by a directory: the new file cannot take it, the backup is kept.
  fs::remove(rb_file);
  fs::create_directory(rb_file);
  testing::internal::CaptureStderr();
  save(value);
  printed = testing::internal::GetCapturedStderr();
  reason = latest_failure(count);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(printed, failure_line("Failed to write retain file", reason));
  EXPECT_TRUE(fs::is_directory(rb_file));
  EXPECT_EQ(read_file(rb_file_bckp), retain_file(kIdBytes, good));
  EXPECT_FALSE(fs::exists("retain_buffer_file.tmp"));

  // Once the name is free again the next save goes through; a new start counts from zero.
  fs::remove(rb_file);
  save(value);
  EXPECT_EQ(read_file(rb_file), retain_file(kIdBytes, value));
  start_build(kId, 8);
  EXPECT_EQ(GetRetainFailures(nullptr, 0), 0u);
}

#ifndef _WIN32
// Anyone who can write into the state directory may put links there. A link in place of either
// file is no file: never restored from, and never written through, whatever it points at.
TEST_P(RetainSaves, LinksInPlaceOfTheFilesAreNeverFollowed) {
  const Bytes planted = retain_file(kIdBytes, pattern(16, 7));  // valid for this very build
  fs::create_directory("elsewhere");
  for (const char *victim : {"elsewhere/main", "elsewhere/backup", "elsewhere/temp"})
    write_file(victim, planted);
  fs::create_symlink(fs::absolute("elsewhere/main"), rb_file);
  fs::create_symlink(fs::absolute("elsewhere/backup"), rb_file_bckp);
  fs::create_symlink(fs::absolute("elsewhere/temp"), "retain_buffer_file.tmp");

  start_build(kId, 16);
  EXPECT_EQ(restore(), std::nullopt);
  const Bytes a = pattern(16, 1), b = pattern(16, 2);
  save(a);
  save(b);
  for (const char *victim : {"elsewhere/main", "elsewhere/backup", "elsewhere/temp"})
    EXPECT_EQ(read_file(victim), planted) << victim;
  for (const char *name : {rb_file, rb_file_bckp}) {
    EXPECT_FALSE(fs::is_symlink(name)) << name;
    EXPECT_TRUE(fs::is_regular_file(name)) << name;
    EXPECT_EQ(fs::status(name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
  EXPECT_EQ(read_file(rb_file), retain_file(kIdBytes, b));
  EXPECT_EQ(read_file(rb_file_bckp), retain_file(kIdBytes, a));

  // Neither are a FIFO (whose open would wait for a writer) nor a device read as files.
  fs::remove(rb_file);
  ASSERT_EQ(mkfifo(rb_file, 0600), 0);
  fs::remove(rb_file_bckp);
  fs::create_symlink("/dev/zero", rb_file_bckp);
  start_build(kId, 16);
  EXPECT_EQ(restore(), std::nullopt);
}
#endif

// Bytes beyond the data area would make a file that no start accepts, yet one that would count
// as complete and be moved over the good backup by the next save. The save fails instead.
TEST_P(RetainSaves, ValueBeyondTheDataAreaFailsTheSave) {
  const Bytes good = pattern(8, 1), next = pattern(8, 2);
  start_build(kId, 8);
  ASSERT_EQ(restore(), std::nullopt);
  save(good);
  save(good);  // now main and backup both hold it

  testing::internal::CaptureStderr();
  if (GetParam() && !writer_started_)
    writer_started_ = retain_writer_start();
  PLC_shutdown = 1;
  InValidateRetainBuffer();
  Retain(0, 8, const_cast<uint8_t *>(next.data()));
  Retain(6, 4, const_cast<uint8_t *>(next.data()));
  ValidateRetainBuffer();
  PLC_shutdown = 0;
  ASSERT_TRUE(retain_writer_flush());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            failure_line("Failed to write retain file", "a value reached outside the data area"));
  EXPECT_EQ(read_file(rb_file_bckp), retain_file(kIdBytes, good));

  // The next save does not move the failed main file over the backup.
  save(next);
  EXPECT_EQ(read_file(rb_file_bckp), retain_file(kIdBytes, good));
  EXPECT_EQ(read_file(rb_file), retain_file(kIdBytes, next));
}

// A file whose CRC and identifier are right but whose data area is not this build's: restoring
// from it would hand out header or CRC bytes, or another build's values, as this build's.
TEST_F(RetainFiles, FileOfAnotherLayoutIsNeverRestored) {
  const Bytes backup_data = pattern(8, 50);
  struct Layout {
    const char *what;
    uint32_t stored_size;
    size_t area;
  } layouts[] = {
      {"a build retaining 4 bytes", 4, 4},          {"stored size right, data area short", 8, 4},
      {"stored size right, data area long", 8, 12}, {"stored size wrong, data area right", 4, 8},
      {"a build retaining 12 bytes", 12, 12},
  };
  struct Build {
    const char *id;
    Bytes id_bytes;
  } builds[] = {{nullptr, {}}, {"", {}}, {kId, kIdBytes}};
  for (const Build &build : builds) {
    start_build(build.id, 8);
    for (const Layout &layout : layouts) {
      // Appended piece by piece: GCC's -O3 flags the chained operator+ form (-Wrestrict).
      std::string trace = layout.what;
      trace += ", PLC_ID ";
      if (build.id == nullptr) {
        trace += "null";
      } else {
        trace += '\'';
        trace += build.id;
        trace += '\'';
      }
      SCOPED_TRACE(trace);
      Bytes file = header_bytes(layout.stored_size, build.id_bytes);
      Bytes area = pattern(layout.area, 9);
      file.insert(file.end(), area.begin(), area.end());
      append_le(file, reference_crc(file));
      write_file(rb_file, file);
      std::remove(rb_file_bckp);
      EXPECT_EQ(restore(), std::nullopt);
      write_file(rb_file_bckp, retain_file(build.id_bytes, backup_data));
      EXPECT_EQ(restore(), backup_data);
    }
  }

  // Through the debugger's start: the level-1 warning, and the retained cells keep their
  // initial values.
  uint32_t values[2] = {0x11111111u, 0x22222222u};
  ReferenceCell<uint32_t> cells[2];
  VariableDescriptor rows[2];
  for (int i = 0; i < 2; ++i) {
    cells[i].target = &values[i];
    cells[i].flags = CELL_RETAIN;
    rows[i] = {&cells[i], 20};  // a reference to 4 bytes
  }
  PLC_ID = nullptr;
  Bytes small = header_bytes(4, {});
  append_le(small, 0x33333333u);
  append_le(small, reference_crc(small));
  write_file(rb_file, small);
  std::remove(rb_file_bckp);
  RetainedCell room[2];
  retain_use_table(rows, 2, room, 2);
  const uint32_t warnings = GetLogCount(1);
  retain_start();
  EXPECT_EQ(GetLogCount(1), warnings + 1);
  EXPECT_EQ(values[0], 0x11111111u);
  EXPECT_EQ(values[1], 0x22222222u);
  CleanupRetain();
  retain_use_table(nullptr, 0, nullptr, 0);
}

// A table of each form the plan handles: a value cell, a reference cell (whose target is what
// is kept) and a 1-byte value, with a row that is not retained among them.
struct SmallTable {
  ValueCell<uint32_t> dint{};
  ValueCell<uint16_t> plain{};
  uint16_t word_own = 0;
  ReferenceCell<uint16_t> word{&word_own, 0};
  ValueCell<uint8_t> flag{};
  VariableDescriptor rows[4] = {{&dint, 0}, {&plain, 3}, {&word, 23}, {&flag, 15}};
  SmallTable() { dint.flags = word.flags = flag.flags = CELL_RETAIN; }
};

// retain_buffer_file of that table as the library has always written it, byte for byte: the
// build "0123456789ABCDEF", 7 bytes retained (0x12345678, 0x1234, 0x5A), then the CRC-32.
const Bytes kEarlierFile = {0x07, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01,
                            0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x78, 0x56,
                            0x34, 0x12, 0x34, 0x12, 0x5A, 0xD4, 0xD8, 0x8B, 0xCC};

TEST_F(RetainFiles, AFileWrittenByAnEarlierBuildRestoresAndIsWrittenAlike) {
  SmallTable t;
  RetainedCell room[3];
  retain_use_table(t.rows, 4, room, 3);
  PLC_ID = "0123456789ABCDEF";
  write_file(rb_file, kEarlierFile);
  const uint32_t warnings = GetLogCount(1);
  testing::internal::CaptureStdout();
  retain_start();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Retain size 7 \n");
  EXPECT_EQ(GetLogCount(1), warnings);
  EXPECT_EQ(t.dint.value, 0x12345678u);
  EXPECT_EQ(t.word_own, 0x1234u);
  EXPECT_EQ(t.flag.value, 0x5Au);
  EXPECT_EQ(t.plain.value, 0u) << "not retained";
  EXPECT_EQ(retain_buffer, nullptr) << "the restore's stream is closed";

  // The scan cycle's save of the same values writes the same bytes.
  std::remove(rb_file);
  PLC_shutdown = 1;
  retain_save_cycle();
  PLC_shutdown = 0;
  EXPECT_EQ(read_file(rb_file), kEarlierFile);
  CleanupRetain();
  retain_use_table(nullptr, 0, nullptr, 0);
}

// Room for fewer variables than the table retains: sized for another program. Nothing is kept
// then, and the files of the program it was sized for are left alone.
TEST_F(RetainFiles, MoreRetainedRowsThanTheRoomHoldsRetainNothing) {
  SmallTable t;
  RetainedCell room[2];
  retain_use_table(t.rows, 4, room, 2);
  PLC_ID = "0123456789ABCDEF";
  write_file(rb_file, kEarlierFile);
  const uint32_t warnings = GetLogCount(1);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  retain_start();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Retain size 0 \n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Retained variables beyond the plan's room (3 for 2) : none retained\n");
  EXPECT_EQ(GetLogCount(1), warnings);
  EXPECT_EQ(t.dint.value, 0u);
  PLC_shutdown = 1;
  retain_save_cycle();
  PLC_shutdown = 0;
  EXPECT_EQ(read_file(rb_file), kEarlierFile);
  EXPECT_FALSE(fs::exists(rb_file_bckp));
  CleanupRetain();
  retain_use_table(nullptr, 0, nullptr, 0);
}

TEST_F(RetainFiles, RemindServesOnlyTheDataArea) {
  const Bytes data = pattern(8, 4);
  start_build(kId, 8);
  write_file(rb_file, retain_file(kIdBytes, data));
  ASSERT_EQ(CheckRetainBuffer(), 1);
  struct Case {
    uint32_t offset, count;
    bool served;
  } cases[] = {
      {0, 8, true},
      {4, 4, true},
      {7, 1, true},
      {4, 8, false},
      {8, 4, false},
      {0xFFFFFFFFu, 2, false},
      {2, 0xFFFFFFFFu, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
    Bytes out(16, 0xA5);  // a request not served writes nothing at all
    Remind(c.offset, c.count, out.data());
    Bytes expected(16, 0xA5);
    if (c.served)
      std::copy(data.begin() + c.offset, data.begin() + c.offset + c.count, expected.begin());
    EXPECT_EQ(out, expected);
  }
  fclose(retain_buffer);
  retain_buffer = nullptr;
}

// The runtime's own start and stop: the stop returns with the final save on disk.
TEST_F(RetainFiles, StopReturnsWithTheFinalSaveOnDisk) {
  uint32_t values[3] = {0x01020304u, 0xA0B0C0D0u, 7u};
  ReferenceCell<uint32_t> cells[3];
  VariableDescriptor rows[3];
  for (int i = 0; i < 3; ++i) {
    cells[i].target = &values[i];
    cells[i].flags = CELL_RETAIN;
    rows[i] = {&cells[i], 20};
  }
  Bytes expected;
  for (uint32_t v : values)
    append_le(expected, v);
  PLC_ID = kId;
  RetainedCell room[3];
  retain_use_table(rows, 3, room, 3);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    values[2] = static_cast<uint32_t>(100 + run);
    expected[8] = static_cast<uint8_t>(100 + run);
    std::remove(rb_file);  // else the start restores the last run's values
    std::remove(rb_file_bckp);
    ASSERT_EQ(startPLC(0, nullptr), 0);
    stopPLC();
    EXPECT_EQ(read_file(rb_file), retain_file(kIdBytes, expected));
  }
  retain_use_table(nullptr, 0, nullptr, 0);
}

// The debugger's plan in every shape it comes in: arrays of cells (runs at one distance),
// scalars of each width on their own, a reference form, an odd width, neighbours out of memory
// order and a run whose distance changes. Through the writer the save copies the plan into
// the image; the file must be the one a Retain call per variable writes synchronously, and
// hold each variable's value (a reference form's target) in row order, save after save.
TEST_F(RetainFiles, PlanSavedThroughTheWriterAsByARetainCallPerVariable) {
  static ValueCell<uint32_t> dints[13];
  static ValueCell<uint16_t> words[4];
  static ValueCell<uint8_t> bools[3];
  static ValueCell<uint64_t> lints[2];
  static ValueCell<IecString> text;
  static uint32_t target;
  static ReferenceCell<uint32_t> reference;
  reference.target = &target;
  std::vector<std::pair<const void *, uint32_t>> rows;
  for (int i = 0; i <= 8; ++i)  // a run at one distance, long enough to be copied as one
    rows.emplace_back(&dints[i], 4);
  rows.insert(rows.end(), {
                              {&dints[10], 4},  // the distance changes
                              {&words[0], 2},
                              {&words[1], 2},
                              {&words[2], 2},
                              {&bools[1], 1},
                              {&lints[0], 8},
                              {&text, 127},
                              {&reference, 0},
                              {&lints[1], 8},
                              {&dints[12], 4},
                              {&dints[11], 4},  // behind its neighbour in memory
                              {&words[3], 2},
                              {&bools[0], 1},
                              {&bools[2], 1},
                          });
  std::vector<RetainedCell> plan;
  uint32_t size = 0;
  for (const auto &[cell, width] : rows) {
    const bool by_reference = width == 0;
    plan.push_back(RetainedCell{cell, size, by_reference ? 4 : width, by_reference});
    size += plan.back().width;
  }
  auto fill = [&](uint8_t seed) {
    Bytes expected;
    for (size_t r = 0; r < rows.size(); ++r) {
      auto *value = static_cast<uint8_t *>(const_cast<void *>(retained_value(plan[r])));
      for (uint32_t i = 0; i < plan[r].width; ++i)
        value[i] = static_cast<uint8_t>(seed + 31 * r + i);
      expected.insert(expected.end(), value, value + plan[r].width);
    }
    return expected;
  };
  auto save_plan = [] {
    PLC_shutdown = 1;
    InValidateRetainBuffer();
    ASSERT_TRUE(retain_save_open());
    retain_save_plan();
    ValidateRetainBuffer();
    PLC_shutdown = 0;
  };
  retain_set_plan(plan.data(), static_cast<uint32_t>(plan.size()));
  start_build(kId, size);
  ASSERT_EQ(restore(), std::nullopt);
  const Bytes first = fill(1);
  save_plan();
  const Bytes synchronous = read_file(rb_file);
  ASSERT_EQ(synchronous, retain_file(kIdBytes, first));

  start_build(kId, size);
  ASSERT_EQ(restore(), first);
  ASSERT_TRUE(retain_writer_start());
  std::remove(rb_file_bckp);
  save_plan();
  ASSERT_TRUE(retain_writer_flush());
  EXPECT_EQ(read_file(rb_file), synchronous);
  for (uint8_t seed : {2, 3}) {
    const Bytes values = fill(seed);
    save_plan();
    ASSERT_TRUE(retain_writer_flush());
    EXPECT_EQ(read_file(rb_file), retain_file(kIdBytes, values)) << int{seed};
  }
  retain_writer_stop();
  retain_set_plan(nullptr, 0);
}

#ifndef _WIN32
TEST_P(RetainSaves, FullDiskIsReportedWithItsReasonAndRetried) {
#ifdef _WIN32
  GTEST_SKIP() << "the platform seams are the POSIX layer's";
#else
  const Bytes good = pattern(16, 1), next = pattern(16, 2), last = pattern(16, 3);
  write_file(rb_file_bckp, retain_file(kIdBytes, good));
  start_build(kId, 16);
  ASSERT_EQ(restore(), good);

  // The disk fills up under the first write of the values (the header's two come first).
  seam_fail_call(SEAM_WRITE_FILE, 2, ENOSPC);
  testing::internal::CaptureStderr();
  save(next);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            failure_line("Failed to write retain file", "No space left on device"));
  uint32_t count = 0;
  EXPECT_EQ(latest_failure(count), "No space left on device");
  EXPECT_EQ(count, 1u);
  EXPECT_FALSE(fs::exists(rb_file));
  EXPECT_FALSE(fs::exists("retain_buffer_file.tmp"));
  EXPECT_EQ(read_file(rb_file_bckp), retain_file(kIdBytes, good));

  // The next save succeeds; one that fails on the CRC after it leaves that complete save in
  // place under the main name.
  save(next);
  EXPECT_EQ(read_file(rb_file_bckp), retain_file(kIdBytes, good));
  EXPECT_EQ(read_file(rb_file), retain_file(kIdBytes, next));
  seam_fail_call(SEAM_WRITE_FILE, GetParam() ? 3 : 2 + 4, ENOSPC);
  testing::internal::CaptureStderr();
  save(last);
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(GetRetainFailures(nullptr, 0), 2u);
  EXPECT_EQ(read_file(rb_file), retain_file(kIdBytes, next));
  EXPECT_EQ(read_file(rb_file_bckp), retain_file(kIdBytes, good));
  start_build(kId, 16);
  EXPECT_EQ(restore(), next);
#endif
}

TEST_P(RetainSaves, HeaderAllocationFailureLeavesFilesAlone) {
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

// The rule runs on the monotonic clock, which the seam only moves forward. Real time passes
// too between two steps, by far less than the 300 ms by which every "not yet" step stays
// inside its second; the exact 1.000 s boundary is left untested for that reason.
TEST_F(RetainFiles, SaveRuleRunsOnTheMonotonicClock) {
  start_build(kId, 4);
  seam_set_wall_clock_ms(1700000000000);
  struct Step {
    int64_t advance_ms;    // monotonic clock
    int64_t wall_step_ms;  // wall clock, stepped at the same moment
    bool forced;
    int saves;
    const char *what;
  } steps[] = {
      {1100, 0, false, 1, "more than a second after any earlier save"},
      {400, 0, false, 0, "within the second"},
      {300, 0, false, 0, "0.7 s after the last save"},
      {400, 0, false, 1, "1.1 s after the last save"},
      {0, -3600000, false, 0, "wall clock set back an hour: still within the second"},
      {1100, 0, false, 1, "a second on, the wall clock still an hour behind"},
      {1100, -86400000, false, 1, "set back a day more: the saves go on"},
      {100, 2 * 86400000, false, 0, "wall clock two days forward: no second has passed"},
      {0, 0, true, 1, "the final cycle saves whatever the time"},
      {600, 0, false, 0, "the forced save counts as the last one"},
      {500, 0, false, 1, "and 1.1 s after it the rule saves again"},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    if (s.advance_ms > 0)
      seam_advance_monotonic_ms(s.advance_ms);
    seam_advance_wall_clock_ms(s.wall_step_ms);
    PLC_shutdown = s.forced ? 1 : 0;
    EXPECT_EQ(RetainSaveNeeded(), s.saves);
  }

  // A stop (forced final save) and a start within the same second: no save at first.
  PLC_shutdown = 1;
  EXPECT_EQ(RetainSaveNeeded(), 1);
  PLC_shutdown = 0;
  start_build(kId, 4);
  seam_advance_monotonic_ms(600);
  EXPECT_EQ(RetainSaveNeeded(), 0);
  seam_advance_monotonic_ms(500);
  EXPECT_EQ(RetainSaveNeeded(), 1);

  // Nothing retained: no save, even the final cycle's.
  start_build(kId, 0);
  seam_advance_monotonic_ms(1100);
  PLC_shutdown = 1;
  EXPECT_EQ(RetainSaveNeeded(), 0);
}

// A writer that cannot be set up leaves the bracket saving synchronously, and nothing behind.
TEST_F(RetainFiles, WriterThatCannotStartLeavesSavesSynchronous) {
  const Bytes value = pattern(8, 6);
  for (seam_call kind : {SEAM_HEAP_ALLOC, SEAM_CREATE_SEMAPHORE, SEAM_CREATE_THREAD}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::remove(rb_file);
    start_build(kId, 8);
    ASSERT_EQ(restore(), std::nullopt);
    const unsigned handles = seam_open_handles();
    seam_fail_call(kind, 0, ERROR_NOT_ENOUGH_MEMORY);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(retain_writer_start());
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    seam_clear_failures();
    EXPECT_EQ(seam_open_handles(), handles);
    save_bracket(value);
    EXPECT_EQ(read_file(rb_file), retain_file(kIdBytes, value));
  }
}

// The writer: the bracket touches no file, a save that comes due while the writer is busy
// replaces the one still waiting, and the stop writes the newest.
TEST_F(RetainFiles, WriterGoesOnWithTheNewestImage) {
  const Bytes a = pattern(64, 1), b = pattern(64, 2), c = pattern(64, 3), d = pattern(64, 4);
  start_build(kId, 64);
  ASSERT_EQ(restore(), std::nullopt);
  static HANDLE entered, release;
  static std::vector<Bytes> completed;
  static std::atomic<bool> hold;
  entered = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  release = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  completed.clear();
  hold = true;
  retain_save_completed = [](const void *data, uint32_t size) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    completed.emplace_back(bytes, bytes + size);
    if (hold.exchange(false)) {
      ReleaseSemaphore(entered, 1, nullptr);
      WaitForSingleObject(release, INFINITE);
    }
  };
  ASSERT_TRUE(retain_writer_start());

  save_bracket(a);
  ASSERT_EQ(WaitForSingleObject(entered, 30000), WAIT_OBJECT_0);  // a is on disk, the writer held
  save_bracket(b);
  save_bracket(c);
  EXPECT_EQ(read_file(rb_file), retain_file(kIdBytes, a));
  EXPECT_FALSE(fs::exists(rb_file_bckp));
  ReleaseSemaphore(release, 1, nullptr);
  ASSERT_TRUE(retain_writer_flush());
  EXPECT_EQ(read_file(rb_file), retain_file(kIdBytes, c));
  EXPECT_EQ(read_file(rb_file_bckp), retain_file(kIdBytes, a));

  // The stop waits for the last image handed over.
  save_bracket(d);
  CleanupRetain();
  EXPECT_EQ(completed, (std::vector<Bytes>{a, c, d}));
  EXPECT_EQ(read_file(rb_file), retain_file(kIdBytes, d));
  retain_save_completed = nullptr;

  // Values handed over out of order: the file's CRC follows the calls, as a synchronous save's
  // does, and the start falls back to the backup.
  start_build(kId, 64);
  ASSERT_EQ(restore(), d);
  ASSERT_TRUE(retain_writer_start());
  PLC_shutdown = 1;
  InValidateRetainBuffer();
  Retain(32, 32, const_cast<uint8_t *>(a.data() + 32));
  Retain(0, 32, const_cast<uint8_t *>(a.data()));
  ValidateRetainBuffer();
  PLC_shutdown = 0;
  retain_writer_stop();
  start_build(kId, 64);
  EXPECT_EQ(restore(), d);
  CloseHandle(entered);
  CloseHandle(release);
}
#endif

}  // namespace
