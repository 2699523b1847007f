// The contract between the desktop's reader of secret references and the bot's resolver: on one
// table of texts, the secrets the desktop counts are the secrets the bot, run in workerd, fills
// into the requests of its probe (and a text the bot refuses is sent nowhere).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "bot_fixture.h"
#include "mcpcatalog/mcpcatalog.h"
#include "mcpcatalog/secret_reference_table.h"
#include "support/loopback/recording_server.h"

namespace plumtide::bottest {
namespace {

using mcpcatalog::testing::kReferencedSecrets;
using mcpcatalog::testing::kSecretReferenceCases;

class SecretReferenceContract : public BotTest {
 protected:
  void SetUp() override {
    BotTest::SetUp();
    host_options.ca = ca;
  }
  std::string Filled(const std::string& text) const { return text::ReplaceAll(text, "{origin}", stand_in.URL("")); }

  std::shared_ptr<testsupport::TestCA> ca = std::make_shared<testsupport::TestCA>();
  testsupport::RecordingServer stand_in{ca.get()};
};

TEST_F(SecretReferenceContract, TheDesktopCountsWhatTheBotResolves) {
  // One server per case: the text as its URL or as its X-Ref header, at a path of its own.
  json::Value servers = json::Value::Array();
  for (size_t i = 0; i < kSecretReferenceCases.size(); ++i) {
    const auto& c = kSecretReferenceCases[i];
    json::Value s = json::Value::Object();
    s.Set("name", json::Value::String("r" + std::to_string(i)));
    s.Set("url", json::Value::String(c.url ? Filled(c.text) : stand_in.URL("/r" + std::to_string(i))));
    if (!c.url) {
      json::Value headers = json::Value::Object();
      headers.Set("X-Ref", json::Value::String(c.text));
      s.Set("headers", std::move(headers));
    }
    servers.Push(std::move(s));
  }
  config_json = R"({"owner":{"telegramUserIds":[7]},"mcpServers":)" + json::WriteCompact(servers) + "}";
  ASSERT_NO_FATAL_FAILURE(Install());
  std::vector<domain::SecretEdit> secrets{domain::NewSecretEdit("ADMIN_TOKEN", "replace", kToken)};
  for (const auto& [name, value] : kReferencedSecrets) secrets.push_back(domain::NewSecretEdit(name, "replace", Filled(value)));
  ASSERT_NO_FATAL_FAILURE(Publish(secrets));

  for (size_t i = 0; i < kSecretReferenceCases.size(); ++i) {
    const auto& c = kSecretReferenceCases[i];
    SCOPED_TRACE(c.text);
    const json::Value& element = servers[i];
    EXPECT_EQ(mcpcatalog::ReferencedSecrets(element), c.names);

    stand_in.Clear();
    Answer probe = Post("/admin/mcp/probe", R"({"name":"r)" + std::to_string(i) + R"("})");
    ASSERT_EQ(probe.status, 200) << probe.body;
    std::vector<testsupport::RecordingServer::Hit> hits = stand_in.hits();
    if (!c.resolved) {
      EXPECT_THAT(probe.Text("reason"), ::testing::StartsWith("缺少密钥"));
      EXPECT_THAT(hits, ::testing::IsEmpty());
      continue;
    }
    ASSERT_FALSE(hits.empty()) << probe.body;
    // Where each secret's marker arrived: in the request's target or its X-Ref header.
    const std::string sent = hits.front().target + "\n" + hits.front().Header("x-ref");
    std::vector<std::string> want(c.names.begin(), c.names.end());
    std::ranges::sort(want);
    want.erase(std::unique(want.begin(), want.end()), want.end());
    std::vector<std::string> read;
    for (const auto& [name, value] : kReferencedSecrets) {
      std::string marker = value.substr(value.rfind('/') + 1);
      if (sent.find(marker) != std::string::npos) read.push_back(name);
    }
    EXPECT_EQ(read, want) << sent;
  }
}

}  // namespace
}  // namespace plumtide::bottest
