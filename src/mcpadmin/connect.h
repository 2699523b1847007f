// Connecting to a deployment's MCP administration routes: the bot's public base URL from the live
// settings, the administration token (made and published when the bot lacks it), and the wait
// for a bot that has just received its token. A client connected here publishes its token once
// more when the bot refuses it. Connect may be called from any number of threads at once; the
// token object keeps one deployment's token steps apart.
#pragma once

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "botadmin/admin_token.h"
#include "domain/records.h"
#include "http/client.h"
#include "mcpadmin/client.h"

namespace plumtide::mcpadmin {

struct ConnectOptions {
  // null: a client with the 20-second limit (the readiness wait: the interface client core's own).
  std::shared_ptr<const http::Client> HTTP;
  // 0 or less: the interface's readiness limit (60 s).
  std::chrono::milliseconds ReadyTimeout{0};
};

// The client of target's bot. MCP_ADMIN_UNAVAILABLE when the deployment has no PUBLIC_BASE_URL
// (before any token is made) or the bot does not answer after its token was published; errors
// of the snapshot reader and of the token steps come back unchanged.
Expected<Client> Connect(const Context& ctx, std::shared_ptr<botadmin::AdminTokens> tokens,
                         const domain::Target& target, const ConnectOptions& options = {});

}  // namespace plumtide::mcpadmin
