// The process's heap policy. Memory freed at the top of the heap is kept for the next piece of
// work, up to kKeptHeapBytes, instead of going back to the system at once: a page given back is
// faulted in again when the next configuration merge or status read touches it, and on a
// virtual machine each such fault costs tens of microseconds. Call once, first thing in main.
#pragma once

#include <cstddef>

namespace plumtide::base {

inline constexpr size_t kKeptHeapBytes = size_t{4} << 20;

void KeepFreedHeap();

}  // namespace plumtide::base
