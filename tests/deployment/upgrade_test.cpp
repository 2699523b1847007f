#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deployment/lifecycle.h"
#include "deployment/operation.h"
#include "install_world.h"

namespace plumtide::deployment {
namespace {

using fakeaccount::Call;
using fakeaccount::Fault;
using testing::InstallWorld;
using testing::kInstallTarget;
using ::testing::HasSubstr;

// A configuration document as an install of this program writes it.
std::string LiveConfig() {
  static const std::string config = [] {
    InstallConfig c;
    c.TelegramUserIDs = {42};
    c.ButlerModel = R"({"provider":"workers-ai","id":"llama-x"})";
    c.TaskModel = c.ButlerModel;
    auto doc = installConfigJSON(kInstallTarget, c);
    EXPECT_TRUE(doc.has_value());
    return doc ? *doc : std::string();
  }();
  return config;
}

// A Worker the program installed earlier: release `version`, migration tag `tag`, the bucket
// binding, the owners' configuration and the channel variable.
void SeedWorker(InstallWorld& w, const std::string& version, const std::string& tag,
                const std::string& config = LiveConfig()) {
  w.account->Seed(kInstallTarget, version, config, {{"ADMIN_TOKEN", "admin-token-value-123"}},
                  {{"ACTIVE_CHANNEL", "wechat"}, {"PUBLIC_BASE_URL", "https://plumtide-bot.example.dev"}});
  w.account->SetMigrationTag(kInstallTarget, tag);
  w.account->SetBucket(kInstallTarget, "plumtide-data");
}

// A verified test release whose manifest `edit` changed.
release::Package ReleaseWith(const std::function<void(release::Manifest&)>& edit) {
  release::testing::Fixture f;
  edit(f.manifest);
  f.Encode();
  auto pkg = release::VerifyPackage(release::testing::TestTrustedKeys(), f.manifest_json, f.signature, f.modules);
  EXPECT_TRUE(pkg.has_value()) << (pkg ? "" : pkg.error().Text());
  return pkg ? *pkg : release::Package{};
}

LifecycleOutcome Upgrade(InstallWorld& w) { return w.lifecycle->Upgrade(Background(), kInstallTarget, w.pkg); }

TEST(UpgradeTest, ChecksRefuseWithoutChangingAnything) {
  struct Case {
    std::string name;
    std::function<void(InstallWorld&)> setup;
    std::string state;  // the result's state
    std::string error;  // the whole error text
  };
  const std::vector<Case> cases = {
      {"no release", [](InstallWorld& w) { SeedWorker(w, "0.1.5", "v1"); w.pkg = release::Package{}; }, "",
       "RELEASE_UNAVAILABLE: no verified release package is available"},
      {"snapshot unreadable",
       [](InstallWorld& w) {
         SeedWorker(w, "0.1.5", "v1");
         w.account->Inject(Call::kReadSnapshot, 1, Fault::kBeforeSend, codedError("NOT_SENT", "offline"));
       },
       "", "NOT_SENT: offline"},
      {"no version receiving traffic",
       [](InstallWorld& w) { SeedWorker(w, "0.1.5", "v1"); w.account->SetNoActiveVersion(kInstallTarget, true); },
       "failed", "MULTI_VERSION_DEPLOYMENT: the deployment does not have exactly one version receiving traffic"},
      {"newer upload not active",
       [](InstallWorld& w) { SeedWorker(w, "0.1.5", "v1"); w.account->ForeignUpload(kInstallTarget); }, "failed",
       "LATEST_NOT_BASE: the latest uploaded version is not the active version; refresh before upgrading"},
      {"no configuration", [](InstallWorld& w) { SeedWorker(w, "0.1.5", "v1", ""); }, "needs_input",
       "CONFIG_MISSING: PLUMTIDE_CONFIG is not set; import the existing service before upgrading"},
      {"no release version", [](InstallWorld& w) { SeedWorker(w, "", "v1"); }, "needs_input",
       "VERSION_UNKNOWN_REIMPORT: the current release version is unknown; import the existing service again"},
      {"version not comparable", [](InstallWorld& w) { SeedWorker(w, "next", "v1"); }, "needs_input",
       R"(VERSION_UNKNOWN: the current release version "next" is not comparable)"},
      {"downgrade", [](InstallWorld& w) { SeedWorker(w, "0.2.0", "v2"); }, "failed",
       "DOWNGRADE_REJECTED: downgrading from 0.2.0 to 0.1.8 is not supported"},
      {"below the floor", [](InstallWorld& w) { SeedWorker(w, "0.0.9", "v1"); }, "failed",
       "UPGRADE_REQUIRES_INTERMEDIATE: release 0.1.8 requires at least 0.1.0; upgrade through an intermediate "
       "supported release"},
      {"script list unreadable",
       [](InstallWorld& w) {
         SeedWorker(w, "0.1.5", "v1");
         w.account->Inject(Call::kListScripts, 1, Fault::kBeforeSend, codedError("NOT_SENT", "offline"));
       },
       "failed", "NOT_SENT: offline"},
      {"no migration tag", [](InstallWorld& w) { SeedWorker(w, "0.1.5", ""); }, "failed",
       "MIGRATION_HISTORY_MISMATCH: the live Durable Object migration tag is not a prefix of this release's "
       "migration history"},
      {"foreign migration tag", [](InstallWorld& w) { SeedWorker(w, "0.1.5", "v7"); }, "failed",
       "MIGRATION_HISTORY_MISMATCH: the live Durable Object migration tag is not a prefix of this release's "
       "migration history"},
      {"irreversible pending migration",
       [](InstallWorld& w) {
         SeedWorker(w, "0.1.5", "v1");
         w.pkg = ReleaseWith([](release::Manifest& m) { m.Upgrade.IrreversibleMigrations = {{"v2"}}; });
       },
       "failed",
       R"(IRREVERSIBLE_MIGRATION: migration "v2" cannot be rolled back and no reviewed recovery option is available)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallWorld w;
    c.setup(w);
    auto out = Upgrade(w);
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Err.Text(), c.error);
    EXPECT_EQ(out.Result, (domain::Result{"", "", "", c.state}));
    EXPECT_TRUE(w.Records().empty());
    EXPECT_EQ(w.account->Posts(), 0);
    EXPECT_EQ(w.account->Calls(Call::kUploadScript), 0);
  }
}

TEST(UpgradeTest, PendingMigrationsTakeTheScriptWay) {
  InstallWorld w;
  SeedWorker(w, "0.1.5", "v1");
  auto out = Upgrade(w);
  ASSERT_FALSE(out.Err) << out.Err.Text();
  EXPECT_EQ(out.Result.State, "published");
  OperationRecord rec = w.Record(out.Result.OperationID);
  EXPECT_EQ(rec.Kind, "upgrade");
  EXPECT_EQ(rec.State, "published");
  EXPECT_EQ(rec.ReleaseVersion, "0.1.8");
  EXPECT_EQ(rec.BucketName, "plumtide-data");
  EXPECT_EQ(rec.ActiveChannel, "wechat");
  EXPECT_TRUE(rec.ScriptUploadAttempted);
  EXPECT_EQ(out.Result.VersionID, rec.StagedVersionID);
  EXPECT_EQ(out.Result.DeploymentID, rec.DeploymentID);
  const std::vector<domain::Step> steps = {
      {"preflight", "published", "已确认迁移历史与单版本部署", "v1"},
      {"script", "published", "Worker 脚本与迁移已应用", rec.StagedVersionID},
      {"verify", "published", "已核对定时任务与资源标识", rec.StagedVersionID},
  };
  EXPECT_EQ(rec.Steps, steps);

  fakeaccount::FakeWorker worker = w.account->Worker(kInstallTarget);
  EXPECT_EQ(worker.migration_tag, "v2");
  EXPECT_EQ(worker.bucket, "plumtide-data");
  EXPECT_EQ(worker.schedules, std::vector<std::string>{"*/5 * * * *"});
  fakeaccount::FakeVersion live = w.account->Active(kInstallTarget);
  EXPECT_EQ(live.tag, "0.1.8");
  EXPECT_TRUE(sameJSON(live.config, LiveConfig()));
  EXPECT_EQ(live.vars.at("ACTIVE_CHANNEL"), "wechat");
  EXPECT_EQ(live.vars.at("PUBLIC_BASE_URL"), "https://plumtide-bot.example.dev");
  EXPECT_EQ(live.secrets.at("ADMIN_TOKEN"), "admin-token-value-123");
  EXPECT_EQ(live.message, "PlumTide Bot upgrade 0.1.8 " + rec.OperationID);
  EXPECT_EQ(w.account->Calls(Call::kUploadScript), 1);
  // The seeded Worker had no schedules: written once, read back.
  EXPECT_EQ(w.account->Calls(Call::kPutSchedules), 1);
  EXPECT_EQ(w.account->Calls(Call::kGetSchedules), 2);
}

TEST(UpgradeTest, NoPendingMigrationTakesTheVersionWay) {
  for (const std::string version : {"0.1.5", "0.1.8"}) {
    SCOPED_TRACE(version);
    InstallWorld w;
    SeedWorker(w, version, "v2");
    w.account->PutSchedules(Background(), kInstallTarget, {"*/5 * * * *"});
    auto out = Upgrade(w);
    ASSERT_FALSE(out.Err) << out.Err.Text();
    EXPECT_EQ(out.Result.State, "published");
    auto records = w.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Kind, "");  // a publish
    EXPECT_EQ(records[0].OperationID, out.Result.OperationID);
    fakeaccount::FakeVersion live = w.account->Active(kInstallTarget);
    EXPECT_EQ(live.tag, "0.1.8");
    EXPECT_EQ(out.Result.VersionID, live.id);
    EXPECT_TRUE(sameJSON(live.config, LiveConfig()));
    EXPECT_EQ(live.vars.at("ACTIVE_CHANNEL"), "wechat");
    EXPECT_EQ(w.account->Worker(kInstallTarget).migration_tag, "v2");
    EXPECT_EQ(w.account->Calls(Call::kUploadScript), 0);
    EXPECT_EQ(w.account->Calls(Call::kPutSchedules), 1);  // only the one above
  }
}

TEST(UpgradeTest, ChangesBetweenTheChecksAndTheSlotAreCaught) {
  struct Case {
    std::string name;
    std::function<void(InstallWorld&)> change;  // runs after the first snapshot read
    std::string error;
  };
  const std::vector<Case> cases = {
      {"new upload", [](InstallWorld& w) { w.account->ForeignUpload(kInstallTarget); },
       "LATEST_NOT_BASE: the latest uploaded version changed; refresh before upgrading"},
      {"new deployment of the same version",
       [](InstallWorld& w) {
         w.account->ForeignDeploy(kInstallTarget, w.account->Active(kInstallTarget).id);
       },
       "CONFIG_CONFLICT: the configuration changed before the upgrade upload; refresh before upgrading"},
      {"migration ran elsewhere", [](InstallWorld& w) { w.account->SetMigrationTag(kInstallTarget, "v2"); },
       "CONFIG_CONFLICT: the migration history changed before the upgrade upload"},
      {"bucket binding gone", [](InstallWorld& w) { w.account->SetBucket(kInstallTarget, ""); },
       "CONFIG_CONFLICT: the configuration changed before the upgrade upload; refresh before upgrading"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallWorld w;
    SeedWorker(w, "0.1.5", "v1");
    InstallWorld* wp = &w;
    auto change = c.change;
    // The checks list the scripts once; the change lands right after that.
    w.account->After(Call::kListScripts, 1, [wp, change] { change(*wp); });
    auto out = Upgrade(w);
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Err.Text(), c.error);
    EXPECT_EQ(out.Result.State, "failed");
    EXPECT_TRUE(w.Records().empty());
    EXPECT_EQ(w.account->Calls(Call::kUploadScript), 0);
  }
}

TEST(UpgradeTest, ScriptUploadFailuresAndCrashes) {
  struct Case {
    std::string name;
    Fault fault;
    Error err;
    bool crash;                // the process dies; the next upgrade runs in a fresh one
    std::string record_state;  // the record as the journal keeps it
    bool attempted;
    std::string failure_code;
    std::string live_tag;      // the migration tag the account shows afterwards
    // The next upgrade: "blocked" by the record, or carried out by the "script" or the
    // "version" way (the migration already ran: the script is never uploaded again).
    std::string next;
  };
  const std::vector<Case> cases = {
      {"refused with 400", Fault::kBeforeSend, cloudflare::NewAPIError(400, 10021, "script invalid"), false,
       "failed", false, "UPLOAD_REJECTED", "v1", "script"},
      {"not sent", Fault::kBeforeSend, codedError("NOT_SENT", "offline"), false, "failed", false, "NOT_SENT", "v1",
       "script"},
      {"answer lost", Fault::kAnswerLost, Error(), false, "unknown", true, "", "v2", "version"},
      {"crash before the upload", Fault::kCrashBefore, Error(), true, "applying", true, "", "v1", "blocked"},
      {"crash after the upload", Fault::kCrashAfter, Error(), true, "applying", true, "", "v2", "version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallWorld w;
    SeedWorker(w, "0.1.5", "v1");
    w.account->Inject(Call::kUploadScript, 1, c.fault, c.err);
    auto out = Upgrade(w);
    ASSERT_TRUE(out.Err);
    auto records = w.Records();
    ASSERT_EQ(records.size(), 1u);
    const OperationRecord& rec = records[0];
    EXPECT_EQ(rec.Kind, "upgrade");
    EXPECT_EQ(rec.State, c.record_state);
    EXPECT_EQ(rec.ScriptUploadAttempted, c.attempted);
    EXPECT_EQ(rec.FailureCode, c.failure_code);
    if (c.record_state == "failed") EXPECT_EQ(rec.Steps[1].Message, "升级上传被拒绝");
    if (c.record_state == "unknown") EXPECT_EQ(rec.Steps[1].Message, "升级上传结果未知；下次升级前需要核对远端");
    EXPECT_EQ(w.account->Worker(kInstallTarget).migration_tag, c.live_tag);
    if (!c.crash) EXPECT_EQ(out.Result.State, c.record_state);

    if (c.crash) w.Restart();
    const int uploads = w.account->Calls(Call::kUploadScript);
    auto next = Upgrade(w);
    if (c.next == "blocked") {
      ASSERT_TRUE(next.Err);
      EXPECT_EQ(next.Err.Text(),
                "OPERATION_IN_PROGRESS: an earlier install or upgrade for this Worker is unresolved; reconcile it "
                "before upgrading");
      EXPECT_EQ(next.Result.OperationID, rec.OperationID);
      EXPECT_EQ(next.Result.State, c.record_state);
    } else {
      ASSERT_FALSE(next.Err) << next.Err.Text();
      EXPECT_EQ(next.Result.State, "published");
      EXPECT_EQ(w.Record(next.Result.OperationID).Kind, c.next == "script" ? "upgrade" : "");
      EXPECT_EQ(w.account->Active(kInstallTarget).tag, "0.1.8");
    }
    EXPECT_EQ(w.account->Calls(Call::kUploadScript), uploads + (c.next == "script" ? 1 : 0));
    EXPECT_EQ(w.account->Worker(kInstallTarget).migration_tag, c.live_tag == "v2" || c.next == "script" ? "v2" : "v1");
  }
}

TEST(UpgradeTest, VerificationFailuresLeaveTheRecordUnknown) {
  struct Case {
    std::string name;
    std::function<void(InstallWorld&)> setup;
    std::string error;
    std::string evidence;
  };
  const std::vector<Case> cases = {
      {"another bucket behind the binding",
       [](InstallWorld& w) {
         InstallWorld* wp = &w;
         w.account->After(Call::kUploadScript, 1, [wp] { wp->account->SetBucket(kInstallTarget, "other-data"); });
       },
       "RESOURCE_IDENTITY_CHANGED: the upgrade changed a Durable Object namespace or R2 bucket binding",
       "code=RESOURCE_IDENTITY_CHANGED"},
      {"schedules unreadable",
       [](InstallWorld& w) { w.account->Inject(Call::kGetSchedules, 1, Fault::kBeforeSend); },
       "VERIFY_FAILED: the upgrade could not read the cron schedules", "code=VERIFY_FAILED"},
      {"schedules not written",
       [](InstallWorld& w) { w.account->Inject(Call::kPutSchedules, 1, Fault::kBeforeSend); },
       "VERIFY_FAILED: the upgrade could not restore the cron schedules", "code=VERIFY_FAILED"},
      {"schedules not read back",
       [](InstallWorld& w) { w.account->Inject(Call::kGetSchedules, 2, Fault::kBeforeSend); },
       "VERIFY_FAILED: the upgrade cron schedules do not match the release template", "code=VERIFY_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallWorld w;
    SeedWorker(w, "0.1.5", "v1");
    c.setup(w);
    auto out = Upgrade(w);
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Err.Text(), c.error);
    EXPECT_EQ(out.Result.State, "unknown");
    OperationRecord rec = w.Record(out.Result.OperationID);
    EXPECT_EQ(rec.State, "unknown");
    EXPECT_EQ(rec.Steps[2].State, "unknown");
    EXPECT_EQ(rec.Steps[2].Message, "升级后核对失败；需要人工确认");
    EXPECT_EQ(rec.Steps[2].Evidence, c.evidence);
  }

  InstallWorld w;
  SeedWorker(w, "0.1.5", "v1");
  w.account->Inject(Call::kReadSnapshot, 3, Fault::kBeforeSend);
  auto out = Upgrade(w);
  ASSERT_TRUE(out.Err);
  OperationRecord rec = w.Record(out.Result.OperationID);
  EXPECT_EQ(rec.State, "unknown");
  EXPECT_EQ(rec.Steps[2].Message, "无法读取升级后的部署");
}

TEST(UpgradeTest, VersionWayVerificationAndCrashAfterThePublish) {
  // A failed verification: the result says "unknown", the publish record stays as the publish
  // left it.
  {
    InstallWorld w;
    SeedWorker(w, "0.1.5", "v2");
    w.account->Inject(Call::kGetSchedules, 1, Fault::kBeforeSend);
    auto out = Upgrade(w);
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Err.Text(), "VERIFY_FAILED: the upgrade could not read the cron schedules");
    EXPECT_EQ(out.Result.State, "unknown");
    EXPECT_EQ(w.Record(out.Result.OperationID).State, "published");
  }
  // A crash after the publish, in the verification: nothing journals it; the Worker already runs
  // the new release, and the next upgrade (same release again) restores the schedules.
  InstallWorld w;
  SeedWorker(w, "0.1.5", "v2");
  w.account->Inject(Call::kPutSchedules, 1, Fault::kCrashBefore);
  auto out = Upgrade(w);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(w.account->Active(kInstallTarget).tag, "0.1.8");
  EXPECT_TRUE(w.account->Worker(kInstallTarget).schedules.empty());
  w.Restart();
  auto next = Upgrade(w);
  ASSERT_FALSE(next.Err) << next.Err.Text();
  EXPECT_EQ(next.Result.State, "published");
  EXPECT_EQ(w.account->Worker(kInstallTarget).schedules, std::vector<std::string>{"*/5 * * * *"});
  EXPECT_EQ(w.account->Calls(Call::kUploadScript), 0);
}

TEST(UpgradeTest, AnyUnfinishedOperationOfTheWorkerBlocksTheScriptWay) {
  InstallWorld w;
  SeedWorker(w, "0.1.5", "v1");
  OperationRecord held;
  held.OperationID = "op-0123456789abcdef0123456789abcdef";
  held.Kind = "publish";
  held.Target = kInstallTarget;
  held.State = "needs_input";
  held.Steps = applySteps();
  ASSERT_TRUE(w.journal->Save(held).has_value());
  auto out = Upgrade(w);
  ASSERT_TRUE(out.Err);
  EXPECT_THAT(out.Err.Text(), HasSubstr("OPERATION_IN_PROGRESS"));
  EXPECT_EQ(out.Result.OperationID, held.OperationID);
  EXPECT_EQ(out.Result.State, "needs_input");
  EXPECT_EQ(w.account->Calls(Call::kUploadScript), 0);
}

}  // namespace
}  // namespace plumtide::deployment
