// The server build's code image: real memory at the build's fixed addresses
// holding the x86-64 routines the plug-in patches. See code_image.cpp for the
// calling convention and register contract of each routine.
#pragma once

#include <cstdint>

namespace hostsim {

class CodeImage {
 public:
  CodeImage() = default;
  CodeImage(const CodeImage&) = delete;
  CodeImage& operator=(const CodeImage&) = delete;
  ~CodeImage() { Unmap(); }

  // Maps the image; false (and the server works without it) when the fixed
  // range is not free.
  bool Map();
  void Unmap();
  bool Mapped() const { return base_ != nullptr; }

 private:
  void* base_ = nullptr;
  uint64_t length_ = 0;
};

}  // namespace hostsim
