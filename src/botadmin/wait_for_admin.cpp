// The wait for the bot's administration interface after a new version carrying the token.
#include "botadmin/wait_for_admin.h"

#include <algorithm>

#include "botadmin/errors.h"
#include "http/errors.h"

namespace plumtide::botadmin {

using std::chrono::milliseconds;

milliseconds WaitOptions::readyTimeout() const {
  return ReadyTimeout > milliseconds(0) ? ReadyTimeout : milliseconds(kDefaultReadyTimeout);
}

milliseconds WaitOptions::pollInterval() const {
  return std::clamp(readyTimeout() / 10, milliseconds(10), milliseconds(2000));
}

Status WaitForAdmin(const Context& ctx, const Client& client, const WaitOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.readyTimeout();
  for (;;) {
    auto info = client.Info(ctx);
    if (info) return Ok();
    const Error& err = info.error();
    if (hasCode(err, kCodeUnauthorized) || hasCode(err, kCodeMaintenanceRequired)) return Ok();
    if (Error ended = ctx.Err()) return Fail(ended);
    // A version that is still starting may also refuse or drop the connection.
    bool retryable = hasCode(err, kCodeInvalid) || hasCode(err, kCodeUnavailable) || http::IsNetworkFailure(err);
    if (!retryable || std::chrono::steady_clock::now() >= deadline) return Fail(err);
    if (auto st = SleepFor(ctx, options.pollInterval()); !st) return st;
  }
}

}  // namespace plumtide::botadmin
