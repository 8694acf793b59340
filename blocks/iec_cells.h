// Storage of every IEC variable: the value (or a pointer to it) with one flags byte directly
// behind it, where the debugger looks for it.
#ifndef KARVON_BLOCKS_IEC_CELLS_H
#define KARVON_BLOCKS_IEC_CELLS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "karvon.h"

// STRING value: a length (read as signed everywhere) and 126 characters, no terminator.
struct IecString {
  int8_t length;
  char chars[126];
};
static_assert(sizeof(IecString) == 127);

template <typename T>
struct ValueCell {
  T value;
  uint8_t flags;
};

template <typename T>
struct ReferenceCell {
  T *target;
  uint8_t flags;
};

// The debugger reaches the flags byte as the cell's address plus the value's width.
static_assert(offsetof(ValueCell<uint8_t>, flags) == 1);
static_assert(offsetof(ValueCell<uint16_t>, flags) == 2);
static_assert(offsetof(ValueCell<uint32_t>, flags) == 4);
static_assert(offsetof(ValueCell<uint64_t>, flags) == 8);
static_assert(offsetof(ValueCell<double>, flags) == 8);
static_assert(offsetof(ValueCell<IecString>, flags) == 127);
static_assert(offsetof(ReferenceCell<uint16_t>, flags) == sizeof(void *));

using BoolCell = ValueCell<IEC_BOOL>;
using UintCell = ValueCell<uint16_t>;
using DintCell = ValueCell<int32_t>;
using StringCell = ValueCell<IecString>;

// The debugger sets and clears the forced bit from a host thread while the program runs.
template <typename Cell>
inline bool cell_forced(Cell &cell) {
  return (std::atomic_ref<uint8_t>(cell.flags).load(std::memory_order_relaxed) & CELL_FORCED) != 0;
}

// The assignment rule: a store into a forced cell is skipped, and its right-hand side is not
// evaluated. Use it as IEC_STORE(cell, expression).
#define IEC_STORE(cell, ...)        \
  do {                              \
    if (!cell_forced(cell))         \
      (cell).value = (__VA_ARGS__); \
  } while (0)

// The init rule: the initial value is written even into a forced cell; retain only ever adds
// CELL_RETAIN, it never clears a bit.
template <typename Cell, typename V>
inline void iec_init(Cell &cell, const V &initial, IEC_BOOL retain) {
  cell.value = initial;
  if (retain)
    cell.flags |= CELL_RETAIN;
}

inline void iec_init(StringCell &cell, IEC_BOOL retain) {
  std::memset(&cell.value, 0, sizeof cell.value);
  if (retain)
    cell.flags |= CELL_RETAIN;
}

inline IEC_BOOL iec_bool(bool b) { return b ? 1 : 0; }

#endif  // KARVON_BLOCKS_IEC_CELLS_H
