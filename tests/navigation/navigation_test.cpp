#include "navigation/navigation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace plumtide::navigation {
namespace {

TEST(Navigation, BundledFrontendURL) {
  struct Case {
    std::string address;
    bool dev;
    bool want;
  };
  const Case cases[] = {
      {"", false, true},
      {"/", false, true},
      {"#/settings", false, true},
      {"?x=1", false, true},
      {"assets/app.js", false, true},
      {"about:blank", false, true},
      {"about:blank#x", false, false},
      {"about:srcdoc", false, false},
      {"ABOUT:blank", false, false},
      {"http://tideshell.localhost/", false, true},
      {"http://tideshell.localhost/any/path?q#f", false, true},
      {"HTTP://TideShell.LocalHost/x", false, true},
      {"http://tideshell.localhost:80/", false, false},
      {"http://tideshell.localhost:/", false, false},
      {"http://user@tideshell.localhost/", false, false},
      {"http://user:pw@tideshell.localhost/", false, false},
      {"https://tideshell.localhost/", false, false},
      {"http://localhost:5173/", true, true},
      {"http://127.0.0.1:5173/src/main.tsx", true, true},
      {"http://LOCALHOST:5173/", true, true},
      {"http://localhost:5173/", false, false},
      {"http://127.0.0.1:5173/", false, false},
      {"https://localhost:5173/", true, false},
      {"http://localhost:5174/", true, false},
      {"http://localhost:05173/", true, false},
      {"http://localhost/", true, false},
      {"tideshell://localhost/", false, true},
      {"tideshell://localhost/index.html", false, true},
      {"TideShell://localhost/", false, true},
      {"tideshell://LOCALHOST/", false, false},
      {"tideshell://localhost:1/", false, false},
      {"tideshell://other/", false, false},
      {"https://example.com/", false, false},
      {"mailto:a@example.com", false, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"data:text/html,hi", false, false},
      {std::string("/\0x", 3), false, false},
      {"/a\nb", false, false},
      {"/a\rb", false, false},
      {"http://tideshell.localhost/\n", false, false},
      {"http://[::1", false, false},
      {"/a b", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsBundledFrontendURL(c.address, c.dev), c.want) << c.address << " dev=" << c.dev;
  }
}

TEST(Navigation, ExternalHTTPURL) {
  struct Case {
    std::string address;
    bool want;
  };
  const Case cases[] = {
      {"https://example.com/", true},
      {"HTTPS://example.com/a?b#c", true},
      {"http://example.com:8080/", true},
      {"https://dash.cloudflare.com/oauth2/auth?x=1", true},
      {"", false},
      {"/relative", false},
      {"//example.com/", false},
      {"https://", false},
      {"https:///path", false},
      {"https://user@example.com/", false},
      {"ftp://example.com/", false},
      {"mailto:a@example.com", false},
      {"file:///tmp/x", false},
      {"javascript:alert(1)", false},
      {"https://example.com/\nx", false},
      {std::string("https://example.com/\0", 21), false},
      {"https://exa mple.com/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsExternalHTTPURL(c.address), c.want) << c.address;
}

TEST(Navigation, GuardDecisions) {
  struct Case {
    const char* address;
    bool gesture;
    bool allow, open;
  };
  const Case nav[] = {
      {"tideshell://localhost/#/backup", false, true, false},
      {"https://example.com/", true, false, true},
      {"https://example.com/", false, false, false},
      {"mailto:a@example.com", true, false, false},
      {"file:///etc/passwd", true, false, false},
      {"https://example.com/\n", true, false, false},
  };
  for (const Case& c : nav) {
    Decision d = OnNavigation(c.address, c.gesture, false);
    EXPECT_EQ(d.allow, c.allow) << c.address;
    EXPECT_EQ(d.open_external, c.open) << c.address;
  }
  const Case win[] = {
      {"https://example.com/", true, false, true},
      {"https://example.com/", false, false, false},
      {"tideshell://localhost/", true, false, false},
      {"about:blank", true, false, false},
  };
  for (const Case& c : win) {
    Decision d = OnNewWindow(c.address, c.gesture);
    EXPECT_EQ(d.allow, c.allow) << c.address;
    EXPECT_EQ(d.open_external, c.open) << c.address;
  }
}

TEST(Navigation, RunMode) {
  unsetenv(kRunModeVariable);
  EXPECT_TRUE(ProductionMode("1"));
  EXPECT_FALSE(ProductionMode(""));
  EXPECT_FALSE(ProductionMode("true"));
  setenv(kRunModeVariable, "production", 1);
  EXPECT_TRUE(ProductionMode(""));
  setenv(kRunModeVariable, "Production", 1);
  EXPECT_FALSE(ProductionMode(""));
  unsetenv(kRunModeVariable);
}

}  // namespace
}  // namespace plumtide::navigation
