/*
 * Links the bridge host to an emulator program over plain HTTP. Connect fetches the addresses,
 * Configure copies them into the settings before the wiring is built, and Attach then keeps the
 * services that the wiring made. Control handles the actions that touch those services in this
 * process, while other actions go through Forward, which opens a fresh client per call so that
 * request threads share no connection. The members carry no lock, so Connect, Configure and Attach
 * belong before the first concurrent Control.
 */
#include "support/bridgehost/remote_world.h"

#include <fmt/format.h>
#include <httplib.h>

#include "auth/token_service.h"
#include "platform/credentials.h"
#include "support/bridgehost/emulated_world.h"
#include "support/keychain/memory_keychain.h"

namespace plumtide::bridgehost {

namespace {

Error BadRequest(std::string_view what) { return NewError(fmt::format("bridgehost: {}", what)); }

struct Origin {
  std::string host;
  int port = 0;
};

Expected<Origin> ParseOrigin(const std::string& url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return Fail(BadRequest(fmt::format("the emulators are not on loopback: {}", url)));
  int port = std::atoi(url.c_str() + kPrefix.size());
  if (port <= 0) return Fail(BadRequest(fmt::format("no port in {}", url)));
  return Origin{"127.0.0.1", port};
}

}  // namespace

Expected<std::unique_ptr<RemoteWorld>> RemoteWorld::Connect(const std::string& control) {
  auto origin = ParseOrigin(control);
  if (!origin) return Fail(origin.error());
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<RemoteWorld> w(new RemoteWorld());
  w->control_ = control;
  httplib::Client client(origin->host, origin->port);
  auto res = client.Get("/addresses");
  if (!res || res->status != 200) return Fail(BadRequest(fmt::format("cannot reach the emulators at {}", control)));
  auto doc = json::Parse(res->body);
  // One field that does not read fails the whole connection, so Configure works from a complete
  // set of addresses.
  if (!doc || !doc->is_object() || !json::ReadField(*doc, "api", w->api_) || !json::ReadField(*doc, "oauth", w->oauth_) ||
      !json::ReadField(*doc, "clientId", w->client_id_) || !json::ReadField(*doc, "botCaPem", w->bot_ca_pem_)) {
    return Fail(BadRequest("the emulators' addresses do not read"));
  }
  return w;
}

void RemoteWorld::Configure(startup::Settings& settings) const {
  settings.cloudflare_api_base = api_;
  settings.oauth_host = oauth_;
  settings.oauth_client_id = client_id_;
  settings.signin_browser = browser_;
  // The backup work reaches the bots that the emulator program runs in workerd under its CA.
  settings.admin_http = std::make_shared<http::Client>(
      http::ClientOptions{.timeout = std::chrono::seconds(300), .ca_pem = bot_ca_pem_});
}

void RemoteWorld::Attach(const startup::Application& app, std::shared_ptr<platform::Keychain> keychain, bool memory) {
  tokens_ = app.tokens;
  service_ = app.service;
  keychain_ = std::move(keychain);
  memory_ = memory;
  production_ = app.production;
}

Expected<std::string> RemoteWorld::Forward(const std::string& action, const json::Value& body) const {
  auto origin = ParseOrigin(control_);
  if (!origin) return Fail(origin.error());
  httplib::Client client(origin->host, origin->port);
  // "deploy" can wait for workerd to run the new version before it answers, so reading gets a full
  // minute.
  client.set_read_timeout(60, 0);
  auto res = client.Post("/control/" + action, json::WriteCompact(body), "application/json");
  if (!res) return Fail(BadRequest(fmt::format("the emulators did not answer {}", action)));
  // The emulators' error text becomes this error as it stands, without the "bridgehost:" prefix.
  if (res->status != 200) return Fail(NewError(res->body));
  return res->body;
}

Expected<std::string> RemoteWorld::Control(const std::string& action, const json::Value& body) {
  if (action == "signin") {
    std::string id, name;
    int64_t lifetime = 3600;
    if (auto st = json::ReadField(body, "account", id); !st) return Fail(st.error());
    if (auto st = json::ReadField(body, "name", name); !st) return Fail(st.error());
    if (auto st = json::ReadField(body, "lifetime", lifetime); !st) return Fail(st.error());
    if (id.empty()) return Fail(BadRequest("account is required"));
    if (!tokens_) return Fail(BadRequest("no token service is wired"));
    // The API emulator answers 401 to an access token it does not know, so the pair is fetched
    // from there instead of being made up here.
    auto answer = Forward("token", json::Value::Object());
    if (!answer) return Fail(answer.error());
    auto doc = json::Parse(*answer);
    auth::TokenSet set{.Lifetime = lifetime};
    if (!doc || !json::ReadField(*doc, "access", set.Access) || !json::ReadField(*doc, "refresh", set.Refresh)) {
      return Fail(BadRequest("the emulators' token answer does not read"));
    }
    if (auto st = tokens_->StoreLogin(Background(), set, id, name); !st) return Fail(st.error());
    return std::string("{}");
  }
  if (action == "select") {
    domain::Target target;
    if (auto st = json::ReadField(body, "account", target.AccountID); !st) return Fail(st.error());
    if (auto st = json::ReadField(body, "script", target.ScriptName); !st) return Fail(st.error());
    if (target.AccountID.empty() || target.ScriptName.empty()) return Fail(BadRequest("account and script are required"));
    // Relies on Attach having set service_, as the keychain action below does too.
    if (auto st = service_->deps().store->Save(target); !st) return Fail(st.error());
    return std::string("{}");
  }
  if (action == "keychain") {
    std::vector<std::string> items;
    // The cast holds only for the in-memory keychain, which the caller of Attach vouches for with
    // `memory`; with another keychain the item list stays empty.
    if (memory_) {
      items = static_cast<plumtide::testing::MemoryKeychain*>(keychain_.get())->Keys(platform::KeychainService(production_));
    }
    return KeychainReport(items, service_->deps().credentials.get(), body);
  }
  return Forward(action, body);
}

}  // namespace plumtide::bridgehost
