// The administration address rule.
#include "botadmin/admin_endpoint.h"

#include <gtest/gtest.h>

namespace plumtide::botadmin {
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

}  // namespace
}  // namespace plumtide::botadmin
