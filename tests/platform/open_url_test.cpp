// The default open function hands the address to the desktop's handler of https addresses as
// one argument. The test registers a handler of its own (a script that records its arguments)
// in private XDG folders and runs the opener in a child process, whose GIO sees only them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/browser.h"

namespace plumtide::platform {
namespace {

namespace fs = std::filesystem;

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class OpenWithDefaultHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/plumtide-open-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    WriteText(root_ / "record.sh",
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.out.tmp\"\n"
              "mv \"$0.out.tmp\" \"$0.out\"\n");
    fs::permissions(root_ / "record.sh", fs::perms::owner_all);
    WriteText(root_ / "data/applications/plumtide-recorder.desktop",
              "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + (root_ / "record.sh").string() +
                  " %u\nMimeType=x-scheme-handler/https;\n");
    WriteText(root_ / "config/mimeapps.list",
              "[Default Applications]\nx-scheme-handler/https=plumtide-recorder.desktop\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs OpenWithDefaultHandler(url) in a child with the private XDG folders; its exit status.
  int OpenInChild(const std::string& url) {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
      setenv("XDG_DATA_DIRS", (root_ / "none").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
      setenv("XDG_CONFIG_DIRS", (root_ / "none").c_str(), 1);
      setenv("XDG_CURRENT_DESKTOP", "", 1);
      setenv("GIO_USE_VFS", "local", 1);
      _exit(OpenWithDefaultHandler(url) ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string WaitForRecord() {
    const fs::path out = root_ / "record.sh.out";
    for (int i = 0; i < 200 && !fs::exists(out); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return ReadText(out);
  }

  fs::path root_;
};

TEST_F(OpenWithDefaultHandlerTest, AddressReachesTheHandlerAsOneArgument) {
  const std::string url = "https://dash.cloudflare.com/oauth2/auth?state=a;b&x=$(touch%20pwned)'\"";
  ASSERT_EQ(OpenInChild(url), 0);
  EXPECT_EQ(WaitForRecord(), url + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(OpenWithDefaultHandlerTest, NoHandlerIsAnError) {
  fs::remove(root_ / "config/mimeapps.list");
  fs::remove(root_ / "data/applications/plumtide-recorder.desktop");
  EXPECT_EQ(OpenInChild("https://example.com/"), 3);
}

}  // namespace
}  // namespace plumtide::platform
