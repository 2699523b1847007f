// The outside world of the test bridge host in its emulator mode: the Cloudflare API emulator and
// the OAuth emulator on 127.0.0.1, the settings that point the program's wiring at them, and the
// control actions with which a browser test sets up accounts, installed deployments, a signed-in
// state and the selected deployment, injects faults and reads what is live. The same world runs
// without the program in the stand-alone emulator program (emulators/main.cpp), which serves the
// emulator-side actions only. Control may be called from several request threads at once; the
// emulators guard their own state.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/browser.h"
#include "platform/credentials.h"
#include "release/package.h"
#include "startup.h"
#include "support/cfemu/emulator.h"
#include "support/keychain/memory_keychain.h"
#include "support/loopback/certs.h"
#include "support/oauthemu/oauth_emulator.h"
#include "support/telegramemu/telegram_emu.h"
#include "support/wechatemu/wechat_emu.h"
#include "support/workerdhost/workerd_host.h"

namespace plumtide::bridgehost {

class EmulatedWorld {
 public:
  EmulatedWorld();
  ~EmulatedWorld();

  // Allows the control action "bot": the bot of one deployment runs in workerd.
  void EnableWorkerd() { workerd_ = true; }

  // Points the wiring's Cloudflare API, OAuth host, client id and sign-in browser at the
  // emulators.
  void Configure(startup::Settings& settings) const;
  // What the wiring made, for the actions that act as the program's user or as its peers.
  void Attach(const startup::Application& app, std::shared_ptr<plumtide::testing::MemoryKeychain> keychain);
  // For a host that serves control actions before its wiring is built (the window's, whose
  // services are built while the page starts): from now on, "deploy" and the actions that act as
  // the program's user wait for Attach instead of finding no release and no program.
  void ExpectAttach();

  // The release whose template and modules "deploy" lays out (Attach takes the program's).
  void UseRelease(const release::Package& pkg);
  // Where the emulators are: {"api": base URL, "oauth": origin, "clientId": the OAuth client id,
  // "botCaPem": the CA certificate of the bots that workerd serves}.
  std::string Addresses() const;

  // One control action with its JSON argument; gives the answer's JSON text.
  //   account  {id, name, subdomain?}           an account of the API with its workers subdomain
  //                                             (default: "plumtide-e2e")
  //   deploy   {account, script, config, secrets?, vars?, version?, migrationTag?}
  //                                             the bot as installed from the embedded release (or
  //                                             published again by another client when it exists);
  //                                             `version` and `migrationTag` default to the
  //                                             release's version and last migration; when workerd
  //                                             runs this deployment's bot, the answer comes once
  //                                             the new version runs
  //   bot      {account, script}                with --workerd: workerd runs the live version of
  //                                             this deployment (now and after every later
  //                                             deployment) over https; {"url": its base URL, to
  //                                             deploy as the var PUBLIC_BASE_URL, "caPem": the
  //                                             CA certificate a client must trust}
  //   signin   {account, name, lifetime?}       a stored sign-in for the account, its access token
  //                                             valid for `lifetime` seconds (default 3600)
  //   token    {}                               a refresh token the OAuth server accepts from now
  //                                             on, with the access token the API accepts:
  //                                             {"refresh", "access"} (what "signin" stores)
  //   refuse   {}                               the OAuth server refuses every later refresh
  //   select   {account, script}                the selected deployment in the target store
  //   fault    {method, path, status?, code?, message?, delayMs?, times?, kind?}
  //                                             the next requests to an API path ("*": any)
  //                                             meet a fault: an envelope failure with `status`,
  //                                             or kind "reset", "close", "applyThenReset" (the
  //                                             change is made, then the answer is lost), "cut"
  //                                             (the answer closed halfway through its body) or
  //                                             "body" (`message` as an HTML body with `status`,
  //                                             200 unless given)
  //   clearfaults {}                            every fault not met yet is dropped
  //   requests {method?, path}                  {"count": requests so far to that path}
  //   worker   {account, script}                the live version: config, secrets, plain vars,
  //                                             modules {name: content type}, schedules,
  //                                             migrationTag, workersDev
  //   buckets  {account}                        {"names": the account's R2 buckets}
  //   events   {account, script, events: [{channel, event, versionId?, at?}]}
  //                                             channel-event log lines the bot wrote, in the
  //                                             observability data (versionId: the live version's
  //                                             unless given; at: now unless given)
  //   telegram {token, username}                a bot the Telegram API fake knows (its webhook set)
  //   wechat   {codes, confirmation?}           the next WeChat logins: QR codes, each with the
  //                                             statuses its polls answer (the last repeats), and
  //                                             the credentials {botToken, botID, userID} confirmed
  //   chatlog  {}                               {"telegram": [{method, path}], "wechat": [{path}]}
  //   cert     {}                               {"certPem", "keyPem"}: a server certificate for 127.0.0.1
  //                                             and localhost from the CA the bot in workerd trusts,
  //                                             for stand-ins of outside servers the bot calls
  //   consent  {}                               {"opened": every address the MCP consent opener
  //                                             was given, in order}; the opener checks addresses as
  //                                             the program's does and opens no browser
  //   keychain {keys?}                          {"items": the keychain's item names, "present": those
  //                                             of `keys` the credential store holds (the vault's
  //                                             keys are no keychain items of their own)
  // Without Attach (the stand-alone program) only the emulator-side actions are served.
  Expected<std::string> Control(const std::string& action, const json::Value& body);

 private:
  Expected<std::string> Deploy(const json::Value& body);
  Expected<std::string> SignIn(const json::Value& body);
  Expected<std::string> Live(const json::Value& body);
  Expected<std::string> AddFault(const json::Value& body);
  Expected<std::string> ChatControl(const std::string& action, const json::Value& body);
  Expected<std::string> Buckets(const json::Value& body);
  Expected<std::string> AddEvents(const json::Value& body);
  Expected<std::string> StartBot(const json::Value& body);
  // The MCP consent opener's check over a list instead of a browser.
  struct ConsentLog {
    std::mutex mu;
    std::vector<std::string> opened;
  };
  std::string ConsentOpened() const;

  cfemu::Emulator api_;
  std::unique_ptr<oauthemu::Emulator> oauth_;
  std::shared_ptr<oauthemu::FakeBrowser> browser_;
  std::shared_ptr<ConsentLog> consentLog_ = std::make_shared<ConsentLog>();
  std::shared_ptr<platform::BrowserOpener> consent_;
  // The chat services: the Telegram Bot API and the WeChat iLink login under a test CA.
  plumtide::testing::TelegramEmulator telegram_;
  testsupport::TestCA chatCA_;
  // The CA of the bot that workerd serves, trusted by the backup work's client.
  std::shared_ptr<const testsupport::TestCA> botCA_ = std::make_shared<testsupport::TestCA>();
  plumtide::testing::WeChatEmulator wechat_{chatCA_};
  // What Attach or UseRelease set is written under attach_mu_ and read after AwaitAttach.
  void AwaitAttach();
  std::mutex attach_mu_;
  std::condition_variable attached_;
  bool expect_attach_ = false;  // under attach_mu_
  bool attach_done_ = false;    // under attach_mu_
  std::shared_ptr<auth::TokenService> tokens_;
  std::shared_ptr<app::Service> service_;
  std::shared_ptr<plumtide::testing::MemoryKeychain> keychain_;
  bool production_ = false;
  release::Manifest manifest_;
  std::string version_;
  release::ModuleMap modules_;
  bool workerd_ = false;
  std::mutex bot_mu_;
  domain::Target bot_target_;
  std::unique_ptr<workerdhost::Host> bot_;  // declared last: stops before the emulators
};

// The members of the control action "signin" {account, name, lifetime?}: the lifetime of the
// access token in seconds, 3600 when not given; the account is required.
struct SignInAsked {
  std::string account, name;
  int64_t lifetime = 3600;
};
Expected<SignInAsked> ReadSignIn(const json::Value& body);

// The control action "select" {account, script}: the Worker saved as the selected deployment.
Expected<std::string> SelectTarget(const app::Service& service, const json::Value& body);

// The answer of the control action "keychain" {keys?}: {"items": `items` (the keychain's item
// names), "present": those of `keys` that `credentials` holds}.
Expected<std::string> KeychainReport(const std::vector<std::string>& items, platform::CredentialStore* credentials,
                                     const json::Value& body);

}  // namespace plumtide::bridgehost
