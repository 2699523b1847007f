// The connection to the bot: its address from the live settings, the token, the wait after publishing.
#include "botadmin/connect.h"

#include "cloudflare/plain_vars.h"

namespace plumtide::botadmin {

Status WaitForToken(const Context& ctx, AdminTokens& tokens, const domain::Target& target, const Client& probe,
                    const WaitOptions& wait) {
  Status st = WaitForAdmin(ctx, probe, wait);
  if (st || !ctx.Err()) tokens.MarkAnswered(target);
  return st;
}

Expected<Connection> Connect(const Context& ctx, AdminTokens& tokens, const domain::Target& target,
                             const ConnectOptions& options) {
  if (!tokens.deps().Snapshots) return Fail("botadmin: no snapshot reader is configured");
  auto snapshot = tokens.deps().Snapshots->ReadSnapshot(ctx, target);
  if (!snapshot) return Fail(snapshot.error());
  std::string base = cloudflare::PublicBaseURL(snapshot->SettingsJSON);
  if (base.empty()) return Fail(kErrNoBaseURL);
  // The token goes only to an https address: anything else is refused before a token is made.
  auto endpoint = AdminEndpoint::Parse(base);
  if (!endpoint) return Fail(endpoint.error());
  auto token = EnsureAdminToken(ctx, tokens, target.AccountID, target.ScriptName);
  if (!token) return Fail(token.error());
  // Another caller's publish whose bot has not answered since counts as just published here too:
  // the interface may still be the version before the token.
  const bool just_published = token->Published || tokens.Unanswered(target);
  if (just_published) {
    const Client probe(base, token->Token, options.OpID, options.HTTP);
    if (auto st = WaitForToken(ctx, tokens, target, probe, options.Wait); !st) {
      return Fail(Error::Make<NotAnswering>(st.error()));
    }
  }
  return Connection{std::move(*endpoint), std::move(token->Token), just_published, std::move(*snapshot)};
}

}  // namespace plumtide::botadmin
