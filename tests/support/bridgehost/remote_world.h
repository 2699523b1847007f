// The outside world of the test bridge host when the emulators run in a process of their own
// (the stand-alone emulator program): the wiring is pointed at that program's Cloudflare API and
// OAuth emulators, the emulator-side control actions are forwarded to it, and the actions that
// act as the program's user (signin, select, keychain) run here. So a browser test can kill the
// bridge host and start it again while the emulators keep their state. Control may be called
// from several request threads at once.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "platform/keychain.h"
#include "startup.h"
#include "support/oauthemu/oauth_emulator.h"

namespace plumtide::bridgehost {

class RemoteWorld {
 public:
  // Reads the emulators' addresses from the program at `control` ("http://127.0.0.1:<port>").
  static Expected<std::unique_ptr<RemoteWorld>> Connect(const std::string& control);

  void Configure(startup::Settings& settings) const;
  // `memory`: the in-memory keychain when the host uses one (its item names are then listed).
  void Attach(const startup::Application& app, std::shared_ptr<platform::Keychain> keychain, bool memory);
  Expected<std::string> Control(const std::string& action, const json::Value& body);

 private:
  RemoteWorld() = default;
  Expected<std::string> Forward(const std::string& action, const json::Value& body) const;

  std::string control_;
  std::string api_, oauth_, client_id_, bot_ca_pem_;
  std::shared_ptr<oauthemu::FakeBrowser> browser_ = std::make_shared<oauthemu::FakeBrowser>();
  std::shared_ptr<auth::TokenService> tokens_;
  std::shared_ptr<app::Service> service_;
  std::shared_ptr<platform::Keychain> keychain_;
  bool memory_ = false;
  bool production_ = false;
};

}  // namespace plumtide::bridgehost
