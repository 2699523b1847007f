// The connection to the bot: its address from the live settings, the token, the wait after publishing.
#include "backup/lease.h"

#include "domain/error.h"

namespace plumtide::backup {

Expected<Connection> connect(const Context& ctx, const std::string& account_id, const std::string& script_name,
                             const std::string& op_id, const Deps& deps) {
  if (!deps.Token || !deps.Token->deps().Snapshots) return Fail("backup: no administration token is configured");
  auto snapshot = deps.Token->deps().Snapshots->ReadSnapshot(ctx, domain::Target{account_id, script_name});
  if (!snapshot) return Fail(snapshot.error());
  std::string base = PublicBaseURL(snapshot->SettingsJSON);
  if (base.empty()) {
    return Fail(domain::NewCodedError("ADMIN_UNAVAILABLE", "deployment settings do not declare PUBLIC_BASE_URL"));
  }
  auto token = EnsureAdminToken(ctx, *deps.Token, account_id, script_name);
  if (!token) return Fail(token.error());
  Connection conn{NewAdminClient(std::move(base), std::move(token->Token), op_id, deps.HTTP.get()),
                  token->Published, std::move(*snapshot)};
  if (conn.justPublished) {
    if (auto st = WaitForAdmin(ctx, conn.client, deps); !st) return Fail(st.error());
  }
  return conn;
}

}  // namespace plumtide::backup
