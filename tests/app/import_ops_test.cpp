// The page's import operations over the real lifecycle, publish service, journal and credential
// store, with only the Cloudflare account faked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/backup_runner.h"
#include "app/dto.h"
#include "base/json.h"
#include "domain/error.h"
#include "lifecycle_fixture.h"
#include "platform/credentials.h"
#include "support/keychain/memory_keychain.h"

namespace plumtide::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string& kAccount = testing::kLifecycleAccount;
const domain::Target& kTarget = testing::kLifecycleTarget;
const std::string kToken = "Bearer page-plain-token-77";
const std::string kConfig =
    R"({"schemaVersion":1,"owner":{"telegramUserIds":[7]},"models":{"butler":{"provider":"workers-ai","id":"llama-x"},)"
    R"("task":{"provider":"workers-ai","id":"llama-x"}},"mcpServers":[{"name":"search","url":"https://mcp.example",)"
    R"("headers":{"Authorization":")" + kToken + R"("}}]})";

class ImportOpsTest : public testing::LifecycleFixture {
 protected:
  void SetUp() override {
    LifecycleFixture::SetUp();
    if (HasFatalFailure()) return;
    auto creds = platform::NewCredentialStore(std::make_shared<plumtide::testing::MemoryKeychain>(), "com.plumtide.bot.dev");
    lifecycle_ = deployment::NewLifecycleWithLocker(account_, journal_, pkg_, creds, nullptr);
    store_->target = kTarget;
    service_ = NewService(Deps(testing::FakeAuth::Connected(kAccount)));
    account_->Seed(kTarget, "0.1.7", kConfig, {{"ADMIN_TOKEN", "admin-token-value-1"}, {"OTHER", "o"}});
    account_->SetMigrationTag(kTarget, "v2");
  }

  static ImportInputDTO Input(const std::string& value) {
    ImportInputDTO in;
    in.baseFingerprint = "";
    in.secrets = std::vector<ImportSecretDTO>{{"MCP_SEARCH_AUTHORIZATION", "first-value"},
                                              {"MCP_SEARCH_AUTHORIZATION", value}};
    return in;
  }
};

TEST_F(ImportOpsTest, PreviewWithPlaintextCredentialsIsTheAnswer) {
  auto got = service_->InspectImport();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->accountId, kAccount);
  EXPECT_EQ(got->releaseVersion, "0.1.7");
  EXPECT_THAT(*got->secretNames, ElementsAre("OTHER"));
  EXPECT_THAT(*got->preserveSecretNames, ElementsAre("OTHER"));
  ASSERT_EQ(got->plaintextSecrets.size(), 1u);
  EXPECT_EQ(got->plaintextSecrets[0].field, "/mcpServers/0/headers/Authorization");
  EXPECT_EQ(got->plaintextSecrets[0].reference, "env:MCP_SEARCH_AUTHORIZATION");
  EXPECT_THAT(got->requiredInputs, ElementsAre("migratedSecrets"));
  EXPECT_EQ(got->warnings.back(), "导入会将云端服务部署到客户端版本 0.1.8");
  auto text = ToJSON(*got);
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, Not(HasSubstr("page-plain-token")));
}

TEST_F(ImportOpsTest, PreviewFailureIsOnlyTheError) {
  account_->AddBinding(kTarget, R"({"name":"CACHE","type":"kv_namespace"})");
  auto got = service_->InspectImport();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(domain::CodeOf(got.error()), "UNSUPPORTED_BINDING");
}

TEST_F(ImportOpsTest, ConfirmPublishesWithTheLastValueGiven) {
  auto out = service_->ConfirmImport(Input(kToken));
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(out.record->state, "published");
  EXPECT_EQ(out.record->workerName, "plumtide-bot");
  EXPECT_EQ(account_->Active(kTarget).secrets.at("MCP_SEARCH_AUTHORIZATION"), kToken);
  EXPECT_EQ(account_->Active(kTarget).tag, "0.1.8");
}

TEST_F(ImportOpsTest, ConfirmHidesEverySubmittedValueInTheError) {
  // Shorter than the lifecycle's own limit: only the page's redaction hides it.
  const std::string value = "tok-42";
  account_->Inject(fakeaccount::Call::kCreateVersion, 1, fakeaccount::Fault::kBeforeSend,
                   NewError("upload refused for tok-42 and first-value"));
  auto out = service_->ConfirmImport(Input(value));
  ASSERT_TRUE(out.err);
  EXPECT_THAT(out.err.Text(), Not(HasSubstr("tok-42")));
  EXPECT_THAT(out.err.Text(), Not(HasSubstr("first-value")));
  EXPECT_THAT(out.err.Text(), HasSubstr("<redacted>"));
}

TEST_F(ImportOpsTest, ConfirmWaitsForAnUnfinishedRestoreOfTheWorker) {
  auto made = backup::NewRestoreJournal(dir_ / "restore");
  ASSERT_TRUE(made.has_value());
  auto journal = std::make_shared<backup::RestoreJournal>(std::move(*made));
  ServiceDeps deps = Deps(testing::FakeAuth::Connected(kAccount));
  deps.backup = std::make_shared<BackupRunner>(backup::Deps{}, journal, dir_ / "backups");
  service_ = NewService(std::move(deps));
  backup::RestoreRecord record{.OperationID = "op-1", .Target = {kAccount, "another-bot"}, .BackupPath = "/b/a.zip",
                               .State = "failed"};
  ASSERT_TRUE(journal->Save(record));
  auto first = service_->ConfirmImport(Input(kToken));
  ASSERT_FALSE(first.err) << "another Worker's restore does not hold this one back: " << first.err.Text();

  record.Target = kTarget;
  ASSERT_TRUE(journal->Save(record));
  const size_t calls = account_->Log().size();
  auto out = service_->ConfirmImport(Input(kToken));
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.Text(), "RESTORE_PENDING: an earlier restore is unfinished; retry it before starting another");
  EXPECT_EQ(account_->Log().size(), calls);
}

TEST_F(ImportOpsTest, ConfirmRefusesAHalfGivenModel) {
  ImportInputDTO in = Input(kToken);
  in.butlerModel = ModelDTO{"workers-ai", ""};
  auto out = service_->ConfirmImport(in);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(domain::CodeOf(out.err), "INVALID_REQUEST");
  EXPECT_EQ(account_->Posts(), 0);
}

}  // namespace
}  // namespace plumtide::app
