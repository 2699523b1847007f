// The administration address rule and the reader of plain Worker variables.
#include "backup/admin_endpoint.h"

#include <gtest/gtest.h>

namespace plumtide::backup {
namespace {

TEST(AdminEndpoint, OnlyHttpsWithAHostAndNothingElse) {
  struct Case {
    const char* url;
    const char* want;  // the base, or null for a refusal
  };
  const Case cases[] = {
      {"https://bot.example.workers.dev", "https://bot.example.workers.dev"},
      {"https://bot.example/base//", "https://bot.example/base"},
      {"HTTPS://127.0.0.1:8443", "HTTPS://127.0.0.1:8443"},
      {"http://bot.example", nullptr},
      {"ftp://bot.example", nullptr},
      {"https://", nullptr},
      {"https:///path", nullptr},
      {"https://user:pw@bot.example", nullptr},
      {"https://user@bot.example/x", nullptr},
      {"https://bot.example/?k=v", nullptr},
      {"https://bot.example/#f", nullptr},
      {"bot.example", nullptr},
      {"", nullptr},
      {"https://bot example", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto e = AdminEndpoint::Parse(c.url);
    if (!c.want) {
      ASSERT_FALSE(e.has_value());
      EXPECT_TRUE(Is(e.error(), kErrAdminAddress));
      continue;
    }
    ASSERT_TRUE(e.has_value()) << e.error().Text();
    EXPECT_EQ(e->base(), c.want);
    EXPECT_EQ(e->URL("/admin/mcp/status"), std::string(c.want) + "/admin/mcp/status");
  }
}

TEST(AdminEndpoint, ClientsNeverFollowRedirects) {
  http::Client following(http::ClientOptions{.timeout = std::chrono::seconds(3)});
  ASSERT_FALSE(following.options().redirects.never());
  http::Client copy = AdminEndpoint::HTTPClient(&following, std::chrono::seconds(9));
  EXPECT_TRUE(copy.options().redirects.never());
  EXPECT_EQ(copy.options().timeout, std::chrono::seconds(3));
  http::Client made = AdminEndpoint::HTTPClient(nullptr, std::chrono::seconds(9));
  EXPECT_TRUE(made.options().redirects.never());
  EXPECT_EQ(made.options().timeout, std::chrono::seconds(9));
}

TEST(ReadPlainVar, FirstPlainTextBindingOfTheName) {
  struct Case {
    const char* settings;
    const char* name;
    const char* want;
  };
  const char* kShadowed =
      R"({"bindings":[{"name":"ACTIVE_CHANNEL","type":"secret_text"},{"name":"ACTIVE_CHANNEL","type":"plain_text","text":"wechat"},{"name":"ACTIVE_CHANNEL","type":"plain_text","text":"telegram"}]})";
  const Case cases[] = {
      {kShadowed, "ACTIVE_CHANNEL", "wechat"},
      {kShadowed, "OTHER", ""},
      {kShadowed, "", ""},
      {"", "ACTIVE_CHANNEL", ""},
      {"{not json", "ACTIVE_CHANNEL", ""},
      {R"({"bindings":"x"})", "ACTIVE_CHANNEL", ""},
      {R"({"bindings":null})", "A", ""},
      {R"({"Bindings":[{"Name":"A","TYPE":"plain_text","text":"v"}]})", "A", "v"},
      // A null entry is an empty binding; the entries after it still count.
      {R"({"bindings":[null,{"name":"A","type":"plain_text","text":"v"}]})", "A", "v"},
      // Any other wrong entry makes the whole document unreadable.
      {R"({"bindings":[7,{"name":"A","type":"plain_text","text":"v"}]})", "A", ""},
      {R"({"bindings":[{"name":"A","type":"plain_text","text":7}]})", "A", ""},
      {R"({"bindings":[{"name":"A","type":"plain_text","text":"https://a.example/"}]})", "A", "https://a.example/"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadPlainVar(c.settings, c.name), c.want) << c.settings << " " << c.name;
}

}  // namespace
}  // namespace plumtide::backup
