// The page's import operations over the real lifecycle, publish service, journal and credential
// store, with only the Cloudflare account faked.
#include <fstream>
#include <iterator>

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
    creds_ = platform::NewCredentialStore(std::make_shared<plumtide::testing::MemoryKeychain>(), "com.plumtide.bot.dev");
    auto locker = deployment::NewTargetLocker();
    lifecycle_ = deployment::NewLifecycleWithLocker(account_, journal_, pkg_, creds_, locker);
    store_->target = kTarget;
    ServiceDeps deps = Deps(testing::FakeAuth::Connected(kAccount));
    deps.publish = NewPublishServiceAdapter(
        deployment::NewServiceWithLocker(account_, journal_, creds_, deployment::BundleOf(pkg_), nullptr, locker));
    service_ = NewService(std::move(deps));
    account_->Seed(kTarget, "0.1.7", kConfig, {{"ADMIN_TOKEN", "admin-token-value-1"}, {"OTHER", "o"}});
    account_->SetMigrationTag(kTarget, "v2");
  }

  std::shared_ptr<platform::CredentialStore> creds_;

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

// The preview carries the fingerprint it read; confirmed with it, a change another client made
// in between is refused instead of merged unseen.
TEST_F(ImportOpsTest, ConfirmWithThePreviewsFingerprintRefusesAChangeInBetween) {
  auto seen = service_->InspectImport();
  ASSERT_TRUE(seen.has_value()) << seen.error().Text();
  EXPECT_EQ(seen->fingerprint, account_->Peek(kTarget).Fingerprint);
  auto text = ToJSON(*seen);
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, HasSubstr(R"("fingerprint":")" + seen->fingerprint + R"(")"));

  std::string changed = kConfig;
  changed.replace(changed.find("[7]"), 3, "[8]");
  account_->ForeignDeploy(kTarget, account_->ForeignUpload(kTarget, changed));
  ImportInputDTO in = Input(kToken);
  in.baseFingerprint = seen->fingerprint;
  auto refused = service_->ConfirmImport(in);
  EXPECT_EQ(domain::CodeOf(refused.err), "CONFIG_CONFLICT");
  EXPECT_EQ(account_->Active(kTarget).tag, "0.1.7");

  auto fresh = service_->InspectImport();
  ASSERT_TRUE(fresh.has_value());
  in.baseFingerprint = fresh->fingerprint;
  auto out = service_->ConfirmImport(in);
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(out.record->state, "published");
}

// A credential the scan only warned about (a custom provider's inline key) stays in the published
// configuration but not in the journal: the record holds a placeholder and the credential store
// the value until the operation is final. A resume that uploads again puts the value back, and
// without it uploads nothing.
class HeldCredentialTest : public ImportOpsTest {
 protected:
  const std::string key_value_ = "sk-inline-provider-key-123456";
  std::string id_;
  std::string HeldKey() const { return "deployment.op." + id_ + ".config/models/customProviders/0/apiKey"; }

  // An import whose upload certainly did not leave: the record waits for a resume.
  void ImportNotSent() {
    std::string config = kConfig;
    config.replace(config.find(R"("task")"), 0,
                   R"("customProviders":[{"id":"local","api":"openai-completions","baseUrl":"https://llm.example/v1",)"
                   R"("apiKey":")" + key_value_ + R"(","models":[{"id":"m1"}]}],)");
    account_->Seed(kTarget, "0.1.7", config, {{"OTHER", "o"}});
    account_->Inject(fakeaccount::Call::kCreateVersion, 1, fakeaccount::Fault::kBeforeSend,
                     domain::NewCodedError("NOT_SENT", "offline"));
    auto out = service_->ConfirmImport(Input(kToken));
    ASSERT_EQ(out.record->state, "failed") << out.err.Text();
    id_ = out.record->operationId;
    std::ifstream file(journal_->Dir() / (id_ + ".json"));
    const std::string saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_THAT(saved, Not(HasSubstr(key_value_)));
    EXPECT_THAT(saved, HasSubstr("[kept in the credential store]"));
    EXPECT_THAT(Record(id_).HeldFields, ElementsAre("/models/customProviders/0/apiKey"));
    EXPECT_EQ(creds_->Get(Background(), HeldKey()).value_or(""), key_value_);
  }
};

TEST_F(HeldCredentialTest, ResumeUploadsTheHeldValueAndThenDeletesIt) {
  ImportNotSent();
  auto resumed = service_->ResumeOperation(id_);
  ASSERT_FALSE(resumed.err) << resumed.err.Text();
  EXPECT_EQ(resumed.record->state, "published");
  EXPECT_THAT(account_->Active(kTarget).config, HasSubstr(key_value_));
  EXPECT_FALSE(creds_->Get(Background(), HeldKey()).has_value());
}

TEST_F(HeldCredentialTest, ResumeWithoutTheHeldValueUploadsNothing) {
  ImportNotSent();
  ASSERT_TRUE(creds_->Delete(Background(), HeldKey()));
  const int uploads = account_->Calls(fakeaccount::Call::kCreateVersion);
  auto resumed = service_->ResumeOperation(id_);
  EXPECT_EQ(resumed.record->state, "needs_input") << resumed.err.Text();
  EXPECT_EQ(account_->Calls(fakeaccount::Call::kCreateVersion), uploads);
  for (const auto& v : account_->Worker(kTarget).versions) {
    EXPECT_THAT(v.config, Not(HasSubstr("[kept in the credential store]")));
  }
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
