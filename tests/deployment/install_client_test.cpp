// An install through the real Cloudflare client against the loopback API emulator, with the
// answers of the bucket creation and the script upload lost after they took effect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloudflare/client.h"
#include "deployment/lifecycle.h"
#include "support/cfemu/emulator.h"
#include "support/cfemu/workers.h"
#include "install_world.h"

namespace plumtide::deployment {
namespace {

using testing::InstallWorld;
using testing::kInstallTarget;

TEST(ClientInstall, LostAnswersAreContinuedWithoutASecondBucketAndAgainstTheLiveTag) {
  testing::InstallTestCatalog();
  cfemu::Emulator emu;
  emu.AddAccount(kInstallTarget.AccountID, "Main");
  emu.With([](cfemu::State& s) { cfemu::Workers(s).subdomains[kInstallTarget.AccountID] = "acme"; });
  auto client = cloudflare::newClient([&emu](const Context&) -> Expected<std::string> { return emu.token(); },
                                      "0.1.8", emu.BaseURL(), nullptr,
                                      [](const Context&, std::chrono::nanoseconds) { return Ok(); });
  testing::TempDir dir;
  auto process = [&] {
    auto journal = NewJournal(dir.path() / "journal");
    EXPECT_TRUE(journal.has_value());
    return NewLifecycleWithLocker(NewClientLifecycleAPI(client), std::make_shared<Journal>(std::move(*journal)),
                                  testing::TestRelease(), nullptr, nullptr);
  };
  const std::string account_path = "/accounts/" + kInstallTarget.AccountID;
  const std::string script_path = account_path + "/workers/scripts/" + kInstallTarget.ScriptName;

  emu.AddFault("POST", account_path + "/r2/buckets", cfemu::Fault::ApplyThenReset());
  auto first = process()->Install(Background(), InstallWorld::Request());
  ASSERT_TRUE(first.Err);
  EXPECT_EQ(first.Result.State, "unknown");

  emu.AddFault("PUT", script_path, cfemu::Fault::ApplyThenReset());
  auto second = process()->Install(Background(), InstallWorld::Request());
  ASSERT_TRUE(second.Err);
  EXPECT_EQ(second.Result.OperationID, first.Result.OperationID);
  EXPECT_EQ(second.Result.State, "unknown");

  emu.ClearLog();
  auto third = process()->Install(Background(), InstallWorld::Request());
  ASSERT_FALSE(third.Err) << third.Err.Text();
  EXPECT_EQ(third.Result.State, "published");
  EXPECT_EQ(emu.Count("POST", account_path + "/r2/buckets"), 0u);
  ASSERT_EQ(emu.Count("PUT", script_path), 1u);
  // The second upload names the tag the first one left live: no migration runs again.
  int metadata = 0;
  for (const cfemu::LoggedRequest& r : emu.Log()) {
    if (r.method != "PUT" || r.path != script_path) continue;
    for (const cfemu::FormPart& p : r.parts) {
      if (p.name != "metadata") continue;
      ++metadata;
      EXPECT_THAT(p.data, ::testing::Not(::testing::HasSubstr("migrations")));
    }
  }
  EXPECT_EQ(metadata, 1);
  emu.With([&](cfemu::State& s) {
    const cfemu::Worker* w = cfemu::Workers(s).Find(kInstallTarget.AccountID, kInstallTarget.ScriptName);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->migration_tag, "v2");
    EXPECT_TRUE(w->workers_dev);
    EXPECT_EQ(w->schedules, std::vector<std::string>{"*/5 * * * *"});
    EXPECT_EQ(cfemu::Workers(s).buckets[kInstallTarget.AccountID].size(), 1u);
  });
}

}  // namespace
}  // namespace plumtide::deployment
