// The desktop's own administration client against the bot: every call of a backup and a restore,
// and the answers that the client turns into its coded errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/admin_client.h"
#include "backup/errors.h"
#include "bot_fixture.h"
#include "domain/error.h"
#include "support/byte_streams.h"

namespace plumtide::bottest {
namespace {

using ::testing::HasSubstr;
using plumtide::testing::MemoryStream;
using plumtide::testing::ReadAll;

// An error without a code comes back as its text, so a failed comparison shows what arrived
// instead.
std::string CodeOf(const Error& e) {
  const domain::CodedError* c = As<domain::CodedError>(e);
  return c ? c->Code : "(no code) " + e.Text();
}

class AdminClientTest : public BotTest {
 protected:
  void SetUp() override {
    BotTest::SetUp();
    // With two entries a page, the three rows of notes and the three objects below need a second
    // page, so the cursor handling is exercised.
    host_options.test_hooks = R"J({"pageRows":2,"listLimit":2})J";
  }
  // The base URL ends in a slash, so joining route paths to such a base is covered too. The
  // default operation id is the same in each call, which makes separate Client() values act as one
  // lease holder.
  backup::AdminClient Client(std::string token = kToken, std::string op = "op-a") {
    return backup::NewAdminClient(host->BaseURL() + "/", std::move(token), std::move(op), &http);
  }
};

TEST_F(AdminClientTest, ABackupAndARestoreRoundTripThroughTheClient) {
  // A fatal assertion inside a helper only returns from that helper; this wrapper stops the test
  // as well.
  ASSERT_NO_FATAL_FAILURE(InstallWithToken());
  backup::AdminClient c = Client();
  // Data calls need the lease first. One taken for "restore" also admits the schema and page reads
  // further down.
  ASSERT_TRUE(c.Acquire(Background(), "restore"));

  const std::vector<backup::TableSchema> tables = {
      {"notes", "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT, data BLOB, score REAL)", false},
      {"__kv", "", false}};
  const std::vector<std::string> indexes = {"CREATE INDEX notes_body ON notes(body)"};
  // Integers beyond 2^53 travel as text under $int, because a JavaScript number would round
  // 9007199254740993 to 9007199254740992. In notes the id is an INTEGER PRIMARY KEY, SQLite's
  // alias for the rowid, so __rowid and id must agree in each row.
  const std::vector<std::string> rows = {
      R"J({"__rowid":1,"id":1,"body":"a","data":{"$blob":"AP8="},"score":{"$real":"0.5"}})J",
      R"J({"__rowid":2,"id":2,"body":null,"data":null,"score":null})J",
      R"J({"__rowid":{"$int":"9007199254740993"},"id":{"$int":"9007199254740993"},"body":"big","data":null,"score":{"$real":"-1e-300"}})J"};
  const std::vector<std::string> kv = {R"J({"key":"cfg","value":"{\"on\":true}"})J", R"J({"key":"n","value":"3"})J"};
  ASSERT_TRUE(c.RestoreReset(Background(), "task", "t1"));
  ASSERT_TRUE(c.RestoreBegin(Background(), "task", "t1", tables, indexes));
  ASSERT_TRUE(c.RestorePage(Background(), "task", "t1", tables[0], rows));
  ASSERT_TRUE(c.RestorePage(Background(), "task", "t1", tables[1], kv));
  ASSERT_TRUE(c.RestoreCommit(Background(), "task", "t1", tables, indexes));
  // A reset after the commit must leave the committed data in place; the reads that follow depend
  // on it.
  ASSERT_TRUE(c.RestoreReset(Background(), "task", "t1"));

  auto schema = c.Schema(Background(), "task", "t1");
  ASSERT_TRUE(schema) << schema.error().Text();
  EXPECT_EQ(*schema, (backup::DBSchema{tables, indexes}));
  // Two rows a page: the export's paging loop reads every row back as it was written.
  for (const auto& [table, want] : {std::pair(tables[0], rows), std::pair(tables[1], kv)}) {
    std::vector<std::string> got;
    std::optional<std::string> cursor;
    // The limit of ten pages keeps a cursor that never runs out from hanging the test.
    for (int pages = 0; pages < 10; ++pages) {
      auto page = c.Page(Background(), "task", "t1", table, cursor);
      ASSERT_TRUE(page) << page.error().Text();
      got.insert(got.end(), page->rows.begin(), page->rows.end());
      if (!page->next) break;
      // An unchanged cursor would fetch the same page again.
      ASSERT_NE(page->next, cursor);
      cursor = page->next;
    }
    // Rows are compared as strings, so field order and the tagged number and blob forms must come
    // back unchanged, not merely equal in value.
    EXPECT_EQ(got, want) << table.name;
  }

  // Objects: put with and without a content type, listed over pages, read back, deleted.
  const std::vector<std::pair<std::string, std::string>> objects = {
      {"a/1", std::string("\0\1\2", 3)}, {"b", ""}, {"c", std::string(70000, 'c')}};
  for (const auto& [key, data] : objects) {
    MemoryStream body(data);
    ASSERT_TRUE(c.PutObject(Background(), key, static_cast<int64_t>(data.size()), key == "b" ? "" : "text/x", body))
        << key;
  }
  auto listed = c.ListObjects(Background());
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(*listed, (std::vector<backup::ObjectInfo>{{"a/1", 3, "text/x"}, {"b", 0, ""}, {"c", 70000, "text/x"}}));
  for (const auto& [key, data] : objects) {
    auto stream = c.GetObject(Background(), key);
    ASSERT_TRUE(stream) << stream.error().Text();
    // A plain comparison under EXPECT_TRUE keeps 70,000 bytes out of a failure message.
    EXPECT_TRUE(ReadAll(**stream) == data) << key;
  }
  ASSERT_TRUE(c.DeleteObject(Background(), "a/1"));
  // The missing object is reported by the call itself, before there is a stream to read.
  auto missing = c.GetObject(Background(), "a/1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(CodeOf(missing.error()), "BACKUP_INVALID");
  EXPECT_THAT(missing.error().Text(), HasSubstr(R"J(artifact "a/1" is missing)J"));

  auto info = c.Info(Background());
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->versionId, host->RunningVersion());
  ASSERT_TRUE(c.Release(Background()));
  // The same client with the same operation id is now refused: the id counts only while its lease
  // is held.
  auto after = c.Info(Background());
  ASSERT_FALSE(after);
  EXPECT_EQ(CodeOf(after.error()), "MAINTENANCE_REQUIRED");
}

TEST_F(AdminClientTest, TheBotsRefusalsBecomeTheClientsCodes) {
  ASSERT_NO_FATAL_FAILURE(Install());
  // A bot without an administration token answers 404 on its routes, and the client reports that
  // as ADMIN_UNAVAILABLE rather than as a missing item.
  auto unavailable = Client().Info(Background());
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(CodeOf(unavailable.error()), "ADMIN_UNAVAILABLE");

  // Publishing the secret turns the interface on, so the refusals from here on come from the token
  // and lease checks.
  ASSERT_NO_FATAL_FAILURE(Publish({domain::NewSecretEdit("ADMIN_TOKEN", "replace", kToken)}));
  auto wrong = Client(std::string(64, 'f')).Info(Background());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(CodeOf(wrong.error()), "ADMIN_UNAUTHORIZED");
  // The ready wait's client has no operation id: the interface answers, the lease is missing.
  auto ready = Client(kToken, "").Info(Background());
  ASSERT_FALSE(ready);
  EXPECT_EQ(CodeOf(ready.error()), "MAINTENANCE_REQUIRED");
  // Without an id there is nobody to hold the lease, so acquiring is an invalid request, not a
  // missing lease.
  EXPECT_EQ(CodeOf(Client(kToken, "").Acquire(Background(), "export").error()), "BACKUP_INVALID");

  ASSERT_TRUE(Client().Acquire(Background(), "export"));
  EXPECT_TRUE(Client().Acquire(Background(), "export"));  // the holder extends it
  auto busy = Client(kToken, "op-b").Acquire(Background(), "restore");
  ASSERT_FALSE(busy);
  EXPECT_EQ(CodeOf(busy.error()), "MAINTENANCE_BUSY");
  // This client's id holds the lease, so the refusal comes from the statement check: the text
  // after the semicolon is a second statement.
  auto bad = Client().RestoreBegin(Background(), "task", "t1", {{"x", "CREATE TABLE x (a); DROP TABLE y", false}}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(CodeOf(bad.error()), "BACKUP_INVALID");
  EXPECT_THAT(bad.error().Text(), HasSubstr("multiple statements"));
}

}  // namespace
}  // namespace plumtide::bottest
