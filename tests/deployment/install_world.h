// The test world of the lifecycle: an empty fake account, a journal folder behind the crashing
// journal, a signed test release, and "processes" (fresh lifecycles over the same journal and
// account) that can crash and be started again.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deployment/lifecycle.h"
#include "release/fixture.h"
#include "world.h"

namespace plumtide::deployment::testing {

inline const domain::Target kInstallTarget{"0123456789abcdef0123456789abcdef", "plumtide-bot"};

// A verified test release of `version`.
inline release::Package TestRelease(const std::string& version = "0.1.8") {
  release::testing::Fixture f;
  f.manifest.Version = version;
  f.Encode();
  auto pkg = release::VerifyPackage(release::testing::TestTrustedKeys(), f.manifest_json, f.signature, f.modules);
  EXPECT_TRUE(pkg.has_value()) << (pkg ? "" : pkg.error().Text());
  return pkg ? *pkg : release::Package{};
}

// A verified test release whose manifest `edit` changed.
inline release::Package ReleaseWith(const std::function<void(release::Manifest&)>& edit) {
  release::testing::Fixture f;
  edit(f.manifest);
  f.Encode();
  auto pkg = release::VerifyPackage(release::testing::TestTrustedKeys(), f.manifest_json, f.signature, f.modules);
  EXPECT_TRUE(pkg.has_value()) << (pkg ? "" : pkg.error().Text());
  return pkg ? *pkg : release::Package{};
}

class InstallWorld {
 public:
  InstallWorld(const InstallWorld&) = delete;
  InstallWorld& operator=(const InstallWorld&) = delete;
  InstallWorld() : account(std::make_shared<fakeaccount::FakeAccount>()), pkg(TestRelease()) {
    InstallTestCatalog();
    Restart();
  }

  // Fresh objects over the same journal folder and account, as after a restart.
  void Restart() {
    crash = std::make_shared<fakeaccount::CrashSwitch>();
    account->SetCrashSwitch(crash);
    account->ClearFaults();
    auto real = NewJournal(dir.path() / "journal");
    EXPECT_TRUE(real.has_value());
    journal = std::make_shared<fakeaccount::CrashingJournal>(std::make_shared<Journal>(std::move(*real)), crash);
    locker = NewTargetLocker();
    lifecycle = NewLifecycleWithLocker(account, journal, pkg, nullptr, locker, [this] { return Now(); });
  }

  static InstallRequest Request() {
    InstallRequest r;
    r.AccountID = kInstallTarget.AccountID;
    r.WorkerName = kInstallTarget.ScriptName;
    r.BucketName = "plumtide-data";
    r.Config.TelegramUserIDs = {42};
    r.Config.ButlerModel = R"({"provider":"workers-ai","id":"llama-x"})";
    r.Config.TaskModel = R"({"provider":"workers-ai","id":"llama-x"})";
    r.ActiveChannel = "telegram";
    return r;
  }

  LifecycleOutcome Install(const InstallRequest& r = Request()) { return lifecycle->Install(Background(), r); }

  timefmt::SysTime Now() {
    tick_ += std::chrono::milliseconds(1500);
    return timefmt::SysTime(std::chrono::seconds(1'800'000'000)) + tick_;
  }

  OperationRecord Record(const std::string& id) {
    auto j = NewJournal(dir.path() / "journal");
    auto r = j->Load(id);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? *r : OperationRecord{};
  }
  std::vector<OperationRecord> Records() {
    auto j = NewJournal(dir.path() / "journal");
    auto r = j->List();
    return r ? *r : std::vector<OperationRecord>{};
  }

  TempDir dir;
  std::shared_ptr<fakeaccount::FakeAccount> account;
  release::Package pkg;
  std::shared_ptr<fakeaccount::CrashSwitch> crash;
  std::shared_ptr<fakeaccount::CrashingJournal> journal;
  std::shared_ptr<TargetLocker> locker;
  std::unique_ptr<Lifecycle> lifecycle;

 private:
  std::chrono::milliseconds tick_{0};
};

}  // namespace plumtide::deployment::testing
