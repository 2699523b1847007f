// Start-up tests over a temporary configuration home (XDG_CONFIG_HOME points at the fixture's
// folder, so the data folder is dir_), with the settings every such start begins from: no
// release loaded ("no release") and a debug log into a sink that outlives the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "appdata_fixture.h"
#include "kept_sinks.h"
#include "startup.h"

namespace plumtide::startup {

class StartupFixture : public app::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", root_.c_str(), 1), 0);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    TempDirTest::TearDown();
  }
  Settings BaseSettings() {
    Settings s;
    s.load_release = [] { return std::pair<release::Package, Error>{release::Package{}, NewError("no release")}; };
    s.logger = std::make_shared<log::Logger>(logs.sink(), log::Level::kDebug);
    return s;
  }

  log::MemorySink& logs = app::KeptSink();
};

}  // namespace plumtide::startup
