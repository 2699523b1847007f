// ADMIN_TOKEN published through the emulator reaches the bot: the host restarts workerd on each
// new live version, with the objects' storage and the bucket kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bot_fixture.h"

namespace plumtide::bottest {
namespace {

class TokenTest : public BotTest {};

TEST_F(TokenTest, APublishedTokenReachesTheBotAfterTheRestartAndDataStays) {
  ASSERT_NO_FATAL_FAILURE(Install());
  EXPECT_EQ(host->Starts(), 1);
  EXPECT_EQ(Get("/admin/mcp/status").status, 404);

  ASSERT_NO_FATAL_FAILURE(Publish({domain::NewSecretEdit("ADMIN_TOKEN", "replace", kToken)}));
  EXPECT_EQ(host->Starts(), 2);
  std::string first = host->RunningVersion();
  Answer status = Get("/admin/mcp/status");
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(Get("/admin/backup/info").Code(), "MAINTENANCE_REQUIRED");  // the interface answers
  ASSERT_NO_FATAL_FAILURE(Acquire());
  ASSERT_EQ(Post("/admin/restore/page?do=task&id=t1", R"J({"table":{"name":"__kv","create":"","withoutRowid":false},
      "rows":[{"key":"kept","value":"\"yes\""}]})J").status, 204);
  Send({.method = "PUT", .path = "/admin/r2/object?key=k", .body = "bytes"});

  // A new token: the old one is refused once its version is live; the data is still there.
  const std::string next(64, 'a');
  ASSERT_NO_FATAL_FAILURE(Publish({domain::NewSecretEdit("ADMIN_TOKEN", "replace", next)}));
  EXPECT_EQ(host->Starts(), 3);
  EXPECT_NE(host->RunningVersion(), first);
  EXPECT_EQ(Get("/admin/mcp/status").Code(), "ADMIN_UNAUTHORIZED");
  Answer kv = Send({.method = "POST",
                    .path = "/admin/backup/page?do=task&id=t1",
                    .body = R"J({"table":{"name":"__kv","create":"","withoutRowid":false},"cursor":null})J",
                    .token = next});
  ASSERT_EQ(kv.status, 200) << kv.body;  // the lease lives in the storage too
  EXPECT_EQ(json::WriteCompact(*kv.json.Find("rows")), R"J([{"key":"kept","value":"\"yes\""}])J");
  EXPECT_EQ(Send({.path = "/admin/r2/object?key=k", .token = next}).body, "bytes");

  // Clearing the secret takes the interface away again.
  ASSERT_NO_FATAL_FAILURE(Publish({domain::NewSecretEdit("ADMIN_TOKEN", "clear")}));
  Answer gone = Send({.path = "/admin/mcp/status", .token = next});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "Not Found\n");
}

}  // namespace
}  // namespace plumtide::bottest
