// The MCP routes: OAuth status, start, the consent's return to the bot, revoke and the probe,
// against stand-ins of an MCP server and its authorisation server on loopback https (MCP servers
// are outside services). The configuration's servers are those of the live PLUMTIDE_CONFIG.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "bot_fixture.h"
#include "mcp_stand_in.h"

namespace plumtide::bottest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class McpRoutesTest : public BotTest {
 protected:
  void SetUp() override {
    BotTest::SetUp();
    host_options.ca = ca;
    config_json = fmt::format(R"J({{"owner":{{"telegramUserIds":[7]}},"mcpServers":[
        {{"name":"docs","url":"{0}/docs","oauth":true}},
        {{"name":"plain","url":"{0}/plain","headers":{{"X-Api-Key":"env:MCP_PLAIN_X_API_KEY"}},
          "approvalPolicy":"writes","disabledTools":["drop"]}},
        {{"name":"keyless","url":"{0}/plain","headers":{{"X-Api-Key":"env:MCP_MISSING_KEY"}}}},
        {{"name":"keyed","url":"{0}/docs?key={{env:MCP_PLAIN_X_API_KEY}}","oauth":true}},
        {{"name":"down","url":"https://127.0.0.1:1/mcp","oauth":true}}]}})J",
                              mcp.Origin());
    ASSERT_NO_FATAL_FAILURE(Install());
    ASSERT_NO_FATAL_FAILURE(Publish({domain::NewSecretEdit("ADMIN_TOKEN", "replace", kToken),
                                     domain::NewSecretEdit("MCP_PLAIN_X_API_KEY", "replace", kApiKey)}));
  }
  std::string States() {
    Answer a = Get("/admin/mcp/status");
    EXPECT_EQ(a.status, 200) << a.body;
    return json::WriteCompact(a.json);
  }
  Answer Probe(const std::string& name) { return Post("/admin/mcp/probe", R"J({"name":")J" + name + R"J("})J"); }

  std::shared_ptr<testsupport::TestCA> ca = std::make_shared<testsupport::TestCA>();
  McpServer mcp{*ca};
};

TEST_F(McpRoutesTest, ProbeUsesTheServersSecretsAndNamesEachToolsMode) {
  Answer plain = Probe("plain");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(json::WriteCompact(plain.json),
            R"J({"ok":true,"tools":[{"name":"search","description":"Search the docs","mode":"auto"},)J"
            R"J({"name":"write","description":"Write a page","mode":"approval"},)J"
            R"J({"name":"drop","description":"Drop everything","mode":"disabled"}]})J");

  const std::vector<std::pair<std::string, std::string>> failing = {
      {"nothing", R"J({"ok":false,"reason":"服务不存在"})J"},
      {"keyless", R"J({"ok":false,"reason":"缺少密钥 MCP_MISSING_KEY"})J"},
      {"docs", R"J({"ok":false,"auth":"unauthorized","reason":"尚未授权"})J"},
  };
  for (const auto& [name, want] : failing) {
    Answer a = Probe(name);
    EXPECT_EQ(a.status, 200) << name;
    EXPECT_EQ(json::WriteCompact(a.json), want) << name;
  }
  for (const std::string& body : {plain.body, Probe("keyless").body, States()}) {
    EXPECT_THAT(body, ::testing::Not(HasSubstr(kApiKey)));
  }
}

TEST_F(McpRoutesTest, OAuthStartConsentStatusAndRevoke) {
  EXPECT_EQ(States(), R"J({"servers":[{"name":"docs","state":"unauthorized"},{"name":"plain","state":"not_required"},)J"
                      R"J({"name":"keyless","state":"not_required"},{"name":"keyed","state":"unauthorized"},)J"
                      R"J({"name":"down","state":"unauthorized"}]})J");
  Answer down = Post("/admin/mcp/oauth/start", R"J({"name":"down"})J");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.Code(), "MCP_FAILED");
  // A secret in the server's address never reaches the authorisation page's address.
  Answer keyed = Post("/admin/mcp/oauth/start", R"J({"name":"keyed"})J");
  EXPECT_EQ(keyed.status, 200) << keyed.body;
  EXPECT_THAT(keyed.body, ::testing::Not(HasSubstr(kApiKey)));
  Answer missing = Post("/admin/mcp/oauth/start", R"J({"name":"nothing"})J");
  EXPECT_EQ(missing.status, 409);
  EXPECT_EQ(missing.Text("message"), "服务不存在");
  EXPECT_EQ(Post("/admin/mcp/oauth/start", R"J({"name":"plain"})J").status, 400);

  Answer start = Post("/admin/mcp/oauth/start", R"J({"name":"docs"})J");
  ASSERT_EQ(start.status, 200) << start.body;
  std::string url = start.json.Find("url")->text();
  EXPECT_THAT(url, StartsWith(mcp.Origin() + "/authorize?"));
  httplib::Params q;
  httplib::detail::parse_query_text(url.substr(url.find('?') + 1), q);
  auto param = [&](const char* k) { return q.count(k) ? q.find(k)->second : ""; };
  std::string redirect = host->BaseURL() + "/mcp/oauth/callback";
  EXPECT_EQ(param("client_id"), "client-1");
  EXPECT_EQ(param("redirect_uri"), redirect);
  EXPECT_EQ(param("response_type"), "code");
  EXPECT_EQ(param("code_challenge_method"), "S256");
  EXPECT_EQ(param("resource"), mcp.Origin() + "/docs");
  EXPECT_THAT(mcp.registration, HasSubstr(redirect));
  {
    std::lock_guard lock(mcp.mu_);
    mcp.challenge = param("code_challenge");
  }

  // The consent page sends the browser back to the bot; a state is good once.
  std::string callback = "/mcp/oauth/callback?code=code-1&state=" + param("state");
  Answer back = Send({.path = callback, .token = std::nullopt});
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_THAT(back.body, HasSubstr("授权完成"));
  EXPECT_EQ(Send({.path = callback, .token = std::nullopt}).status, 400);
  EXPECT_EQ(Send({.path = "/mcp/oauth/callback?code=code-1&state=forged", .token = std::nullopt}).status, 400);

  EXPECT_THAT(States(), HasSubstr(R"J({"name":"docs","state":"authorized"})J"));
  Answer probe = Probe("docs");
  EXPECT_EQ(json::WriteCompact(probe.json),
            R"J({"ok":true,"auth":"ok","tools":[{"name":"search","description":"Search the docs","mode":"auto"},)J"
            R"J({"name":"write","description":"Write a page","mode":"auto"},)J"
            R"J({"name":"drop","description":"Drop everything","mode":"auto"}]})J");

  EXPECT_EQ(Send({.method = "DELETE", .path = "/admin/mcp/oauth/docs"}).status, 204);
  EXPECT_THAT(States(), HasSubstr(R"J({"name":"docs","state":"unauthorized"})J"));
  // Unknown servers and escaped names are answered alike.
  EXPECT_EQ(Send({.method = "DELETE", .path = "/admin/mcp/oauth/never"}).status, 204);
  EXPECT_EQ(Send({.method = "DELETE", .path = "/admin/mcp/oauth/a%2Fb%20c"}).status, 204);
}

TEST_F(McpRoutesTest, SecretsInTheServersAddressStayOutOfTheTokenRequest) {
  Answer start = Post("/admin/mcp/oauth/start", R"J({"name":"keyed"})J");
  ASSERT_EQ(start.status, 200) << start.body;
  std::string url = start.json.Find("url")->text();
  httplib::Params q;
  httplib::detail::parse_query_text(url.substr(url.find('?') + 1), q);
  ASSERT_EQ(q.count("resource"), 0u);
  {
    std::lock_guard lock(mcp.mu_);
    mcp.challenge = q.find("code_challenge")->second;
  }
  Answer back = Send({.path = "/mcp/oauth/callback?code=code-1&state=" + q.find("state")->second, .token = std::nullopt});
  EXPECT_EQ(back.status, 200) << back.body;
  std::lock_guard lock(mcp.mu_);
  ASSERT_EQ(mcp.token_requests.size(), 1u);
  httplib::Params form;
  httplib::detail::parse_query_text(mcp.token_requests[0], form);
  EXPECT_EQ(form.count("resource"), 0u) << mcp.token_requests[0];
  EXPECT_EQ(form.count("code"), 1u);
  EXPECT_THAT(mcp.token_requests[0], ::testing::Not(HasSubstr(kApiKey)));
}

}  // namespace
}  // namespace plumtide::bottest
