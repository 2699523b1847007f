#include "base/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace plumtide {

void LowerThreadPriority(int steps) {
  // On Linux a nice value belongs to one thread, named by its thread id.
  const auto self = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, self, std::min(now + steps, 19));
}

}  // namespace plumtide
