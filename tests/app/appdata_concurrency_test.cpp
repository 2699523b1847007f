#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "app/appdata.h"
#include "app/appdata_fixture.h"
#include "app/backup_settings.h"

namespace plumtide::app {
namespace {

using AppDataConcurrencyTest = TempDirTest;

TEST_F(AppDataConcurrencyTest, FirstReadersShareOneDeviceID) {
  auto store = NewFileTelemetryStore(dir_).value();
  std::vector<std::string> ids(16);
  std::vector<std::thread> threads;
  for (auto& id : ids) threads.emplace_back([&] { id = store->DeviceID().value_or("?"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(NewFileTelemetryStore(dir_).value()->DeviceID().value_or(""), ids[0]);
}

TEST_F(AppDataConcurrencyTest, ConfigAndStatusSavesNeverLoseEachOther) {
  auto cache = NewFileSnapshotCache(dir_).value();
  const domain::Target target{"0123456789abcdef0123456789abcdef", "bot"};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 10; ++n) {
        auto at = SysTime(std::chrono::seconds(1000 + n));
        Status ok = i % 2 == 0 ? cache->SaveConfig(target, json::Value::Object(), at)
                               : cache->SaveStatus(target, json::Value::Array(), at);
        EXPECT_TRUE(ok) << ErrorOf(ok).Text();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(cache->LoadConfig(target));
  EXPECT_TRUE(cache->LoadStatus(target));
}

TEST_F(AppDataConcurrencyTest, SettingsSaveAndRunRecordKeepEachOthersFields) {
  setenv("HOME", root_.c_str(), 1);
  auto store = NewFileBackupSettings(dir_, dir_ / "backups").value();
  const std::string chosen = (root_ / "chosen").string();
  std::thread saver([&] {
    for (int n = 0; n < 20; ++n) EXPECT_TRUE(store->Save({chosen, true, 6, 10}));
  });
  std::thread recorder([&] {
    for (int n = 0; n < 20; ++n)
      EXPECT_TRUE(store->RecordRun(SysTime(std::chrono::seconds(n + 1)), "/a.zip", Error()));
  });
  saver.join();
  recorder.join();
  auto s = store->Settings().value();
  EXPECT_EQ(s.dir, chosen);
  EXPECT_EQ(s.keep, 10);
  EXPECT_EQ(s.lastSuccessPath, "/a.zip");
  EXPECT_EQ(s.lastSuccessAt, "1970-01-01T00:00:20Z");
}

}  // namespace
}  // namespace plumtide::app
