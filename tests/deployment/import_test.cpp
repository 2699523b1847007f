// Import against the fake account: what the inspection reports of differently shaped Workers,
// and what the confirmation refuses or publishes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.h"
#include "deployment/lifecycle.h"
#include "install_world.h"
#include "world.h"

namespace plumtide::deployment {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::kInstallTarget;

constexpr std::string_view kToken = "Bearer mcp-plain-token-0042";
const std::string kModels = R"("models":{"butler":{"provider":"workers-ai","id":"llama-x"},"task":{"provider":"workers-ai","id":"llama-x"}})";

std::string ConfigWithHeader(std::string_view value = kToken) {
  return fmt::format(
      R"({{"schemaVersion":1,"owner":{{"telegramUserIds":[7]}},{},"mcpServers":[{{"name":"search","url":"https://mcp.example","headers":{{"Authorization":"{}"}}}}]}})",
      kModels, value);
}
std::string PlainConfig() { return R"({"schemaVersion":1,"owner":{"telegramUserIds":[7]},)" + kModels + R"(,"mcpServers":[]})"; }

const std::string kLegacySource = "旧版本把 owner 和模型写在源码里，客户端不会执行或解析 Worker 代码；请重新填写 owner 与模型。";
const std::string kLegacyMcp = "MCP 服务器将从未配置开始；已存在的 secrets 会被保留。";

class ImportWorld {
 public:
  ImportWorld() : account(std::make_shared<fakeaccount::FakeAccount>()), pkg(testing::TestRelease()) {
    testing::InstallTestCatalog();
    keychain = std::make_shared<plumtide::testing::MemoryKeychain>();
    creds = platform::NewCredentialStore(keychain, std::string(testing::kKeychainService));
    auto j = NewJournal(dir.path() / "journal");
    EXPECT_TRUE(j.has_value());
    journal = std::make_shared<Journal>(std::move(*j));
    lifecycle = NewLifecycleWithLocker(account, journal, pkg, creds, nullptr, nullptr);
  }
  // A Worker another client deployed, with the release's latest migration tag.
  void Seed(const std::string& tag, const std::string& config, std::map<std::string, std::string> secrets = {}) {
    account->Seed(kInstallTarget, tag, config, std::move(secrets), {{"ACTIVE_CHANNEL", "telegram"}});
    account->SetMigrationTag(kInstallTarget, "v2");
  }
  ImportInspection Inspect() { return lifecycle->InspectImport(Background(), kInstallTarget); }
  LifecycleOutcome Confirm(const ImportConfirmation& c) { return lifecycle->ConfirmImport(Background(), kInstallTarget, c); }
  size_t Records() { return journal->List().value_or(std::vector<OperationRecord>{}).size(); }

  testing::TempDir dir;
  std::shared_ptr<fakeaccount::FakeAccount> account;
  release::Package pkg;
  std::shared_ptr<plumtide::testing::MemoryKeychain> keychain;
  std::shared_ptr<platform::CredentialStore> creds;
  std::shared_ptr<Journal> journal;
  std::unique_ptr<Lifecycle> lifecycle;
};

std::string Text(const Error& err) { return err ? err.Text() : ""; }

TEST(ImportTest, Preview) {
  struct Case {
    std::string name;
    std::function<void(ImportWorld&)> seed;
    std::string error;  // the start of the error text; empty: none
    bool legacy, config_present;
    std::vector<std::string> required;
    std::vector<std::string> warnings;
    size_t migrations;
  };
  const std::string unknown = "无法读取当前发布版本；升级前需要确认版本。";
  const std::vector<Case> cases = {
      {"no configuration binding", [](ImportWorld& w) { w.Seed("0.1.8", ""); }, "", true, false,
       {"owner", "models"}, {kLegacySource, kLegacyMcp}, 0},
      {"MCP bearer header", [](ImportWorld& w) { w.Seed("0.1.8", ConfigWithHeader()); },
       "PLAINTEXT_SECRET_DETECTED: existing configuration contains inline credentials; provide values for the listed "
       "secrets before publishing",
       false, true, {"migratedSecrets"},
       {"现有 PLUMTIDE_CONFIG 中含有明文凭据。确认迁移时请为每个条目输入值；值只会写入 Cloudflare secrets，不会写入普通变量或日志。",
        "请轮换已迁移的凭据 MCP_SEARCH_AUTHORIZATION；旧版本仍保留明文。",
        "Authorization 需要填写完整值（包括 `Bearer ` 前缀）。"},
       1},
      {"empty release version", [](ImportWorld& w) { w.Seed("", PlainConfig()); }, "", false, true, {}, {unknown}, 0},
      {"null configuration", [](ImportWorld& w) { w.Seed("0.1.8", "null"); }, "", false, true, {"owner", "models"}, {}, 0},
      {"owner but one model",
       [](ImportWorld& w) {
         w.Seed("0.1.8", R"({"schemaVersion":1,"owner":{"telegramUserIds":[1]},"models":{"butler":{}},"mcpServers":[]})");
       },
       "", false, true, {"models"}, {}, 0},
      {"KV binding",
       [](ImportWorld& w) {
         w.Seed("0.1.8", PlainConfig());
         w.account->AddBinding(kInstallTarget, R"({"name":"CACHE","type":"kv_namespace"})");
       },
       R"(UNSUPPORTED_BINDING: binding "CACHE" has unsupported type "kv_namespace")", false, false, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportWorld w;
    c.seed(w);
    ImportInspection got = w.Inspect();
    EXPECT_EQ(Text(got.Err), c.error);
    const ImportPreview& p = got.Preview;
    EXPECT_EQ(p.Legacy, c.legacy);
    EXPECT_EQ(p.ConfigPresent, c.config_present);
    EXPECT_THAT(p.RequiredInputs, ElementsAreArray(c.required));
    EXPECT_THAT(p.Warnings, ElementsAreArray(c.warnings));
    EXPECT_EQ(p.PlaintextSecrets.size(), c.migrations);
    if (c.error.starts_with("UNSUPPORTED")) {
      EXPECT_EQ(p.Target.ScriptName, "");
      continue;
    }
    // Every other preview is complete, also the one that comes with the error.
    EXPECT_EQ(p.Target, kInstallTarget);
    EXPECT_EQ(p.ActiveChannel, "telegram");
    EXPECT_EQ(p.ActiveVersionCount, 1);
    EXPECT_EQ(p.BaseFingerprint.size(), 64u);
    EXPECT_EQ(p.SecretNames, p.PreserveSecretNames);
  }
}

TEST(ImportTest, PreviewOfTheMigration) {
  ImportWorld w;
  w.Seed("0.1.8", ConfigWithHeader(), {{"ADMIN_TOKEN", "admin-token-value"}, {"OTHER", "x"}});
  ImportInspection got = w.Inspect();
  ASSERT_EQ(got.Preview.PlaintextSecrets.size(), 1u);
  EXPECT_EQ(got.Preview.PlaintextSecrets[0],
            (SecretMigration{"/mcpServers/0/headers/Authorization", "MCP_SEARCH_AUTHORIZATION", "env:MCP_SEARCH_AUTHORIZATION"}));
  EXPECT_THAT(got.Preview.SecretNames, ElementsAre("ADMIN_TOKEN", "OTHER"));
  EXPECT_TRUE(got.Preview.OwnerConfigured);
  EXPECT_TRUE(got.Preview.ModelsConfigured);
  EXPECT_EQ(w.account->Posts(), 0);
}

ImportConfirmation WithToken() {
  ImportConfirmation c;
  c.SecretValues["MCP_SEARCH_AUTHORIZATION"] = std::string(kToken);
  c.SecretValues["IGNORED"] = "another-value-1234";
  return c;
}

ImportConfirmation LegacyAnswers(bool owners, bool models) {
  ImportConfirmation c;
  if (owners) c.TelegramUserIDs = std::vector<int64_t>{};
  if (models) {
    c.ButlerModel = R"({"provider":"workers-ai","id":"llama-x"})";
    c.TaskModel = R"({"provider":"workers-ai","id":"llama-x"})";
  }
  return c;
}

TEST(ImportTest, ConfirmRefusals) {
  struct Case {
    std::string name;
    std::function<void(ImportWorld&)> seed;
    ImportConfirmation confirmation;
    std::string state;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing migrated value", [](ImportWorld& w) { w.Seed("0.1.8", ConfigWithHeader()); }, {}, "needs_input",
       R"(PLAINTEXT_SECRET_DETECTED: a value is required for migrated secret "MCP_SEARCH_AUTHORIZATION")"},
      {"empty migrated value", [](ImportWorld& w) { w.Seed("0.1.8", ConfigWithHeader()); },
       ImportConfirmation{.SecretValues = {{"MCP_SEARCH_AUTHORIZATION", ""}}}, "needs_input",
       R"(PLAINTEXT_SECRET_DETECTED: a value is required for migrated secret "MCP_SEARCH_AUTHORIZATION")"},
      {"legacy without owners", [](ImportWorld& w) { w.Seed("0.1.8", ""); }, LegacyAnswers(false, true), "needs_input",
       "OWNER_REQUIRED: legacy deployments require an owner list, which may be empty"},
      {"legacy without models", [](ImportWorld& w) { w.Seed("0.1.8", ""); }, LegacyAnswers(true, false), "needs_input",
       "MODELS_REQUIRED: legacy deployments require both role models"},
      {"earlier migration tag",
       [](ImportWorld& w) {
         w.Seed("0.1.8", PlainConfig());
         w.account->SetMigrationTag(kInstallTarget, "v1");
       },
       {}, "needs_input", "UPGRADE_REQUIRED_FIRST: 先导入当前版本再升级"},
      {"no migration tag",
       [](ImportWorld& w) {
         w.Seed("0.1.8", PlainConfig());
         w.account->SetMigrationTag(kInstallTarget, "");
       },
       {}, "", "MIGRATION_HISTORY_MISMATCH"},
      {"unknown migration tag",
       [](ImportWorld& w) {
         w.Seed("0.1.8", PlainConfig());
         w.account->SetMigrationTag(kInstallTarget, "v9");
       },
       {}, "", "MIGRATION_HISTORY_MISMATCH"},
      {"KV binding",
       [](ImportWorld& w) {
         w.Seed("0.1.8", PlainConfig());
         w.account->AddBinding(kInstallTarget, R"({"name":"CACHE","type":"kv_namespace"})");
       },
       {}, "", "UNSUPPORTED_BINDING"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportWorld w;
    c.seed(w);
    LifecycleOutcome out = w.Confirm(c.confirmation);
    EXPECT_EQ(out.Result.State, c.state);
    EXPECT_EQ(out.Result.OperationID, "");
    EXPECT_TRUE(Text(out.Err).starts_with(c.error)) << Text(out.Err);
    EXPECT_EQ(w.account->Posts(), 0);
    EXPECT_EQ(w.Records(), 0u);
  }
}

TEST(ImportTest, ConfirmMigratesTheHeaderIntoASecret) {
  for (const std::string live_release : {"0.1.8", "0.2.0"}) {
    SCOPED_TRACE(live_release);
    ImportWorld w;
    w.Seed(live_release, ConfigWithHeader(), {{"OTHER", "kept-value"}});
    LifecycleOutcome out = w.Confirm(WithToken());
    ASSERT_FALSE(out.Err) << out.Err.Text();
    EXPECT_EQ(out.Result.State, "published");

    fakeaccount::FakeVersion active = w.account->Active(kInstallTarget);
    EXPECT_EQ(active.tag, "0.1.8");
    EXPECT_EQ(active.secrets["MCP_SEARCH_AUTHORIZATION"], kToken);
    EXPECT_EQ(active.secrets["OTHER"], "kept-value");
    EXPECT_FALSE(active.secrets.contains("IGNORED"));
    EXPECT_THAT(active.config, Not(HasSubstr("mcp-plain-token")));
    auto doc = json::Parse(active.config);
    ASSERT_TRUE(doc.has_value());
    const json::Value& header = *(*doc->Find("mcpServers"))[0].Find("headers")->Find("Authorization");
    EXPECT_EQ(header.text(), "env:MCP_SEARCH_AUTHORIZATION");

    auto records = w.journal->List();
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 1u);
    EXPECT_TRUE((*records)[0].AllowReleaseChange);
    EXPECT_EQ((*records)[0].Kind, "");
  }
}

TEST(ImportTest, ConfirmLegacyWritesTheAnswers) {
  ImportWorld w;
  w.Seed("0.1.5", "");
  LifecycleOutcome out = w.Confirm(LegacyAnswers(true, true));
  ASSERT_FALSE(out.Err) << out.Err.Text();
  EXPECT_EQ(out.Result.State, "published");
  auto doc = json::Parse(w.account->Active(kInstallTarget).config);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Find("models")->Find("task")->Find("id")->text(), "llama-x");
  EXPECT_EQ(doc->Find("owner")->Find("telegramUserIds")->size(), 0u);
}

TEST(ImportTest, ConfirmAgainstAStaleFingerprintHidesTheValues) {
  ImportWorld w;
  w.Seed("0.1.8", ConfigWithHeader());
  ImportConfirmation c = WithToken();
  c.BaseFingerprint = std::string(64, '0');
  LifecycleOutcome out = w.Confirm(c);
  EXPECT_THAT(Text(out.Err), HasSubstr("CONFIG_CONFLICT"));

  // A failure whose text carries the submitted value comes back without it.
  ImportWorld v;
  v.Seed("0.1.8", ConfigWithHeader());
  v.account->Inject(fakeaccount::Call::kCreateVersion, 1, fakeaccount::Fault::kBeforeSend,
                    NewError(fmt::format("upload refused: {}", kToken)));
  out = v.Confirm(WithToken());
  ASSERT_TRUE(out.Err);
  EXPECT_THAT(out.Err.Text(), Not(HasSubstr("mcp-plain-token")));
  EXPECT_THAT(out.Err.Text(), HasSubstr("upload refused"));
}

}  // namespace
}  // namespace plumtide::deployment
