// The process's heap policy. Memory freed at the top of the heap is kept for the next piece of
// work, up to kKeptHeapBytes, instead of going back to the system at once: a page given back is
// faulted in again when the next configuration merge or status read touches it, and on a
// virtual machine each such fault costs tens of microseconds. The heap has at most kHeapArenas
// arenas: each new thread would otherwise get one of its own, and what the threads of one export
// or restore freed stayed in theirs, so a process that runs backups all day grew with every run.
// Call once, first thing in main, before any thread starts.
#pragma once

#include <cstddef>

namespace plumtide::base {

inline constexpr size_t kKeptHeapBytes = size_t{4} << 20;
inline constexpr int kHeapArenas = 1;

void KeepFreedHeap();

}  // namespace plumtide::base
