// A publish through the real Cloudflare client against the loopback API emulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloudflare/client.h"
#include "deployment/publish.h"
#include "release/fixture.h"
#include "support/cfemu/emulator.h"
#include "support/cfemu/workers.h"
#include "world.h"

namespace plumtide::deployment {
namespace {

using testing::kKeychainService;
using testing::kNewKey;
using testing::kTarget;
using ::testing::HasSubstr;

json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(ClientPublish, ApplyPublishesOneVersionAtFullTraffic) {
  testing::InstallTestCatalog();
  cfemu::Emulator emu;
  emu.AddAccount(kTarget.AccountID, "Main");
  emu.With([](cfemu::State& s) {
    cfemu::SeedWorker(
        s, kTarget.AccountID, kTarget.ScriptName,
        J(R"([{"type":"durable_object_namespace","name":"BUTLER","class_name":"ButlerDO"},
             {"type":"r2_bucket","name":"ARTIFACTS","bucket_name":"plumtide-data"},
             {"type":"secret_text","name":"MODEL_KEY_ANTHROPIC","text":"sk-ant-old-key-value-0000"},
             {"type":"secret_text","name":"TELEGRAM_BOT_TOKEN","text":"123456:telegram-bot-token-value"},
             {"type":"plain_text","name":"ACTIVE_CHANNEL","text":"telegram"},
             {"type":"json","name":"PLUMTIDE_CONFIG","json":)" +
          testing::LiveConfig() + "}]"),
        J(R"({"workers/tag":"0.1.8"})"));
  });
  auto client = cloudflare::newClient(
      [&emu](const Context&) -> Expected<std::string> { return emu.token(); }, "0.1.8",
      emu.BaseURL(), nullptr, [](const Context&, std::chrono::nanoseconds) { return Ok(); });

  release::testing::Fixture fixture;
  fixture.manifest.ResourceTemplate.DurableObjects = {{"BUTLER", "ButlerDO"}};
  fixture.Encode();
  ReleaseBundle bundle{"0.1.8", fixture.manifest_json, fixture.modules};

  testing::TempDir dir;
  auto journal = NewJournal(dir.path() / "journal");
  ASSERT_TRUE(journal.has_value());
  auto keychain = std::make_shared<plumtide::testing::MemoryKeychain>();
  auto service = NewServiceWithLocker(NewClientPublishAPI(client),
                                      std::make_shared<Journal>(std::move(*journal)),
                                      platform::NewCredentialStore(keychain, std::string(kKeychainService)),
                                      bundle, nullptr, nullptr);

  auto snap = client->ReadSnapshot(Background(), kTarget);
  ASSERT_TRUE(snap.has_value()) << snap.error().Text();
  domain::Change change;
  change.BaseFingerprint = snap->Fingerprint;
  change.Patch.TelegramUserIDs = std::vector<int64_t>{11, 22};
  change.Secrets = {domain::NewSecretEdit("MODEL_KEY_ANTHROPIC", "replace", std::string(kNewKey))};

  emu.ClearLog();
  auto out = service->Apply(Background(), kTarget, change);
  ASSERT_FALSE(out.Err) << out.Err.Text();
  EXPECT_EQ(out.Result.State, "published");
  EXPECT_EQ(out.Err.Text().find(kNewKey), std::string::npos);

  // Exactly the requests a publish needs: the snapshot (settings, deployments, versions), the
  // newest-version check and the upload, the deployment and one read showing it active, and
  // the snapshot again for the verification.
  std::vector<std::string> sent;
  for (const auto& r : emu.Log()) {
    sent.push_back(r.method + " " + r.path.substr(r.path.rfind('/')));
  }
  EXPECT_THAT(sent, ::testing::ElementsAre("GET /settings", "GET /deployments", "GET /versions",
                                           "GET /versions", "POST /versions", "POST /deployments",
                                           "GET /deployments", "GET /settings", "GET /deployments",
                                           "GET /versions"));

  auto after = client->ReadSnapshot(Background(), kTarget);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->VersionID, out.Result.VersionID);
  EXPECT_EQ(after->ActiveVersionCount, 1);
  EXPECT_THAT(after->ConfigJSON, HasSubstr("\"telegramUserIds\":[11,22]"));
  EXPECT_THAT(after->SecretNames, ::testing::ElementsAre("MODEL_KEY_ANTHROPIC", "TELEGRAM_BOT_TOKEN"));
  int uploads = 0;
  int deployments = 0;
  for (const auto& r : emu.Log()) {
    if (r.method == "POST" && r.path.ends_with("/versions")) ++uploads;
    if (r.method == "POST" && r.path.ends_with("/deployments")) ++deployments;
  }
  EXPECT_EQ(uploads, 1);
  EXPECT_EQ(deployments, 1);
  emu.With([&](cfemu::State& s) {
    auto* w = cfemu::Workers(s).Find(kTarget.AccountID, kTarget.ScriptName);
    ASSERT_NE(w, nullptr);
    ASSERT_FALSE(w->deployments.empty());
    ASSERT_EQ(w->deployments.front().versions.size(), 1u);
    EXPECT_EQ(w->deployments.front().versions[0].second, 100.0);
    EXPECT_THAT(json::WriteCompact(w->versions.front().bindings), HasSubstr(std::string(kNewKey)));
  });
  for (const auto& k : keychain->Keys(kKeychainService)) {
    EXPECT_FALSE(k.starts_with("deployment.op.")) << k;
  }
  EXPECT_TRUE(testing::FilesHolding(dir.path(), {std::string(kNewKey)}).empty());
}

}  // namespace
}  // namespace plumtide::deployment
