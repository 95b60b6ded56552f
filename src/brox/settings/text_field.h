// Copies a text into a fixed-width field.
#pragma once

#include <cstddef>
#include <cstring>

#include "runtime/format.h"

namespace brox {

// Copies `text` (null: empty) into `field` of `size` bytes, cut to size-1
// bytes at a UTF-8 character boundary, always terminated.
inline void CopyTextField(char* field, size_t size, const char* text) {
  if (size == 0) return;
  size_t length = text ? Utf8CutLength(text, size - 1) : 0;
  if (length) std::memcpy(field, text, length);
  field[length] = '\0';
}

template <size_t N>
inline void CopyTextField(char (&field)[N], const char* text) {
  CopyTextField(field, N, text);
}

}  // namespace brox
