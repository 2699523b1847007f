// The bot's administration token: one random token per deployment, kept in the credential store
// and published to the bot as the Worker secret ADMIN_TOKEN. One AdminTokens object is built at
// start-up and shared by backup and the MCP administration client; it is safe for concurrent
// use, and reading, creating and publishing one deployment's token is one step under a wait of
// its own per target (a different one from the publish service's target lock, which the publish
// inside it takes). No text form of a result shows the token.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "deployment/lock.h"
#include "domain/records.h"
#include "platform/credentials.h"

namespace plumtide::cloudflare {
class Client;
}
namespace plumtide::deployment {
class Service;
}

namespace plumtide::botadmin {

inline constexpr std::string_view kAdminTokenSecret = "ADMIN_TOKEN";

// Reads the live deployment: its secret names, fingerprint, settings and release.
class SnapshotReader {
 public:
  virtual ~SnapshotReader() = default;
  virtual Expected<domain::Snapshot> ReadSnapshot(const Context& ctx, const domain::Target& target) = 0;
};

// Publishes one change as the deployment's new active version; State "published" means done.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual Expected<domain::Result> Apply(const Context& ctx, const domain::Target& target,
                                         const domain::Change& change) = 0;
};

// Gives exactly n random bytes.
using RandomSource = std::function<Expected<std::string>(size_t n)>;

struct TokenDeps {
  std::shared_ptr<SnapshotReader> Snapshots;
  std::shared_ptr<botadmin::Publisher> Publisher;
  std::shared_ptr<platform::CredentialStore> Credentials;
  RandomSource Random;  // empty: the system's cryptographic source
};

// A deployment's token and whether this call published it (then the caller waits for the bot).
struct EnsuredToken {
  std::string Token;
  bool Published = false;
};

class AdminTokens {
 public:
  explicit AdminTokens(TokenDeps deps) : deps_(std::move(deps)) {}
  AdminTokens(const AdminTokens&) = delete;
  AdminTokens& operator=(const AdminTokens&) = delete;

  const TokenDeps& deps() const { return deps_; }
  // Waits (until ctx ends) for the target's token step, then holds it until the value dies.
  Expected<deployment::TargetLock> Hold(const Context& ctx, const domain::Target& target) {
    return guard_.Lock(ctx, target);
  }

  // A token this object published for the target and the bot's answer since: until a wait for
  // the bot has had one, the interface may still be the version before the token, so a caller
  // that connects meanwhile waits for it as the publishing caller does.
  void MarkPublished(const domain::Target& target);
  void MarkAnswered(const domain::Target& target);
  bool Unanswered(const domain::Target& target) const;

 private:
  TokenDeps deps_;
  deployment::TargetLocker guard_;
  mutable std::mutex unansweredMu_;  // guards unanswered_; held for nothing else
  std::set<std::string, std::less<>> unanswered_;  // account "/" script
};

// The stored token, made and stored first when the store has none; published when the
// deployment lacks the secret or the token was just made (another computer may have published
// a different one).
Expected<EnsuredToken> EnsureAdminToken(const Context& ctx, AdminTokens& tokens,
                                        const std::string& account_id, const std::string& script_name);
// Publishes the stored token again (once the bot refused it).
Expected<std::string> RepublishAdminToken(const Context& ctx, AdminTokens& tokens,
                                          const std::string& account_id, const std::string& script_name);

// 64 lower-case hexadecimal digits of 32 bytes from `random` (the system source when empty).
Expected<std::string> newAdminToken(const RandomSource& random);

// What start-up plugs in: the Cloudflare client's snapshot and the publish service's Apply.
std::shared_ptr<SnapshotReader> NewClientSnapshotReader(std::shared_ptr<const cloudflare::Client> client);
std::shared_ptr<Publisher> NewServicePublisher(std::shared_ptr<deployment::Service> service);

}  // namespace plumtide::botadmin
