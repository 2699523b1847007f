// The page's MCP operations end to end: the service object over the real publish service,
// credential store and administration token, the Cloudflare API emulator and the real bot in
// workerd, with stand-ins of the MCP servers. A server is added, authorised through its consent
// page (the consent opener only records the address), probed with its secret, changed and
// removed with its secrets cleared; a server not live yet is asked again, and a token the bot
// refuses is published once more.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/adapters.h"
#include "app/service.h"
#include "botadmin/admin_token.h"
#include "bot_fixture.h"
#include "deployment/journal.h"
#include "deployment/publish.h"
#include "mcp_stand_in.h"
#include "modelcatalog/modelcatalog.h"
#include "platform/browser.h"
#include "platform/credentials.h"
#include "support/keychain/memory_keychain.h"

namespace plumtide::bottest {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class SignedIn final : public app::AuthService {
 public:
  Expected<std::shared_ptr<auth::LoginSession>> BeginLogin(const Context&) override { return Fail("no sign-in here"); }
  plumtide::Status Disconnect(const Context&) override { return Ok(); }
  app::ConnectionStatus Status(const Context&) override {
    return {.Conn = {.State = "connected", .AccountID = kAccount, .AccountName = "Main"}, .Err = {}};
  }
};

class Selected final : public app::TargetStore {
 public:
  Expected<std::optional<domain::Target>> Load() override { return std::optional<domain::Target>(domain::Target{kAccount, kWorker}); }
  plumtide::Status Save(const domain::Target&) override { return Ok(); }
};

class McpE2ETest : public BotTest {
 protected:
  void SetUp() override {
    BotTest::SetUp();
    ASSERT_TRUE(modelcatalog::LoadBuiltin());
    ASSERT_TRUE(mcpcatalog::LoadBuiltin());
    host_options.ca = ca;
    // Each new version knows no server for its first seconds, as on Cloudflare while it rolls out.
    host_options.test_hooks = R"J({"mcpNotLiveMs":3000})J";
    config_json = R"J({"schemaVersion":1,"owner":{"telegramUserIds":[7]},"models":{)J"
                  R"J("butler":{"provider":"workers-ai","id":"@cf/openai/gpt-oss-120b"},)J"
                  R"J("task":{"provider":"workers-ai","id":"@cf/openai/gpt-oss-20b"}},"mcpServers":[]})J";
    ASSERT_NO_FATAL_FAILURE(Install());
    char tmpl[] = "/tmp/plumtide-mcp-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    auto journal = deployment::NewJournal(dir / "journal");
    ASSERT_TRUE(journal);
    auto shared_journal = std::make_shared<deployment::Journal>(std::move(*journal));
    creds = platform::NewCredentialStore(std::make_shared<plumtide::testing::MemoryKeychain>(), "com.plumtide.bot.dev");
    std::shared_ptr<deployment::Service> publish = deployment::NewServiceWithLocker(
        deployment::NewClientPublishAPI(client), shared_journal, creds, deployment::BundleOf(package), nullptr, nullptr);
    app::ServiceDeps deps;
    deps.auth = std::make_shared<SignedIn>();
    deps.store = std::make_shared<Selected>();
    deps.snapshots = app::NewClientSnapshotReader(client);
    deps.publish = app::NewPublishServiceAdapter(publish);
    deps.journal = app::NewJournalAdapter(shared_journal);
    deps.release = std::make_shared<app::EmbeddedRelease>(package, Error());
    deps.credentials = creds;
    deps.adminTokens = std::make_shared<botadmin::AdminTokens>(
        botadmin::TokenDeps{botadmin::NewClientSnapshotReader(client), botadmin::NewServicePublisher(publish), creds, nullptr});
    deps.adminHTTP = std::make_shared<http::Client>(this->http);
    deps.mcp.readyTimeout = std::chrono::seconds(30);
    deps.mcpBrowser = platform::NewMcpOAuthBrowserOpener([this](std::string_view url) -> plumtide::Status {
      opened.emplace_back(url);
      return Ok();
    });
    service = app::NewService(std::move(deps));
  }
  void TearDown() override {
    service.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
    BotTest::TearDown();
  }

  std::string StoredToken() {
    auto token = creds->Get(Background(), platform::AdminTokenKey(kAccount, kWorker));
    return token ? *token : "";
  }
  std::vector<std::string> LiveSecretNames() {
    auto snap = client->ReadSnapshot(Background(), target);
    EXPECT_TRUE(snap) << snap.error().Text();
    return snap ? snap->SecretNames : std::vector<std::string>{};
  }
  std::string States() {
    auto states = service->McpStatus();
    EXPECT_TRUE(states) << states.error().Text();
    return states ? *app::ToJSON(*states) : "";
  }
  // The user consents on the authorisation page: the stand-in sends the browser back to the bot.
  void Consent(const std::string& url) {
    Answer back = Send({.path = mcp.Consent(url), .token = std::nullopt});
    EXPECT_EQ(back.status, 200) << back.body;
  }

  std::shared_ptr<testsupport::TestCA> ca = std::make_shared<testsupport::TestCA>();
  McpServer mcp{*ca};
  fs::path dir;
  std::shared_ptr<platform::CredentialStore> creds;
  std::shared_ptr<app::Service> service;
  std::vector<std::string> opened;
};

TEST_F(McpE2ETest, AddAuthoriseProbeChangeAndRemove) {
  // An OAuth server; its start makes and publishes the administration token first, then waits
  // out the seconds in which the new version does not know the server.
  auto added = service->AddMcpServer({.catalogId = "", .name = "docs", .values = {},
                                      .custom = app::McpCustomInput{.url = mcp.Origin() + "/docs", .oauth = true, .headers = {}}});
  ASSERT_FALSE(added.err) << added.err.Text();
  EXPECT_EQ(added.record->state, "published");
  auto started = service->StartMcpOAuth("docs");
  ASSERT_TRUE(started) << started.error().Text();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_THAT(opened[0], StartsWith(mcp.Origin() + "/authorize?"));
  EXPECT_THAT(LiveSecretNames(), ::testing::Contains("ADMIN_TOKEN"));
  EXPECT_EQ(StoredToken().size(), 64u);
  EXPECT_THAT(States(), HasSubstr(R"({"name":"docs","state":"unauthorized"})"));
  ASSERT_NO_FATAL_FAILURE(Consent(opened[0]));
  EXPECT_THAT(States(), HasSubstr(R"({"name":"docs","state":"authorized"})"));

  // A server with a secret header, probed right after the publish that added it.
  added = service->AddMcpServer(
      {.catalogId = "", .name = "plain", .values = {},
       .custom = app::McpCustomInput{.url = mcp.Origin() + "/plain", .oauth = false, .headers = {{"X-Api-Key", kApiKey, true}}}});
  ASSERT_FALSE(added.err) << added.err.Text();
  auto probe = service->ProbeMcp("plain");
  ASSERT_TRUE(probe) << probe.error().Text();
  EXPECT_EQ(*app::ToJSON(*probe),
            R"({"ok":true,"tools":[{"name":"search","description":"Search the docs","mode":"auto"},)"
            R"({"name":"write","description":"Write a page","mode":"approval"},)"
            R"({"name":"drop","description":"Drop everything","mode":"approval"}]})");
  EXPECT_THAT(*app::ToJSON(*probe), Not(HasSubstr(kApiKey)));

  // The page switches a tool off with the whole element; once the new version runs, its probe
  // (after the seconds in which it knows no server) shows the tool off.
  auto element = json::Parse(R"({"name":"plain","url":")" + mcp.Origin() +
                             R"(/plain","oauth":false,"approvalPolicy":"writes","headers":{"X-Api-Key":"env:MCP_PLAIN_X_API_KEY"},)"
                             R"("disabledTools":["drop"]})");
  auto updated = service->UpdateMcpServer("plain", *element, {});
  ASSERT_FALSE(updated.err) << updated.err.Text();
  ASSERT_TRUE(Live());
  probe = service->ProbeMcp("plain");
  ASSERT_TRUE(probe) << probe.error().Text();
  EXPECT_EQ(probe->tools.at(2).mode, "disabled");

  // Removing a server clears the secret only it read; removing the OAuth one revokes its grant.
  auto removed = service->RemoveMcpServer("plain");
  ASSERT_FALSE(removed.err) << removed.err.Text();
  EXPECT_THAT(LiveSecretNames(), Not(::testing::Contains("MCP_PLAIN_X_API_KEY")));
  removed = service->RemoveMcpServer("docs");
  ASSERT_FALSE(removed.err) << removed.err.Text();
  EXPECT_EQ(removed.record->state, "published");
  // The version before the removals may answer until the new one runs, as during a rollout.
  ASSERT_TRUE(Live());
  EXPECT_EQ(States(), "[]");
}

TEST_F(McpE2ETest, ARefusedTokenIsPublishedAgainOnce) {
  ASSERT_EQ(States(), "[]");  // makes and publishes our token
  const std::string ours = StoredToken();
  // Another computer publishes a token of its own.
  ASSERT_NO_FATAL_FAILURE(Publish({domain::NewSecretEdit("ADMIN_TOKEN", "replace", std::string(64, 'e'))}));
  EXPECT_EQ(States(), "[]");
  EXPECT_EQ(StoredToken(), ours);
}

}  // namespace
}  // namespace plumtide::bottest
