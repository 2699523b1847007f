#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deployment/lifecycle.h"
#include "deployment/operation.h"
#include "install_world.h"

namespace plumtide::deployment {
namespace {

using fakeaccount::Call;
using fakeaccount::CrashingJournal;
using fakeaccount::Fault;
using testing::InstallWorld;
using testing::kInstallTarget;
using ::testing::Each;
using ::testing::HasSubstr;

std::vector<std::string> StepStates(const OperationRecord& r) {
  std::vector<std::string> states;
  for (const auto& s : r.Steps) states.push_back(s.State);
  return states;
}

// What every finished install must show in the account: one bucket, created once; the Worker
// live with the install's configuration, plain variables, schedules and address.
void ExpectInstalled(InstallWorld& w, const std::string& id) {
  OperationRecord rec = w.Record(id);
  EXPECT_EQ(rec.State, "published");
  EXPECT_THAT(StepStates(rec), Each(std::string("published")));
  EXPECT_EQ(w.account->Buckets(kInstallTarget.AccountID), std::vector<std::string>{"plumtide-data"});
  EXPECT_EQ(w.account->Effects(Call::kCreateBucket), 1);
  fakeaccount::FakeWorker worker = w.account->Worker(kInstallTarget);
  EXPECT_TRUE(worker.workers_dev);
  EXPECT_EQ(worker.schedules, std::vector<std::string>{"*/5 * * * *"});
  EXPECT_EQ(worker.migration_tag, "v2");
  EXPECT_EQ(worker.bucket, "plumtide-data");
  fakeaccount::FakeVersion live = w.account->Active(kInstallTarget);
  EXPECT_EQ(live.id, rec.StagedVersionID);
  EXPECT_EQ(live.tag, "0.1.8");
  EXPECT_TRUE(sameJSON(live.config, rec.ConfigJSON));
  EXPECT_EQ(live.vars.at("ACTIVE_CHANNEL"), "telegram");
  EXPECT_EQ(live.vars.at("PUBLIC_BASE_URL"), "https://plumtide-bot.plumtide-test.workers.dev");
  EXPECT_EQ(rec.PublicBaseURL, "https://plumtide-bot.plumtide-test.workers.dev");
}

TEST(InstallTest, FreshAccountEndsPublishedWithEveryStepRecorded) {
  InstallWorld w;
  auto out = w.Install();
  ASSERT_FALSE(out.Err) << out.Err.Text();
  EXPECT_EQ(out.Result.State, "published");
  ExpectInstalled(w, out.Result.OperationID);
  OperationRecord rec = w.Record(out.Result.OperationID);
  EXPECT_EQ(rec.Kind, "install");
  EXPECT_EQ(out.Result.VersionID, rec.StagedVersionID);
  EXPECT_EQ(out.Result.DeploymentID, rec.DeploymentID);
  EXPECT_TRUE(rec.BucketCreateAttempted);
  EXPECT_TRUE(rec.ScriptUploadAttempted);
  EXPECT_EQ(rec.ReleaseVersion, "0.1.8");
  EXPECT_EQ(rec.Steps[0].Message, "已确认令牌权限、名称可用性和 workers.dev 子域");
  EXPECT_EQ(rec.Steps[1].Message, "R2 存储桶已就绪");
  EXPECT_EQ(rec.Steps[1].Evidence, "plumtide-data");
  EXPECT_EQ(rec.Steps[2].Evidence, "v2");
  EXPECT_EQ(rec.Steps[5].Evidence, "*/5 * * * *");
  EXPECT_EQ(rec.Steps[6].Evidence, rec.StagedVersionID);
  EXPECT_EQ(w.account->Active(kInstallTarget).message, "PlumTide Bot install " + rec.OperationID);
  EXPECT_EQ(w.account->Calls(Call::kUploadScript), 1);
  EXPECT_EQ(w.account->Calls(Call::kPutSchedules), 1);
}

// An install record keeps its configuration as it is, so a request whose configuration holds
// anything the plain-text scanner marks as a credential is refused before anything is journalled.
TEST(InstallTest, ACredentialInTheConfigurationIsRefusedBeforeAnyRecord) {
  InstallWorld w;
  InstallRequest r = InstallWorld::Request();
  r.Config.ButlerModel = R"({"provider":"workers-ai","id":"llama-x","apiKey":"sk-install-credential-1"})";
  auto out = w.Install(r);
  EXPECT_EQ(out.Err.Text(), "INVALID_REQUEST: 安装配置中含有明文凭据；凭据只能保存为 Cloudflare secret");
  EXPECT_TRUE(w.Records().empty());
  EXPECT_EQ(w.account->Posts(), 0);
}

TEST(InstallTest, EmptyOwnerListIsKeptAsAnEmptyList) {
  InstallWorld w;
  InstallRequest r = InstallWorld::Request();
  r.Config.TelegramUserIDs.clear();
  auto out = w.Install(r);
  ASSERT_FALSE(out.Err) << out.Err.Text();
  EXPECT_THAT(w.Record(out.Result.OperationID).ConfigJSON, HasSubstr(R"("telegramUserIds":[])"));
}

// The request checks refuse before any record exists; the preflight refuses with a "failed"
// record and nothing created.
TEST(InstallTest, RequestChecksAndPreflightOutcomes) {
  struct Case {
    std::string name;
    std::function<void(InstallWorld&, InstallRequest&)> setup;
    std::string code;
    std::string message;  // a part of the error text
    bool record;          // a "failed" record was left
  };
  const std::vector<Case> cases = {
      {"bad account id", [](auto&, auto& r) { r.AccountID = "acc"; }, "INVALID_REQUEST", "account", false},
      {"upper-case Worker name", [](auto&, auto& r) { r.WorkerName = "Bot"; }, "INVALID_REQUEST", "", false},
      {"underscore in the Worker name", [](auto&, auto& r) { r.WorkerName = "plumtide_bot"; }, "INVALID_REQUEST",
       "服务名称只能包含小写字母、数字和中间的连字符", false},
      {"leading hyphen", [](auto&, auto& r) { r.WorkerName = "-bot"; }, "INVALID_REQUEST", "服务名称只能包含", false},
      {"trailing hyphen", [](auto&, auto& r) { r.WorkerName = "bot-"; }, "INVALID_REQUEST", "服务名称只能包含", false},
      {"bad bucket name", [](auto&, auto& r) { r.BucketName = "B"; }, "INVALID_REQUEST", "", false},
      {"channel in capitals", [](auto&, auto& r) { r.ActiveChannel = "Telegram"; }, "INVALID_REQUEST",
       "ACTIVE_CHANNEL must be telegram or wechat", false},
      {"Worker name taken",
       [](auto& w, auto&) { w.account->Seed(kInstallTarget, "0.1.8", R"({"schemaVersion":1})"); }, "NAME_TAKEN",
       "同名 Worker 已存在；请选择其他名称或使用接管现有服务", true},
      {"bucket taken", [](auto& w, auto&) { w.account->AddBucket(kInstallTarget.AccountID, "plumtide-data"); },
       "BUCKET_TAKEN", "同名 R2 存储桶已存在；请选择其他名称或使用接管现有服务", true},
      {"no workers subdomain", [](auto& w, auto&) { w.account->SetSubdomain(""); }, "SUBDOMAIN_UNAVAILABLE",
       "该账户没有可用的 workers.dev 子域，无法生成公开地址", true},
      {"scripts cannot be listed",
       [](auto& w, auto&) { w.account->Inject(Call::kListScripts, 1, Fault::kBeforeSend); }, "INVALID_REQUEST",
       "无法列出 Worker 脚本，请检查令牌权限", true},
      {"buckets cannot be listed",
       [](auto& w, auto&) { w.account->Inject(Call::kListBuckets, 1, Fault::kBeforeSend); }, "INVALID_REQUEST",
       "无法列出 R2 存储桶，请检查令牌权限", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallWorld w;
    InstallRequest r = InstallWorld::Request();
    c.setup(w, r);
    auto out = w.Install(r);
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(errCode(out.Err), c.code) << out.Err.Text();
    EXPECT_THAT(out.Err.Text(), HasSubstr(c.message));
    EXPECT_EQ(w.account->Effects(Call::kCreateBucket) + w.account->Effects(Call::kUploadScript), 0);
    std::vector<OperationRecord> records = w.Records();
    if (!c.record) {
      EXPECT_TRUE(out.Result.OperationID.empty());
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].State, "failed");
    EXPECT_EQ(records[0].FailureCode, c.code);
    EXPECT_EQ(records[0].Steps[0].State, "failed");
    // A failed record that created nothing is dead: the next install starts a record of its own.
    auto again = w.Install(r);
    EXPECT_NE(again.Result.OperationID, out.Result.OperationID);
  }
}

TEST(InstallTest, RefusedWithoutJournalOrRelease) {
  InstallWorld w;
  auto no_journal = NewLifecycleWithLocker(w.account, nullptr, w.pkg, nullptr, nullptr);
  auto out = no_journal->Install(Background(), InstallWorld::Request());
  EXPECT_EQ(out.Err.Text(), "INVALID_REQUEST: install requires an operation journal");
  auto no_release = NewLifecycleWithLocker(w.account, w.journal, release::Package{}, nullptr, nullptr);
  out = no_release->Install(Background(), InstallWorld::Request());
  EXPECT_EQ(out.Err.Text(), "RELEASE_UNAVAILABLE: no verified release package is available");
}

// A crash after each journal save, then the same request from a fresh process.
TEST(InstallTest, CrashAfterEachJournalSaveIsContinuedByTheSameRequest) {
  int saves = 0;
  {
    InstallWorld w;
    ASSERT_FALSE(w.Install().Err);
    saves = w.journal->Saves();
  }
  ASSERT_GT(saves, 10);
  for (int n = 1; n <= saves; ++n) {
    for (auto fault : {CrashingJournal::Fault::kCrashBefore, CrashingJournal::Fault::kCrashAfter}) {
      SCOPED_TRACE(::testing::Message() << "save " << n << (fault == CrashingJournal::Fault::kCrashAfter ? " after" : " before"));
      InstallWorld w;
      w.journal->FaultAt(n, fault);
      auto first = w.Install();
      ASSERT_TRUE(first.Err);
      w.Restart();
      if (n == saves && fault == CrashingJournal::Fault::kCrashAfter) {
        // The last save made the record final before the crash.
        ExpectInstalled(w, first.Result.OperationID);
        continue;
      }
      auto second = w.Install();
      ASSERT_FALSE(second.Err) << second.Err.Text();
      EXPECT_EQ(w.Records().size(), 1u);
      ExpectInstalled(w, second.Result.OperationID);
    }
  }
}

// A crash or a lost answer around each remote call that changes the account.
TEST(InstallTest, CrashOrLostAnswerAroundEachRemoteCallIsContinued) {
  for (Call call : {Call::kCreateBucket, Call::kUploadScript, Call::kEnableWorkersDev, Call::kPutSchedules}) {
    for (Fault fault : {Fault::kCrashBefore, Fault::kCrashAfter, Fault::kAnswerLost}) {
      SCOPED_TRACE(::testing::Message() << fakeaccount::CallName(call) << " fault " << static_cast<int>(fault));
      InstallWorld w;
      w.account->Inject(call, 1, fault);
      auto first = w.Install();
      ASSERT_TRUE(first.Err);
      if (fault == Fault::kAnswerLost && call != Call::kEnableWorkersDev) {
        EXPECT_EQ(w.Record(first.Result.OperationID).State, "unknown");
      }
      w.Restart();
      auto second = w.Install();
      ASSERT_FALSE(second.Err) << second.Err.Text();
      EXPECT_EQ(second.Result.OperationID, first.Result.OperationID);
      ExpectInstalled(w, second.Result.OperationID);
      // A second upload is made only against the live migration tag (the fake refuses others).
      EXPECT_LE(w.account->Effects(Call::kUploadScript), 2);
    }
  }
}

TEST(InstallTest, UploadAnswersDecideTheAttemptFlag) {
  struct Case {
    std::string name;
    Error err;
    std::string state;
    std::string code;
    bool flag;
  };
  const std::vector<Case> cases = {
      {"400 is a refusal", cloudflare::NewAPIError(400, 10021, "bad script"), "failed", "UPLOAD_REJECTED", false},
      {"409 is open", cloudflare::NewAPIError(409, 10013, "conflict"), "unknown", "", true},
      {"500 is open", cloudflare::NewAPIError(500, 10000, "internal"), "unknown", "", true},
      {"not sent", domain::NewCodedError("NOT_SENT", "no"), "failed", "NOT_SENT", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallWorld w;
    w.account->Inject(Call::kUploadScript, 1, Fault::kBeforeSend, c.err);
    auto out = w.Install();
    ASSERT_TRUE(out.Err);
    OperationRecord rec = w.Record(out.Result.OperationID);
    EXPECT_EQ(rec.State, c.state);
    EXPECT_EQ(rec.ScriptUploadAttempted, c.flag);
    if (!c.code.empty()) {
      EXPECT_EQ(out.Err.Text(), c.code + ": 上传被拒绝");
    }
    EXPECT_EQ(rec.Steps[2].State, c.state);
  }
}

// An install whose own earlier upload is live keeps its claim on the Worker when a later
// re-upload is refused.
TEST(InstallTest, RefusedReuploadKeepsTheInstallsOwnWorker) {
  InstallWorld w;
  w.account->Inject(Call::kUploadScript, 1, Fault::kAnswerLost);
  auto first = w.Install();
  ASSERT_TRUE(first.Err);
  w.Restart();
  w.account->Inject(Call::kUploadScript, 1, Fault::kBeforeSend, cloudflare::NewAPIError(400, 10021, "bad"));
  auto refused = w.Install();
  EXPECT_EQ(errCode(refused.Err), "UPLOAD_REJECTED");
  EXPECT_TRUE(w.Record(first.Result.OperationID).ScriptUploadAttempted);
  w.Restart();
  auto third = w.Install();
  ASSERT_FALSE(third.Err) << third.Err.Text();
  EXPECT_EQ(third.Result.OperationID, first.Result.OperationID);
  ExpectInstalled(w, first.Result.OperationID);
}

TEST(InstallTest, BucketCreationAnswers) {
  {
    SCOPED_TRACE("409: the bucket is there");
    InstallWorld w;
    w.account->Inject(Call::kCreateBucket, 1, Fault::kAnswerLost, cloudflare::ErrResourceAlreadyExists);
    auto out = w.Install();
    ASSERT_FALSE(out.Err) << out.Err.Text();
    EXPECT_EQ(w.Record(out.Result.OperationID).Steps[1].Message, "已确认上一步创建的 R2 存储桶");
  }
  {
    SCOPED_TRACE("403: refused, nothing created");
    InstallWorld w;
    w.account->Inject(Call::kCreateBucket, 1, Fault::kBeforeSend, cloudflare::NewAPIError(403, 10000, "denied"));
    auto out = w.Install();
    EXPECT_EQ(out.Err.Text(), "INVALID_REQUEST: 创建 R2 存储桶被拒绝");
    OperationRecord rec = w.Record(out.Result.OperationID);
    EXPECT_FALSE(rec.BucketCreateAttempted);
    EXPECT_EQ(rec.Steps[1].Evidence, "http=403 code=10000");
  }
}

TEST(InstallTest, UnfinishedInstallBlocksOtherSettings) {
  InstallWorld w;
  w.account->Inject(Call::kUploadScript, 1, Fault::kAnswerLost);
  auto first = w.Install();
  ASSERT_TRUE(first.Err);
  const int saves = w.journal->Saves();
  for (auto change : std::vector<std::function<void(InstallRequest&)>>{
           [](auto& r) { r.BucketName = "other-bucket"; }, [](auto& r) { r.ActiveChannel = "wechat"; },
           [](auto& r) { r.Config.TelegramUserIDs = {7}; }}) {
    InstallRequest r = InstallWorld::Request();
    change(r);
    auto out = w.Install(r);
    EXPECT_EQ(errCode(out.Err), "INSTALL_CONFLICT");
    EXPECT_TRUE(out.Result.OperationID.empty());
  }
  EXPECT_EQ(w.journal->Saves(), saves);
}

TEST(InstallTest, VerificationReadsBackWhatWasInstalled) {
  struct Case {
    std::string name;
    std::function<void(InstallWorld&)> change;  // once the schedules are written
    std::string error;
    std::string failure_code;
  };
  const std::vector<Case> cases = {
      {"another configuration",
       [](InstallWorld& w) {
         w.account->ForeignDeploy(kInstallTarget,
                                  w.account->ForeignUpload(kInstallTarget, R"({"schemaVersion":1,"mcpServers":[]})"));
       },
       "VERIFY_FAILED: 安装后读取的配置与写入的配置不一致", "VERIFY_FAILED"},
      {"another release",
       [](InstallWorld& w) {
         fakeaccount::FakeVersion live = w.account->Active(kInstallTarget);
         w.account->Seed(kInstallTarget, "0.1.7", live.config, live.secrets, live.vars);
       },
       "VERIFY_FAILED: 安装后读取的版本与发布包版本不一致", "VERIFY_FAILED"},
      {"several versions live", [](InstallWorld& w) { w.account->SetSplitTraffic(kInstallTarget, true); },
       "deployment has no single active version", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallWorld w;
    InstallWorld* wp = &w;
    auto change = c.change;
    w.account->After(Call::kPutSchedules, 1, [wp, change] { change(*wp); });
    auto out = w.Install();
    EXPECT_EQ(out.Err.Text(), c.error);
    OperationRecord rec = w.Record(out.Result.OperationID);
    EXPECT_EQ(rec.State, "unknown");
    EXPECT_EQ(rec.FailureCode, c.failure_code);
    EXPECT_EQ(rec.Steps[6].State, "unknown");
  }
}

// A bucket read that fails is no answer that the bucket is missing: nothing is created.
TEST(InstallTest, UnreadableBucketIsAnUnknownOutcome) {
  InstallWorld w;
  w.account->Inject(Call::kGetBucket, 1, Fault::kBeforeSend, cloudflare::NewAPIError(500, 10000, "internal"));
  auto out = w.Install();
  ASSERT_TRUE(out.Err);
  OperationRecord rec = w.Record(out.Result.OperationID);
  EXPECT_EQ(rec.State, "unknown");
  EXPECT_EQ(rec.Steps[1].State, "unknown");
  EXPECT_FALSE(rec.BucketCreateAttempted);
  EXPECT_EQ(w.account->Calls(Call::kCreateBucket), 0);
}

// Live schedules equal to the template's in another order are left as they are.
TEST(InstallTest, SchedulesInAnotherOrderAreNotWrittenAgain) {
  InstallWorld w;
  w.pkg = testing::ReleaseWith(
      [](release::Manifest& m) { m.ResourceTemplate.Crons = {"*/5 * * * *", "0 3 * * *"}; });
  w.Restart();
  w.account->After(Call::kUploadScript, 1, [&] {
    (void)w.account->PutSchedules(Background(), kInstallTarget, {"0 3 * * *", "*/5 * * * *"});
  });
  auto out = w.Install();
  ASSERT_FALSE(out.Err) << out.Err.Text();
  EXPECT_EQ(w.account->Calls(Call::kPutSchedules), 1);  // the other client's only
  EXPECT_EQ(w.Record(out.Result.OperationID).Steps[5].Evidence, "*/5 * * * *,0 3 * * *");
}

// An install continued by a newer application verifies against the release it uploaded.
TEST(InstallTest, ContinuedByNewerApplicationVerifiesTheUploadedRelease) {
  InstallWorld w;
  w.account->Inject(Call::kEnableWorkersDev, 1, Fault::kCrashBefore);
  ASSERT_TRUE(w.Install().Err);
  w.pkg = testing::TestRelease("0.1.9");
  w.Restart();
  auto out = w.Install();
  ASSERT_FALSE(out.Err) << out.Err.Text();
  OperationRecord rec = w.Record(out.Result.OperationID);
  EXPECT_EQ(rec.ReleaseVersion, "0.1.8");
  EXPECT_EQ(w.account->Effects(Call::kUploadScript), 1);
}

TEST(AbandonTest, InstallAndUpgradeRecords) {
  InstallWorld w;
  w.account->Inject(Call::kUploadScript, 1, Fault::kAnswerLost);
  auto unfinished = w.Install();
  auto out = w.lifecycle->Abandon(Background(), unfinished.Result.OperationID);
  ASSERT_FALSE(out.Err) << out.Err.Text();
  EXPECT_EQ(out.Result.State, "cancelled");
  OperationRecord rec = w.Record(unfinished.Result.OperationID);
  // The steps that finished stay as they were; the first open one says what the abandon means.
  EXPECT_EQ(rec.Steps[0].State, "published");
  EXPECT_EQ(rec.Steps[1].State, "published");
  EXPECT_EQ(rec.Steps[2].State, "cancelled");
  EXPECT_EQ(rec.Steps[2].Message, "安装已取消；已创建的资源不会被自动删除");
  for (size_t i = 3; i < rec.Steps.size(); ++i) EXPECT_EQ(rec.Steps[i].State, "cancelled") << rec.Steps[i].ID;
  // Again: unchanged, no error, nothing saved.
  const int saves = w.journal->Saves();
  EXPECT_FALSE(w.lifecycle->Abandon(Background(), unfinished.Result.OperationID).Err);
  EXPECT_EQ(w.journal->Saves(), saves);
  // The Worker and bucket stay; a new install of the same names is refused.
  EXPECT_EQ(errCode(w.Install().Err), "NAME_TAKEN");

  OperationRecord upgrade;
  upgrade.OperationID = "op-00000000000000000000000000000001";
  upgrade.Kind = "upgrade";
  upgrade.Target = kInstallTarget;
  upgrade.State = "unknown";
  upgrade.Steps = {{"snapshot", "published", "", ""}, {"script", "unknown", "", ""}};
  ASSERT_TRUE(w.journal->Save(upgrade));
  out = w.lifecycle->Abandon(Background(), upgrade.OperationID);
  ASSERT_FALSE(out.Err) << out.Err.Text();
  rec = w.Record(upgrade.OperationID);
  EXPECT_EQ(rec.Steps[1].State, "cancelled");
  EXPECT_EQ(rec.Steps[1].Message, "升级已取消；若上传已发出，远端状态需要另行核对");

  OperationRecord publish = upgrade;
  publish.OperationID = "op-00000000000000000000000000000002";
  publish.Kind = "";
  ASSERT_TRUE(w.journal->Save(publish));
  EXPECT_EQ(w.lifecycle->Abandon(Background(), publish.OperationID).Err.Text(),
            "INVALID_REQUEST: only install or upgrade operations can be abandoned here");
}

TEST(AbandonTest, PublishedInstallCannotBeAbandoned) {
  InstallWorld w;
  auto done = w.Install();
  ASSERT_FALSE(done.Err);
  auto out = w.lifecycle->Abandon(Background(), done.Result.OperationID);
  EXPECT_EQ(out.Err.Text(), "deployment: cannot abandon a published operation");
  EXPECT_EQ(w.Record(done.Result.OperationID).State, "published");
}

}  // namespace
}  // namespace plumtide::deployment
