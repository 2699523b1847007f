#include "mcpadmin/connect.h"

#include "backup/admin_client.h"
#include "backup/operations.h"

namespace plumtide::mcpadmin {
namespace {

backup::Deps WaitDeps(const std::shared_ptr<backup::AdminTokens>& tokens, const ConnectOptions& options) {
  backup::Deps deps;
  deps.Token = tokens;
  deps.ReadyTimeout = options.ReadyTimeout;
  return deps;
}

// Waits for the bot to answer with `token`; a bot that never does is MCP_ADMIN_UNAVAILABLE.
Status WaitForBot(const Context& ctx, const std::string& base, const std::string& token,
                  const backup::Deps& deps, const ConnectOptions& options) {
  backup::AdminClient probe = backup::NewAdminClient(base, token, "", options.HTTP.get());
  if (auto st = backup::WaitForAdmin(ctx, probe, deps); !st) {
    if (Error ended = ctx.Err()) return Fail(ended);
    return Fail(kErrAdminUnavailable);
  }
  return Ok();
}

}  // namespace

Expected<Client> Connect(const Context& ctx, std::shared_ptr<backup::AdminTokens> tokens,
                         const domain::Target& target, const ConnectOptions& options) {
  if (!tokens || !tokens->deps().Snapshots) return Fail("mcpadmin: no administration token is configured");
  auto snapshot = tokens->deps().Snapshots->ReadSnapshot(ctx, target);
  if (!snapshot) return Fail(snapshot.error());
  const std::string base = backup::PublicBaseURL(snapshot->SettingsJSON);
  // The token goes only to an https address: anything else is refused before a token is made.
  auto endpoint = backup::AdminEndpoint::Parse(base);
  if (!endpoint) return Fail(kErrAdminUnavailable);
  auto token = backup::EnsureAdminToken(ctx, *tokens, target.AccountID, target.ScriptName);
  if (!token) return Fail(token.error());
  const backup::Deps deps = WaitDeps(tokens, options);
  if (token->Published) {
    if (auto st = WaitForBot(ctx, base, token->Token, deps, options); !st) return Fail(st.error());
  }
  Client client(*endpoint, token->Token, options.HTTP.get());
  // A token the bot refuses (another computer published its own, or the stored one was
  // replaced) is published again once, and the call repeated.
  client.OnRefused(
      [tokens, target, base, deps, options](const Context& c) -> Expected<std::string> {
        auto again = backup::RepublishAdminToken(c, *tokens, target.AccountID, target.ScriptName);
        if (!again) return Fail(again.error());
        if (auto st = WaitForBot(c, base, *again, deps, options); !st) return Fail(st.error());
        return again;
      },
      deps.readyTimeout(), deps.pollInterval());
  // The wait above counts a refusal as an answer; right after the publish that refusal comes
  // from the version before it, so the client waits it out before publishing again.
  if (token->Published) client.Settling(std::chrono::steady_clock::now() + deps.readyTimeout());
  return client;
}

}  // namespace plumtide::mcpadmin
