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

namespace plumtide::bottest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kApiKey = "mcp-api-key-value-0123456789";

// An MCP server at /docs that needs OAuth (its authorisation server is the same origin) and
// one at /plain that needs an API key header; both offer three tools.
class McpServer {
 public:
  explicit McpServer(const testsupport::TestCA& ca) {
    testsupport::KeyPair kp = ca.Issue({"localhost"}, {"127.0.0.1"});
    cert_ = kp;
    server_ = std::make_unique<httplib::SSLServer>(cert_.cert.get(), cert_.key.get());
    server_->set_keep_alive_timeout(1);  // the runtime keeps connections open; stop() waits for them
    port_ = server_->bind_to_any_port("127.0.0.1");
    server_->Get("/.well-known/oauth-protected-resource", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(fmt::format(R"J({{"resource":"{0}/docs","authorization_servers":["{0}"]}})J", Origin()), "application/json");
    });
    server_->Get("/.well-known/oauth-authorization-server", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(fmt::format(R"J({{"issuer":"{0}","authorization_endpoint":"{0}/authorize","token_endpoint":"{0}/token",)J"
                                  R"J("registration_endpoint":"{0}/register","code_challenge_methods_supported":["S256"]}})J",
                                  Origin()),
                      "application/json");
    });
    server_->Post("/register", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      registration = req.body;
      res.status = 201;
      res.set_content(R"J({"client_id":"client-1"})J", "application/json");
    });
    server_->Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      bool ok = req.get_param_value("grant_type") == "authorization_code" && req.get_param_value("code") == "code-1" &&
                req.get_param_value("client_id") == "client-1" && !challenge.empty() &&
                encoding::Base64URLEncode(encoding::Sha256(req.get_param_value("code_verifier"))) == challenge;
      if (!ok) {
        res.status = 400;
        res.set_content(R"J({"error":"invalid_grant"})J", "application/json");
        return;
      }
      res.set_content(R"J({"access_token":"at-1","token_type":"Bearer","expires_in":3600,"refresh_token":"rt-1"})J",
                      "application/json");
    });
    server_->Post("/docs", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") != "Bearer at-1") {
        res.status = 401;
        return;
      }
      Rpc(req, res, false);
    });
    server_->Post("/plain", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("X-Api-Key") != kApiKey) {
        res.status = 403;
        return;
      }
      Rpc(req, res, true);
    });
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~McpServer() {
    server_->stop();
    thread_.join();
  }
  std::string Origin() const { return fmt::format("https://127.0.0.1:{}", port_); }

  std::mutex mu_;
  std::string registration;
  std::string challenge;  // the code challenge of the authorisation the test consented to

 private:
  // initialize, notifications and tools/list; an event stream when `sse`, else JSON.
  void Rpc(const httplib::Request& req, httplib::Response& res, bool sse) {
    auto msg = json::Parse(req.body);
    if (!msg || !msg->Find("method")) {
      res.status = 400;
      return;
    }
    std::string method = msg->Find("method")->text();
    if (!msg->Find("id")) {
      res.status = 202;
      return;
    }
    std::string id = json::WriteCompact(*msg->Find("id"));
    std::string result;
    if (method == "initialize") {
      result = R"J({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"stand-in","version":"1"}})J";
      res.set_header("Mcp-Session-Id", "session-1");
    } else if (method == "tools/list") {
      if (req.get_header_value("Mcp-Session-Id") != "session-1") {
        res.status = 400;
        return;
      }
      result = R"J({"tools":[{"name":"search","description":"Search the docs","annotations":{"readOnlyHint":true}},)J"
               R"J({"name":"write","description":"Write a page"},{"name":"drop","description":"Drop everything"}]})J";
    } else {
      res.status = 400;
      return;
    }
    std::string answer = R"J({"jsonrpc":"2.0","id":)J" + id + R"J(,"result":)J" + result + "}";
    if (sse) {
      res.set_content("event: message\ndata: " + answer + "\n\n", "text/event-stream");
    } else {
      res.set_content(answer, "application/json");
    }
  }

  testsupport::KeyPair cert_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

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
  EXPECT_EQ(missing.json.Find("message")->text(), "服务不存在");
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

}  // namespace
}  // namespace plumtide::bottest
