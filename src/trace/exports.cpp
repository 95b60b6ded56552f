// The library's two exports. Brox calls SetFunctions once at start-up with its
// private-heap allocator and reallocator, then Trace on its worker thread.
#include <cstddef>

#include "route_tracer.h"
#include "runtime/ptr_array.h"

namespace {

// Written once by SetFunctions before any Trace call (the loader's thread,
// then the worker), so no lock is needed.
broxtrace::Allocators g_allocators{nullptr, nullptr};

}  // namespace

// Stores the callbacks every returned text and hop slot is allocated with.
// Must be called before Trace.
extern "C" __attribute__((visibility("default"))) void SetFunctions(void* (*allocator)(size_t),
                                                                    void* (*reallocator)(void*,
                                                                                         size_t)) {
  g_allocators = broxtrace::Allocators{allocator, reallocator};
}

// Traces the route to `address` and appends one text per hop to `hops` (see
// RunTrace). Returns null on success or an error text; the caller frees the
// texts and the slot block with the heap behind SetFunctions. Before
// SetFunctions, or with a null hop list, nothing is traced and null is
// returned with the list untouched.
extern "C" __attribute__((visibility("default"))) char* Trace(const char* address,
                                                              brox::PtrArray* hops) {
  if (g_allocators.allocate == nullptr || g_allocators.reallocate == nullptr || hops == nullptr) {
    return nullptr;
  }
  try {
    return broxtrace::RunTrace(address, hops, broxtrace::Strategy::kNodeFirst, g_allocators);
  } catch (...) {
    return nullptr;  // nothing in the tracer throws; never let anything cross the export
  }
}
