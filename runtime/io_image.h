// The process image between the generated code and the runtime: what a program with located
// variables hands over (its layout, its copies between the image and its cells, storage sized
// for its areas), and the steps of the exchange that the exported functions and the cycle
// call. A program without located variables never includes it and exchanges nothing.
#ifndef KARVON_RUNTIME_IO_IMAGE_H
#define KARVON_RUNTIME_IO_IMAGE_H

#include <cstdint>
#include <cstring>

#include "blocks/iec_cells.h"
#include "karvon_io.h"

// The generated copies, one call per located variable at its constant place: a value lies in
// the image as it lies in its cell (little-endian), a bit as the BOOL's 0 or 1. A forced cell
// keeps its forced value, which is what goes out.
template <typename T>
inline void io_in(ValueCell<T> &cell, const uint8_t *from) {
  if (!cell_forced(cell))
    std::memcpy(&cell.value, from, sizeof(T));
}
inline void io_bit_in(ValueCell<IEC_BOOL> &cell, uint8_t byte, unsigned bit) {
  if (!cell_forced(cell))
    cell.value = static_cast<IEC_BOOL>((byte >> bit) & 1u);
}
template <typename T>
inline void io_out(const ValueCell<T> &cell, uint8_t *to) {
  std::memcpy(to, &cell.value, sizeof(T));
}
inline void io_bit_out(const ValueCell<IEC_BOOL> &cell, uint8_t &byte, unsigned bit) {
  uint8_t mask = static_cast<uint8_t>(1u << bit);
  byte = static_cast<uint8_t>(cell.value ? byte | mask : byte & ~mask);
}

// The exchange's storage for areas of these sizes: three input images (the drivers fill one
// while the PLC thread reads another and the third holds the latest complete one), the PLC
// thread's own %Q and %M, and the copy of them the drivers read. Each image starts 8-aligned.
constexpr uint32_t io_round8(uint32_t n) { return (n + 7u) & ~7u; }
constexpr uint32_t io_storage_bytes(uint32_t input, uint32_t output, uint32_t memory) {
  return 3 * io_round8(input) + 2 * io_round8(output + memory);
}

struct IoMap {
  const karvon_io_layout *layout;
  // The inputs and %M into the cells; the outputs and %M out of them.
  void (*cells_in)(const uint8_t *inputs, const uint8_t *memory);
  void (*cells_out)(uint8_t *outputs, uint8_t *memory);
  uint8_t *storage;  // io_storage_bytes of the layout's areas, 8-aligned, zero at load
};

// config_init__, once every initial value is written: the scan cycle exchanges the map's
// image from now on, and the published outputs are the initial ones.
void io_attach(const IoMap *map);

// The exported functions of karvon_io.h, over the program's map.
int io_write_inputs(const IoMap *map, const uint8_t *image, uint32_t size);
int io_write_memory(const IoMap *map, uint32_t offset, const uint8_t *bytes, uint32_t size);
int io_read_outputs(const IoMap *map, uint8_t *image, uint32_t size, uint64_t *cycle);

// The cycle, on the PLC thread: config_run__ of a program with located variables takes the
// latest inputs and the memory writes into the cells before its tasks run, and publishes the
// outputs after them. Nothing without an attached map.
void io_take_inputs();
void io_publish_outputs();

#endif  // KARVON_RUNTIME_IO_IMAGE_H
