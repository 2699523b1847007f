// The page's install and pending-operation operations over the real lifecycle, publish service
// and journal, with only the Cloudflare account faked.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/errors.h"
#include "app/entries_ops.h"
#include "base/log.h"
#include "entries/entries.h"
#include "lifecycle_fixture.h"
#include "platform/credentials.h"
#include "support/keychain/memory_keychain.h"
#include "support/telegramemu/telegram_emu.h"

namespace plumtide::app {
namespace {

using fakeaccount::Call;
using fakeaccount::Fault;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives the service object through installs, resumes and abandons, and checks each outcome in the
// returned record, the journal, the selected target or the fake account's calls. Operations are
// left unfinished by injecting a fault into an account call, or by writing records and files
// straight into the journal. The service, the publish service and the lifecycle work on one
// journal and one fake account, so what one leaves behind the others find. A fault must be
// injected just before the call meant to hit it, after the set-up calls.
const std::string& kAccount = testing::kLifecycleAccount;
const domain::Target& kTarget = testing::kLifecycleTarget;

class LifecycleOpsTest : public testing::LifecycleFixture {
 protected:
  // The base set-up comes first because it makes `journal_` and `pkg_`, which the services here
  // are built from. A failed ASSERT there returns from the base method alone, so HasFatalFailure
  // stops this one before it uses a null journal. `lifecycle_` has to be set before Deps() is
  // called, since Deps() wraps its current value. Both services get the same locker, so that
  // publishes and installs of one Worker lock against each other.
  void SetUp() override {
    LifecycleFixture::SetUp();
    if (HasFatalFailure()) return;
    auto locker = deployment::NewTargetLocker();
    publish_ = deployment::NewServiceWithLocker(account_, journal_, nullptr, deployment::BundleOf(pkg_), nullptr, locker);
    lifecycle_ = deployment::NewLifecycleWithLocker(account_, journal_, pkg_, nullptr, locker);
    ServiceDeps deps = Deps(auth_);
    deps.publish = NewPublishServiceAdapter(publish_);
    service_ = NewService(std::move(deps));
  }

  // A valid Telegram install of `plumtide-bot`, returned fresh on each call so that a test can
  // edit its own copy. The spaces around the worker name are deliberate: the records are expected
  // to hold the trimmed name.
  static InstallInputDTO Input() {
    return InstallInputDTO{.workerName = " plumtide-bot ",
                           .bucketName = "plumtide-data",
                           .telegramUserIds = std::vector<int64_t>{42},
                           .butlerModel = {"workers-ai", "llama-x"},
                           .taskModel = {"workers-ai", "llama-x"},
                           .activeChannel = "telegram"};
  }
  // An install left "unknown" by a lost upload answer.
  std::string UnknownInstall() {
    // With kAnswerLost the upload reaches the account but its answer does not come back, so the
    // install can't tell whether it worked and stops as "unknown", neither published nor failed.
    account_->Inject(Call::kUploadScript, 1, Fault::kAnswerLost);
    auto out = service_->Install(Input());
    // An unfinished install gives back both an error and its record, and the page needs the record
    // for the operation id. The target stays unselected until the install is published.
    EXPECT_TRUE(out.err);
    EXPECT_EQ(out.record->state, "unknown");
    EXPECT_FALSE(store_->target.has_value());
    return out.record->operationId;
  }

  // Kept beside the service so that tests can call Apply directly and leave a publish unfinished
  // for the service to pick up.
  std::shared_ptr<deployment::Service> publish_;
  std::shared_ptr<testing::FakeAuth> auth_ = testing::FakeAuth::Connected(kAccount);
};

TEST_F(LifecycleOpsTest, InstallIntoTheConnectedAccountSelectsTheDeployment) {
  InstallInputDTO input = Input();
  // The connected account's id in upper case: the comparison of accounts has to ignore case, or
  // this would be refused as another account.
  input.accountId = "0123456789ABCDEF0123456789ABCDEF";
  // The channel is trimmed and lowercased before it is used: "  WeChat " ends as ACTIVE_CHANNEL
  // "wechat" in the active version's variables, checked in the last line.
  input.activeChannel = "  WeChat ";
  auto out = service_->Install(input);
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(out.record->state, "published");
  EXPECT_EQ(out.record->workerName, "plumtide-bot");
  EXPECT_EQ(out.record->publicBaseUrl, "https://plumtide-bot.plumtide-test.workers.dev");
  EXPECT_EQ(out.record->steps.size(), 7u);
  EXPECT_TRUE(out.record->warnings.empty());
  // Publishing the install also selects it: the store was empty before and now holds the account
  // and the trimmed worker name.
  EXPECT_EQ(store_->target, kTarget);
  EXPECT_EQ(account_->Active(kTarget).vars.at("ACTIVE_CHANNEL"), "wechat");
}

TEST_F(LifecycleOpsTest, InstallRefusals) {
  struct Case {
    std::string name;
    std::function<void(InstallInputDTO&)> edit;
    std::string text;
  };
  // Each edit spoils one field of an otherwise valid input, so the expected text can come from
  // that field alone. The 32 'f' characters have the form of an account id but differ from the
  // connected one.
  const std::vector<Case> cases = {
      {"another account", [](auto& in) { in.accountId = std::string(32, 'f'); },
       "TARGET_ACCOUNT_MISMATCH: 安装目标必须属于当前连接的 Cloudflare 账户"},
      {"no butler model", [](auto& in) { in.butlerModel = {}; },
       "INVALID_REQUEST: both role models require a provider and an id"},
      {"unknown channel", [](auto& in) { in.activeChannel = "sms"; },
       "INVALID_ENTRY_CHANNEL: ACTIVE_CHANNEL 必须是 telegram 或 wechat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallInputDTO input = Input();
    c.edit(input);
    auto out = service_->Install(input);
    EXPECT_EQ(out.err.Text(), c.text);
    EXPECT_FALSE(out.record.has_value());
  }
  // All three refusals come before any work: the account saw no call and the journal got no
  // record, so nothing is left to resume or abandon.
  EXPECT_TRUE(account_->Log().empty());
  EXPECT_TRUE(journal_->List()->empty());
}

TEST_F(LifecycleOpsTest, InstallWithoutOwnersWarnsOnlyForTelegram) {
  InstallInputDTO input = Input();
  // Leaves the field without a value, which is not refused: the install is published and the empty
  // owner list is reported as a warning.
  input.telegramUserIds.reset();
  auto out = service_->Install(input);
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_THAT(out.record->warnings,
              ElementsAre("owner 列表为空：Worker 会忽略所有消息，直到在设置中发布 owner。"));

  // WeChat never asks for owners: no warning about them.
  input.workerName = "plumtide-wechat";
  // The first install already holds its Worker and bucket in the same fake account, so the second
  // one needs names of its own.
  input.bucketName = "plumtide-wechat-data";
  input.activeChannel = "wechat";
  auto wechat = service_->Install(input);
  ASSERT_FALSE(wechat.err) << wechat.err.Text();
  EXPECT_TRUE(wechat.record->warnings.empty());
}

TEST_F(LifecycleOpsTest, UnknownInstallIsPendingAndResumedToPublished) {
  const std::string id = UnknownInstall();
  auto pending = service_->PendingOperations();
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].operationId, id);
  EXPECT_EQ((*pending)[0].kind, "install");
  // The boot state carries the pending operations too, so a page that has just opened can offer
  // the resume.
  auto boot = service_->BootState();
  ASSERT_TRUE(boot.has_value());
  ASSERT_EQ(boot->pending->size(), 1u);

  // No deployment is selected yet: an install is resumed against the connected account.
  auto out = service_->ResumeOperation("  " + id + " ");
  // The id was passed with spaces around it and still found its record, so ids are trimmed before
  // the journal is searched.
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(out.record->operationId, id);
  EXPECT_EQ(out.record->state, "published");
  EXPECT_EQ(store_->target, kTarget);
  EXPECT_TRUE(service_->PendingOperations()->empty());
  // A final install record comes back as it is.
  auto again = service_->ResumeOperation(id);
  ASSERT_FALSE(again.err) << again.err.Text();
  EXPECT_EQ(again.record->state, "published");
  // Two uploads took effect over the whole test: the one whose answer was lost and the one made by
  // the first resume. The repeated resume of the published record added none.
  EXPECT_EQ(account_->Effects(Call::kUploadScript), 2);
}

TEST_F(LifecycleOpsTest, ResumeRefusals) {
  const std::string id = UnknownInstall();
  // A genuine "unknown" install serves as the template. Each case below copies it, gives the copy
  // its own id and changes what should cause the refusal.
  deployment::OperationRecord rec = Record(id);

  deployment::OperationRecord other = rec;
  other.OperationID = "op-00000000000000000000000000000001";
  // The Worker name stays the same and the account alone differs. That is enough for a mismatch,
  // for resuming and for abandoning alike.
  other.Target.AccountID = std::string(32, 'e');
  ASSERT_TRUE(journal_->Save(other));
  EXPECT_EQ(service_->ResumeOperation(other.OperationID).err.Text(),
            "TARGET_MISMATCH: 该操作属于另一个部署；请先选择对应部署再恢复");
  EXPECT_EQ(service_->AbandonOperation(other.OperationID).err.Text(),
            "TARGET_MISMATCH: 该操作属于另一个部署；请先选择对应部署再放弃");

  // An install is resumed from the configuration saved in its record. Without it the original
  // request can't be continued, so the resume is refused, but the record still comes back with its
  // seven steps.
  deployment::OperationRecord no_config = rec;
  no_config.OperationID = "op-00000000000000000000000000000002";
  no_config.ConfigJSON.clear();
  ASSERT_TRUE(journal_->Save(no_config));
  auto out = service_->ResumeOperation(no_config.OperationID);
  EXPECT_EQ(out.err.Text(), "CONFIG_MISSING: 安装操作缺少已保存的配置，无法按原请求继续");
  ASSERT_TRUE(out.record.has_value());
  EXPECT_EQ(out.record->steps.size(), 7u);

  // A failed install that never tried to create the bucket or upload the script. Resuming it has
  // to answer with the stored failure code and not try again.
  deployment::OperationRecord dead = rec;
  dead.OperationID = "op-00000000000000000000000000000003";
  dead.State = "failed";
  dead.FailureCode = "NAME_TAKEN";
  dead.BucketCreateAttempted = dead.ScriptUploadAttempted = false;
  ASSERT_TRUE(journal_->Save(dead));
  // Counted here because the interrupted install has already made calls; the resume of the dead
  // record must add none.
  const size_t calls = account_->Log().size();
  EXPECT_THAT(service_->ResumeOperation(dead.OperationID).err.Text(), HasSubstr("NAME_TAKEN: "));
  EXPECT_EQ(account_->Log().size(), calls);

  // An id with no record gives an error, yet the outcome still holds a record carrying the
  // requested id.
  auto missing = service_->ResumeOperation("op-99999999999999999999999999999999");
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.record->operationId, "op-99999999999999999999999999999999");
}

TEST_F(LifecycleOpsTest, AbandonAnInstallAndThenItIsNoLongerPending) {
  const std::string id = UnknownInstall();
  auto out = service_->AbandonOperation(id);
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(out.record->state, "cancelled");
  // Cancelling does not undo finished work: the first step stays "published", and the third
  // carries the text saying that created resources are not deleted automatically.
  EXPECT_EQ(Record(id).Steps[0].State, "published");
  EXPECT_EQ(Record(id).Steps[2].Message, "安装已取消；已创建的资源不会被自动删除");
  EXPECT_TRUE(service_->PendingOperations()->empty());
  // Abandoning it again gives the record as it is.
  out = service_->AbandonOperation(id);
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(out.record->state, "cancelled");
}

TEST_F(LifecycleOpsTest, PublishLeftUnknownIsResumedOrAbandonedThroughThePublishService) {
  // Seeds a deployed Worker, since a publish changes an existing deployment, where an install
  // makes a new one.
  account_->Seed(kTarget, "0.1.8",
                 R"({"schemaVersion":1,"owner":{"telegramUserIds":[1]},"models":{"butler":{"provider":"workers-ai","id":"llama-x"},"task":{"provider":"workers-ai","id":"llama-x"}},"mcpServers":[]})");
  store_->target = kTarget;
  // The rounds share one journal. The check for exactly one pending operation holds in the second
  // round because the first ended as "published", which is no longer listed.
  for (bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "resume" : "abandon");
    domain::Change change;
    // Read again in each round: the resumed publish of the first round changed the deployment, so
    // the earlier fingerprint would no longer describe it.
    change.BaseFingerprint = account_->Peek(kTarget).Fingerprint;
    change.Patch.TelegramUserIDs = std::vector<int64_t>{1, 2};
    // The two rounds stop at different points. For the resume, the activation is sent and its
    // answer lost; for the abandon, creating the version fails with NOT_SENT before anything
    // reaches the account.
    account_->Inject(resume ? Call::kActivateVersion : Call::kCreateVersion, 1,
                     resume ? Fault::kAnswerLost : Fault::kBeforeSend,
                     resume ? Error() : domain::NewCodedError("NOT_SENT", "offline"));
    auto applied = publish_->Apply(Background(), kTarget, change);
    ASSERT_TRUE(applied.Err);
    auto boot = service_->BootState();
    ASSERT_TRUE(boot.has_value());
    ASSERT_EQ(boot->pending->size(), 1u);
    EXPECT_EQ((*boot->pending)[0].operationId, applied.Result.OperationID);
    auto out = resume ? service_->ResumeOperation(applied.Result.OperationID)
                      : service_->AbandonOperation(applied.Result.OperationID);
    ASSERT_FALSE(out.err) << out.err.Text();
    EXPECT_EQ(out.record->state, resume ? "published" : "cancelled");
    EXPECT_TRUE(service_->PendingOperations()->empty());
  }
}

// A Telegram connect whose publish is finished by a resume ends as the connect would have: the
// webhook cleared with the new token, a failed removal only logged (without the token).
TEST_F(LifecycleOpsTest, AResumedTelegramConnectClearsTheWebhook) {
  const std::string token = "123123123:AAbbCCddEEffGGhhIIjjKKll";
  struct Case {
    std::string name;
    std::string secret;  // the secret the interrupted publish replaces
    std::string removalFailure;
    bool cleared;
    std::string logged;
  };
  // The last case stores the same token value under MCP_A_KEY. The webhook must stay, which shows
  // that the secret's name decides the clearing, not its value. In the second case the failure
  // text contains the token, and the expected log line has `<redacted>` in its place.
  const std::vector<Case> cases = {
      {"the token replaced", "TELEGRAM_BOT_TOKEN", "", true, ""},
      {"a failed removal", "TELEGRAM_BOT_TOKEN", "webhook of " + token + " is locked", false,
       R"(error="telegram: deleteWebhook failed (HTTP 500): webhook of <redacted> is locked")"},
      {"another secret", "MCP_A_KEY", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    account_->Seed(kTarget, "0.1.8",
                   R"({"schemaVersion":1,"owner":{"telegramUserIds":[1]},"models":{"butler":{"provider":"workers-ai","id":"llama-x"},"task":{"provider":"workers-ai","id":"llama-x"}},"mcpServers":[]})");
    store_->target = kTarget;
    plumtide::testing::TelegramEmulator api;
    api.AddBot(token, "owner_bot");
    if (!c.removalFailure.empty()) api.FailDeleteWebhook(c.removalFailure);
    log::MemorySink logs;
    // The publish service and the service object share this store. ResumeOperation receives just
    // an operation id, so the token for clearing the webhook has to come from what Apply left
    // behind.
    auto creds = platform::NewCredentialStore(std::make_shared<plumtide::testing::MemoryKeychain>(), "com.plumtide.bot.dev");
    std::shared_ptr<deployment::Service> publish = deployment::NewServiceWithLocker(account_, journal_, creds, deployment::BundleOf(pkg_), nullptr,
                                                    deployment::NewTargetLocker());
    ServiceDeps deps = Deps(auth_);
    deps.publish = NewPublishServiceAdapter(publish);
    deps.credentials = creds;
    deps.entries = NewEntriesAdapter(entries::NewEntryService(
        {.telegram = entries::TelegramClients({.base_url = api.BaseURL()}),
         .logger = std::make_shared<log::Logger>(logs.sink())}));
    // A local service takes the place of the fixture's `service_`, which was built without
    // credentials or entries and so has nothing to clear a webhook with.
    auto service = NewService(std::move(deps));

    domain::Change change;
    change.BaseFingerprint = account_->Peek(kTarget).Fingerprint;
    change.Secrets.push_back(domain::NewSecretEdit(c.secret, "replace", token));
    account_->Inject(Call::kActivateVersion, 1, Fault::kAnswerLost);
    auto applied = publish->Apply(Background(), kTarget, change);
    ASSERT_EQ(applied.Result.State, "unknown");
    // The webhook must still be there after the interrupted publish; otherwise the later check
    // could pass without the resume having cleared anything.
    ASSERT_TRUE(api.HasWebhook(token));

    auto out = service->ResumeOperation(applied.Result.OperationID);
    ASSERT_FALSE(out.err) << out.err.Text();
    // Holds for the failed removal as well: the publish is already done, so a webhook that can't
    // be deleted gives a warning in the log and no error.
    EXPECT_EQ(out.record->state, "published");
    EXPECT_EQ(!api.HasWebhook(token), c.cleared);
    auto records = logs.records();
    if (c.logged.empty()) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, log::Level::kWarn);
      EXPECT_EQ(records[0].message, "app: delete Telegram webhook");
      EXPECT_EQ(log::FormatAttrs(records[0].attrs), c.logged);
    }
  }
}

// A resume whose token the sign-in can no longer refresh tells the page to sign in again.
TEST_F(LifecycleOpsTest, ResumeKeepsTheSignInsErrorCode) {
  account_->Seed(kTarget, "0.1.8",
                 R"({"schemaVersion":1,"owner":{"telegramUserIds":[1]},"models":{"butler":{"provider":"workers-ai","id":"llama-x"},"task":{"provider":"workers-ai","id":"llama-x"}},"mcpServers":[]})");
  store_->target = kTarget;
  domain::Change change;
  change.BaseFingerprint = account_->Peek(kTarget).Fingerprint;
  change.Patch.TelegramUserIDs = std::vector<int64_t>{1, 2};
  account_->Inject(Call::kActivateVersion, 1, Fault::kAnswerLost);
  auto applied = publish_->Apply(Background(), kTarget, change);
  ASSERT_EQ(applied.Result.State, "unknown");
  // Injected after Apply so that it strikes the resume's read of the account. The sign-in error is
  // wrapped in another message, and its code must still lead the text given to the page.
  account_->Inject(Call::kReadSnapshot, 1, Fault::kBeforeSend,
                   Wrap("cloudflare: token", auth::NewAuthError(std::string(auth::kCodeReauthRequired),
                                                                "Cloudflare 授权已失效，请重新登录")));
  auto out = service_->ResumeOperation(applied.Result.OperationID);
  EXPECT_THAT(out.err.Text(), ::testing::StartsWith("AUTH_REAUTH_REQUIRED: "));
  // A failed sign-in settles nothing about the publish, so both the returned and the saved record
  // stay "unknown" and the operation can be resumed later.
  EXPECT_EQ(out.record->state, "unknown");
  EXPECT_EQ(Record(applied.Result.OperationID).State, "unknown");
}

TEST_F(LifecycleOpsTest, PendingListsUnfinishedRecordsNewestFirst) {
  // States with the minutes added to a common base time. "published" and "cancelled" are final and
  // drop out; the rest sort by time as 4, 3, 2. "needs_input" is saved last but listed last, so
  // the order does not follow the saving.
  const std::vector<std::pair<std::string, int>> records = {
      {"published", 1}, {"cancelled", 2}, {"failed", 3}, {"unknown", 4}, {"needs_input", 2}};
  int n = 0;
  for (const auto& [state, minutes] : records) {
    deployment::OperationRecord r;
    // Pads the counter with zeros to 32 digits, giving each record its own id. The count goes on
    // for the record of the other account below, which therefore overwrites none of these.
    r.OperationID = fmt::format("op-{:032}", ++n);
    r.Target = kTarget;
    r.State = state;
    r.UpdatedAt = timefmt::SysTime(std::chrono::seconds(1'800'000'000) + std::chrono::minutes(minutes));
    ASSERT_TRUE(journal_->Save(r));
  }
  auto pending = service_->PendingOperations();
  ASSERT_TRUE(pending.has_value());
  std::vector<std::string> states;
  for (const auto& op : *pending) states.push_back(op.state);
  EXPECT_THAT(states, ElementsAre("unknown", "failed", "needs_input"));
  // The base time is 2027-01-15 08:00:00 UTC, and the "unknown" record was given four minutes
  // more.
  EXPECT_EQ((*pending)[0].updatedAt, "2027-01-15T08:04:00Z");

  // Every account's records are listed; the boot state keeps the connected account's.
  deployment::OperationRecord other;
  other.OperationID = fmt::format("op-{:032}", ++n);
  other.Target = {std::string(32, 'e'), "plumtide-bot"};
  other.State = "unknown";
  ASSERT_TRUE(journal_->Save(other));
  // Three unfinished records of the connected account and one of the other.
  EXPECT_EQ(service_->PendingOperations()->size(), 4u);
  auto boot = service_->BootState();
  ASSERT_TRUE(boot.has_value());
  std::vector<std::string> accounts;
  for (const auto& op : *boot->pending) accounts.push_back(op.accountId);
  EXPECT_THAT(accounts, ElementsAre(kAccount, kAccount, kAccount));
}

// The second of two resumes of one install waits for the first; once the first published, it
// gives that record back instead of starting a new install of the same Worker.
TEST_F(LifecycleOpsTest, ASecondResumeOfAnInstallFindsItPublished) {
  const std::string id = UnknownInstall();
  std::thread second;
  Outcome<ResultDTO> late;
  // While the first resume holds the Worker (in its verification), the second one starts.
  account_->After(Call::kReadSnapshot, 1, [&] {
    // Runs inside the first resume's account call, so the first still holds the Worker. The pause
    // gives the second time to reach the lock. Should it arrive later, it finds the published
    // record and the checks below still hold.
    second = std::thread([&] { late = service_->ResumeOperation(id); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  auto first = service_->ResumeOperation(id);
  // `late` is written by the second thread, so it may be read only after this join.
  second.join();
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_EQ(first.record->state, "published");
  ASSERT_FALSE(late.err) << late.err.Text();
  EXPECT_EQ(late.record->operationId, id);
  EXPECT_EQ(late.record->state, "published");
  // One record in the journal shows that the second resume did not begin an install of its own.
  EXPECT_EQ(journal_->List()->size(), 1u);
  EXPECT_TRUE(service_->PendingOperations()->empty());
}

// Foreign files in the journal folder are skipped; a damaged record is listed by its name,
// blocks new installs of every Worker it may belong to, and is set aside by abandoning it.
TEST_F(LifecycleOpsTest, StrayAndDamagedJournalFiles) {
  const std::string id = UnknownInstall();
  const std::filesystem::path folder = journal_->Dir();
  // The copy holds a readable record, but its file name is not an operation id, so the name alone
  // keeps it out of the list.
  std::filesystem::copy_file(folder / (id + ".json"), folder / (id + " copy.json"));
  std::ofstream(folder / "op-0123.json") << "{ not json";

  auto pending = service_->PendingOperations();
  ASSERT_TRUE(pending.has_value()) << pending.error().Text();
  std::vector<std::string> ids;
  for (const OperationDTO& op : *pending) ids.push_back(op.operationId);
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre(id, "op-0123"));
  // The list's order is not relied on here: the damaged entry is whichever of the two does not
  // have the install's id.
  const OperationDTO& damaged = (*pending)[0].operationId == id ? (*pending)[1] : (*pending)[0];
  EXPECT_EQ(damaged.state, "failed");
  ASSERT_EQ(damaged.steps.size(), 1u);
  EXPECT_THAT(damaged.steps[0].message, HasSubstr("op-0123.json"));
  EXPECT_EQ(damaged.steps[0].evidence, "code=OPERATION_RECORD_CORRUPT");
  // The damaged record can't tell which account it belongs to, and the boot state shows it all the
  // same.
  EXPECT_EQ(service_->BootState()->pending->size(), 2u);

  EXPECT_THAT(service_->Install(Input()).err.Text(),
              ::testing::StartsWith("OPERATION_RECORD_CORRUPT: operation record op-0123.json cannot be read: "));
  EXPECT_THAT(service_->ResumeOperation("op-0123").err.Text(), ::testing::StartsWith("OPERATION_RECORD_CORRUPT: "));

  auto abandoned = service_->AbandonOperation("op-0123");
  ASSERT_FALSE(abandoned.err) << abandoned.err.Text();
  EXPECT_EQ(abandoned.record->state, "cancelled");
  // Abandoning frees the id by moving the file to a hidden name that begins with
  // `.damaged-op-0123-`; the loop below looks for that name.
  EXPECT_FALSE(std::filesystem::exists(folder / "op-0123.json"));
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    kept = kept || e.path().filename().string().starts_with(".damaged-op-0123-");
  }
  EXPECT_TRUE(kept);
  EXPECT_EQ(service_->PendingOperations()->size(), 1u);
  // With the damaged record gone, the same install request is accepted again. It continues the
  // unfinished install, as the unchanged operation id shows, and does not start another.
  auto resumed = service_->Install(Input());
  ASSERT_FALSE(resumed.err) << resumed.err.Text();
  EXPECT_EQ(resumed.record->operationId, id);
  EXPECT_EQ(resumed.record->state, "published");
}

}  // namespace
}  // namespace plumtide::app
