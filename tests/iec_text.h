// Reading and writing IEC STRING cells as std::string in tests.
#ifndef KARVON_TESTS_IEC_TEXT_H
#define KARVON_TESTS_IEC_TEXT_H

#include <cstring>
#include <string>

#include "blocks/iec_cells.h"

inline void set_text(StringCell &cell, const std::string &text) {
  cell.value.length = static_cast<int8_t>(text.size());
  std::memcpy(cell.value.chars, text.data(), text.size());
}

inline std::string text_of(const StringCell &cell) {
  return std::string(cell.value.chars, static_cast<size_t>(cell.value.length));
}

#endif  // KARVON_TESTS_IEC_TEXT_H
