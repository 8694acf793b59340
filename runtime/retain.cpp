// Retained variables: the plan of what is retained, the retain file, its CRC-32 and
// build-identifier checks, and the save and restore cycle.
//
// Two files keep the retained data: the main file and the backup. At every instant one of
// them holds a complete save, the newest or the one before it. A save writes a new file under a
// temporary name, created anew (so never through a name someone else put in the directory,
// such as a link to another file), and syncs it; only then does it move the main file to the
// backup name, when that main file is known to be complete (validated at start-up, or written
// by an earlier save of this run; otherwise the backup is the good copy and stays), and rename
// the new file to the main name. A save counts as complete only once its bytes and the names
// are on stable storage. Reading, a link or anything else than a regular file in place of a
// retain file counts as no file. A failed save says why, and the host can ask how many failed.
//
// While the PLC runs, the scan cycle's saves cost it no file I/O: its save bracket copies the
// values into an image, and a writer thread of this unit writes the image to the files. Two
// images, allocated at start. The PLC thread fills image 0 unless the writer is still writing
// it, so in a run where saves come a second apart the scan cycle copies into one image that
// stays in its core's cache; the writer only reads it. A save that comes due while the writer
// is busy goes to the other image, and one that finds its image still waiting replaces it, so
// the writer always goes on with the newest. Outside a run (no writer) the bracket writes the
// file itself, synchronously, as a host calling it directly expects.
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "karvon.h"
#include "platform/win32.h"
#include "runtime/internal.h"

#ifdef KARVON_TEST_SEAMS
#include "platform/test_hooks.h"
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
// Used by one saving thread at a time: the caller of the bracket, or the writer while it runs.
bool main_file_complete = false;
// The save in progress has failed, and why (its first failure); same thread as above.
bool save_failed = false;
char save_reason[128] = "";
// Where retain_buffer stands, or -1 when unknown; saves skip the seek when writing on.
long stream_position = -1;
bool sync_enabled = true;
// The data area's size as retain_set_size set it.
uint32_t handed_size = 0;

// Where a save writes before its file takes the main name.
constexpr char kTempFile[] = "retain_buffer_file.tmp";
constexpr char kCreateFailed[] = "Failed to create retain file";
constexpr char kWriteFailed[] = "Failed to write retain file";

// The saves that failed since the start and the reason of the latest, for GetRetainFailures
// on any host thread. One saving thread writes them; the sequence count is odd while the text
// changes, so that a reader never takes half of one reason and half of another.
uint32_t failure_sequence = 0;
uint32_t failure_count = 0;
char failure_text[sizeof save_reason] = "";

// Each character is stored with release and loaded with acquire, in place of fences (which
// ThreadSanitizer does not follow): a reader that sees a character of the new text sees the
// odd count before it, and its second read of the count cannot come before the characters.
void publish_failure(const char *reason) {
  std::atomic_ref<uint32_t> sequence(failure_sequence);
  const uint32_t s = sequence.load(std::memory_order_relaxed);
  sequence.store(s + 1, std::memory_order_relaxed);
  bool ended = false;
  for (size_t i = 0; i < sizeof failure_text; ++i) {
    ended = ended || reason[i] == '\0' || i + 1 == sizeof failure_text;
    std::atomic_ref<char>(failure_text[i])
        .store(ended ? '\0' : reason[i], std::memory_order_release);
  }
  std::atomic_ref<uint32_t>(failure_count).fetch_add(1, std::memory_order_release);
  sequence.store(s + 2, std::memory_order_release);
}

void start_save_record() {
  save_failed = false;
  save_reason[0] = '\0';
}

// Records why the save fails, from the call that just failed; `what` names the file when it is
// not the main one.
void fail_save(const char *what = "") {
  if (save_failed)
    return;
  save_failed = true;
  char text[96];
  karvon_failure_text(text, sizeof text);
  snprintf(save_reason, sizeof save_reason, "%s%s", what, text);
}

void fail_save_because(const char *reason) {
  if (save_failed)
    return;
  save_failed = true;
  snprintf(save_reason, sizeof save_reason, "%s", reason);
}

// Once per failed save: standard error, and the count and reason the host reads.
void report_failed_save(const char *message) {
  fprintf(stderr, "%s : %s (%s)\n", message, rb_file, save_reason);
  publish_failure(save_reason);
}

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

// The request lies inside the data area of the running build.
bool inside_data_area(uint32_t offset, uint32_t count) {
  return uint64_t{offset} + count <= retain_info.retain_size;
}

// Position of `offset` within the data area, or -1 when it lies beyond what a stream reaches.
long data_position(uint32_t offset) {
  uint64_t position = static_cast<uint64_t>(retain_info.header_offset) + offset;
  return position > static_cast<uint64_t>(LONG_MAX) ? -1 : static_cast<long>(position);
}

// False, with the reason recorded, when the bytes did not all reach the stream.
bool write_bytes(FILE *stream, const void *bytes, uint32_t count) {
  if (count == 0 || karvon_write_file(bytes, count, stream) == count)
    return true;
  fail_save();
  return false;
}

void write_save_bytes(const void *bytes, uint32_t count) {
  if (!write_bytes(retain_buffer, bytes, count)) {
    stream_position = -1;
    return;
  }
  if (stream_position >= 0)
    stream_position += static_cast<long>(count);
}

// Pushes what the stream has flushed to stable storage.
bool sync_stream(FILE *stream) { return _commit(_fileno(stream)) == 0; }

// Makes the names in the working directory (a rename, a new file) durable.
bool sync_directory() { return karvon_commit_directory(".") == 0; }

// The start of every save: creates the temporary file and writes the header. Null, with the
// failure reported, when the save cannot go on.
FILE *begin_save_file() {
  start_save_record();
  FILE *stream = karvon_create_private(kTempFile);
  if (stream == nullptr && errno == EEXIST) {
    // Left by a save cut short, or put there by someone else: the name goes (a link itself,
    // never what it points at) and the file is created again.
    remove(kTempFile);
    stream = karvon_create_private(kTempFile);
  }
  if (stream == nullptr) {
    fail_save();
    report_failed_save(kCreateFailed);
    return nullptr;
  }
  uint8_t sizes[8];
  put_le32(sizes, retain_info.retain_size);
  put_le32(sizes + 4, retain_info.hash_size);
  if (!write_bytes(stream, sizes, sizeof sizes) ||
      !write_bytes(stream, retain_info.hash_bytes, retain_info.hash_size)) {
    fclose(stream);
    remove(kTempFile);
    report_failed_save(kWriteFailed);
    return nullptr;
  }
  return stream;
}

#ifdef KARVON_TEST_SEAMS
void report_completed_save(const void *data, uint32_t size) {
  if (retain_save_completed != nullptr)
    retain_save_completed(data, size);
}
#else
void report_completed_save(const void *, uint32_t) {}
#endif

// The complete temporary file becomes the main file; a complete main file becomes the backup
// first. A crash at any point leaves one complete save under the main or the backup name.
void commit_save_file() {
  if (main_file_complete && karvon_replace_file(rb_file, rb_file_bckp) != 0 && errno != ENOENT) {
    // The main file stays the newest complete save.
    fail_save("retain_buffer_file.bak: ");
    return;
  }
  // (ENOENT: the main file was removed behind our back; the backup is all there is.)
  main_file_complete = false;
  if (karvon_replace_file(kTempFile, rb_file) != 0) {
    fail_save();
    return;
  }
  if (sync_enabled && !sync_directory())
    fail_save();
}

// The end of every save: appends the CRC, pushes everything to stable storage, closes and
// gives the file the main name. Only then does the new main file count as complete.
void finish_save_file(FILE *stream, uint32_t crc, const void *data, uint32_t size) {
  uint8_t crc_bytes[4];
  put_le32(crc_bytes, crc);
  if (!save_failed && fseek(stream, 0, SEEK_END) != 0)
    fail_save();
  if (!save_failed)
    write_bytes(stream, crc_bytes, 4);
  if (fflush(stream) != 0)
    fail_save();
  else if (sync_enabled && !sync_stream(stream))
    fail_save();
  if (fclose(stream) != 0)
    fail_save();
  if (!save_failed)
    commit_save_file();
  if (save_failed) {
    remove(kTempFile);
    report_failed_save(kWriteFailed);
    return;
  }
  main_file_complete = true;
  report_completed_save(data, size);
}

// ---- saves through the writer thread ------------------------------------------------------

// The retained values of one save, as the bracket handed them over.
struct SaveImage {
  uint8_t *data;      // retain_size bytes
  uint32_t end;       // the end of the bytes handed over, counted from the area's start
  uint32_t next;      // where a call continuing the ones before it starts
  bool in_order;      // every call so far continued the one before it, from offset 0
  uint32_t call_crc;  // once out of order: the running CRC of the calls, header included
  bool failed;        // a call reached outside the data area
  uint32_t sequence;  // counts the images handed over
};

SaveImage images[2];
uint8_t *image_block = nullptr;
// The writer runs, between retain_writer_start and retain_writer_stop: the bracket fills
// images. Set and cleared while no PLC thread runs.
bool writer_running = false;
HANDLE writer_thread = nullptr;
HANDLE writer_wake = nullptr;  // given with every image handed over
HANDLE writer_done = nullptr;  // given by the writer after every image it has dealt with
bool writer_stop_requested = false;

// Shared, one word so that taking an image and holding it are one step: bits 0-1 the image
// waiting for the writer, bits 2-3 the one the writer is writing, kNoImage for none.
constexpr uint32_t kNoImage = 3;
uint32_t image_states = kNoImage | kNoImage << 2;

constexpr uint32_t waiting_of(uint32_t states) { return states & 3u; }
constexpr uint32_t held_of(uint32_t states) { return states >> 2 & 3u; }
constexpr uint32_t with_waiting(uint32_t states, uint32_t slot) { return (states & ~3u) | slot; }
constexpr uint32_t with_held(uint32_t states, uint32_t slot) {
  return (states & ~(3u << 2)) | slot << 2;
}

// The PLC thread's side.
uint32_t filling_slot = 0;
bool image_save_open = false;
uint32_t images_handed_over = 0;
// Shared: the sequence of the last image the writer dealt with.
uint32_t images_written = 0;

std::atomic_ref<uint32_t> shared(uint32_t &word) { return std::atomic_ref<uint32_t>(word); }

// The CRC a file of this image gets: the calls' own when they came out of order, so that such
// a save fails the start-up test as the synchronous one does.
uint32_t image_crc(const SaveImage &image) {
  if (!image.in_order)
    return image.call_crc;
  return GenerateCRC32Sum(image.data, image.end, retain_info.header_crc);
}

constexpr char kOutsideDataArea[] = "a value reached outside the data area";

void write_image(const SaveImage &image) {
  if (image.failed) {
    start_save_record();
    fail_save_because(kOutsideDataArea);
    report_failed_save(kWriteFailed);
    return;
  }
  FILE *stream = begin_save_file();
  if (stream == nullptr)
    return;
  uint32_t crc = image_crc(image);
  std::atomic_ref<uint32_t>(retain_crc).store(crc, std::memory_order_relaxed);
  write_bytes(stream, image.data, image.end);
  finish_save_file(stream, crc, image.data, image.end);
}

// Takes the waiting image for writing; kNoImage when none waits.
uint32_t take_waiting_image() {
  std::atomic_ref<uint32_t> states(image_states);
  uint32_t seen = states.load(std::memory_order_acquire);
  for (;;) {
    const uint32_t slot = waiting_of(seen);
    if (slot == kNoImage)
      return kNoImage;
    if (states.compare_exchange_weak(seen, with_held(with_waiting(seen, kNoImage), slot),
                                     std::memory_order_acquire, std::memory_order_acquire))
      return slot;
  }
}

// The PLC thread may fill the written image again from here on. kNoImage is all ones, so
// setting its bits clears the hold whatever the PLC thread does to the waiting bits meanwhile.
void release_written_image() {
  static_assert(kNoImage == 3u);
  std::atomic_ref<uint32_t>(image_states).fetch_or(kNoImage << 2, std::memory_order_release);
}

// Writes the waiting image while there is one: the writer's loop, and the stopping thread's
// once the writer has ended.
void write_waiting_images() {
  for (uint32_t slot; (slot = take_waiting_image()) != kNoImage;) {
    write_image(images[slot]);
    const uint32_t sequence = images[slot].sequence;
    release_written_image();
    shared(images_written).store(sequence, std::memory_order_release);
    if (writer_done != nullptr)
      ReleaseSemaphore(writer_done, 1, nullptr);
  }
}

DWORD WINAPI writer_main(LPVOID) {
  for (;;) {
    // Read before the images: a stop is requested only after the final image was handed over.
    bool stopping = std::atomic_ref<bool>(writer_stop_requested).load(std::memory_order_acquire);
    write_waiting_images();
    if (stopping)
      return 0;
    if (WaitForSingleObject(writer_wake, INFINITE) != WAIT_OBJECT_0) {
      // The stop writes what is still waiting.
      char text[64];
      int length = snprintf(text, sizeof text, "Retain writer wait failed (%d)",
                            static_cast<int>(GetLastError()));
      LogMessage(0, text, static_cast<uint32_t>(length));
      return 1;
    }
  }
}

void free_writer_resources() {
  if (writer_thread != nullptr)
    CloseHandle(writer_thread);
  if (writer_wake != nullptr)
    CloseHandle(writer_wake);
  if (writer_done != nullptr)
    CloseHandle(writer_done);
  writer_thread = writer_wake = writer_done = nullptr;
  if (image_block != nullptr)
    HeapFree(GetProcessHeap(), 0, image_block);
  image_block = nullptr;
}

// Image 0 unless the writer holds it. An image still waiting is taken back, the newer save
// replacing it; should the writer take it first, the other image is free.
uint32_t claim_image() {
  std::atomic_ref<uint32_t> states(image_states);
  uint32_t seen = states.load(std::memory_order_acquire);
  for (;;) {
    const uint32_t slot = held_of(seen) == 0 ? 1 : 0;
    if (waiting_of(seen) != slot)
      return slot;
    if (states.compare_exchange_weak(seen, with_waiting(seen, kNoImage), std::memory_order_acquire,
                                     std::memory_order_acquire))
      return slot;
  }
}

void open_image_save() {
  filling_slot = claim_image();
  SaveImage &image = images[filling_slot];
  image.end = 0;
  image.next = 0;
  image.in_order = true;
  image.failed = false;
  image_save_open = true;
}

void copy_into_image(uint32_t offset, uint32_t count, const void *p) {
  SaveImage &image = images[filling_slot];
  if (!inside_data_area(offset, count)) {
    image.failed = true;
    return;
  }
  if (image.in_order && offset != image.next) {
    // Rare: from here on the CRC follows the calls, as the file's would.
    image.call_crc = GenerateCRC32Sum(image.data, image.next, retain_info.header_crc);
    image.in_order = false;
  }
  if (!image.in_order)
    image.call_crc = GenerateCRC32Sum(p, count, image.call_crc);
  if (count > 0)
    memcpy(image.data + offset, p, count);
  image.next = offset + count;
  if (image.next > image.end)
    image.end = image.next;
}

// The plan: the retained variables, from the table at start or as a test installed them.
const RetainedCell *plan_cells = nullptr;
uint32_t plan_count = 0;
// The plan lies inside the data area, every variable right behind the one before it from
// offset 0, as the start lays them out: a save copies it straight into the image, and the
// image ends up as the Retain calls in order would leave it. Decided while no PLC thread runs.
bool plan_fits = false;
uint32_t plan_end = 0;

// The plan as a save walks it. Runs of variables held in place, each of one width and lying
// at one distance from the next in memory (the elements of an array, a block's fields of one
// type), copied by a loop of fixed-width copies per run; the variables left on their own (a
// program's scalars of mixed types) in one array per width, a load and a store each. A
// reference form's variable, whose target a force may change, and one of an odd width go
// through the general path.
struct PlanRun {
  const uint8_t *from;  // the first value, or for the general path the plan's own entry
  uint32_t offset;      // of the first value in the data area
  uint32_t count;
  uint32_t stride;  // from one value to the next in memory
  uint32_t width;   // 1, 2, 4 or 8, or 0 for the general path
};
struct PlanCopy {
  const uint8_t *from;  // the value, or for the general path the plan's own entry
  uint32_t offset;
};
// The groups of variables left on their own: one per width, then the general path.
enum PlanGroup : uint32_t { kWidth1, kWidth2, kWidth4, kWidth8, kGeneral, kPlanGroups };

// The shortest run copied as one.
constexpr uint32_t kShortestRun = 8;
PlanRun *plan_runs = nullptr;
uint32_t plan_run_count = 0;
PlanCopy *plan_singles = nullptr;
uint32_t plan_group_start[kPlanGroups + 1] = {};

uint32_t copy_width_of(const RetainedCell &c) {
  if (c.by_reference)
    return 0;
  return c.width == 1 || c.width == 2 || c.width == 4 || c.width == 8 ? c.width : 0;
}

PlanGroup group_of(uint32_t width) {
  switch (width) {
    case 1: return kWidth1;
    case 2: return kWidth2;
    case 4: return kWidth4;
    case 8: return kWidth8;
    default: return kGeneral;
  }
}

// `c` continues `run`: right behind it in the data area, at the run's distance in memory.
bool continues_run(PlanRun &run, const RetainedCell &c, uint32_t width) {
  if (width == 0 || run.width != width || uint64_t{run.offset} + run.count * width != c.offset)
    return false;
  const uint8_t *value = static_cast<const uint8_t *>(c.cell);
  if (value <= run.from)
    return false;
  const uintptr_t distance = static_cast<uintptr_t>(value - run.from);
  if (run.count == 1) {
    if (distance < width || distance > UINT32_MAX)
      return false;
    run.stride = static_cast<uint32_t>(distance);
    return true;
  }
  return distance == uintptr_t{run.stride} * run.count;
}

void free_plan_copies() {
  if (plan_runs != nullptr)
    HeapFree(GetProcessHeap(), 0, plan_runs);
  if (plan_singles != nullptr)
    HeapFree(GetProcessHeap(), 0, plan_singles);
  plan_runs = nullptr;
  plan_singles = nullptr;
  plan_run_count = 0;
  for (uint32_t &start : plan_group_start)
    start = 0;
}

// Gathers the plan into runs and variables on their own; false when there is no room.
bool build_plan_copies() {
  free_plan_copies();
  if (plan_count == 0)
    return true;
  plan_runs =
      static_cast<PlanRun *>(HeapAlloc(GetProcessHeap(), 0, size_t{plan_count} * sizeof(PlanRun)));
  plan_singles = static_cast<PlanCopy *>(
      HeapAlloc(GetProcessHeap(), 0, size_t{plan_count} * sizeof(PlanCopy)));
  if (plan_runs == nullptr || plan_singles == nullptr) {
    free_plan_copies();
    return false;
  }
  uint32_t found = 0;
  for (uint32_t i = 0; i < plan_count; ++i) {
    const RetainedCell &c = plan_cells[i];
    const uint32_t width = copy_width_of(c);
    if (found > 0 && continues_run(plan_runs[found - 1], c, width)) {
      ++plan_runs[found - 1].count;
      continue;
    }
    const void *from = width == 0 ? static_cast<const void *>(&c) : c.cell;
    plan_runs[found++] = PlanRun{static_cast<const uint8_t *>(from), c.offset, 1, width, width};
  }
  // Short runs are taken apart: the end of a run's loop is a branch the processor cannot
  // predict when runs of a few come one after the other, and it costs more than the loop
  // saves. Their variables go to their width's group, keeping their order.
  auto stays_a_run = [](const PlanRun &run) { return run.count >= kShortestRun; };
  uint32_t next[kPlanGroups] = {};
  for (uint32_t r = 0; r < found; ++r)
    if (!stays_a_run(plan_runs[r]))
      next[group_of(plan_runs[r].width)] += plan_runs[r].count;
  for (uint32_t g = 0, start = 0; g < kPlanGroups; ++g) {
    plan_group_start[g] = start;
    start += next[g];
    next[g] = plan_group_start[g];
    plan_group_start[g + 1] = start;
  }
  for (uint32_t r = 0; r < found; ++r) {
    const PlanRun run = plan_runs[r];
    if (stays_a_run(run)) {
      plan_runs[plan_run_count++] = run;
      continue;
    }
    PlanCopy *to = plan_singles + next[group_of(run.width)];
    for (uint32_t k = 0; k < run.count; ++k)
      to[k] = PlanCopy{run.from + size_t{k} * run.stride, run.offset + k * run.width};
    next[group_of(run.width)] += run.count;
  }
  return true;
}

void check_plan() {
  plan_fits = false;
  plan_end = 0;
  uint64_t next = 0;
  for (uint32_t i = 0; i < plan_count; ++i) {
    if (plan_cells[i].offset != next)
      return;
    next += plan_cells[i].width;
  }
  if (next > retain_info.retain_size || !build_plan_copies())
    return;
  plan_end = static_cast<uint32_t>(next);
  plan_fits = true;
}

template <uint32_t width>
void copy_run(uint8_t *data, const PlanRun &run) {
  const uint8_t *from = run.from;
  uint8_t *to = data + run.offset;
  for (uint32_t n = run.count; n != 0; --n, from += run.stride, to += width)
    memcpy(to, from, width);
}

template <uint32_t width>
void copy_singles(uint8_t *data, PlanGroup group) {
  const PlanCopy *c = plan_singles + plan_group_start[group];
  const PlanCopy *last = plan_singles + plan_group_start[group + 1];
  for (; c != last; ++c)
    memcpy(data + c->offset, c->from, width);
}

void copy_plan_into_image(SaveImage &image) {
  uint8_t *data = image.data;
  for (const PlanRun *run = plan_runs, *last = plan_runs + plan_run_count; run != last; ++run) {
    switch (run->width) {
      case 1: copy_run<1>(data, *run); break;
      case 2: copy_run<2>(data, *run); break;
      case 4: copy_run<4>(data, *run); break;
      default: copy_run<8>(data, *run); break;  // a run has a width of these four
    }
  }
  copy_singles<1>(data, kWidth1);
  copy_singles<2>(data, kWidth2);
  copy_singles<4>(data, kWidth4);
  copy_singles<8>(data, kWidth8);
  const PlanCopy *c = plan_singles + plan_group_start[kGeneral];
  const PlanCopy *last = plan_singles + plan_group_start[kPlanGroups];
  for (; c != last; ++c) {
    const auto &cell = *reinterpret_cast<const RetainedCell *>(c->from);
    memcpy(data + c->offset, retained_value(cell), cell.width);
  }
  image.next = plan_end;
  if (plan_end > image.end)
    image.end = plan_end;
}

void hand_image_over() {
  image_save_open = false;
  images[filling_slot].sequence = ++images_handed_over;
  std::atomic_ref<uint32_t> states(image_states);
  uint32_t seen = states.load(std::memory_order_relaxed);
  // Whatever still waits is older: this image takes its place.
  while (!states.compare_exchange_weak(seen, with_waiting(seen, filling_slot),
                                       std::memory_order_release, std::memory_order_relaxed)) {
  }
  ReleaseSemaphore(writer_wake, 1, nullptr);  // fails harmlessly when a wake is pending
}

// The file's data area is this build's: its stored retain size and its length say so. A file
// of another layout can pass the CRC and identifier tests (with no identifier, say), and
// restoring from it would hand out bytes that are not this build's values.
bool layout_matches() {
  uint8_t stored[4];
  stream_position = -1;
  if (fseek(retain_buffer, 0, SEEK_SET) != 0 || fread(stored, 1, 4, retain_buffer) != 4 ||
      get_le32(stored) != retain_info.retain_size)
    return false;
  const uint64_t expected = uint64_t{12} + retain_info.hash_size + retain_info.retain_size;
  if (fseek(retain_buffer, 0, SEEK_END) != 0)
    return false;
  long length = ftell(retain_buffer);
  return length >= 0 && static_cast<uint64_t>(length) == expected;
}

// retain_info for a data area of `retain_size` bytes and the current PLC_ID.
void build_header(uint32_t retain_size) {
  retain_writer_stop();  // it writes with the header about to be replaced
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
  retain_cycles_save = retain_size != 0 && header_usable;
}

// ---- the plan ------------------------------------------------------------------------------

// The table the plan is taken from, and the room it is taken into: the application's unless a
// test installed its own.
const VariableDescriptor *table_rows = nullptr;
uint32_t table_row_count = 0;
RetainedCell *table_room = nullptr;
uint32_t table_room_count = 0;
// What the last start took: the plan's entries lie in the room.
uint32_t taken_count = 0;
uint32_t taken_size = 0;

const VariableDescriptor *rows_in_use(uint32_t &count) {
  count = table_rows != nullptr ? table_row_count : dbgvardsc_count;
  return table_rows != nullptr ? table_rows : dbgvardsc;
}

bool retained_row(const VariableDescriptor &row) {
  return row.type < KARVON_TYPE_UNHANDLED &&
         (std::atomic_ref<uint8_t>(row_flags(row)).load(std::memory_order_relaxed) & CELL_RETAIN);
}

// Takes the rows retained now into the room. More of them than the room holds means the room
// was sized for another program: nothing is retained then, and no file is touched, rather than
// keeping a part of them in a layout the program never had.
void take_plan() {
  uint32_t count = 0;
  const VariableDescriptor *rows = rows_in_use(count);
  RetainedCell *room = table_rows != nullptr ? table_room : retain_plan_room;
  const uint32_t room_count = table_rows != nullptr ? table_room_count : retain_plan_room_count;
  uint32_t found = 0;
  uint64_t size = 0;
  for (uint32_t idx = 0; idx < count; ++idx) {
    const VariableDescriptor &row = rows[idx];
    if (!retained_row(row))
      continue;
    const uint32_t width = karvon_type_width(row.type);
    if (found < room_count)
      room[found] = RetainedCell{row.cell, static_cast<uint32_t>(size), width,
                                 static_cast<uint8_t>(row.type >= KARVON_FORM_REFERENCE)};
    ++found;
    size += width;
  }
  if (found > room_count || size > UINT32_MAX) {
    fprintf(stderr, "Retained variables beyond the plan's room (%u for %u) : none retained\n",
            static_cast<unsigned>(found), static_cast<unsigned>(room_count));
    found = 0;
    size = 0;
  }
  taken_count = found;
  taken_size = static_cast<uint32_t>(size);
  retain_set_plan(room, taken_count);
}

// After a start-up test that passed: reads the values back when it left a file open for it,
// then closes that file; every save opens one of its own. The offsets are the plan's own, so a
// host calling GetRetainSize meanwhile cannot move them.
void restore_plan() {
  if (retain_buffer != nullptr)
    for (uint32_t i = 0; i < plan_count; ++i) {
      const RetainedCell &c = plan_cells[i];
      Remind(c.offset, c.width, const_cast<void *>(retained_value(c)));
    }
  close_stream();
}

}  // namespace

bool retain_cycles_save = false;

void retain_use_table(const VariableDescriptor *rows, uint32_t count, RetainedCell *room,
                      uint32_t room_count) {
  table_rows = rows;
  table_row_count = rows != nullptr ? count : 0;
  table_room = rows != nullptr ? room : nullptr;
  table_room_count = rows != nullptr && room != nullptr ? room_count : 0;
  taken_count = 0;
  taken_size = 0;
  retain_set_plan(nullptr, 0);
}

void retain_start() {
  take_plan();
  retain_set_size(static_cast<uint32_t>(GetRetainSize()));
  InitRetain();
  if (CheckRetainBuffer()) {
    restore_plan();
    return;
  }
  static char invalid[] = "RETAIN memory invalid - defaults used";
  LogMessage(1, invalid, sizeof invalid);
}

void retain_save_cycle_now() {
  InValidateRetainBuffer();
  if (retain_save_open())
    retain_save_plan();
  ValidateRetainBuffer();
}

void retain_set_size(uint32_t retain_size) { handed_size = retain_size; }

void retain_set_sync(bool enabled) { sync_enabled = enabled; }

#ifdef KARVON_TEST_SEAMS
void (*retain_save_completed)(const void *data, uint32_t size) = nullptr;
#endif

bool retain_writer_start() {
  retain_writer_stop();
  close_stream();  // the restore's, if still open
  const uint32_t size = retain_info.retain_size;
  if (size == 0 || !header_usable)
    return false;  // nothing is ever saved
  // Two images, each on its own cache lines; only a 32-bit build can overflow.
  const uint64_t stride = (uint64_t{size} + 63) & ~uint64_t{63};
  if (stride * 2 + 64 <= SIZE_MAX)
    image_block = static_cast<uint8_t *>(HeapAlloc(GetProcessHeap(), 0, size_t(stride * 2 + 64)));
  writer_wake = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  writer_done = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  if (image_block != nullptr && writer_wake != nullptr && writer_done != nullptr) {
    uint8_t *first = image_block + (64 - reinterpret_cast<uintptr_t>(image_block) % 64) % 64;
    for (uint32_t slot = 0; slot < 2; ++slot)
      images[slot] = SaveImage{first + size_t(stride) * slot, 0, 0, true, 0, false, 0};
    filling_slot = 0;
    image_states = kNoImage | kNoImage << 2;
    images_handed_over = 0;
    images_written = 0;
    image_save_open = false;
    writer_stop_requested = false;
    check_plan();
    writer_thread = CreateThread(nullptr, 0, writer_main, nullptr, 0, nullptr);
  }
  if (writer_thread == nullptr) {
    fprintf(stderr, "Retain writer not started (%d) : saves on the PLC thread\n",
            static_cast<int>(GetLastError()));
    free_writer_resources();
    return false;
  }
  writer_running = true;
  return true;
}

void retain_writer_stop() {
  if (!writer_running)
    return;
  std::atomic_ref<bool>(writer_stop_requested).store(true, std::memory_order_release);
  ReleaseSemaphore(writer_wake, 1, nullptr);
  WaitForSingleObject(writer_thread, INFINITE);
  writer_running = false;
  image_save_open = false;
  // A writer that ended early leaves what is still waiting to this thread.
  write_waiting_images();
  free_writer_resources();
}

bool retain_writer_flush() {
  if (!writer_running)
    return true;
  const uint32_t newest = images_handed_over;
  while (shared(images_written).load(std::memory_order_acquire) != newest)
    if (WaitForSingleObject(writer_done, 30000) != WAIT_OBJECT_0)
      return false;
  return true;
}

void retain_set_plan(const RetainedCell *cells, uint32_t count) {
  plan_cells = cells;
  plan_count = cells != nullptr ? count : 0;
  check_plan();
}

void retain_save_plan() {
  if (writer_running && image_save_open) {
    SaveImage &image = images[filling_slot];
    // Calls a host made in this bracket before: the plan goes on through them, as its Retain
    // calls would.
    if (plan_fits && image.in_order && image.next == 0) {
      copy_plan_into_image(image);
      return;
    }
  }
  for (uint32_t i = 0; i < plan_count; ++i) {
    const RetainedCell &c = plan_cells[i];
    Retain(c.offset, c.width, const_cast<void *>(retained_value(c)));
  }
}

bool retain_save_open() { return writer_running ? image_save_open : retain_buffer != nullptr; }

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

KARVON_API void InitRetain(void) {
  build_header(handed_size);
  // No writer runs now (build_header stopped it): the count starts again with this run.
  std::atomic_ref<uint32_t>(failure_count).store(0, std::memory_order_relaxed);
}

KARVON_API uint32_t GetRetainFailures(char *reason, uint32_t size) {
  std::atomic_ref<uint32_t> sequence(failure_sequence);
  for (;;) {
    const uint32_t before = sequence.load(std::memory_order_acquire);
    if (before & 1u) {
      SwitchToThread();  // a reason is being written: a few stores
      continue;
    }
    const uint32_t count = std::atomic_ref<uint32_t>(failure_count).load(std::memory_order_acquire);
    for (uint32_t i = 0; reason != nullptr && i < size; ++i)
      reason[i] = i < sizeof failure_text
                      ? std::atomic_ref<char>(failure_text[i]).load(std::memory_order_acquire)
                      : '\0';
    if (sequence.load(std::memory_order_relaxed) != before)
      continue;
    if (reason != nullptr && size > 0)
      reason[size - 1] = '\0';
    return count;
  }
}

KARVON_API int GetRetainSize(void) {
  int size = static_cast<int>(taken_size);
  printf("Retain size %d \n", size);
  return size;
}

KARVON_API void CleanupRetain(void) {
  // The final save of a run is on disk before the header goes.
  retain_writer_stop();
  retain_cycles_save = false;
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
  // Only a regular file of that name: a link planted in its place is not followed.
  retain_buffer = karvon_open_regular(path);
  if (retain_buffer == nullptr)
    return 0;
  if (CheckFileCRC(retain_buffer) == 1 && CheckFilehash() == 1 && layout_matches())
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

// The second since the last save is measured on the monotonic clock: a wall clock set back
// must not hold the saves off until it has caught up again.
KARVON_API int RetainSaveNeeded(void) {
  static bool saved_before = false;  // the first decision after load saves
  static LONGLONG last_save = 0;     // performance-counter reading of the last positive decision
  static LONGLONG counts_per_second = 0;
  if (retain_info.retain_size == 0 || !header_usable)
    return 0;
  if (counts_per_second == 0) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    counts_per_second = frequency.QuadPart;
  }
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  if (!saved_before || now.QuadPart - last_save > counts_per_second || ForceSaveRetainReq()) {
    saved_before = true;
    last_save = now.QuadPart;
    return 1;
  }
  return 0;
}

KARVON_API void InValidateRetainBuffer(void) {
  if (RetainSaveNeeded() == 0)
    return;
  if (writer_running) {
    open_image_save();
    return;
  }
  // The restore's stream, if the caller left it open.
  close_stream();
  retain_crc = retain_info.header_crc;
  retain_buffer = begin_save_file();
  if (retain_buffer == nullptr)
    return;
  stream_position = static_cast<long>(retain_info.header_offset);
}

KARVON_API void Retain(uint32_t offset, uint32_t count, void *p) {
  if (writer_running) {
    if (image_save_open)
      copy_into_image(offset, count, p);
    return;
  }
  if (retain_buffer == nullptr)
    return;
  retain_crc = GenerateCRC32Sum(p, count, retain_crc);
  // Bytes beyond the data area would make a file of another layout, which no start accepts.
  long position = data_position(offset);
  if (!inside_data_area(offset, count) || position < 0) {
    fail_save_because(kOutsideDataArea);
    return;
  }
  if (!seek_to(position)) {
    fail_save();
    return;
  }
  write_save_bytes(p, count);
}

// Only whole requests inside the data area are served: the area's neighbours are the header
// and the CRC, never a value.
KARVON_API void Remind(uint32_t offset, uint32_t count, void *p) {
  if (retain_buffer == nullptr || !inside_data_area(offset, count))
    return;
  long position = data_position(offset);
  if (position < 0 || !seek_to(position))
    return;
  size_t got = fread(p, 1, count, retain_buffer);
  stream_position = got == count ? stream_position + static_cast<long>(count) : -1;
}

KARVON_API void ValidateRetainBuffer(void) {
  if (writer_running) {
    if (image_save_open)
      hand_image_over();
    return;
  }
  if (retain_buffer == nullptr)
    return;
  FILE *stream = retain_buffer;
  retain_buffer = nullptr;
  stream_position = -1;
  finish_save_file(stream, retain_crc, nullptr, 0);
}

}  // extern "C"
