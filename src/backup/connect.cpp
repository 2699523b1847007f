// The connection to the bot for export and restore, over the administration interface's own
// (botadmin/connect.h), with a client that holds the operation's id.
#include "backup/lease.h"

#include "botadmin/connect.h"

namespace plumtide::backup {

Expected<Connection> connect(const Context& ctx, const std::string& account_id, const std::string& script_name,
                             const std::string& op_id, const Deps& deps) {
  if (!deps.Token || !deps.Token->deps().Snapshots) return Fail("backup: no administration token is configured");
  auto conn = botadmin::Connect(ctx, *deps.Token, domain::Target{account_id, script_name},
                                {.HTTP = deps.HTTP.get(), .OpID = op_id, .Wait = deps.wait()});
  if (!conn) return Fail(conn.error());
  return Connection{NewAdminClient(conn->endpoint.base(), std::move(conn->token), op_id, deps.HTTP.get()),
                    conn->justPublished, std::move(conn->snapshot)};
}

}  // namespace plumtide::backup
