// Connecting to a deployment's bot: its address from the live settings (PUBLIC_BASE_URL, held to
// the interface's address rule before any token is made), the administration token (made and
// published when the bot lacks it), and the wait for a bot that has just received its token.
// Connect may be called from any number of threads at once; the token object keeps one
// deployment's token steps apart.
#pragma once

#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "botadmin/admin_endpoint.h"
#include "botadmin/admin_token.h"
#include "botadmin/wait_for_admin.h"
#include "domain/error.h"
#include "domain/records.h"
#include "http/client.h"

namespace plumtide::botadmin {

struct ConnectOptions {
  const http::Client* HTTP = nullptr;  // for the wait's Info calls; null: one with kAdminTimeout
  std::string OpID;                    // sent with the wait's Info calls
  WaitOptions Wait;
};

struct Connection {
  AdminEndpoint endpoint;
  std::string token;
  // This call published the token, or another caller did and no wait for the bot had an answer
  // since; the bot has answered since.
  bool justPublished = false;
  domain::Snapshot snapshot;
};

// The deployment's settings hold no PUBLIC_BASE_URL.
inline const Error kErrNoBaseURL =
    domain::NewCodedError("ADMIN_UNAVAILABLE", "deployment settings do not declare PUBLIC_BASE_URL");

// What Connect gives when the bot did not answer after its token was published: the wait's
// error as it was (its text, its code), found with As<NotAnswering>.
class NotAnswering final : public ErrorNode {
 public:
  explicit NotAnswering(Error cause) : cause_{std::move(cause)} {}
  std::string Text() const override { return cause_[0].Text(); }
  std::span<const Error> Causes() const override { return cause_; }

 private:
  Error cause_[1];
};

// The wait for the bot after the target's token was published, by this caller or another: the
// wait's own error as it is. A wait that had its outcome (an answer, or its deadline) ends the
// target's unanswered mark; one the caller's end cut short leaves it for the next caller.
Status WaitForToken(const Context& ctx, AdminTokens& tokens, const domain::Target& target, const Client& probe,
                    const WaitOptions& wait);

// The snapshot reader's and the token steps' errors come back as they are; an address outside the
// rule is kErrAdminAddress, before any token is made.
Expected<Connection> Connect(const Context& ctx, AdminTokens& tokens, const domain::Target& target,
                             const ConnectOptions& options);

}  // namespace plumtide::botadmin
