// Retained variables: the retain file, its CRC-32 and build-identifier checks, and the save
// and restore cycle.
//
// Two files keep the retained data: the main file and the backup. At every instant one of
// them holds a complete save, the newest or the one before it. A save moves the main file to
// the backup name only when that main file is known to be complete (validated at start-up, or
// written and synced by an earlier save of this run); otherwise the backup is the good copy
// and the main file is rewritten in place. A save counts as complete only once its bytes are
// on stable storage.
#include "runtime/retain.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "karvon.h"
#include "platform/win32.h"

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

constexpr uint32_t crc32_polynomial = 0xEDB88320u;
// CRC-32 of any byte string followed by its own CRC-32, little-endian.
constexpr uint32_t crc32_residue = 0x2144DF1Cu;

constexpr std::array<uint32_t, 256> make_crc32_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t reg = i;
    for (int bit = 0; bit < 8; ++bit)
      reg = (reg & 1u) ? (reg >> 1) ^ crc32_polynomial : reg >> 1;
    table[i] = reg;
  }
  return table;
}

constexpr std::array<uint32_t, 256> crc32_table = make_crc32_table();
static_assert(crc32_table[1] == 0x77073096u && crc32_table[255] == 0x2D02EF8Du);

inline uint32_t crc32_step(uint32_t reg, uint8_t byte) {
  return (reg >> 8) ^ crc32_table[(reg ^ byte) & 0xFFu];
}

void put_le32(uint8_t out[4], uint32_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v >> 16);
  out[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t get_le32(const uint8_t in[4]) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
         static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

// The build identifier could be stored: without it no file can be told to belong to this
// build, so nothing is restored and nothing is saved.
bool header_usable = false;
// The main file on disk is a complete save of this build: it may be moved to the backup name.
bool main_file_complete = false;
// A write, flush or sync of the save in progress failed.
bool save_failed = false;
// Where the open stream stands, or -1 when unknown; saves skip the seek when writing on.
long stream_position = -1;
bool sync_enabled = true;

void close_stream() {
  if (retain_buffer != nullptr)
    fclose(retain_buffer);
  retain_buffer = nullptr;
  stream_position = -1;
}

bool seek_to(long position) {
  if (position == stream_position)
    return true;
  if (fseek(retain_buffer, position, SEEK_SET) != 0) {
    stream_position = -1;
    return false;
  }
  stream_position = position;
  return true;
}

// Position of `offset` within the data area, or -1 when it lies beyond what a stream reaches.
long data_position(uint32_t offset) {
  uint64_t position = static_cast<uint64_t>(retain_info.header_offset) + offset;
  return position > static_cast<uint64_t>(LONG_MAX) ? -1 : static_cast<long>(position);
}

void write_save_bytes(const void *bytes, uint32_t count) {
  if (count == 0)
    return;
  if (fwrite(bytes, 1, count, retain_buffer) != count) {
    save_failed = true;
    stream_position = -1;
    return;
  }
  if (stream_position >= 0)
    stream_position += static_cast<long>(count);
}

bool sync_stream(FILE *stream) {
#ifdef _WIN32
  return _commit(_fileno(stream)) == 0;
#else
  return fsync(fileno(stream)) == 0;
#endif
}

// Makes the names in the working directory (a rename, a new file) durable. Windows commits
// directory changes with the file system's own journal and has no call for it.
bool sync_directory() {
#ifdef _WIN32
  return true;
#else
  int fd = open(".", O_RDONLY | O_DIRECTORY);
  if (fd < 0)
    return false;
  bool ok = fsync(fd) == 0 || errno == EINVAL;  // EINVAL: this file system cannot sync dirs
  close(fd);
  return ok;
#endif
}

enum class Move { moved, no_main_file, failed };

// Moves the complete main file to the backup name. A rename onto an existing name fails on
// some platforms: then the old backup goes first. The main file stays complete all the while,
// so a crash in between still leaves one complete save.
Move move_main_to_backup() {
  if (rename(rb_file, rb_file_bckp) == 0)
    return Move::moved;
  if (errno == ENOENT)  // removed behind our back: the backup is all there is
    return Move::no_main_file;
  remove(rb_file_bckp);
  return rename(rb_file, rb_file_bckp) == 0 ? Move::moved : Move::failed;
}

void report_failed_save() { fprintf(stderr, "Failed to write retain file : %s\n", rb_file); }

}  // namespace

void retain_build_header(uint32_t retain_size) {
  if (retain_info.hash_bytes != nullptr)
    HeapFree(GetProcessHeap(), 0, retain_info.hash_bytes);
  retain_info.retain_size = retain_size;

  const char *id = PLC_ID;
  size_t digits = id != nullptr ? strlen(id) : 0;
  uint32_t hash_size = static_cast<uint32_t>(digits / 2);
  auto *bytes = static_cast<uint8_t *>(HeapAlloc(GetProcessHeap(), 0, hash_size));
  header_usable = bytes != nullptr;
  if (!header_usable) {
    fprintf(stderr, "Failed to allocate retain header : retained values not kept\n");
    hash_size = 0;
  }
  for (uint32_t i = 0; bytes != nullptr && i < hash_size; ++i) {
    // Each pair on its own, so the conversion never reads past its two characters.
    char pair[3] = {id[2 * i], id[2 * i + 1], '\0'};
    unsigned int value = 0;
    sscanf(pair, "%02X", &value);
    bytes[i] = static_cast<uint8_t>(value);
  }
  retain_info.hash_size = hash_size;
  retain_info.hash_bytes = bytes;
  retain_info.header_offset = hash_size + 8;

  uint8_t sizes[8];
  put_le32(sizes, retain_size);
  put_le32(sizes + 4, hash_size);
  uint32_t crc = GenerateCRC32Sum(sizes, sizeof sizes, 0);
  retain_info.header_crc = GenerateCRC32Sum(bytes, hash_size, crc);
}

void retain_set_sync(bool enabled) { sync_enabled = enabled; }

#ifdef KARVON_TEST_SEAMS
void (*retain_save_completed)(void) = nullptr;
#endif

extern "C" {

KARVON_API retain_info_t retain_info = {0, 0, nullptr, 8, 0};
KARVON_API uint32_t retain_crc = 0;
KARVON_API FILE *retain_buffer = nullptr;
extern KARVON_API const char rb_file[] = "retain_buffer_file";
extern KARVON_API const char rb_file_bckp[] = "retain_buffer_file.bak";

KARVON_API uint32_t GenerateCRC32Sum(const void *buf, uint32_t len, uint32_t start) {
  const auto *bytes = static_cast<const uint8_t *>(buf);
  uint32_t reg = ~start;
  for (uint32_t i = 0; i < len; ++i)
    reg = crc32_step(reg, bytes[i]);
  return ~reg;
}

KARVON_API void InitRetain(void) { retain_build_header(static_cast<uint32_t>(GetRetainSize())); }

KARVON_API void CleanupRetain(void) {
  if (retain_info.hash_bytes != nullptr)
    HeapFree(GetProcessHeap(), 0, retain_info.hash_bytes);
  retain_info.hash_bytes = nullptr;
  header_usable = false;
  // A stream the restore left open would otherwise outlive the run.
  close_stream();
}

KARVON_API int CheckFileCRC(FILE *stream) {
  if (stream == nullptr)
    return 0;
  uint32_t reg = ~0u;
  int c;
  while ((c = getc(stream)) != EOF)
    reg = crc32_step(reg, static_cast<uint8_t>(c));
  if (ferror(stream))
    return 0;
  return ~reg == crc32_residue ? 1 : 0;
}

KARVON_API int CheckFilehash(void) {
  if (retain_buffer == nullptr)
    return 0;
  stream_position = -1;
  rewind(retain_buffer);
  uint8_t stored[4];
  if (fseek(retain_buffer, 4, SEEK_SET) != 0 || fread(stored, 1, 4, retain_buffer) != 4)
    return 0;
  if (get_le32(stored) != retain_info.hash_size)
    return 0;
  for (uint32_t i = 0; i < retain_info.hash_size; ++i) {
    int c = getc(retain_buffer);
    if (c == EOF || static_cast<uint8_t>(c) != retain_info.hash_bytes[i])
      return 0;
  }
  return 1;
}

KARVON_API int CheckRetainFile(const char *path) {
  stream_position = -1;
  retain_buffer = fopen(path, "rb");
  if (retain_buffer == nullptr)
    return 0;
  if (CheckFileCRC(retain_buffer) == 1 && CheckFilehash() == 1)
    return 1;
  close_stream();
  return 0;
}

KARVON_API int CheckRetainBuffer(void) {
  close_stream();
  main_file_complete = false;
  if (retain_info.retain_size == 0)
    return 1;
  if (!header_usable)
    return 0;
  if (CheckRetainFile(rb_file) == 1) {
    main_file_complete = true;
    return 1;
  }
  return CheckRetainFile(rb_file_bckp);
}

KARVON_API int RetainSaveNeeded(void) {
  static PLC_Timespec last_save = {0, 0};
  if (retain_info.retain_size == 0 || !header_usable)
    return 0;
  PLC_Timespec now;
  PLC_GetTime(&now);
  // Differences wrap as the signed 32-bit words they are, without overflowing.
  auto ds = static_cast<int32_t>(static_cast<uint32_t>(now.seconds) -
                                 static_cast<uint32_t>(last_save.seconds));
  auto dn = static_cast<int32_t>(static_cast<uint32_t>(now.nanoseconds) -
                                 static_cast<uint32_t>(last_save.nanoseconds));
  if (dn < -1000000000 || (ds > 0 && dn < 0)) {
    ds -= 1;
    dn += 1000000000;
  }
  if (dn > 1000000000 || (ds < 0 && dn > 0)) {
    ds += 1;
    dn -= 1000000000;
  }
  double elapsed = static_cast<double>(ds) + static_cast<double>(dn) * 1e-9;
  if (elapsed > 1.0 || ForceSaveRetainReq()) {
    last_save = now;
    return 1;
  }
  return 0;
}

KARVON_API void InValidateRetainBuffer(void) {
  if (RetainSaveNeeded() == 0)
    return;
  // The restore's stream, if the caller left it open.
  close_stream();
  if (main_file_complete) {
    Move move = move_main_to_backup();
    if (move == Move::failed) {
      // The main file is still the newest complete save: writing over it could leave none.
      report_failed_save();
      return;
    }
    main_file_complete = false;
    // The move must be durable before the main name is used again.
    if (move == Move::moved && sync_enabled && !sync_directory()) {
      report_failed_save();
      return;
    }
  }
  retain_crc = retain_info.header_crc;
  retain_buffer = fopen(rb_file, "wb+");
  if (retain_buffer == nullptr) {
    fprintf(stderr, "Failed to create retain file : %s\n", rb_file);
    return;
  }
  save_failed = false;
  stream_position = 0;
  uint8_t sizes[8];
  put_le32(sizes, retain_info.retain_size);
  put_le32(sizes + 4, retain_info.hash_size);
  write_save_bytes(sizes, sizeof sizes);
  write_save_bytes(retain_info.hash_bytes, retain_info.hash_size);
}

KARVON_API void Retain(uint32_t offset, uint32_t count, void *p) {
  if (retain_buffer == nullptr)
    return;
  retain_crc = GenerateCRC32Sum(p, count, retain_crc);
  long position = data_position(offset);
  if (position < 0 || !seek_to(position)) {
    save_failed = true;
    return;
  }
  write_save_bytes(p, count);
}

KARVON_API void Remind(uint32_t offset, uint32_t count, void *p) {
  if (retain_buffer == nullptr)
    return;
  long position = data_position(offset);
  if (position < 0 || !seek_to(position))
    return;
  size_t got = fread(p, 1, count, retain_buffer);
  stream_position = got == count ? stream_position + static_cast<long>(count) : -1;
}

KARVON_API void ValidateRetainBuffer(void) {
  if (retain_buffer == nullptr)
    return;
  uint8_t crc[4];
  put_le32(crc, retain_crc);
  if (fseek(retain_buffer, 0, SEEK_END) != 0 || fwrite(crc, 1, 4, retain_buffer) != 4)
    save_failed = true;
  if (fflush(retain_buffer) != 0 || (sync_enabled && !sync_stream(retain_buffer)))
    save_failed = true;
  if (fclose(retain_buffer) != 0)
    save_failed = true;
  retain_buffer = nullptr;
  stream_position = -1;
  if (!save_failed && sync_enabled && !sync_directory())
    save_failed = true;
  if (save_failed) {
    report_failed_save();
    return;
  }
  main_file_complete = true;
#ifdef KARVON_TEST_SEAMS
  if (retain_save_completed != nullptr)
    retain_save_completed();
#endif
}

}  // extern "C"
