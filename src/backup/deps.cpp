// The values Deps derives from what the caller filled in, with their defaults.

#include "backup/operations.h"
#include "base/encoding.h"

namespace plumtide::backup {

using std::chrono::milliseconds;

timefmt::SysTime Deps::now() const { return Now ? Now() : std::chrono::system_clock::now(); }

Expected<std::string> Deps::newOpID() const {
  if (!NewOpID) {
    auto bytes = encoding::RandomBytes(16);
    if (!bytes) return Fail(Wrap("backup: generate operation id", bytes.error()));
    return "op-" + encoding::HexEncode(*bytes);
  }
  auto id = NewOpID();
  if (!id) return Fail(Wrap("backup: generate operation id", id.error()));
  return id;
}

milliseconds Deps::readyTimeout() const { return wait().readyTimeout(); }

milliseconds Deps::pollInterval() const { return wait().pollInterval(); }

milliseconds Deps::heartbeatPeriod() const {
  return HeartbeatPeriod > milliseconds(0) ? HeartbeatPeriod : milliseconds(kHeartbeatPeriod);
}

milliseconds Deps::restorePhaseTimeout() const {
  return RestorePhaseTimeout > milliseconds(0) ? RestorePhaseTimeout : milliseconds(kRestorePhaseTimeout);
}

}  // namespace plumtide::backup
