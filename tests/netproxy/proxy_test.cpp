#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gio/gio.h>

#include "http/client.h"
#include "netproxy/proxy.h"
#include "support/loopback/certs.h"
#include "support/loopback/connect_proxy.h"
#include "support/loopback/tls_server.h"

namespace plumtide::netproxy {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

const char kScutilFull[] = R"(<dictionary> {
  ExceptionsList : <array> {
    0 : *.local
    1 : 169.254/16
    2 : 10.0.0.0/8
    3 : .corp.example
    4 : intranet
  }
  FTPPassive : 1
  HTTPEnable : 0
  HTTPPort : 3128
  HTTPProxy : http.example
  HTTPSEnable : 1
  HTTPSPort : 8080
  HTTPSProxy : 10.0.0.1
  ProxyAutoConfigEnable : 0
  SOCKSEnable : 1
  SOCKSPort : 1080
  SOCKSProxy : ::1
}
)";

TEST(ParseScutilTest, Fixtures) {
  struct Case {
    const char* name;
    std::string text;
    Settings want;
  };
  const Case cases[] = {
      {"full output", kScutilFull,
       {std::nullopt, "http://10.0.0.1:8080", "socks5://[::1]:1080",
        {"*.local", "169.254/16", "10.0.0.0/8", ".corp.example", "intranet"}}},
      {"empty", "", {}},
      {"no proxies", "<dictionary> {\n  HTTPEnable : 0\n  HTTPSEnable : 0\n}\n", {}},
      {"HTTP without a port", "<dictionary> {\n HTTPEnable : 1\n HTTPProxy : p.example\n}\n", {}},
      {"HTTP with an empty host", "HTTPEnable : 1\nHTTPProxy : \nHTTPPort : 8080\n", {}},
      {"enable must be exactly 1", "HTTPEnable : yes\nHTTPProxy : p\nHTTPPort : 1\n", {}},
      {"a later key replaces an earlier one",
       "HTTPEnable : 1\nHTTPProxy : first\nHTTPPort : 1\nHTTPProxy : second\n",
       {"http://second:1", std::nullopt, std::nullopt, {}}},
      {"lines without the separator are skipped; CRLF and tabs",
       "<dictionary> {\r\n\tHTTPEnable : 1\r\n\tHTTPEnable:0\r\n\tHTTPProxy : p\r\n\tHTTPPort : 80\r\n}\r\n",
       {"http://p:80", std::nullopt, std::nullopt, {}}},
      {"exception list lines without an index are skipped",
       "ExceptionsList : <array> {\n  0 : a.example\n  junk\n  1 : b.example\n}\nHTTPSEnable : 1\n"
       "HTTPSProxy : s\nHTTPSPort : 443\n",
       {std::nullopt, "http://s:443", std::nullopt, {"a.example", "b.example"}}},
      {"an unterminated exception list swallows the rest",
       "ExceptionsList : <array> {\n  0 : a\nHTTPEnable : 1\nHTTPProxy : p\nHTTPPort : 1\n",
       {std::nullopt, std::nullopt, std::nullopt, {"a", "1", "p", "1"}}},
      {"ExceptionsList not an array is a plain key", "ExceptionsList : none\n0 : x\n", {}},
      {"a line over 64 KiB ends the reading",
       "HTTPEnable : 1\nHTTPProxy : p\nHTTPPort : 1\n" + std::string(70000, 'x') + "\nSOCKSEnable : 1\n"
       "SOCKSProxy : s\nSOCKSPort : 2\n",
       {"http://p:1", std::nullopt, std::nullopt, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings got = ParseScutil(c.text);
    EXPECT_EQ(got.HTTP, c.want.HTTP);
    EXPECT_EQ(got.HTTPS, c.want.HTTPS);
    EXPECT_EQ(got.SOCKS, c.want.SOCKS);
    EXPECT_EQ(got.Exceptions, c.want.Exceptions);
  }
}

TEST(ProxyForTest, SystemSettingsTable) {
  const Settings https_only{std::nullopt, "http://10.0.0.1:8080", std::nullopt,
                            {"*.example.com", ".corp.test", "169.254/16", "10.0.0.0/8", "  Intranet  ", "",
                             "fd00::/8"}};
  const Settings socks_only{std::nullopt, std::nullopt, "socks5://s:1080", {}};
  struct Case {
    const Settings* settings;
    std::string url;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {&https_only, "https://api.cloudflare.com/client/v4", "http://10.0.0.1:8080"},
      {&https_only, "http://api.cloudflare.com/", std::nullopt},
      {&https_only, "https://www.example.com/", std::nullopt},
      {&https_only, "https://a.b.example.com/", std::nullopt},
      {&https_only, "https://example.com/", "http://10.0.0.1:8080"},  // "*." is only below
      {&https_only, "https://x.corp.test/", std::nullopt},
      {&https_only, "https://corp.test/", "http://10.0.0.1:8080"},
      {&https_only, "https://169.254.1.1/", "http://10.0.0.1:8080"},  // not CIDR notation
      {&https_only, "https://10.1.2.3/", std::nullopt},
      {&https_only, "https://11.1.2.3/", "http://10.0.0.1:8080"},
      {&https_only, "https://[fd12::1]/", std::nullopt},
      {&https_only, "https://intranet/", std::nullopt},
      {&https_only, "https://INTRANET./", std::nullopt},
      {&https_only, "https://localhost/", std::nullopt},
      {&https_only, "https://LocalHost./", std::nullopt},
      {&https_only, "https://127.0.0.1:8443/", std::nullopt},
      {&https_only, "https://127.9.9.9/", std::nullopt},
      {&https_only, "https://[::1]/", std::nullopt},
      {&socks_only, "http://a.test/", "socks5://s:1080"},
      {&socks_only, "https://a.test/", "socks5://s:1080"},
      {&socks_only, "ws://a.test/", "socks5://s:1080"},
      {&socks_only, "not a url", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.settings->ProxyFor(c.url), c.want) << c.url;
  }
  EXPECT_EQ(ParseScutil("SOCKSEnable : 1\nSOCKSProxy : ::1\nSOCKSPort : 1080\n").SOCKS, "socks5://[::1]:1080");
}

using Env = std::map<std::string, std::string>;

EnvFunc FromMap(Env env) {
  return [env](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

std::optional<std::string> Ask(const http::ProxyFunc& fn, const std::string& url) {
  return fn(*http::ParseURL(url));
}

TEST(EnvironmentTest, Rules) {
  struct Case {
    const char* name;
    Env env;
    std::string url;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"https uses HTTPS_PROXY", {{"HTTPS_PROXY", "http://p:3128"}}, "https://a.test/", "http://p:3128"},
      {"http ignores HTTPS_PROXY", {{"HTTPS_PROXY", "http://p:3128"}}, "http://a.test/", std::nullopt},
      {"http uses HTTP_PROXY", {{"HTTP_PROXY", "h:8080"}}, "http://a.test/", "http://h:8080"},
      {"https ignores HTTP_PROXY", {{"HTTP_PROXY", "h:8080"}}, "https://a.test/", std::nullopt},
      {"lower-case names", {{"https_proxy", "http://low:1"}}, "https://a.test/", "http://low:1"},
      {"upper case first", {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}}, "https://a.test/",
       "http://up:1"},
      {"CGI ignores HTTP_PROXY", {{"HTTP_PROXY", "h:1"}, {"REQUEST_METHOD", "GET"}}, "http://a.test/", std::nullopt},
      {"socks value kept", {{"HTTPS_PROXY", "socks5://s:1080"}}, "https://a.test/", "socks5://s:1080"},
      {"localhost direct", {{"HTTPS_PROXY", "p:1"}}, "https://localhost:8443/", std::nullopt},
      {"loopback direct", {{"HTTPS_PROXY", "p:1"}}, "https://127.0.0.1/", std::nullopt},
      {"loopback v6 direct", {{"HTTPS_PROXY", "p:1"}}, "https://[::1]/", std::nullopt},
      {"NO_PROXY *", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "*"}}, "https://a.test/", std::nullopt},
      {"NO_PROXY domain and below", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "x.com, corp.test"}},
       "https://a.corp.test/", std::nullopt},
      {"NO_PROXY domain itself", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "corp.test"}}, "https://corp.test/",
       std::nullopt},
      {"NO_PROXY leading dot: only below", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", ".corp.test"}},
       "https://corp.test/", "http://p:1"},
      {"NO_PROXY *. prefix", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "*.corp.test"}}, "https://b.corp.test/",
       std::nullopt},
      {"NO_PROXY not a suffix match", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "corp.test"}},
       "https://notcorp.test/", "http://p:1"},
      {"NO_PROXY case", {{"HTTPS_PROXY", "p:1"}, {"no_proxy", "Corp.Test"}}, "https://A.CORP.TEST/", std::nullopt},
      {"NO_PROXY with port, other port", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "corp.test:8443"}},
       "https://corp.test/", "http://p:1"},
      {"NO_PROXY with port, same port", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "corp.test:443"}},
       "https://corp.test/", std::nullopt},
      {"NO_PROXY IP", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "192.0.2.7"}}, "https://192.0.2.7/", std::nullopt},
      {"NO_PROXY CIDR", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "192.0.2.0/24"}}, "https://192.0.2.200/",
       std::nullopt},
      {"NO_PROXY CIDR outside", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "192.0.2.0/24"}}, "https://192.0.3.1/",
       "http://p:1"},
      {"NO_PROXY v6", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "[2001:db8::1]"}}, "https://[2001:db8::1]/",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int reads = 0;
    auto fn = newProxyFunc([&] {
      ++reads;
      return Settings{"http://system:1", "http://system:1", std::nullopt, {}};
    }, FromMap(c.env));
    EXPECT_EQ(Ask(fn, c.url), c.want) << c.url;
    EXPECT_EQ(reads, 0);  // the environment decides alone
  }
}

TEST(EnvironmentTest, ReadOnceAtConstruction) {
  Env env{{"HTTPS_PROXY", "http://p:1"}};
  auto fn = newProxyFunc(nullptr, [&env](const char* name) { return env.count(name) ? env[name] : ""; });
  env["HTTPS_PROXY"] = "http://changed:2";
  env["NO_PROXY"] = "*";
  EXPECT_EQ(Ask(fn, "https://a.test/"), "http://p:1");
}

TEST(SystemCacheTest, ReadAtMostEveryThirtySeconds) {
  auto now = std::chrono::steady_clock::time_point() + 1000s;
  int reads = 0;
  Settings settings{std::nullopt, "http://10.0.0.1:8080", std::nullopt, {}};
  auto fn = newProxyFunc(
      [&] {
        ++reads;
        return settings;
      },
      FromMap({}), [&] { return now; });
  EXPECT_EQ(Ask(fn, "https://a.test/"), "http://10.0.0.1:8080");
  EXPECT_EQ(Ask(fn, "http://a.test/"), std::nullopt);
  EXPECT_EQ(reads, 1);
  settings = Settings{};
  now += 30s;
  EXPECT_EQ(Ask(fn, "https://a.test/"), "http://10.0.0.1:8080");
  EXPECT_EQ(reads, 1);
  now += 1s;
  EXPECT_EQ(Ask(fn, "https://a.test/"), std::nullopt);
  EXPECT_EQ(reads, 2);
  // An empty result is kept too.
  now += 10s;
  EXPECT_EQ(Ask(fn, "https://a.test/"), std::nullopt);
  EXPECT_EQ(reads, 2);
}

class ScutilCommandTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& body) {
    std::string path = dir + "/scutil-" + std::to_string(++count);
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  void SetUp() override {
    char tmpl[] = "/tmp/scutil-test-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
  int count = 0;
};

TEST_F(ScutilCommandTest, OutputFailuresAndTheTimeLimit) {
  std::ofstream(dir + "/out.txt") << kScutilFull;
  Settings got = readScutilSettings(Script("[ \"$1\" = --proxy ] || exit 3\ncat " + dir + "/out.txt"));
  EXPECT_EQ(got.HTTPS, "http://10.0.0.1:8080");
  EXPECT_EQ(got.Exceptions.size(), 5u);

  EXPECT_EQ(readScutilSettings(Script("echo 'HTTPSEnable : 1'; exit 1")), Settings{});
  EXPECT_EQ(readScutilSettings(dir + "/missing"), Settings{});

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readScutilSettings(Script("echo 'HTTPSEnable : 1'\nexec sleep 30")), Settings{});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);
  // Well short of the script's 30 s: the rest is room for a loaded machine.
  EXPECT_LT(took, 20s);
}

TEST(DesktopSettingsTest, ManualProxiesFromGSettings) {
  // The test runs with the in-memory GSettings backend (see CMakeLists.txt).
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
  if (!schema) GTEST_SKIP() << "org.gnome.system.proxy is not installed";
  g_settings_schema_unref(schema);

  EXPECT_EQ(readSystemSettings(), Settings{});  // mode "none" by default

  GSettings* proxy = g_settings_new("org.gnome.system.proxy");
  GSettings* https = g_settings_get_child(proxy, "https");
  GSettings* socks = g_settings_get_child(proxy, "socks");
  g_settings_set_string(https, "host", "10.0.0.1");
  g_settings_set_int(https, "port", 8080);
  g_settings_set_string(socks, "host", "::1");
  g_settings_set_int(socks, "port", 1080);
  const gchar* ignore[] = {"localhost", "10.0.0.0/8", "*.corp.test", nullptr};
  g_settings_set_strv(proxy, "ignore-hosts", ignore);
  EXPECT_EQ(readSystemSettings(), Settings{});  // still "none"
  g_settings_set_string(proxy, "mode", "manual");
  Settings got = readSystemSettings();
  EXPECT_EQ(got.HTTP, std::nullopt);
  EXPECT_EQ(got.HTTPS, "http://10.0.0.1:8080");
  EXPECT_EQ(got.SOCKS, "socks5://[::1]:1080");
  EXPECT_THAT(got.Exceptions, ElementsAre("localhost", "10.0.0.0/8", "*.corp.test"));
  g_settings_set_string(proxy, "mode", "auto");
  EXPECT_EQ(readSystemSettings(), Settings{});
  g_settings_reset(proxy, "mode");
  g_object_unref(https);
  g_object_unref(socks);
  g_object_unref(proxy);
}

TEST(InstallTest, PutsTheProxyFunctionOnTheTransport) {
  testsupport::TestCA ca;
  testsupport::TlsServer server(ca);
  testsupport::ConnectProxy proxy;
  http::Transport transport;
  setenv("HTTPS_PROXY", proxy.URL().c_str(), 1);
  Install(transport);
  unsetenv("HTTPS_PROXY");
  EXPECT_EQ(transport.ProxyFor(*http::ParseURL("https://api.cloudflare.com/client/v4")), proxy.URL());
  EXPECT_EQ(transport.ProxyFor(*http::ParseURL("http://api.cloudflare.com/")), std::nullopt);

  // Loopback goes direct by the rules, past the proxy.
  http::Client client(http::ClientOptions{.ca_pem = ca.pem()}, &transport);
  http::Request req;
  req.url = server.URL("/direct");
  auto r = client.Do(Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "ok /direct");
  EXPECT_TRUE(proxy.targets().empty());
}

}  // namespace
}  // namespace plumtide::netproxy
