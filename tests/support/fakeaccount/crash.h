// A simulated process crash shared by the test doubles of one run: once tripped, every double
// that holds the switch refuses all further work without any effect, as if the process had died
// at that instant. Thread-safe.
#pragma once

#include <atomic>
#include <memory>

#include "base/error.h"

namespace plumtide::fakeaccount {

inline const Error kErrCrashed = NewError("simulated crash: the process is gone");

class CrashSwitch {
 public:
  void Trip() { crashed_.store(true); }
  bool Crashed() const { return crashed_.load(); }

 private:
  std::atomic<bool> crashed_{false};
};

}  // namespace plumtide::fakeaccount
