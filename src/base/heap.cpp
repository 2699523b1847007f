#include "base/heap.h"

#include <malloc.h>

namespace plumtide::base {

void KeepFreedHeap() {
  // What a trim leaves at the top of the heap (and the extra asked for when it grows; pages
  // not touched yet take no memory).
  mallopt(M_TOP_PAD, static_cast<int>(kKeptHeapBytes));
  // The main arena and one more, shared by every other thread.
  mallopt(M_ARENA_MAX, kHeapArenas);
}

}  // namespace plumtide::base
