/*
 * Maps no memory: Map() returns false and Unmap() clears the fields.
 */
#include "code_image.h"

namespace hostsim {

bool CodeImage::Map() { return false; }

void CodeImage::Unmap() {
  base_ = nullptr;
  length_ = 0;
}

}  // namespace hostsim
