// The wait for the bot's administration interface after a new version carrying the token.
#include "backup/lease.h"

#include "backup/errors.h"
#include "http/errors.h"

namespace plumtide::backup {

using std::chrono::milliseconds;

Status sleepContext(const Context& ctx, milliseconds d) { return SleepFor(ctx, d); }

Status WaitForAdmin(const Context& ctx, const AdminClient& client, const Deps& deps) {
  const auto deadline = std::chrono::steady_clock::now() + deps.readyTimeout();
  for (;;) {
    auto info = client.Info(ctx);
    if (info) return Ok();
    const Error& err = info.error();
    if (hasCode(err, "ADMIN_UNAUTHORIZED") || hasCode(err, "MAINTENANCE_REQUIRED")) return Ok();
    if (Error ended = ctx.Err()) return Fail(ended);
    // A version that is still starting may also refuse or drop the connection.
    bool retryable = hasCode(err, "BACKUP_INVALID") || hasCode(err, "ADMIN_UNAVAILABLE") ||
                     http::IsNetworkFailure(err);
    if (!retryable || std::chrono::steady_clock::now() >= deadline) return Fail(err);
    if (auto st = sleepContext(ctx, deps.pollInterval()); !st) return st;
  }
}

}  // namespace plumtide::backup
