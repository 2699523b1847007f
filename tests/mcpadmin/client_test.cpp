// The MCP administration client against the fake administration interface over https on loopback.
#include "mcpadmin/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/adminemu/adminemu.h"
#include "support/loopback/certs.h"
#include "support/loopback/recording_server.h"

namespace plumtide::mcpadmin {
namespace {

using adminemu::Answer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kToken = "tok-9a1be37c0d5f";

// EXPECT_TRUE records a failure but does not return, so the dereference below relies on callers
// passing a URL that parses.
botadmin::AdminEndpoint Endpoint(const std::string& url) {
  auto e = botadmin::AdminEndpoint::Parse(url);
  EXPECT_TRUE(e.has_value()) << url;
  return *e;
}

// "CODE: message" of a coded error, else the plain text prefixed with "plain: ".
std::string Shown(const Error& e) {
  // The two shapes let one string comparison check both the text and whether the error carries a
  // code: a lost code shows up as "plain: ..." instead of "MCP_FAILED: ...".
  if (const auto* c = domain::FindCoded(e)) return c->Code + ": " + c->Message;
  return "plain: " + e.Text();
}

class McpAdminClientTest : public ::testing::Test {
 protected:
  // The endpoint gets an extra trailing slash here, while the scripted paths start with one of
  // their own, so the tests that use this client also cover joining the two.
  McpAdminClientTest()
      : server(ca, adminemu::Server::Options{.token = kToken, .require_lease = false}),
        http(http::ClientOptions{.timeout = std::chrono::seconds(30), .ca_pem = ca.pem()}),
        client(Endpoint(server.URL() + "/"), kToken, &http) {}

  // Declaration order matters, because members are initialised in it: the server and the HTTP
  // client both need ca, and client needs the server's URL and the address of http. Destruction
  // runs in reverse, so client goes before the http it points to.
  testsupport::TestCA ca;
  adminemu::Server server;
  http::Client http;
  Client client;
  Context ctx;
};

TEST_F(McpAdminClientTest, RoutesCarryTheirMethodPathBodyAndToken) {
  server.Script("GET", "/admin/mcp/status", Answer{.body = R"({"servers":[{"name":"gh","state":"ok"},{"name":"n","state":"needs_reauth"}]})"});
  server.Script("POST", "/admin/mcp/oauth/start", Answer{.body = R"({"url":"https://auth.example/authorize?x=1"})"});
  // The path holds the name unescaped, just as Revoke receives it below; the escaped form has its
  // own test on EscapePathSegment.
  server.Script("DELETE", "/admin/mcp/oauth/a b/c", Answer{.status = 204});
  server.Script("POST", "/admin/mcp/probe",
                Answer{.body = R"({"ok":true,"auth":"ok","tools":[{"name":"search","description":"Find","mode":"auto"}]})"});

  auto status = client.Status(ctx);
  // ASSERT leaves the test before the result is dereferenced. The streamed error text is evaluated
  // only on failure, so error() is not called on a success.
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  ASSERT_EQ(status->size(), 2u);
  EXPECT_EQ((*status)[1].Name, "n");
  EXPECT_EQ((*status)[1].State, "needs_reauth");

  auto url = client.StartOAuth(ctx, "notion");
  ASSERT_TRUE(url.has_value()) << url.error().Text();
  EXPECT_EQ(*url, "https://auth.example/authorize?x=1");

  auto revoked = client.Revoke(ctx, "a b/c");
  EXPECT_TRUE(revoked.has_value()) << revoked.error().Text();

  auto probe = client.Probe(ctx, "gh");
  ASSERT_TRUE(probe.has_value()) << probe.error().Text();
  EXPECT_TRUE(probe->OK);
  EXPECT_EQ(probe->Auth, "ok");
  ASSERT_EQ(probe->Tools.size(), 1u);
  EXPECT_EQ(probe->Tools[0].Mode, "auto");

  const auto log = server.requests();
  // The rows of want follow the order of the four calls above, and this check keeps the index
  // within that array.
  ASSERT_EQ(log.size(), 4u);
  struct Want {
    std::string method, body;
  };
  const Want want[] = {{"GET", ""}, {"POST", R"({"name":"notion"})"}, {"DELETE", ""}, {"POST", R"({"name":"gh"})"}};
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(log[i].path);
    EXPECT_EQ(log[i].method, want[i].method);
    EXPECT_EQ(log[i].body, want[i].body);
    EXPECT_EQ(log[i].Header("authorization"), "Bearer " + kToken);
    // The content-type header must be present exactly when a body is expected, so on the two POST
    // requests and not on GET or DELETE.
    EXPECT_EQ(log[i].HasHeader("content-type"), !want[i].body.empty());
  }
}

TEST(McpAdminPath, ServerNamesAreEscapedAsOneSegment) {
  // A slash becomes %2F so that a name cannot add a path segment, and the percent sign is itself
  // escaped, turning "%d" into "%25d", so that decoding gives the name back.
  EXPECT_EQ(EscapePathSegment("a b/c%d"), "a%20b%2Fc%25d");
  EXPECT_EQ(EscapePathSegment("map_cn-1.x~"), "map_cn-1.x~");
}

TEST_F(McpAdminClientTest, AnswersBecomeTheirErrors) {
  struct Case {
    std::string name;
    Answer answer;
    std::string want;
  };
  // The first row splices the real token into the answer's message, so the redaction has something
  // to replace. A message without a code is kept under MCP_FAILED, while the 401 row loses its own
  // code and message and reads the same as the missing route.
  const Case cases[] = {
      {"a conflict keeps its code and hides the token",
       Answer{.status = 409, .body = R"({"code":"X","message":"token )" + kToken + R"( refused"})"},
       "X: token <redacted> refused"},
      {"a server error without a body", Answer{.status = 500, .body = ""},
       "MCP_FAILED: admin request returned HTTP 500"},
      {"a message without a code", Answer{.status = 400, .body = R"({"message":"服务不存在"})"},
       "MCP_FAILED: 服务不存在"},
      {"an old bot without the routes", Answer{.status = 404, .body = "not found"},
       "MCP_ADMIN_UNAVAILABLE: 无法连接云端管理接口，请检查 PUBLIC_BASE_URL 与部署状态"},
      {"a refused token", Answer{.status = 401, .body = R"({"code":"ADMIN_UNAUTHORIZED","message":"no"})"},
       "MCP_ADMIN_UNAVAILABLE: 无法连接云端管理接口，请检查 PUBLIC_BASE_URL 与部署状态"},
      {"a success that is not the record", Answer{.body = "<html>"},
       "MCP_FAILED: 云端管理接口返回了无法解析的响应"},
      {"a success with the wrong member type", Answer{.body = R"({"url":7})"},
       "MCP_FAILED: 云端管理接口返回了无法解析的响应"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row scripts the same route, so the previous answer is dropped first.
    server.ClearScripts();
    server.Script("POST", "/admin/mcp/oauth/start", c.answer);
    auto url = client.StartOAuth(ctx, "notion");
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(Shown(url.error()), c.want);
    // Checked separately from the wanted string, as Text() is not necessarily the code and message
    // that Shown puts together.
    EXPECT_THAT(url.error().Text(), ::testing::Not(HasSubstr(kToken)));
  }
}

TEST_F(McpAdminClientTest, ReadsLenientAnswers) {
  // A missing list and a null one both read as no servers, not as an unparseable answer.
  for (std::string body : {R"({})", R"({"servers":null})"}) {
    server.ClearScripts();
    server.Script("GET", "/admin/mcp/status", Answer{.body = body});
    auto status = client.Status(ctx);
    ASSERT_TRUE(status.has_value()) << body;
    EXPECT_THAT(*status, IsEmpty());
  }
  server.Script("POST", "/admin/mcp/probe", Answer{.body = R"({"ok":false,"reason":"服务不存在"})"});
  auto probe = client.Probe(ctx, "fresh");
  // A probe that reports "ok":false is still a successful call: the outcome is in OK and Reason,
  // and the absent tools member gives an empty list.
  ASSERT_TRUE(probe.has_value());
  EXPECT_FALSE(probe->OK);
  EXPECT_EQ(probe->Reason, "服务不存在");
  EXPECT_THAT(probe->Tools, IsEmpty());
}

TEST_F(McpAdminClientTest, ARedirectIsNeverFollowedWithTheToken) {
  // Even over an HTTP client that follows redirects, the token stays with the endpoint.
  testsupport::RecordingServer plain;
  // The client must refuse redirects itself, since this HTTP client would follow them; it also has
  // to trust the test CA, or the call would fail before any redirect arrived.
  http::Client following(http::ClientOptions{.timeout = std::chrono::seconds(30),
                                             .redirects = http::RedirectPolicy::Follow(),
                                             .ca_pem = ca.pem()});
  Client c(Endpoint(server.URL()), kToken, &following);
  for (int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    server.ClearScripts();
    server.Script("GET", "/admin/mcp/status",
                  Answer{.status = status, .headers = {{"Location", plain.URL("/admin/mcp/status")}}});
    auto states = c.Status(ctx);
    ASSERT_FALSE(states.has_value());
    // The redirect is reported like other unexpected statuses, for example "HTTP 302" for the
    // second pass.
    EXPECT_EQ(Shown(states.error()), "MCP_FAILED: admin request returned HTTP " + std::to_string(status));
  }
  // The errors alone would not prove that nothing was sent on, so the redirect target must have
  // seen no request after all four statuses.
  EXPECT_THAT(plain.hits(), IsEmpty());
}

TEST(McpAdminClientNetwork, TransportFailureAndCancellation) {
  // Nothing is expected to listen on port 1 of loopback, so the connection fails without a fake
  // server.
  Client client(Endpoint("https://127.0.0.1:1"), kToken);
  auto status = client.Status(Context());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(Shown(status.error()), "MCP_ADMIN_UNAVAILABLE: 无法访问云端管理接口（网络超时或连接失败），请检查网络或代理设置");
  CancelableContext ended = WithCancel(Context());
  ended.cancel();
  auto cancelled = client.Status(ended.ctx);
  ASSERT_FALSE(cancelled.has_value());
  // The endpoint is the same unreachable one, so only the cancelled context differs. Its error
  // must carry no code, which lets a caller tell cancellation from MCP_ADMIN_UNAVAILABLE.
  EXPECT_EQ(domain::FindCoded(cancelled.error()), nullptr) << cancelled.error().Text();
}

}  // namespace
}  // namespace plumtide::mcpadmin
