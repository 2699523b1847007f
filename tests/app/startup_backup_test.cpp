// Start-up's backup pieces: the restore journal opens in the data folder's "restore" folder (a
// failure there is fatal), and the administration token object is built once over the keychain.
#include <gtest/gtest.h>

#include <cstdlib>

#include "appdata_fixture.h"
#include "kept_sinks.h"
#include "startup.h"
#include "support/keychain/memory_keychain.h"

namespace plumtide::startup {
namespace {

class StartupBackupTest : public app::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", root_.c_str(), 1), 0);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    TempDirTest::TearDown();
  }
  Expected<Application> Start(std::shared_ptr<platform::Keychain> keychain = nullptr) {
    Settings s;
    s.telemetry_url = "https://telemetry.invalid";
    s.keychain = std::move(keychain);
    s.load_release = [] { return std::pair<release::Package, Error>{release::Package{}, NewError("no release")}; };
    s.logger = std::make_shared<log::Logger>(app::KeptSink().sink(), log::Level::kDebug);
    return Build(s, nullptr);
  }
};

TEST_F(StartupBackupTest, OpensTheRestoreJournalInItsFolder) {
  auto app = Start(std::make_shared<plumtide::testing::MemoryKeychain>());
  ASSERT_TRUE(app) << app.error().Text();
  ASSERT_TRUE(app->restore_journal);
  EXPECT_EQ(app->restore_journal->path(), dir_ / "restore" / "restore.json");
  EXPECT_EQ(Mode(dir_ / "restore"), 0700u);
  auto pending = app->restore_journal->Pending();
  ASSERT_TRUE(pending.has_value());
  EXPECT_FALSE(pending->has_value());
  EXPECT_TRUE(app->admin_tokens);
  EXPECT_TRUE(app->locker);
}

TEST_F(StartupBackupTest, ARestoreFolderThatCannotBeMadeIsFatal) {
  WriteText(dir_ / "restore", "not a folder");
  auto app = Start();
  ASSERT_FALSE(app);
  EXPECT_TRUE(app.error().Text().starts_with("backup: create restore journal directory: ")) << app.error().Text();
}

}  // namespace
}  // namespace plumtide::startup
