#include "mcpadmin/connect.h"

#include "botadmin/connect.h"

namespace plumtide::mcpadmin {
namespace {

// Waits for the bot to answer with `token`; a bot that never does is MCP_ADMIN_UNAVAILABLE.
Status WaitForBot(const Context& ctx, botadmin::AdminTokens& tokens, const domain::Target& target,
                  const std::string& base, const std::string& token, const botadmin::WaitOptions& wait,
                  const ConnectOptions& options) {
  const botadmin::Client probe(base, token, "", options.HTTP.get());
  if (auto st = botadmin::WaitForToken(ctx, tokens, target, probe, wait); !st) {
    if (Error ended = ctx.Err()) return Fail(ended);
    return Fail(kErrAdminUnavailable);
  }
  return Ok();
}

}  // namespace

Expected<Client> Connect(const Context& ctx, std::shared_ptr<botadmin::AdminTokens> tokens,
                         const domain::Target& target, const ConnectOptions& options) {
  if (!tokens || !tokens->deps().Snapshots) return Fail("mcpadmin: no administration token is configured");
  const botadmin::WaitOptions wait{options.ReadyTimeout};
  auto conn = botadmin::Connect(ctx, *tokens, target, {.HTTP = options.HTTP.get(), .OpID = "", .Wait = wait});
  if (!conn) {
    // No address the token may go to, or a bot that does not answer after its token was
    // published; the snapshot reader's and the token steps' errors come back as they are.
    const Error& err = conn.error();
    if (Is(err, botadmin::kErrNoBaseURL) || Is(err, botadmin::kErrAdminAddress)) return Fail(kErrAdminUnavailable);
    if (As<botadmin::NotAnswering>(err)) {
      if (Error ended = ctx.Err()) return Fail(ended);
      return Fail(kErrAdminUnavailable);
    }
    return Fail(err);
  }
  const std::string base = conn->endpoint.base();
  Client client(conn->endpoint, conn->token, options.HTTP.get());
  // A token the bot refuses (another computer published its own, or the stored one was
  // replaced) is published again once, and the call repeated.
  client.OnRefused(
      [tokens, target, base, wait, options](const Context& c) -> Expected<std::string> {
        auto again = botadmin::RepublishAdminToken(c, *tokens, target.AccountID, target.ScriptName);
        if (!again) return Fail(again.error());
        if (auto st = WaitForBot(c, *tokens, target, base, *again, wait, options); !st) return Fail(st.error());
        return again;
      },
      wait.readyTimeout(), wait.pollInterval());
  // The wait above counts a refusal as an answer; right after the publish that refusal comes
  // from the version before it, so the client waits it out before publishing again.
  if (conn->justPublished) client.Settling(std::chrono::steady_clock::now() + wait.readyTimeout());
  return client;
}

}  // namespace plumtide::mcpadmin
