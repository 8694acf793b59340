// The process image between the generated code and the runtime: what a program with located
// variables hands over (its layout, the cells of its points, storage sized for its areas), and
// the steps of the exchange that the exported functions and the scan cycle call. A program
// without located variables never includes it, and the scan cycle then exchanges nothing.
#ifndef KARVON_RUNTIME_IO_IMAGE_H
#define KARVON_RUNTIME_IO_IMAGE_H

#include <cstdint>

#include "karvon_io.h"

// The exchange's storage for areas of these sizes: three input images (the drivers fill one
// while the PLC thread reads another and the third holds the latest complete one), the PLC
// thread's own %Q and %M, and the copy of them the drivers read. Each image starts 8-aligned.
constexpr uint32_t io_round8(uint32_t n) { return (n + 7u) & ~7u; }
constexpr uint32_t io_storage_bytes(uint32_t input, uint32_t output, uint32_t memory) {
  return 3 * io_round8(input) + 2 * io_round8(output + memory);
}

struct IoMap {
  const karvon_io_layout *layout;
  void *const *cells;  // the cell of each point, in the layout's order
  uint8_t *storage;    // io_storage_bytes of the layout's areas, 8-aligned, zero at load
};

// config_init__, once every initial value is written: the scan cycle exchanges the map's
// image from now on, and the published outputs are the initial ones.
void io_attach(const IoMap *map);

// The exported functions of karvon_io.h, over the program's map.
int io_write_inputs(const IoMap *map, const uint8_t *image, uint32_t size);
int io_write_memory(const IoMap *map, uint32_t offset, const uint8_t *bytes, uint32_t size);
int io_read_outputs(const IoMap *map, uint8_t *image, uint32_t size, uint64_t *cycle);

// The scan cycle, on the PLC thread: the latest inputs and the memory writes into the cells
// before the program runs, the outputs published after it. Nothing without an attached map.
void io_take_inputs();
void io_publish_outputs();

#endif  // KARVON_RUNTIME_IO_IMAGE_H
