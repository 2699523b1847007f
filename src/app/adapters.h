// The service object's interfaces over the program's real subsystems: the token service, the
// Cloudflare client (as snapshot reader and script lister), the publish service, the lifecycle
// and the operation journal. Each adapter only forwards; it is as safe for concurrent use as what it wraps.
#pragma once

#include <memory>

#include "app/interfaces.h"

namespace plumtide::auth {
class TokenService;
}
namespace plumtide::cloudflare {
class Client;
}
namespace plumtide::deployment {
class Lifecycle;
class OperationStore;
class Service;
}  // namespace plumtide::deployment

namespace plumtide::app {

std::shared_ptr<AuthService> NewTokenAuthService(std::shared_ptr<auth::TokenService> tokens);
std::shared_ptr<ScriptLister> NewClientScriptLister(std::shared_ptr<const cloudflare::Client> client);
std::shared_ptr<SnapshotReader> NewClientSnapshotReader(std::shared_ptr<const cloudflare::Client> client);
std::shared_ptr<PublishService> NewPublishServiceAdapter(std::shared_ptr<deployment::Service> publish);
// Install, import, upgrade, the resume of an upgrade and the abandon of install and upgrade records.
std::shared_ptr<LifecycleService> NewLifecycleAdapter(std::shared_ptr<deployment::Lifecycle> lifecycle);
std::shared_ptr<OperationJournal> NewJournalAdapter(std::shared_ptr<deployment::OperationStore> journal);

}  // namespace plumtide::app
