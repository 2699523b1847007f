// The calling thread's share of the processor against the process's other threads and the
// machine's other processes. A lowered thread stays lowered and passes that on to every thread
// it starts afterwards; nothing here raises a priority back. Each call acts on its caller only.
#pragma once

namespace plumtide {

// Lowers the calling thread's scheduling priority by `steps` nice levels, at most to the
// lowest. Where the system refuses, the thread goes on at the priority it had.
void LowerThreadPriority(int steps);

}  // namespace plumtide
