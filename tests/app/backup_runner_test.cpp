// The backup runner over the real export against the scripted administration server: what it
// forwards, and that the export's last progress event follows the archive's arrival and the
// caller's settling of the run.
#include "app/backup_runner.h"

#include <gtest/gtest.h>

#include "backup/ops_fixture.h"

namespace plumtide::app {
namespace {

using backup::testing::OpsWorld;
using deployment::testing::kTarget;

TEST(BackupRunner, FinishingIsReportedOnceTheArchiveIsInPlaceAndSettled) {
  OpsWorld w;
  std::vector<std::string> phases;
  bool archive_there_when_finishing = false;
  backup::Deps deps = w.deps;
  const auto archive = w.Archive("plumtide-backup-bot-20260101-000000.zip");
  deps.Progress = [&](const backup::Progress& p) {
    phases.push_back(p.phase);
    if (p.phase == "finishing") archive_there_when_finishing = std::filesystem::exists(archive);
  };
  BackupRunner runner(deps, std::shared_ptr<const backup::RestoreJournal>(std::move(w.journal)), w.Snapshots());
  bool archive_there_when_settled = false;
  auto manifest = runner.Export(Background(), kTarget, archive.string(), [&] {
    archive_there_when_settled = std::filesystem::exists(archive);
    phases.push_back("settled");
  });
  ASSERT_TRUE(manifest) << manifest.error().Text();
  ASSERT_GE(phases.size(), 2u);
  EXPECT_EQ(phases.end()[-2], "settled");
  EXPECT_TRUE(archive_there_when_settled);
  EXPECT_EQ(phases.front(), "preparing");
  EXPECT_EQ(phases.back(), "finishing");
  EXPECT_TRUE(archive_there_when_finishing);

  auto inspected = runner.Inspect(archive.string());
  ASSERT_TRUE(inspected) << inspected.error().Text();
  EXPECT_EQ(*inspected, *manifest);
  auto pending = runner.Pending();
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->has_value());
  EXPECT_TRUE(runner.Abandon());
}

TEST(BackupRunner, AFailedExportIsNeitherSettledNorReportsFinishing) {
  OpsWorld w;
  std::vector<std::string> phases;
  backup::Deps deps = w.deps;
  deps.Progress = [&](const backup::Progress& p) { phases.push_back(p.phase); };
  // The archive's folder does not exist: the export fails before the archive is written.
  BackupRunner runner(deps, std::shared_ptr<const backup::RestoreJournal>(std::move(w.journal)), w.Snapshots());
  bool settled = false;
  auto manifest = runner.Export(Background(), kTarget, (w.dir.path() / "missing" / "a.zip").string(),
                                [&] { settled = true; });
  ASSERT_FALSE(manifest);
  EXPECT_FALSE(settled);
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "finishing"), 0);
}

}  // namespace
}  // namespace plumtide::app
