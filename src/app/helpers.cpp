#include "app/helpers.h"

#include "app/errors.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "entries/channel.h"
#include "release/package.h"

namespace plumtide::app {

std::string NormalizeChannel(std::string_view channel) { return entries::NormalizeChannel(channel); }

std::string FormatTime(Time t) {
  if (t == Time{}) return {};
  return timefmt::FormatRFC3339(t);
}

Expected<std::string> RandomOperationID() {
  // The random source aborts the process rather than hand back weak bytes, so no read failure
  // ("app: generate operation id: %w") can reach this point.
  return "login-" + encoding::RandomHex(16);
}

Error ReleaseError(const Error& err) {
  if (Is(err, release::kErrReleaseNotBundled)) return ErrReleaseNotBundled();
  if (Is(err, release::kErrReleaseUntrusted)) return ErrReleaseUntrusted();
  return ErrReleaseUnavailable();
}

}  // namespace plumtide::app
