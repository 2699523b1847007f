// Log sinks for tests whose usage reports may still log after the test has ended: each sink
// stays alive, and reachable, until the process ends.
#pragma once

#include <memory>
#include <vector>

#include "base/log.h"

namespace plumtide::app {

inline log::MemorySink& KeptSink() {
  static auto* sinks = new std::vector<std::unique_ptr<log::MemorySink>>();
  return *sinks->emplace_back(std::make_unique<log::MemorySink>());
}

}  // namespace plumtide::app
