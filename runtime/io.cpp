// The process image: input images handed from the drivers to the PLC thread, memory writes
// queued for the next cycle, and the output image published after every cycle. The PLC thread
// never waits here: it swaps an index and copies, and a driver that is busy at the same moment
// only makes it keep the image it has.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "runtime/internal.h"
#include "runtime/io_image.h"

static_assert(std::endian::native == std::endian::little,
              "the image is little-endian and copied into the cells as it lies");

// ---- the areas of the attached program --------------------------------------------------------

static const IoMap *attached = nullptr;

struct Areas {
  uint8_t *inputs[3];  // the triple buffer's three images
  uint8_t *work;       // the PLC thread's %Q then %M
  uint8_t *shared;     // the last published %Q then %M
  uint32_t input_bytes, output_bytes, memory_bytes;
};

static Areas areas_of(const IoMap *map) {
  const karvon_io_layout &l = *map->layout;
  uint32_t in = io_round8(l.input_bytes), out = io_round8(l.output_bytes + l.memory_bytes);
  uint8_t *s = map->storage;
  return Areas{{s, s + in, s + 2 * in}, s + 3 * in,     s + 3 * in + out,
               l.input_bytes,           l.output_bytes, l.memory_bytes};
}

// ---- inputs: a triple buffer ------------------------------------------------------------------
// Three images: the PLC thread reads `front`, a driver fills `back`, and the word below names
// the third, the latest complete one, with kFresh while the PLC thread has not taken it yet.
// Each side swaps its own image for that one, so neither ever sees an image being written.
static constexpr uint32_t kFresh = 4;
static std::atomic<uint32_t> input_middle{1};
static uint32_t input_front = 0;  // PLC thread's
static uint32_t input_back = 2;   // the driver's, under input_writer

// Drivers of one host are serialised by the host; a second thread that still comes in waits
// here (on its own side, the PLC thread never takes these).
class WriterTurn {
 public:
  explicit WriterTurn(std::atomic_flag &f) : flag_(f) {
    while (flag_.test_and_set(std::memory_order_acquire))
      SwitchToThread();
  }
  ~WriterTurn() { flag_.clear(std::memory_order_release); }
  WriterTurn(const WriterTurn &) = delete;
  WriterTurn &operator=(const WriterTurn &) = delete;

 private:
  std::atomic_flag &flag_;
};
static std::atomic_flag input_writer = ATOMIC_FLAG_INIT;
static std::atomic_flag memory_writer = ATOMIC_FLAG_INIT;

int io_write_inputs(const IoMap *map, const uint8_t *image, uint32_t size) {
  Areas a = areas_of(map);
  if (size != a.input_bytes || (size != 0 && image == nullptr))
    return -1;
  WriterTurn turn(input_writer);
  if (size != 0)
    memcpy(a.inputs[input_back], image, size);
  input_back = input_middle.exchange(input_back | kFresh, std::memory_order_acq_rel) & 3u;
  return 0;
}

static const uint8_t *take_latest_inputs(const Areas &a) {
  if (input_middle.load(std::memory_order_relaxed) & kFresh)
    input_front = input_middle.exchange(input_front, std::memory_order_acq_rel) & 3u;
  return a.inputs[input_front];
}

// ---- memory writes: a queue from one driver to the PLC thread ---------------------------------

struct MemoryWrite {
  uint32_t offset, size;
  uint8_t bytes[KARVON_IO_MEMORY_WRITE_MAX];
};
static MemoryWrite memory_queue[KARVON_IO_MEMORY_QUEUE];
// Writes queued and writes applied, counting on for ever; the slot is the count modulo the
// queue's length.
static std::atomic<uint32_t> memory_queued{0};
static std::atomic<uint32_t> memory_applied{0};

int io_write_memory(const IoMap *map, uint32_t offset, const uint8_t *bytes, uint32_t size) {
  uint32_t area = map->layout->memory_bytes;
  if (size == 0 || size > KARVON_IO_MEMORY_WRITE_MAX || bytes == nullptr || offset > area ||
      size > area - offset)
    return -1;
  WriterTurn turn(memory_writer);
  uint32_t queued = memory_queued.load(std::memory_order_relaxed);
  if (queued - memory_applied.load(std::memory_order_acquire) >= KARVON_IO_MEMORY_QUEUE)
    return -1;
  MemoryWrite &w = memory_queue[queued % KARVON_IO_MEMORY_QUEUE];
  w.offset = offset;
  w.size = size;
  memcpy(w.bytes, bytes, size);
  memory_queued.store(queued + 1, std::memory_order_release);
  return 0;
}

static void apply_memory_writes(const Areas &a) {
  uint8_t *memory = a.work + a.output_bytes;
  uint32_t applied = memory_applied.load(std::memory_order_relaxed);
  uint32_t queued = memory_queued.load(std::memory_order_acquire);
  for (; applied != queued; ++applied) {
    const MemoryWrite &w = memory_queue[applied % KARVON_IO_MEMORY_QUEUE];
    memcpy(memory + w.offset, w.bytes, w.size);
  }
  memory_applied.store(applied, std::memory_order_release);
}

// ---- outputs: a sequence counter --------------------------------------------------------------
// The PLC thread makes the counter odd, copies, makes it even again; a reader copies between
// two even readings of the same value, or tries again. Every word is copied atomically, so a
// reader that overlaps a copy reads a mix it then throws away rather than a torn word.
static std::atomic<uint32_t> output_sequence{0};
static uint32_t published_cycle[2];  // low and high word, under the counter
static uint64_t cycle_count = 0;     // PLC thread's

static uint32_t words_of(uint32_t bytes) { return (bytes + 3) / 4; }

static void publish(const Areas &a) {
  uint32_t n = words_of(a.output_bytes + a.memory_bytes);
  uint32_t s = output_sequence.load(std::memory_order_relaxed);
  output_sequence.store(s + 1, std::memory_order_relaxed);
  // Each store releases, so a reader that sees any of them sees the odd counter before it.
  auto *to = reinterpret_cast<uint32_t *>(a.shared);
  const auto *from = reinterpret_cast<const uint32_t *>(a.work);
  for (uint32_t i = 0; i < n; ++i)
    std::atomic_ref<uint32_t>(to[i]).store(from[i], std::memory_order_release);
  std::atomic_ref<uint32_t>(published_cycle[0])
      .store(static_cast<uint32_t>(cycle_count), std::memory_order_release);
  std::atomic_ref<uint32_t>(published_cycle[1])
      .store(static_cast<uint32_t>(cycle_count >> 32), std::memory_order_release);
  output_sequence.store(s + 2, std::memory_order_release);
}

int io_read_outputs(const IoMap *map, uint8_t *image, uint32_t size, uint64_t *cycle) {
  Areas a = areas_of(map);
  uint32_t bytes = a.output_bytes + a.memory_bytes;
  if (size != bytes || (size != 0 && image == nullptr))
    return -1;
  auto *from = reinterpret_cast<uint32_t *>(a.shared);
  for (;;) {
    uint32_t before = output_sequence.load(std::memory_order_acquire);
    if (before & 1u) {
      SwitchToThread();
      continue;
    }
    // Acquire loads: the counter's second reading cannot move before them.
    uint32_t whole = bytes / 4;
    for (uint32_t i = 0; i < whole; ++i) {
      uint32_t word = std::atomic_ref<uint32_t>(from[i]).load(std::memory_order_acquire);
      memcpy(image + 4 * i, &word, 4);
    }
    if (bytes % 4 != 0) {
      uint32_t word = std::atomic_ref<uint32_t>(from[whole]).load(std::memory_order_acquire);
      memcpy(image + 4 * whole, &word, bytes % 4);
    }
    uint64_t low = std::atomic_ref<uint32_t>(published_cycle[0]).load(std::memory_order_acquire);
    uint64_t high = std::atomic_ref<uint32_t>(published_cycle[1]).load(std::memory_order_acquire);
    if (output_sequence.load(std::memory_order_relaxed) == before) {
      if (cycle != nullptr)
        *cycle = low | high << 32;
      return 0;
    }
  }
}

// The start restores retained values into the cells after config_init__ has attached the map:
// the first cycle takes %M from the cells, as they are then, before the memory writes.
static bool memory_from_cells = false;

void io_attach(const IoMap *map) {
  attached = map;
  Areas a = areas_of(map);
  // The outputs start as the program's initial values, and so does %M, which the cells read
  // back at every cycle's start.
  memset(a.work, 0, a.output_bytes + a.memory_bytes);
  map->cells_out(a.work, a.work + a.output_bytes);
  cycle_count = plc_current_tick();
  publish(a);
  memory_from_cells = true;
}

void io_take_inputs() {
  const IoMap *map = attached;
  if (map == nullptr)
    return;
  Areas a = areas_of(map);
  const uint8_t *inputs = take_latest_inputs(a);
  if (memory_from_cells) {
    map->cells_out(a.work, a.work + a.output_bytes);
    memory_from_cells = false;
  }
  apply_memory_writes(a);
  map->cells_in(inputs, a.work + a.output_bytes);
}

void io_publish_outputs() {
  const IoMap *map = attached;
  if (map == nullptr)
    return;
  Areas a = areas_of(map);
  map->cells_out(a.work, a.work + a.output_bytes);
  ++cycle_count;
  publish(a);
}
