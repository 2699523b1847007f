// The request core against the Cloudflare API emulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>

#include "cloudflare/client.h"
#include "cloudflare/internal.h"
#include "support/cfemu/emulator.h"
#include "support/loopback/certs.h"
#include "support/loopback/tls_server.h"

namespace plumtide::cloudflare {
namespace {

using namespace std::chrono_literals;
using cfemu::Fault;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kAccount = "0123456789abcdef0123456789abcdef";

// Records every wait instead of sleeping.
struct Waits {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> list;
  SleepFunc Func() {
    return [this](const Context& ctx, std::chrono::nanoseconds d) -> Status {
      std::lock_guard lock(mu);
      list.push_back(d);
      if (Error e = ctx.Err()) return Fail(e);
      return Ok();
    };
  }
};

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    emu.AddAccount(kAccount, "Main");
    http_client.mutable_options().timeout = 20s;
    token = emu.token();
    client = Make(emu.BaseURL());
  }

  std::shared_ptr<Client> Make(const std::string& base) {
    return newClient(
        [this](const Context&) -> Expected<std::string> {
          ++token_reads;
          return token;
        },
        "9.9.9", base, &http_client, waits.Func());
  }

  std::string Accounts() const { return "/accounts"; }

  cfemu::Emulator emu;
  http::Client http_client;
  Waits waits;
  int token_reads = 0;
  std::string token;
  std::shared_ptr<Client> client;
};

Status Send(Client& c, const std::string& method, const std::string& path) {
  if (method == "GET") return c.GetJSON(Background(), path, {}, nullptr);
  json::Value body = json::Value::Object();
  return c.SendJSON(Background(), method, path, &body, nullptr);
}

TEST_F(ClientTest, RetryMatrix) {
  struct Case {
    const char* name;
    std::function<void(cfemu::Emulator&, const std::string& method, const std::string& path)> arm;
    std::vector<std::string> methods;
    size_t attempts;
    std::vector<std::chrono::nanoseconds> waits;
    bool ok = false;
    std::chrono::milliseconds timeout = 20s;
  };
  auto always = [](Fault f) {
    return [f](cfemu::Emulator& e, const std::string& m, const std::string& p) {
      e.AddFault(m, p, f, -1);
    };
  };
  const std::vector<std::string> changes = {"POST", "PUT", "PATCH", "DELETE"};
  const Case cases[] = {
      {"429 with Retry-After 120", always(Fault::Status(429, {{971, "slow down"}}, "120")), {"GET"}, 3, {30s, 30s}},
      {"429 with Retry-After 0", always(Fault::Status(429, {}, "0")), {"GET"}, 3, {1s, 2s}},
      {"429 with Retry-After 4", always(Fault::Status(429, {}, "4")), {"GET"}, 3, {4s, 4s}},
      {"502", always(Fault::Status(502)), {"GET"}, 3, {1s, 2s}},
      {"503", always(Fault::Status(503)), {"GET"}, 3, {1s, 2s}},
      {"504", always(Fault::Status(504)), {"GET"}, 3, {1s, 2s}},
      {"500 is final", always(Fault::Status(500)), {"GET"}, 1, {}},
      {"400 is final", always(Fault::Status(400)), {"GET"}, 1, {}},
      {"503 once, then success",
       [](cfemu::Emulator& e, const std::string& m, const std::string& p) {
         e.AddFault(m, p, Fault::Status(503));
       },
       {"GET"}, 2, {1s}, true},
      {"connection reset", always(Fault::Reset()), {"GET"}, 3, {1s, 2s}},
      {"closed before the answer", always(Fault::Close()), {"GET"}, 3, {1s, 2s}},
      {"time-out", always(Fault::Delay(3s)), {"GET"}, 3, {1s, 2s}, false, 800ms},
      {"200 cut in the body", always(Fault::CutBody()), {"GET"}, 1, {}},
      {"503 cut in the body", always(Fault::CutBody(cfemu::Reply::Failure(503, {{1, "busy"}}))), {"GET"}, 3, {1s, 2s}},
      {"refused redirect", always(Fault::Redirect(302, "http://localhost:1/client/v4/accounts")), {"GET"}, 1, {}},
      {"503 for a change", always(Fault::Status(503)), changes, 1, {}},
      {"429 for a change", always(Fault::Status(429, {}, "1")), changes, 1, {}},
      {"reset for a change", always(Fault::Reset()), changes, 1, {}},
      {"time-out for a change", always(Fault::Delay(3s)), changes, 1, {}, false, 800ms},
      {"redirect for a change", always(Fault::Redirect(307, "/client/v4/accounts")), changes, 1, {}},
  };
  const std::string path = "/accounts/" + kAccount + "/things";
  for (const Case& c : cases) {
    for (const std::string& method : c.methods) {
      SCOPED_TRACE(std::string(c.name) + " " + method);
      // A fresh emulator: no idle connection that libcurl could find dead and quietly replace.
      cfemu::Emulator e;
      e.Route("*", path, [](const cfemu::Call&, cfemu::State&) {
        return cfemu::Reply::Success(json::Value::Object());
      });
      token = e.token();
      http_client.mutable_options().timeout = c.timeout;
      auto cl = Make(e.BaseURL());
      waits.list.clear();
      c.arm(e, method, path);
      Status s = Send(*cl, method, path);
      EXPECT_EQ(static_cast<bool>(s), c.ok) << (s ? "" : s.error().Text());
      EXPECT_EQ(e.Count(method, path), c.attempts);
      EXPECT_EQ(waits.list, c.waits);
    }
  }
}

TEST_F(ClientTest, RetryAfterAsADateWaitsUntilThen) {
  auto when = std::chrono::system_clock::now() + 5s;
  auto t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[64];
  std::strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S GMT", &tm);  // "C" locale in tests
  emu.AddFault("GET", "/accounts", Fault::Status(429, {}, date));
  ASSERT_TRUE(client->GetJSON(Background(), "/accounts", {}, nullptr));
  ASSERT_EQ(waits.list.size(), 1u);
  EXPECT_GT(waits.list[0], 3s);
  EXPECT_LE(waits.list[0], 5s);
}

TEST_F(ClientTest, TheLastFailureIsTheThirdAnswer) {
  emu.AddFault("GET", "/accounts", Fault::Status(503, {{1, "first"}}));
  emu.AddFault("GET", "/accounts", Fault::Status(503, {{2, "second"}}));
  emu.AddFault("GET", "/accounts", Fault::Status(503, {{3, "third"}}));
  Status s = client->GetJSON(Background(), "/accounts", {}, nullptr);
  ASSERT_FALSE(s);
  const auto* api = As<APIError>(s.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 503);
  EXPECT_EQ(s.error().Text(), "cloudflare: HTTP 503 (code 3): third");
}

TEST_F(ClientTest, TransportFailuresBecomeAPIErrorsWithoutStatus) {
  emu.AddFault("GET", "/accounts", Fault::Reset(), -1);
  Status s = client->GetJSON(Background(), "/accounts", {}, nullptr);
  ASSERT_FALSE(s);
  const auto* api = As<APIError>(s.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 0);
  EXPECT_EQ(api->Code, 0);
  EXPECT_THAT(s.error().Text(), HasSubstr("cloudflare: GET " + emu.Origin()));
}

TEST_F(ClientTest, CertificateErrorsAreNotRetried) {
  testsupport::TestCA ca;
  testsupport::TlsServer tls(ca);
  auto c = Make(tls.URL("/client/v4"));
  Status s = c->GetJSON(Background(), "/accounts", {}, nullptr);
  ASSERT_FALSE(s);
  EXPECT_TRUE(waits.list.empty());
  ASSERT_NE(As<APIError>(s.error()), nullptr);
  EXPECT_EQ(As<APIError>(s.error())->Status, 0);
}

TEST_F(ClientTest, RefusedRedirectsComeBackUnchanged) {
  struct Case {
    std::string location;
    const Error* want;
  };
  const Case cases[] = {
      {"http://localhost:" + std::to_string(emu.port()) + "/client/v4/accounts", &ErrRedirectCrossOrigin},
      {"https://127.0.0.1:" + std::to_string(emu.port()) + "/client/v4/accounts", &ErrRedirectCrossOrigin},
      {"/elsewhere/accounts", &ErrRedirectOutsidePrefix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    emu.AddFault("GET", "/accounts", Fault::Redirect(302, c.location));
    Status s = client->GetJSON(Background(), "/accounts", {}, nullptr);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), *c.want)) << s.error().Text();
    EXPECT_EQ(As<APIError>(s.error()), nullptr);
  }
  EXPECT_TRUE(waits.list.empty());

  // A redirect within the prefix is followed.
  emu.AddFault("GET", "/accounts/" + kAccount + "/workers/scripts",
               Fault::Redirect(301, "/client/v4/accounts"));
  json::Value got;
  ASSERT_TRUE(client->GetJSON(Background(), "/accounts/" + kAccount + "/workers/scripts", {},
                              IntoValue(got)));
  EXPECT_EQ(got[0].Find("id")->text(), kAccount);
}

TEST_F(ClientTest, CancellationDuringAWaitGivesTheContextsError) {
  auto [ctx, cancel] = WithCancel(Background());
  auto c = newClient([this](const Context&) -> Expected<std::string> { return token; }, "",
                     emu.BaseURL(), &http_client, [cancel = cancel](const Context& wait_ctx, std::chrono::nanoseconds d) {
                       cancel();
                       return defaultSleep(wait_ctx, d);
                     });
  emu.AddFault("GET", "/accounts", Fault::Status(503), -1);
  Status s = c->GetJSON(ctx, "/accounts", {}, nullptr);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kErrCanceled)) << s.error().Text();
  EXPECT_EQ(emu.Count("GET", "/accounts"), 1u);

  // Ended before the call: nothing is sent.
  emu.ClearLog();
  s = c->GetJSON(ctx, "/accounts", {}, nullptr);
  EXPECT_TRUE(Is(s.error(), kErrCanceled));
  EXPECT_TRUE(emu.Log().empty());
}

TEST_F(ClientTest, BodySizeLimit) {
  // An envelope padded with white space to exactly 8 MiB, then one byte more.
  std::string env = R"({"success":true,"result":{"ok":1}})";
  std::string exact = env + std::string(kMaxResponseBody - env.size(), ' ');
  emu.AddFault("GET", "/accounts", Fault::Body(200, exact, "application/json"));
  emu.AddFault("GET", "/accounts", Fault::Body(200, exact + " ", "application/json"));
  EXPECT_TRUE(client->GetJSON(Background(), "/accounts", {}, nullptr));
  Status s = client->GetJSON(Background(), "/accounts", {}, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "cloudflare: HTTP 200: response body too large");
}

TEST_F(ClientTest, TheTokenNeverAppearsInErrors) {
  const std::string path = "/accounts/" + kAccount + "/echo";
  emu.Route("GET", path, [](const cfemu::Call& call, cfemu::State&) {
    return cfemu::Reply::Failure(400, {{1000, "bad header " + call.Header("authorization")}});
  });
  std::vector<std::string> texts;
  Status s = client->GetJSON(Background(), path, {}, nullptr);
  ASSERT_FALSE(s);
  texts.push_back(s.error().Text());
  EXPECT_EQ(s.error().Text(), "cloudflare: HTTP 400 (code 1000): bad header Bearer [REDACTED]");

  emu.AddFault("GET", path, Fault::Redirect(302, "/client/v4x/" + token));
  s = client->GetJSON(Background(), path, {}, nullptr);
  ASSERT_FALSE(s);
  for (Error e = s.error(); e; e = e.Causes().empty() ? Error() : e.Causes()[0]) {
    texts.push_back(e.Text());
  }
  emu.AddFault("GET", path, Fault::Body(500, "oops " + token, "text/plain"));
  s = client->GetJSON(Background(), path, {}, nullptr);
  texts.push_back(s.error().Text());
  for (const auto& t : texts) EXPECT_THAT(t, Not(HasSubstr(token))) << t;

  // A long message is cut to 300 characters after hiding.
  emu.AddFault("GET", path, Fault::Status(400, {{1, std::string(301, 'x')}}));
  s = client->GetJSON(Background(), path, {}, nullptr);
  EXPECT_EQ(As<APIError>(s.error())->Message, std::string(300, 'x'));
}

TEST_F(ClientTest, ChecksComeBeforeTheToken) {
  const std::pair<std::string, std::string> refused[] = {
      {"get", "/accounts"},
      {"HEAD", "/accounts"},
      {"GET", "/zones"},
      {"GET", "/accounts/x?y=1"},
      {"GET", "/accounts/../zones"},
      {"GET", "/accounts//x"},
      {"GET", "/accounts/a%2F%2Fb"},
      {"GET", "/accounts/a b"},
      {"GET", "/accounts/a\tb"},
  };
  for (const auto& [method, path] : refused) {
    Status s = client->SendJSON(Background(), method, path, nullptr, nullptr);
    EXPECT_FALSE(s) << method << " " << path;
  }
  EXPECT_EQ(client->SendJSON(Background(), "get", "/accounts", nullptr, nullptr).error().Text(),
            "cloudflare: method \"get\" is not allowed");
  EXPECT_EQ(token_reads, 0);
  EXPECT_TRUE(emu.Log().empty());
}

TEST_F(ClientTest, TokenSourceFailures) {
  const Error locked = NewError("keychain locked");
  struct Case {
    TokenSource source;
    std::string want;
  };
  const Case cases[] = {
      {nullptr, "cloudflare: no token source configured"},
      {[&](const Context&) -> Expected<std::string> { return Fail(locked); },
       "cloudflare: read API token: keychain locked"},
      {[](const Context&) -> Expected<std::string> { return std::string(); }, "cloudflare: empty API token"},
  };
  for (const Case& c : cases) {
    auto cl = newClient(c.source, "", emu.BaseURL(), nullptr, waits.Func());
    Status s = cl->GetJSON(Background(), "/accounts", {}, nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.want);
  }
  auto cl = newClient(cases[1].source, "", emu.BaseURL(), nullptr, nullptr);
  EXPECT_TRUE(Is(cl->GetJSON(Background(), "/accounts", {}, nullptr).error(), locked));
  EXPECT_TRUE(emu.Log().empty());
}

TEST_F(ClientTest, WhatGoesOnTheWire) {
  const std::string path = "/accounts/" + kAccount + "/wire";
  emu.Route("*", path, [](const cfemu::Call&, cfemu::State&) {
    json::Value r = json::Value::Object();
    r.Set("id", json::Value::String("w1"));
    json::Value info = json::Value::Object();
    info.Set("total_pages", json::Value::Int(7));
    return cfemu::Reply::Success(std::move(r), std::move(info));
  });
  auto info = client->GetJSONWithResultInfo(Background(), path, {{"z", {"1"}}, {"a", {"x y", "&"}}}, nullptr);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(*info, R"({"total_pages":7})");
  auto req = emu.Log().back();
  EXPECT_EQ(req.raw_query, "a=x+y&a=%26&z=1");
  EXPECT_EQ(req.headers.find("authorization")->second, "Bearer " + emu.token());
  EXPECT_EQ(req.headers.find("accept")->second, "application/json");
  EXPECT_EQ(req.headers.find("user-agent")->second, "PlumTideBot/9.9.9");
  EXPECT_EQ(req.headers.count("content-type"), 0u);

  json::Value body = json::Value::Object();
  body.Set("enabled", json::Value::Bool(true));
  json::Value got;
  ASSERT_TRUE(client->SendJSON(Background(), "POST", path, &body, IntoValue(got)));
  EXPECT_EQ(got.Find("id")->text(), "w1");
  req = emu.Log().back();
  EXPECT_EQ(req.body, R"({"enabled":true})");
  EXPECT_EQ(req.headers.find("content-type")->second, "application/json");

  ASSERT_TRUE(client->SendJSON(Background(), "DELETE", path, nullptr, nullptr));
  req = emu.Log().back();
  EXPECT_EQ(req.method, "DELETE");
  EXPECT_TRUE(req.body.empty());
  EXPECT_EQ(req.headers.count("content-type"), 0u);

  const Part parts[] = {{"metadata", "", "application/json", "{}"},
                        {"index.js", "index.js", "application/javascript+module", "export default {}"}};
  ASSERT_TRUE(client->SendMultipartQuery(Background(), "PUT", path, {{"bindings_inherit", {"strict"}}}, parts, nullptr));
  req = emu.Log().back();
  EXPECT_EQ(req.raw_query, "bindings_inherit=strict");
  EXPECT_THAT(req.headers.find("content-type")->second, ::testing::StartsWith("multipart/form-data; boundary="));
  cfemu::Call call;
  call.body = req.body;
  call.content_type = req.headers.find("content-type")->second;
  auto decoded = call.Parts();
  ASSERT_TRUE(decoded) << decoded.error().Text();
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[1].filename, "index.js");
  EXPECT_EQ((*decoded)[1].data, "export default {}");

  // A result that does not fit the record.
  Status s = client->GetJSON(Background(), path, {}, [](const json::Value& v) -> Status {
    if (!v.is_array()) return Fail("want a list");
    return Ok();
  });
  EXPECT_EQ(s.error().Text(), "cloudflare: HTTP 200: invalid result JSON");
}

class ListTest : public ClientTest {};

TEST_F(ListTest, ScriptsPagedAndUnpaged) {
  emu.AddScripts(kAccount, 120);
  for (bool paged : {true, false}) {
    SCOPED_TRACE(paged ? "paged" : "unpaged");
    emu.With([&](cfemu::State& s) { s.paged_scripts = paged; });
    emu.ClearLog();
    auto scripts = client->ListScripts(Background(), kAccount);
    ASSERT_TRUE(scripts) << scripts.error().Text();
    ASSERT_EQ(scripts->size(), 120u);
    EXPECT_EQ(scripts->front().id, "script-000");
    EXPECT_EQ(scripts->back().id, "script-119");
    EXPECT_EQ(scripts->front().modified_on, "2026-01-02T03:04:05.000000Z");
    // Paged: 50, 50, 20. Unpaged: everything, then the same again.
    std::vector<std::string> queries;
    for (const auto& r : emu.Log()) queries.push_back(r.raw_query);
    EXPECT_EQ(queries.size(), paged ? 3u : 2u);
    EXPECT_EQ(queries[0], "page=1&per_page=50");
  }
  auto bad = client->ListScripts(Background(), "not-an-id");
  EXPECT_EQ(bad.error().Text(), "cloudflare: account id must be 32 hexadecimal characters");
}

TEST_F(ListTest, StopRules) {
  struct Case {
    const char* name;
    std::vector<int> page_sizes;  // items per page; answered in order
    int total_pages;              // 0: no result_info
    size_t pages_asked;
    size_t items;
  };
  const Case cases[] = {
      {"50, 50, 0", {50, 50, 0}, 0, 3, 100},
      {"total_pages 2 with two full pages", {50, 50, 50}, 2, 2, 100},
      {"short first page", {7}, 0, 1, 7},
  };
  const std::string path = "/accounts/" + kAccount + "/items";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu.Route("GET", path, [c](const cfemu::Call& call, cfemu::State&) {
      size_t page = std::stoul(call.Query("page"));
      json::Value items = json::Value::Array();
      int n = page <= c.page_sizes.size() ? c.page_sizes[page - 1] : 0;
      for (int i = 0; i < n; ++i) {
        json::Value it = json::Value::Object();
        it.Set("id", json::Value::String(std::to_string(page) + "-" + std::to_string(i)));
        items.Push(std::move(it));
      }
      std::optional<json::Value> info;
      if (c.total_pages) {
        info = json::Value::Object();
        info->Set("total_pages", json::Value::Int(c.total_pages));
      }
      return cfemu::Reply::Success(std::move(items), std::move(info));
    });
    emu.ClearLog();
    size_t items = 0;
    Status s = client->listPages(Background(), path, [&](const json::Value&) {
      ++items;
      return Ok();
    });
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(emu.Count("GET", path), c.pages_asked);
    EXPECT_EQ(items, c.items);
  }
}

TEST_F(ListTest, AnEndlessListFailsAfterAThousandPages) {
  const std::string path = "/accounts/" + kAccount + "/endless";
  emu.Route("GET", path, [](const cfemu::Call& call, cfemu::State&) {
    json::Value items = json::Value::Array();
    for (int i = 0; i < 50; ++i) {
      items.Push(json::Value::String(call.Query("page") + "-" + std::to_string(i)));
    }
    return cfemu::Reply::Success(std::move(items));
  });
  Status s = client->listPages(Background(), path, [](const json::Value&) { return Ok(); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "cloudflare: list \"" + path + "\" did not end after 1000 pages");
  EXPECT_EQ(emu.Count("GET", path), 1000u);
}

TEST_F(ListTest, AccountsAndFailedPages) {
  for (int i = 0; i < 60; ++i) {
    emu.AddAccount(fmt::format("{:032x}", i + 1), "Account " + std::to_string(i));
  }
  auto accounts = client->ListAccounts(Background());
  ASSERT_TRUE(accounts) << accounts.error().Text();
  ASSERT_EQ(accounts->size(), 61u);
  EXPECT_EQ(accounts->front().id, kAccount);
  EXPECT_EQ(accounts->front().name, "Main");
  EXPECT_EQ(accounts->back().name, "Account 59");

  emu.AddFault("GET", "/accounts", Fault::Status(403, {{9109, "Unauthorized"}}), -1);
  auto failed = client->ListAccounts(Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "cloudflare: HTTP 403 (code 9109): Unauthorized");

  emu.ClearFaults();
  emu.SetToken("rotated");
  failed = client->ListAccounts(Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(As<APIError>(failed.error())->Status, 401);
}

}  // namespace
}  // namespace plumtide::cloudflare
