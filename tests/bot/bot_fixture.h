// The bot as installed from the built release into the Cloudflare API emulator, run by the
// workerd host over https, and a client of its administration interface that trusts the host's
// test CA. Each test gets a fresh account, storage and bucket.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "cloudflare/client.h"
#include "domain/records.h"
#include "http/client.h"
#include "release/package.h"
#include "support/cfemu/emulator.h"
#include "support/cfemu/workers.h"
#include "support/workerdhost/workerd_host.h"

namespace plumtide::bottest {

inline const std::string kAccount = "0123456789abcdef0123456789abcdef";
inline const std::string kWorker = "plumtide-bot";
inline const std::string kToken = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
  json::Value json;  // the body as JSON when it is JSON
  std::string Code() const { return Text("code"); }
  // The text member `name` of the body; "" when the body has none (a request that timed out).
  std::string Text(std::string_view name) const {
    const json::Value* v = json.is_object() ? json.Find(name) : nullptr;
    return v && v->is_string() ? v->text() : "";
  }
};

class BotTest : public ::testing::Test {
 protected:
  // Options of the host; a test changes them before Install().
  workerdhost::Options host_options;
  std::string config_json = R"({"owner":{"telegramUserIds":[7]}})";

  // Installs the release (no ADMIN_TOKEN yet) and waits for workerd to run it.
  void Install() {
    auto host = workerdhost::Host::Start(emu, kAccount, kWorker, host_options);
    ASSERT_TRUE(host) << host.error().Text();
    this->host = std::move(*host);
    http = http::Client(http::ClientOptions{.timeout = std::chrono::seconds(60), .ca_pem = this->host->CAPem()});
    auto keys = release::TrustedReleaseKeys();
    ASSERT_TRUE(keys) << keys.error().Text();
    auto pkg = release::LoadEmbedded(*keys);
    ASSERT_TRUE(pkg) << pkg.error().Text();
    package = *pkg;
    cloudflare::ScriptUploadPlan plan;
    plan.ConfigJSON = config_json;
    plan.BucketName = "plumtide-data";
    plan.PlainVars = {{"ACTIVE_CHANNEL", "telegram"}, {"PUBLIC_BASE_URL", this->host->BaseURL()}};
    auto up = client->UploadScript(Background(), target, package.ManifestJSON(), package.Modules(), plan);
    ASSERT_TRUE(up) << up.error().Text();
    ASSERT_TRUE(Live());
  }

  // Publishes secrets as a new active version, as the publish service does.
  void Publish(std::vector<domain::SecretEdit> secrets) {
    auto snap = client->ReadSnapshot(Background(), target);
    ASSERT_TRUE(snap) << snap.error().Text();
    domain::PublishPlan plan{snap->VersionID, "", std::move(secrets), {}};
    auto id = client->CreateVersion(Background(), *snap, package.ManifestJSON(), package.Modules(), plan,
                                    {snap->SecretNames, "op-publish"});
    ASSERT_TRUE(id) << id.error().Text();
    auto done = client->ActivateVersion(Background(), target, *id);
    ASSERT_TRUE(done) << done.error().Text();
    ASSERT_TRUE(Live());
  }

  // Installs and publishes kToken as ADMIN_TOKEN.
  void InstallWithToken() {
    ASSERT_NO_FATAL_FAILURE(Install());
    ASSERT_NO_FATAL_FAILURE(Publish({domain::NewSecretEdit("ADMIN_TOKEN", "replace", kToken)}));
  }

  ::testing::AssertionResult Live() {
    auto st = host->WaitLive();
    if (!st) return ::testing::AssertionFailure() << st.error().Text();
    return ::testing::AssertionSuccess();
  }

  struct Call {
    std::string method = "GET";
    std::string path;
    std::optional<std::string> body;
    std::optional<std::string> token = kToken;  // none: no Authorization header
    std::optional<std::string> op;              // X-Backup-Op; none: the test's lease id
    std::map<std::string, std::string> headers;
  };

  Answer Send(Call call) {
    http::Request req;
    req.method = call.method;
    req.url = host->BaseURL() + call.path;
    if (call.token) req.headers.Set("Authorization", "Bearer " + *call.token);
    req.headers.Set("X-Backup-Op", call.op ? *call.op : op_id);
    if (call.body) {
      req.body = *call.body;
      req.headers.Set("Content-Type", "application/json");
    }
    for (const auto& [k, v] : call.headers) req.headers.Set(k, v);
    auto res = http.Do(Background(), req);
    EXPECT_TRUE(res) << call.method << " " << call.path << ": " << (res ? "" : res.error().Text());
    Answer a;
    if (!res) return a;
    a.status = res->status;
    a.body = res->body;
    a.content_type = res->headers.Get("Content-Type");
    if (auto v = json::Parse(a.body)) a.json = *v;
    return a;
  }
  Answer Get(std::string path) { return Send({.path = std::move(path)}); }
  Answer Post(std::string path, std::string body) {
    return Send({.method = "POST", .path = std::move(path), .body = std::move(body)});
  }

  // Takes the maintenance lease under op_id.
  void Acquire(const std::string& op = "export") {
    Answer a = Send({.method = "POST",
                     .path = "/admin/maintenance/acquire",
                     .body = R"({"op":")" + op + R"(","opId":")" + op_id + R"("})"});
    ASSERT_EQ(a.status, 200) << a.body;
  }

  cfemu::Emulator emu;
  std::shared_ptr<cloudflare::Client> client = cloudflare::newClient(
      [this](const Context&) -> Expected<std::string> { return emu.token(); }, "0.1.8", emu.BaseURL(), nullptr,
      [](const Context& ctx, std::chrono::nanoseconds) -> Status {
        if (Error e = ctx.Err()) return Fail(e);
        return Ok();
      });
  domain::Target target{kAccount, kWorker};
  release::Package package;
  std::unique_ptr<workerdhost::Host> host;
  http::Client http;  // trusts the host's CA once Install() started it
  std::string op_id = "op-00112233445566778899aabbccddeeff";

  void SetUp() override { emu.AddAccount(kAccount, "Main"); }
  // A failed test shows what workerd printed (the bot's own lines among them).
  void TearDown() override {
    if (!HasFailure() || !host) return;
    const std::string out = host->Output();
    std::cerr << "--- workerd output (its last 8 KiB) ---\n" << out.substr(out.size() - std::min<size_t>(out.size(), 8192)) << "\n";
  }
};

}  // namespace plumtide::bottest
