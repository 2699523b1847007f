// The GL switches of the window's own process: set only where the user set nothing, and gone
// again, with the user's own values untouched, once the scope ends. The page's JavaScript
// compilers: off unless the user chose otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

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

// The programs opened for the user go without the setting unless it was the user's.
TEST(PageScriptsTest, CompilersOffUnlessTheUserChose) {
  struct Case {
    std::optional<std::string> before;
    std::string during;
    std::optional<std::string> for_desktop;
  };
  const Case cases[] = {{std::nullopt, "false", std::nullopt}, {"true", "true", "true"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.value_or("unset"));
    if (c.before) setenv("JSC_useJIT", c.before->c_str(), 1);
    else unsetenv("JSC_useJIT");
    PageScriptsWithoutJIT();
    EXPECT_EQ(Get("JSC_useJIT"), c.during);
    GAppLaunchContext* context = NewDesktopLaunchContext();
    char** env = g_app_launch_context_get_environment(context);
    const gchar* passed = g_environ_getenv(env, "JSC_useJIT");
    EXPECT_EQ(passed ? std::optional<std::string>(passed) : std::nullopt, c.for_desktop);
    g_strfreev(env);
    g_object_unref(context);
  }
  unsetenv("JSC_useJIT");
}

}  // namespace
}  // namespace plumtide::shell
