// The whole sign-in as the page drives it, over the real token service, credential vault (on the
// in-memory keychain), Cloudflare client and target file: the browser (a fake one that follows
// the authorisation address) goes through the OAuth emulator to the loopback callback, the code is
// exchanged, the accounts come from the Cloudflare emulator, the user chooses one, picks a Worker,
// and signs out again.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <set>

#include "app/adapters.h"
#include "app/appdata.h"
#include "app/service.h"
#include "appdata_fixture.h"
#include "auth/token_service.h"
#include "cloudflare/client.h"
#include "platform/credentials.h"
#include "signin_fixture.h"
#include "support/cfemu/emulator.h"
#include "support/keychain/memory_keychain.h"
#include "support/oauthemu/oauth_emulator.h"

namespace plumtide::app {
namespace {

using testing::ErrText;

constexpr std::string_view kKeychainService = "com.plumtide.bot.test";
const std::string kAcme = "0123456789abcdef0123456789abcde1";
const std::string kBeta = "0123456789abcdef0123456789abcde2";

class SignInEndToEnd : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    credentials = platform::NewCredentialStore(keychain, std::string(kKeychainService));
    auth::TokenServiceOptions options;
    options.ClientID = "0123456789abcdef0123456789abcdef";
    options.Endpoints = auth::EndpointsFor(oauth.Origin());
    options.NewAPI = [base = cf.BaseURL()](const std::string& access) {
      return cloudflare::newClient([access](const Context&) -> Expected<std::string> { return access; }, "", base,
                                   nullptr, nullptr);
    };
    tokens = auth::NewTokenService(credentials, options);
    unconfigured = options;
    unconfigured.ClientID.clear();
    client = cloudflare::newClient([t = tokens](const Context& ctx) { return t->Token(ctx); }, "", cf.BaseURL(),
                                   nullptr, nullptr);
  }

  // The service as start-up wires it, with this sign-in browser.
  Service& Make(std::shared_ptr<platform::BrowserOpener> browser) {
    auto targets = NewFileTargetStore(dir_);
    EXPECT_TRUE(targets) << targets.error().Text();
    ServiceDeps d;
    d.auth = NewTokenAuthService(tokens);
    d.scripts = NewClientScriptLister(client);
    d.store = *targets;
    d.browser = std::move(browser);
    d.credentials = credentials;
    d.emitCloudflare = events.Sink();
    d.logger = std::make_shared<log::Logger>(logs.sink(), log::Level::kDebug);
    service = std::make_unique<Service>(std::move(d));
    return *service;
  }

  void TearDown() override {
    service.reset();
    TempDirTest::TearDown();
  }

  Expected<std::string> Credential(std::string_view key) { return credentials->Get(Background(), key); }

  // Every file the application wrote, as one text.
  std::string AppFiles() {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      if (e.is_regular_file()) all += ReadText(e.path());
    }
    return all;
  }

  cfemu::Emulator cf;
  oauthemu::Emulator oauth{oauthemu::Emulator::Options{.access_token = cf.token()}};
  std::shared_ptr<plumtide::testing::MemoryKeychain> keychain = std::make_shared<plumtide::testing::MemoryKeychain>();
  std::shared_ptr<platform::CredentialStore> credentials;
  std::shared_ptr<auth::TokenService> tokens;
  auth::TokenServiceOptions unconfigured;  // as a build without an OAuth client id
  std::shared_ptr<cloudflare::Client> client;
  testing::EventLog events;
  log::MemorySink logs;
  std::unique_ptr<Service> service;
};

TEST_F(SignInEndToEnd, SignInChooseAWorkerAndSignOut) {
  cf.AddAccount(kAcme, "Acme");
  cf.AddAccount(kBeta, "Beta");
  cf.With([](cfemu::State& st) {
    st.FindAccount(kBeta)->scripts = {{"zeta-bot", "2026-02-03T04:05:06.000000Z", "v3"}, {"alpha-bot", ""}, {"mid_bot", ""}};
    return 0;
  });
  auto browser = std::make_shared<oauthemu::FakeBrowser>();
  Service& s = Make(browser);
  auto boot = s.BootState();
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->connection.state, "disconnected");

  auto id = s.StartCloudflareLogin();
  ASSERT_TRUE(id) << id.error().Text();
  ASSERT_TRUE(events.WaitFor(2, std::chrono::seconds(20)));
  std::vector<oauthemu::Visit> visits = browser->Visits();
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].callback_status, 200);
  EXPECT_EQ(oauth.TokenRequests("authorization_code"), 1);
  // Nothing is stored before the user has chosen.
  EXPECT_FALSE(Credential(platform::kKeyOAuthRefreshToken));

  EXPECT_EQ(ErrText(s.ConfirmCloudflareAccount(kAcme + "0")), "AUTH_NO_ACCOUNT: the selected account is not in this authorization");
  EXPECT_TRUE(s.ConfirmCloudflareAccount(" " + kBeta + " "));
  // The waiting event carries the authorisation address the browser was given, to copy by hand.
  std::vector<std::string> got = events.JSON();
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got[0].find(R"("authUrl":")" + oauth.Origin()), std::string::npos) << got[0];
  got[0] = got[0].substr(0, got[0].find(R"(,"authUrl")")) + "}";
  const std::vector<std::string> want = {
      fmt::format(R"({{"operationId":"{}","state":"waiting_browser"}})", *id),
      fmt::format(R"({{"operationId":"{}","state":"select_account","accounts":[{{"id":"{}","name":"Acme"}},)"
                  R"({{"id":"{}","name":"Beta"}}]}})",
                  *id, kAcme, kBeta),
      fmt::format(R"({{"operationId":"{}","state":"connected"}})", *id),
  };
  EXPECT_EQ(got, want);

  boot = s.BootState();
  ASSERT_TRUE(boot) << boot.error().Text();
  EXPECT_EQ(*ToJSON(*boot), fmt::format(R"({{"connection":{{"state":"connected","accountId":"{}","accountName":"Beta"}},)"
                                        R"("targetSelected":false,"targetMismatch":false,"targetName":"","pending":[]}})",
                                        kBeta));

  auto workers = s.ListWorkers();
  ASSERT_TRUE(workers) << workers.error().Text();
  EXPECT_EQ(*ToJSON(*workers), R"([{"name":"alpha-bot"},{"name":"mid_bot"},)"
                               R"({"name":"zeta-bot","modifiedOn":"2026-02-03T04:05:06.000000Z","migrationTag":"v3"}])");
  EXPECT_EQ(oauth.TokenRequests("refresh_token"), 0);  // the signed-in access token served the listing

  ASSERT_TRUE(s.SelectDeployment("mid_bot"));
  boot = s.BootState();
  ASSERT_TRUE(boot);
  EXPECT_TRUE(boot->targetSelected);
  EXPECT_EQ(boot->targetName, "mid_bot");

  // The refresh token lives in the keychain only; the access token nowhere but in memory.
  std::set<std::string> live = oauth.LiveRefreshTokens();
  ASSERT_EQ(live.size(), 1u);
  const std::string refresh = *live.begin();
  EXPECT_EQ(*Credential(platform::kKeyOAuthRefreshToken), refresh);
  EXPECT_EQ(*Credential(platform::kKeyOAuthAccountID), kBeta);
  const std::string vault = keychain->Peek(kKeychainService, "vault").value_or("");
  EXPECT_EQ(vault.find(cf.token()), std::string::npos);
  for (const std::string& secret : {refresh, cf.token()}) {
    EXPECT_EQ(AppFiles().find(secret), std::string::npos);
    EXPECT_EQ(logs.Dump().find(secret), std::string::npos);
    for (const std::string& e : events.JSON()) EXPECT_EQ(e.find(secret), std::string::npos);
  }

  ASSERT_TRUE(s.DisconnectCloudflare());
  EXPECT_EQ(oauth.Revoked(), std::vector<std::string>{refresh});
  for (std::string_view key : {platform::kKeyOAuthRefreshToken, platform::kKeyOAuthAccountID, platform::kKeyOAuthAccountName}) {
    auto got = Credential(key);
    EXPECT_TRUE(!got && Is(got.error(), platform::ErrCredentialNotFound)) << key;
  }
  EXPECT_EQ(keychain->Peek(kKeychainService, "vault").value_or("").find(refresh), std::string::npos);
  boot = s.BootState();
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->connection.state, "disconnected");
  EXPECT_EQ(ErrText(s.ListWorkers()), "AUTH_REQUIRED: 请先连接 Cloudflare 账户");
  // The choice of deployment stays for the next sign-in.
  EXPECT_NE(AppFiles().find("mid_bot"), std::string::npos);
}

// A cancelled sign-in frees its callback port at once; the next one, reaching a single account,
// is connected without a choice.
TEST_F(SignInEndToEnd, CancelThenSignInWithOneAccount) {
  cf.AddAccount(kAcme, "Acme");
  auto browser = std::make_shared<testing::RecordingOpener>();
  Service& s = Make(browser);

  auto first = s.StartCloudflareLogin();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(s.CancelCloudflareLogin(*first));
  auto second = s.StartCloudflareLogin();
  ASSERT_TRUE(second) << second.error().Text();
  std::vector<std::string> opened = browser->Opened();
  ASSERT_EQ(opened.size(), 2u);
  const std::string port = "redirect_uri=http%3A%2F%2F127.0.0.1%3A8756%2Fcallback";
  EXPECT_NE(opened[1].find(port), std::string::npos) << opened[1];

  oauthemu::Visit visit = oauthemu::FollowAuthorization(opened[1]);
  EXPECT_EQ(visit.callback_status, 200);
  ASSERT_TRUE(events.WaitFor(4, std::chrono::seconds(20)));
  EXPECT_EQ(events.States(), (std::vector<std::string>{"waiting_browser", "cancelled", "waiting_browser", "connected"}));
  EXPECT_EQ(events.Events()[3].operationId, *second);
  EXPECT_EQ(*Credential(platform::kKeyOAuthAccountID), kAcme);
  EXPECT_EQ(*Credential(platform::kKeyOAuthAccountName), "Acme");
  EXPECT_EQ(oauth.TokenRequests("authorization_code"), 1);
}

TEST_F(SignInEndToEnd, ABuildWithoutAClientIDStartsNoSignIn) {
  tokens = auth::NewTokenService(credentials, unconfigured);
  auto browser = std::make_shared<testing::RecordingOpener>();
  Service& s = Make(browser);
  EXPECT_EQ(ErrText(s.StartCloudflareLogin()),
            "AUTH_OAUTH_NOT_CONFIGURED: 此版本在构建时未设置 Cloudflare OAuth 客户端 ID，无法登录 Cloudflare");
  EXPECT_TRUE(browser->Opened().empty());
  EXPECT_TRUE(events.States().empty());
  EXPECT_EQ(ErrText(s.CancelCloudflareLogin("")), "CLOUDFLARE_LOGIN_NOT_FOUND: 登录操作不存在或已结束");
}

}  // namespace
}  // namespace plumtide::app
