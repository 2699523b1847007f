#include "base/heap.h"

#include <malloc.h>

namespace plumtide::base {

void KeepFreedHeap() {
  // What a trim leaves at the top of the heap (and the extra asked for when it grows; pages
  // not touched yet take no memory).
  mallopt(M_TOP_PAD, static_cast<int>(kKeptHeapBytes));
  // One arena for every thread: with tcache in front of it, the threads hardly wait on its lock.
  mallopt(M_ARENA_MAX, kHeapArenas);
}

}  // namespace plumtide::base
