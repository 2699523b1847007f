// Rows through the restore routes and back through the backup pages: every cell type of the
// archive's row format, rowid and WITHOUT ROWID tables, the key-value store as __kv, paging to
// its end, and refusals that leave the table as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "bot_fixture.h"

namespace plumtide::bottest {
namespace {

using ::testing::HasSubstr;

// Every request in this file names the same object, so begin, page, commit, reset and the backup
// routes all act on the tables of task t1.
const std::string kTask = "?do=task&id=t1";
// The J delimiter is needed because the SQL holds )" inside, which would end a plain raw string.
// Column v has no declared type, so SQLite stores each value with the type it was sent with. The
// unique index means the rows of cells need distinct n values.
const std::string kSchema = R"J({"schema":{"tables":[
  {"name":"cells","create":"CREATE TABLE cells (n INTEGER, v, note TEXT NOT NULL DEFAULT '')","withoutRowid":false},
  {"name":"pairs","create":"CREATE TABLE pairs (k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID","withoutRowid":true},
  {"name":"__kv","create":"","withoutRowid":false}],
  "indexes":["CREATE UNIQUE INDEX cells_n ON cells(n)"]}})J";

// The table member of a page request. The CREATE text stays empty, since begin has already been
// given it. Doubled braces are fmt's escape: Table("pairs", true) gives
// {"name":"pairs","create":"","withoutRowid":true}.
std::string Table(const std::string& name, bool without_rowid = false) {
  return fmt::format(R"J({{"name":"{}","create":"","withoutRowid":{}}})J", name, without_rowid ? "true" : "false");
}

// Each test starts with the token published, the maintenance lease held under op_id and a restore
// begun with kSchema, so the three tables exist and are empty. Post sends op_id as X-Backup-Op by
// default, which ties the later calls to that lease.
class CellsTest : public BotTest {
 protected:
  void SetUp() override {
    BotTest::SetUp();
    // Must be set before the install, because Install() hands host_options to the host as it
    // starts. The paging test counts on three rows a page.
    host_options.test_hooks = R"J({"pageRows":3})J";
    ASSERT_NO_FATAL_FAILURE(InstallWithToken());
    // The lease comes before the first restore call. The NO_FATAL_FAILURE wrapper is needed
    // because an ASSERT inside a helper only leaves that helper, and SetUp would otherwise carry
    // on.
    ASSERT_NO_FATAL_FAILURE(Acquire("restore"));
    ASSERT_EQ(Post("/admin/restore/begin" + kTask, kSchema).status, 204);
  }

  // Sends one restore page. The rows are JSON array text pasted in unparsed, so a test can send
  // values a JSON writer would not produce. The status is left to the caller: 204 when the page is
  // taken, 400 when it is refused.
  Answer Restore(const std::string& table, const std::string& rows, bool without_rowid = false) {
    return Post("/admin/restore/page" + kTask, R"J({"table":)J" + Table(table, without_rowid) + R"J(,"rows":)J" + rows + "}");
  }

  // Every row of a table, page by page, each as compact JSON; fails on a cursor seen before.
  std::vector<std::string> Rows(const std::string& table, bool without_rowid = false) {
    // The first request sends a null cursor; after that each answer's next member is sent back
    // until it is null. The limit of 100 pages stops a listing that keeps giving new cursors,
    // while the set catches one that repeats.
    std::vector<std::string> rows;
    std::set<std::string> cursors;
    std::string cursor = "null";
    for (int pages = 0; pages < 100; ++pages) {
      Answer a = Post("/admin/backup/page" + kTask, R"J({"table":)J" + Table(table, without_rowid) + R"J(,"cursor":)J" + cursor + "}");
      EXPECT_EQ(a.status, 200) << a.body;
      // Leaves before the rows member is looked up and dereferenced, which an error body need not
      // have.
      if (a.status != 200) return rows;
      // Rows are kept as text, so the comparisons in the tests also cover the order of the columns
      // and the spelling of numbers.
      for (const json::Member& r : a.json.Find("rows")->members()) rows.push_back(json::WriteCompact(r.value));
      const json::Value* next = a.json.Find("next");
      if (next->is_null()) return rows;
      EXPECT_TRUE(cursors.insert(next->text()).second) << "cursor handed out twice: " << next->text();
      // Written as JSON again rather than as bare text, so the cursor keeps its quotes and escapes
      // when it is pasted into the next request.
      cursor = json::WriteCompact(*next);
    }
    ADD_FAILURE() << "the listing did not end";
    return rows;
  }
};

// Writes one row per pair, then compares the listing with the second half of each pair. The tag is
// dropped only where a plain number is exact: {"$int":"42"} comes back as 42, while
// 9007199254740992, one past the safe range, stays tagged. A real of 2 keeps its tag, which tells
// it from the integer 2.
TEST_F(CellsTest, EveryCellTypeComesBackInItsArchiveForm) {
  // Written form -> the form the bot gives back (integers in the safe range come back plain).
  const std::vector<std::pair<std::string, std::string>> cells = {
      {R"J("héllo \"x\" \u0000 ✓")J", R"J("héllo \"x\" \u0000 ✓")J"},
      {R"J("")J", R"J("")J"},
      {"null", "null"},
      {"0", "0"},
      {"-1", "-1"},
      {"9007199254740991", "9007199254740991"},
      {"-9007199254740991", "-9007199254740991"},
      {R"J({"$int":"9007199254740992"})J", R"J({"$int":"9007199254740992"})J"},
      {R"J({"$int":"9223372036854775807"})J", R"J({"$int":"9223372036854775807"})J"},
      {R"J({"$int":"-9223372036854775808"})J", R"J({"$int":"-9223372036854775808"})J"},
      {R"J({"$int":"42"})J", "42"},
      {R"J({"$real":"0.30000000000000004"})J", R"J({"$real":"0.30000000000000004"})J"},
      {R"J({"$real":"2"})J", R"J({"$real":"2"})J"},
      {R"J({"$real":"-0"})J", R"J({"$real":"-0"})J"},
      {R"J({"$real":"1.5e300"})J", R"J({"$real":"1.5e+300"})J"},
      {R"J({"$real":"5e-324"})J", R"J({"$real":"5e-324"})J"},
      {R"J({"$real":"1e999"})J", R"J({"$real":"1e999"})J"},
      {R"J({"$real":"-1e999"})J", R"J({"$real":"-1e999"})J"},
      {R"J({"$blob":""})J", R"J({"$blob":""})J"},
      {R"J({"$blob":"AAECA/7/"})J", R"J({"$blob":"AAECA/7/"})J"},
  };
  std::string rows = "[";
  for (size_t i = 0; i < cells.size(); ++i) {
    // Row i gets rowid i + 1 and n = i. For i = 1 this adds
    // ,{"__rowid":2,"n":1,"v":"","note":"c1"}.
    rows += fmt::format(R"J({}{{"__rowid":{},"n":{},"v":{},"note":"c{}"}})J", i ? "," : "", i + 1, i, cells[i].first, i);
  }
  rows += "]";
  Answer a = Restore("cells", rows);
  ASSERT_EQ(a.status, 204) << a.body;
  // Commit gets the same schema as begin, with the index that the schema listing at the end of
  // this test must show.
  ASSERT_EQ(Post("/admin/restore/commit" + kTask, kSchema).status, 204);
  ASSERT_EQ(Post("/admin/restore/reset" + kTask, "").status, 204);

  std::vector<std::string> back = Rows("cells");
  // Fatal on a wrong count, because the loop below indexes back by the positions of cells.
  ASSERT_EQ(back.size(), cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    EXPECT_EQ(back[i], fmt::format(R"J({{"__rowid":{},"n":{},"v":{},"note":"c{}"}})J", i + 1, i, cells[i].second, i))
        << cells[i].first;
  }
  // The large rowids of the archive form come back as written.
  ASSERT_EQ(Restore("cells", R"J([{"__rowid":{"$int":"-9223372036854775808"},"n":100,"note":""}])J").status, 204);
  // The lowest int64 sorts before rowids 1 to 20, so the new row is at the front. It uses n = 100
  // to stay clear of the unique index on 0 to 19, and the v it left out comes back as null.
  EXPECT_EQ(Rows("cells").front(), R"J({"__rowid":{"$int":"-9223372036854775808"},"n":100,"v":null,"note":""})J");

  // The schema lists the tables in their order, the index, and __kv.
  Answer schema = Get("/admin/backup/schema" + kTask);
  EXPECT_EQ(json::WriteCompact(schema.json), R"J({"tables":[)J"
            R"J({"name":"cells","create":"CREATE TABLE cells (n INTEGER, v, note TEXT NOT NULL DEFAULT '')","withoutRowid":false},)J"
            R"J({"name":"pairs","create":"CREATE TABLE pairs (k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID","withoutRowid":true},)J"
            R"J({"name":"__kv","create":"","withoutRowid":false}],"indexes":["CREATE UNIQUE INDEX cells_n ON cells(n)"]})J");
}

// Ten rows at three a page come as 3, 3, 3 and 1, so the last page is a partial one.
TEST_F(CellsTest, PagesEndAndCoverEveryRowOfEachKindOfTable) {
  // Three rows a page: 10 rows take four pages, with and without rowid, and in the store.
  std::string rows = "[", pairs = "[", kv = "[";
  std::vector<std::string> want_rows, want_pairs, want_kv;
  for (int i = 0; i < 10; ++i) {
    std::string sep = i ? "," : "";
    // No rowid is sent; SQLite numbers the rows of an empty table from 1, hence i + 1 in the
    // expected text.
    rows += sep + fmt::format(R"J({{"n":{},"note":"r"}})J", i);
    want_rows.push_back(fmt::format(R"J({{"__rowid":{},"n":{},"v":null,"note":"r"}})J", i + 1, i));
    // Keys go in from k09 down to k00, so an ascending listing shows key order and not insertion
    // order. The two-digit padding makes text order match number order.
    pairs += sep + fmt::format(R"J({{"k":"k{:02}","v":{{"$blob":"AQ=="}}}})J", 9 - i);
    // The value is JSON text inside a JSON string, hence the escaped quotes: for i = 0 it holds
    // {"i":0,"s":[true,null,"x"]}.
    kv += sep + fmt::format(R"J({{"key":"key{:02}","value":"{{\"i\":{},\"s\":[true,null,\"x\"]}}"}})J", i, i);
    want_kv.push_back(fmt::format(R"J({{"key":"key{:02}","value":"{{\"i\":{},\"s\":[true,null,\"x\"]}}"}})J", i, i));
  }
  for (int i = 0; i < 10; ++i) want_pairs.push_back(fmt::format(R"J({{"k":"k{:02}","v":{{"$blob":"AQ=="}}}})J", i));
  ASSERT_EQ(Restore("cells", rows + "]").status, 204);
  ASSERT_EQ(Restore("pairs", pairs + "]", true).status, 204);
  ASSERT_EQ(Restore("__kv", kv + "]").status, 204);
  EXPECT_EQ(Rows("cells"), want_rows);
  EXPECT_EQ(Rows("pairs", true), want_pairs);  // in key order
  EXPECT_EQ(Rows("__kv"), want_kv);

  // A table with exactly one page of rows ends after it or after one empty page, never loops.
  ASSERT_EQ(Post("/admin/restore/begin" + kTask, kSchema).status, 204);
  // The fresh begin above has cleared the ten earlier rows, so a count of exactly three is
  // possible here, and pairs lists as empty.
  ASSERT_EQ(Restore("cells", R"J([{"n":1,"note":""},{"n":2,"note":""},{"n":3,"note":""}])J").status, 204);
  EXPECT_EQ(Rows("cells").size(), 3u);
  EXPECT_TRUE(Rows("pairs", true).empty());
}

TEST_F(CellsTest, NamesOfObjectMembersRoundTripAsTableColumnAndKey) {
  // Names a plain JavaScript object gives a meaning of its own: as a table, its columns and the
  // store's keys, each written, left out (NULL) and read back.
  const std::vector<std::string> names = {"__proto__", "constructor", "toString", "hasOwnProperty"};
  // Each \\\" in the source puts \" into the request, an escaped quote within the JSON string, so
  // the SQL reads "__proto__" as a quoted identifier.
  std::string create = "CREATE TABLE \\\"__proto__\\\" (";
  for (size_t i = 0; i < names.size(); ++i) create += (i ? ", " : "") + fmt::format("\\\"{}\\\" TEXT", names[i]);
  create += ")";
  const std::string table = fmt::format(R"J({{"name":"__proto__","create":"{}","withoutRowid":false}})J", create);
  ASSERT_EQ(Post("/admin/restore/begin" + kTask,
                 R"J({"schema":{"tables":[)J" + table + R"J(,{"name":"__kv","create":"","withoutRowid":false}],"indexes":[]}})J")
                .status,
            204);
  std::string full = R"J({"__rowid":1)J", kv = "[";
  std::vector<std::string> want_kv;
  for (size_t i = 0; i < names.size(); ++i) {
    full += fmt::format(R"J(,"{}":"v{}")J", names[i], i);
    std::string row = fmt::format(R"J({{"key":"{}","value":"{{\"{}\":{}}}"}})J", names[i], names[i], i);
    kv += (i ? "," : "") + row;
    want_kv.push_back(row);
  }
  full += "}";
  // The second row sends only its rowid. Its columns must read back as null, not as something a
  // JavaScript object inherits under names such as constructor.
  const std::string empty = R"J({"__rowid":2,"__proto__":null,"constructor":null,"toString":null,"hasOwnProperty":null})J";
  Answer rows = Restore("__proto__", "[" + full + R"J(,{"__rowid":2}])J");
  ASSERT_EQ(rows.status, 204) << rows.body;
  Answer stored = Restore("__kv", kv + "]");
  ASSERT_EQ(stored.status, 204) << stored.body;

  EXPECT_EQ(Rows("__proto__"), (std::vector<std::string>{full, empty}));
  // Each row text begins with its key, so sorting the texts sorts by key; here that puts
  // hasOwnProperty before toString.
  std::sort(want_kv.begin(), want_kv.end());  // the store lists its keys in order
  EXPECT_EQ(Rows("__kv"), want_kv);
}

// One kept row is the witness: after all the refused pages it must still be the only row in cells.
TEST_F(CellsTest, ABadRowIsRefusedAndItsPageLeavesNothing) {
  ASSERT_EQ(Restore("cells", R"J([{"n":1,"note":"kept"}])J").status, 204);
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"J({"n":true,"note":""})J", "boolean values are not supported"},
      {R"J({"n":1.5,"note":""})J", "plain numbers must be safe integers"},
      {R"J({"n":9007199254740993,"note":""})J", "plain numbers must be safe integers"},
      {R"J({"n":{"$int":"9223372036854775808"},"note":""})J", "outside the int64 range"},
      {R"J({"n":{"$int":"01"},"note":""})J", "invalid $int"},
      {R"J({"n":{"$real":"NaN"},"note":""})J", "invalid $real"},
      {R"J({"n":{"$real":""},"note":""})J", "invalid $real"},
      {R"J({"n":{"$blob":"abc"},"note":""})J", "invalid $blob"},
      {R"J({"n":{"$big":"1"},"note":""})J", "unknown value tag $big"},
      {R"J({"n":{"$int":"1","$real":"1"},"note":""})J", "exactly one tag"},
      {R"J({"n":{"$int":1},"note":""})J", "$int must be a string"},
      {R"J({"n":[1],"note":""})J", "unsupported value"},
      {R"J({"n":2,"note":"","extra":1})J", "unknown column extra"},
      {R"J({"n":2,"note":null})J", "NOT NULL"},
      {R"J([1])J", "is not an object"},
  };
  // The message is matched as a part of the body, so each case fails for its own reason and not
  // merely with a 400.
  for (const auto& [row, message] : bad) {
    // A good row first: the whole page is refused.
    Answer a = Restore("cells", R"J([{"n":5,"note":"x"},)J" + row + "]");
    EXPECT_EQ(a.status, 400) << row;
    EXPECT_EQ(a.Code(), "BACKUP_INVALID") << row;
    EXPECT_THAT(a.body, HasSubstr(message)) << row;
  }
  EXPECT_EQ(Rows("cells"), std::vector<std::string>{R"J({"__rowid":1,"n":1,"v":null,"note":"kept"})J"});

  // A value in the store must be a string that itself holds JSON text: "1" is accepted elsewhere
  // in these tests, while the number 1 and the string "{" are refused.
  const std::vector<std::pair<std::string, std::string>> bad_kv = {
      {R"J({"key":"","value":"1"})J", "invalid key"},
      {R"J({"key":"a","value":1})J", "non-string value"},
      {R"J({"key":"a","value":"{"})J", "not valid JSON"},
      {R"J({"key":"a","value":"1","x":2})J", "only key and value"},
  };
  for (const auto& [row, message] : bad_kv) {
    Answer a = Restore("__kv", "[" + row + "]");
    EXPECT_EQ(a.status, 400) << row;
    EXPECT_THAT(a.body, HasSubstr(message)) << row;
  }
  EXPECT_TRUE(Rows("__kv").empty());
}

// One row in cells and one in the store show whether a refused schema has already cleared
// anything.
TEST_F(CellsTest, RestoreBeginChecksTheWholeSchemaThenReplacesEverything) {
  ASSERT_EQ(Restore("cells", R"J([{"n":1,"note":""}])J").status, 204);
  ASSERT_EQ(Restore("__kv", R"J([{"key":"a","value":"1"}])J").status, 204);
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"J({"name":"x","create":"create table x (a); drop table cells","withoutRowid":false})J", "multiple statements"},
      {R"J({"name":"x","create":"CREATE TEMP TABLE x (a)","withoutRowid":false})J", "not a supported CREATE"},
      {R"J({"name":"pragma_log","create":"CREATE TABLE pragma_log (a)","withoutRowid":false})J", "contains PRAGMA"},
      {R"J({"name":"x","create":"CREATE TABLE y (a)","withoutRowid":false})J", "creates another table"},
      {R"J({"name":"a/b","create":"CREATE TABLE \"a/b\" (a)","withoutRowid":false})J", "invalid table name"},
      {R"J({"name":"__kv","create":"CREATE TABLE __kv (a)","withoutRowid":false})J", "__kv must not have a CREATE"},
      {R"J({"name":"x","create":"","withoutRowid":false})J", "has no CREATE statement"},
  };
  for (const auto& [table, message] : bad) {
    Answer a = Post("/admin/restore/begin" + kTask, R"J({"schema":{"tables":[)J" + table + R"J(],"indexes":[]}})J");
    EXPECT_EQ(a.status, 400) << table;
    EXPECT_THAT(a.body, HasSubstr(message)) << table;
  }
  // Commit checks the index statements as well, and a second statement after the semicolon is
  // refused there too.
  Answer index = Post("/admin/restore/commit" + kTask, R"J({"schema":{"tables":[],"indexes":["CREATE INDEX i ON cells(n); ATTACH 'x' AS y"]}})J");
  EXPECT_EQ(index.status, 400);
  EXPECT_THAT(index.body, HasSubstr("multiple statements"));
  // Nothing of that touched the data.
  EXPECT_EQ(Rows("cells").size(), 1u);
  EXPECT_EQ(Rows("__kv").size(), 1u);

  ASSERT_EQ(Post("/admin/restore/begin" + kTask, R"J({"schema":{"tables":[{"name":"other","create":"CREATE TABLE other (a)","withoutRowid":false}],"indexes":[]}})J").status, 204);
  Answer schema = Get("/admin/backup/schema" + kTask);
  // A valid begin removes cells and pairs although its schema does not mention them. The __kv
  // entry is listed even though this schema left it out, and the store behind it has been emptied.
  EXPECT_EQ(json::WriteCompact(*schema.json.Find("tables")),
            R"J([{"name":"other","create":"CREATE TABLE other (a)","withoutRowid":false},{"name":"__kv","create":"","withoutRowid":false}])J");
  EXPECT_EQ(json::WriteCompact(*schema.json.Find("indexes")), "[]");
  EXPECT_TRUE(Rows("__kv").empty());
}

}  // namespace
}  // namespace plumtide::bottest
