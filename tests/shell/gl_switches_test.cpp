// The GL switches of the window's own process: set only where the user set nothing, and gone
// again, with the user's own values untouched, once the scope ends. The page's JavaScript
// compilers: off unless the user chose otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "shell/gtk_shell.h"

namespace plumtide::shell {
namespace {

constexpr const char* kNames[] = {"GDK_GL", "__EGL_VENDOR_LIBRARY_DIRS", "__EGL_VENDOR_LIBRARY_FILENAMES"};

std::optional<std::string> Get(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

struct Case {
  const char* what;
  std::optional<std::string> before[3];  // by kNames
  std::optional<std::string> during[3];
};

TEST(GLSwitchesTest, SetOnlyWhatTheUserLeftUnsetAndRestoreIt) {
  const Case cases[] = {
      {"nothing set", {}, {"disable", "/dev/null", std::nullopt}},
      {"the user's GDK_GL", {"gles", std::nullopt, std::nullopt}, {"gles", "/dev/null", std::nullopt}},
      {"the user's vendor folder", {std::nullopt, "/opt/egl", std::nullopt}, {"disable", "/opt/egl", std::nullopt}},
      {"the user's vendor files", {std::nullopt, std::nullopt, "/opt/egl/v.json"},
       {"disable", std::nullopt, "/opt/egl/v.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 3; ++i) {
      if (c.before[i]) setenv(kNames[i], c.before[i]->c_str(), 1);
      else unsetenv(kNames[i]);
    }
    {
      UIProcessWithoutGL scope;
      for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(kNames[i]), c.during[i]) << kNames[i];
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(kNames[i]), c.before[i]) << kNames[i];
  }
  for (const char* name : kNames) unsetenv(name);
}

TEST(PageScriptsTest, CompilersOffUnlessTheUserChose) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {{std::nullopt, "false"}, {"true", "true"}};
  for (const auto& [before, after] : cases) {
    if (before) setenv("JSC_useJIT", before->c_str(), 1);
    else unsetenv("JSC_useJIT");
    PageScriptsWithoutJIT();
    EXPECT_EQ(Get("JSC_useJIT"), after) << before.value_or("unset");
  }
  unsetenv("JSC_useJIT");
}

}  // namespace
}  // namespace plumtide::shell
