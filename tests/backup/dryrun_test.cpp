// The SQLite dry run of Open: genuine schemas and rows load; hostile statements, rows and entries
// are refused within bounded time and memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "backup/archive.h"
#include "backup/archive_fixture.h"
#include "backup/checks.h"
#include "backup/errors.h"
#include "domain/error.h"

namespace plumtide::backup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::AddObject;
using testing::Entries;
using testing::MinimalManifest;
using testing::WriteRawZip;

class DryRunTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(dir); }

  // Opens an archive of the minimal objects plus a task "t1" with these tables and rows; "" on
  // success, else the BACKUP_INVALID message.
  std::string Run(std::vector<TableSchema> tables, std::map<std::string, std::vector<std::string>> rows,
                  std::vector<std::string> indexes = {}, std::function<void(Manifest&)> change = nullptr) {
    Manifest m = MinimalManifest();
    AddObject(m, "task", "t1", std::move(tables), std::move(indexes));
    std::map<std::string, std::vector<std::string>> named;
    for (auto& [table, r] : rows) named["do/task/t1/" + table + ".jsonl"] = r;
    auto entries = Entries(m, named);
    if (change) {
      auto parsed = json::Parse(entries.back().data);
      Manifest mm;
      EXPECT_TRUE(ReadManifest(*parsed, mm));
      change(mm);
      entries.back().data = *EncodeManifest(mm);
    }
    fs::path p = dir / fmt::format("a{}.zip", n++);
    WriteRawZip(p, entries);
    auto r = OpenArchive(Context(), p);
    if (r) return "";
    const auto* c = As<domain::CodedError>(r.error());
    return c && c->Code == kCodeInvalid ? c->Message : "not BACKUP_INVALID: " + r.error().Text();
  }

  fs::path dir = testing::TempDir();
  int n = 0;
};

TEST_F(DryRunTest, GenuineRowsLoad) {
  EXPECT_EQ(Run({{"m", "CREATE TABLE m (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, note TEXT DEFAULT (lower('X')), "
                       "CHECK (length(note) < 100))", false},
                 {"w", "create table w (k text primary key, v blob) without rowid;", true},
                 {"__kv", "", false}},
                {{"m", {R"({"__rowid":1,"n":{"$int":"9007199254740993"},"note":"a"})", R"({"n":2})"}},
                 {"w", {R"({"k":"a","v":{"$blob":"AAE="}})"}},
                 {"__kv", {R"({"key":"a","value":"{\"x\":1}"})", R"({"key":"b","value":"null"})"}}},
                {"CREATE UNIQUE INDEX m_n ON m(n)", "CREATE INDEX w_v ON w(v) WHERE v IS NOT NULL"}),
            "");
}

TEST_F(DryRunTest, RowsThatDoNotFitTheirTable) {
  const TableSchema m{"m", "CREATE TABLE m (n INTEGER NOT NULL, t TEXT)", false};
  struct Case {
    std::vector<std::string> rows;
    std::string want;
  };
  std::vector<Case> cases = {
      {{R"({"n":9007199254740993})"},
       "task t1: table entry do/task/t1/m.jsonl: row 1 column n: plain integer 9007199254740993 is outside the "
       "JavaScript safe range; encode it as $int"},
      {{R"({"n":1.5})"}, "task t1: table entry do/task/t1/m.jsonl: row 1 column n: plain numbers must be integers, got 1.5"},
      {{R"({"n":true})"}, "task t1: table entry do/task/t1/m.jsonl: row 1 column n: boolean values are not supported"},
      {{R"({"n":{"$real":"NaN"}})"}, "task t1: table entry do/task/t1/m.jsonl: row 1 column n: invalid $real \"NaN\""},
      {{R"({"n":1,"x":2})"}, "task t1: table entry do/task/t1/m.jsonl: row 1 has unknown column x"},
      {{R"({"n":1})", "", R"({"n":2})"}, "task t1: table entry do/task/t1/m.jsonl: blank line at row 2"},
      {{R"({"n":1})", "[1]"}, "task t1: table entry do/task/t1/m.jsonl: invalid JSON at row 2: "},
      {{R"({"__rowid":true,"n":1})"},
       "task t1: table entry do/task/t1/m.jsonl: row 1 __rowid: boolean values are not supported"},
      {{R"({"t":"a"})"}, "task t1: table entry do/task/t1/m.jsonl: row 1: NOT NULL constraint failed: m.n"},
      {{R"({"__rowid":1,"n":1})", R"({"__rowid":1,"n":2})"},
       "task t1: table entry do/task/t1/m.jsonl: row 2: UNIQUE constraint failed: m.rowid"},
      // Cells in any order, a repeated name's last value, and rows whose text only the full JSON
      // reader takes (invalid UTF-8 becomes U+FFFD), each checked alike.
      {{R"({"t":"a","n":1})", R"({"n":true,"n":2})", "{\"t\":\"\xff\",\"n\":3}"}, ""},
      {{R"({"n":1,"n":true})"}, "task t1: table entry do/task/t1/m.jsonl: row 1 column n: boolean values are not supported"},
      {{R"({"x":1,"n":true})"}, "task t1: table entry do/task/t1/m.jsonl: row 1 has unknown column x"},
      {{R"({"n":1})", "{\"t\":\"\xff\",\"n\":true}"},
       "task t1: table entry do/task/t1/m.jsonl: row 2 column n: boolean values are not supported"},
      {{"{\"t\":\"\xff\",\"x\":1}"}, "task t1: table entry do/task/t1/m.jsonl: row 1 has unknown column x"},
      {{R"({"n":{"$int":"1","$int":true}})"}, "task t1: table entry do/task/t1/m.jsonl: row 1 column n: $int must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string got = Run({m}, {{"m", c.rows}});
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST_F(DryRunTest, CountsIndexesAndKeyValueRows) {
  EXPECT_EQ(Run({{"m", "CREATE TABLE m (n)", false}}, {{"m", {"{}", "{}"}}}, {},
                [](Manifest& x) { x.durableObjects[2].rows["m"] = 3; }),
            "task t1: table entry do/task/t1/m.jsonl has 2 rows, manifest says 3");
  // Rows past the stated count are counted truly, and still checked for blank lines.
  for (const auto& [table, create] : std::vector<std::pair<std::string, std::string>>{{"m", "CREATE TABLE m (n)"},
                                                                                     {"__kv", ""}}) {
    SCOPED_TRACE(table);
    const std::string row = table == "m" ? "{}" : R"({"key":"a","value":"1"})";
    const std::string entry = "task t1: table entry do/task/t1/" + table + ".jsonl";
    auto stated_one = [table](Manifest& x) { x.durableObjects[2].rows[table] = 1; };
    EXPECT_EQ(Run({{table, create, false}}, {{table, {row, row, row}}}, {}, stated_one),
              entry + " has 3 rows, manifest says 1");
    EXPECT_EQ(Run({{table, create, false}}, {{table, {row, row, "", row}}}, {}, stated_one),
              entry + ": blank line at row 3");
  }
  EXPECT_EQ(Run({{"m", "CREATE TABLE m (n)", false}}, {{"m", {R"({"n":1})", R"({"n":1})"}}},
                {"CREATE UNIQUE INDEX u ON m(n)"}),
            "task t1: index schema: UNIQUE constraint failed: m.n");
  EXPECT_EQ(Run({{"m", "CREATE TABLE m (n)", false}}, {}, {"CREATE INDEX u ON m(n); PRAGMA x"}),
            "task t1: index statement contains multiple statements");
  struct Case {
    std::string line;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"key":"a","value":"{\"o\":1}"})", ""},
           {R"({"key":"a","value":1})", "row 1 has a non-string value"},
           {R"({"key":"","value":"1"})", "row 1 has an invalid key"},
           {R"({"value":"1","other":"x"})", "row 1 has an invalid key"},
           {R"({"key":"a"})", "row 1 must contain only key and value"},
           {R"({"key":"a","value":"{nope"})", "row 1 value is not valid JSON"},
           // A cut emoji is a lone surrogate escape: JSON's grammar admits it.
           {R"({"key":"a","value":"\"\\ud83d\""})", ""},
           {R"({"key":"a","value":"[\"\\udc00x\", {\"\\ud83d\\ude00\": -0.5e+3}]"})", ""},
           {R"({"key":"a","value":"\"\\ud83\""})", "row 1 value is not valid JSON"},
           {R"({"key":"a","value":"\"\\x\""})", "row 1 value is not valid JSON"},
           {R"({"key":"a","value":"01"})", "row 1 value is not valid JSON"},
           {R"({"key":"a","value":"1 2"})", "row 1 value is not valid JSON"},
           {R"({"key":"a","value":"{\"a\":}"})", "row 1 value is not valid JSON"},
           {R"({"key":"a","value":"[1,]"})", "row 1 value is not valid JSON"},
           {R"({"key":"a","value":" null "})", ""},
           {R"({"key":"a","value":")" + std::string(1000, '[') + std::string(1000, ']') + R"("})", ""},
           {R"({"key":"a","value":")" + std::string(1001, '[') + std::string(1001, ']') + R"("})",
            "row 1 value is not valid JSON"},
       }) {
    SCOPED_TRACE(c.line);
    std::string got = Run({{"__kv", "", false}}, {{"__kv", {c.line}}});
    EXPECT_EQ(got, c.want.empty() ? "" : "task t1: table entry do/task/t1/__kv.jsonl: " + c.want);
  }
  EXPECT_EQ(Run({{"__kv", "", false}}, {{"__kv", {R"({"key":"a","value":"1"})", R"({"key":"a","value":"2"})"}}}),
            "task t1: table entry do/task/t1/__kv.jsonl: row 2 duplicates key a");
}

TEST_F(DryRunTest, TablesWhoseRowidCannotBeCarried) {
  for (std::string create : {"CREATE TABLE m (rowid TEXT, n)", "CREATE TABLE m (\"ROWID\" INT)", "CREATE TABLE m (__rowid)"}) {
    SCOPED_TRACE(create);
    EXPECT_THAT(Run({{"m", create, false}}, {}), HasSubstr("hides the rowid of the table"));
  }
  EXPECT_EQ(Run({{"m", "CREATE TABLE m (rowid TEXT PRIMARY KEY) WITHOUT ROWID", true}}, {{"m", {R"({"rowid":"a"})"}}}), "");
}

TEST_F(DryRunTest, HostileStatementsAreRefusedQuickly) {
  auto start = std::chrono::steady_clock::now();
  struct Case {
    std::string create;
    std::string want;  // a part of the message
  };
  std::vector<Case> cases = {
      {"CREATE TABLE m AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c",
       "table m schema: not authorized"},
      {"CREATE TABLE m AS SELECT randomblob(1000000000) AS b", "table m schema: not authorized"},
      {"create table m /* x */ as\nvalues (1)", "table m schema: not authorized"},
      {"CrEaTe TaBlE m aS sElEcT 1", "table m schema: not authorized"},
      {"CREATE TABLE other (a)", "table m schema: not authorized (statement creates table \"other\")"},
      {"CREATE TABLE temp.m (a)", "table m schema: not authorized (statement writes outside the main schema)"},
      {"CREATE TABLE main.m (a)", ""},
      {"CREATE TABLE IF NOT EXISTS m (a)", ""},
      {"CREATE TABLE m (a CHECK (randomblob(10) IS NOT NULL))", "(statement calls randomblob)"},
      {"CREATE TABLE m (a CHECK (load_extension('x') IS NULL))", "(statement calls load_extension)"},
      {"CREATE TABLE m (a CHECK (length(a) < 5))", ""},
      {"CREATE TABLE m (a, b AS (zeroblob(a)))", ""},
      {"CREATE TABLE m (a) ; attach database ':memory:' as x", "multiple statements"},
      {"CREATE TABLE m (a DEFAULT 'pRaGmA')", "table statement contains PRAGMA"},
      {"CREATE TABLE m (a)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.create);
    std::string got = Run({{"m", c.create, false}}, {{"m", {R"({"a":1})"}}});
    if (c.want.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_THAT(got, HasSubstr(c.want));
    }
  }
  for (std::string index : {"CREATE INDEX i ON sqlite_master(name)", "CREATE INDEX temp.i ON m(a)",
                            "CREATE INDEX i ON m(random())"}) {
    SCOPED_TRACE(index);
    EXPECT_THAT(Run({{"m", "CREATE TABLE m (a)", false}}, {}, {index}), HasSubstr("task t1: index schema: "));
  }
  // A statement let through would run for minutes or without end; the table itself takes about 8 s
  // in a sanitizer build on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST_F(DryRunTest, HostileEntriesAreRefusedWithinBounds) {
  const TableSchema m{"m", "CREATE TABLE m (a)", false};
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_THAT(Run({m}, {{"m", {R"({"a":)" + deep + "}"}}}), HasSubstr("m.jsonl: invalid JSON at row 1: "));
  // A small file that inflates to far more rows than the manifest states: reading stops there.
  std::vector<std::string> many(300000, "{}");
  EXPECT_EQ(Run({m}, {{"m", many}}, {}, [](Manifest& x) { x.durableObjects[2].rows["m"] = 1; }),
            "task t1: table entry do/task/t1/m.jsonl has 300000 rows, manifest says 1");
  // One line that inflates past the line limit.
  Manifest mm = MinimalManifest();
  AddObject(mm, "task", "t1", {m});
  mm.durableObjects[2].rows["m"] = 1;
  auto entries = Entries(mm, {});
  for (auto& e : entries) {
    if (e.name == "do/task/t1/m.jsonl") e.data = std::string(100 << 20, ' ');
  }
  entries.back().data = *EncodeManifest(mm);
  fs::path p = dir / "bomb.zip";
  WriteRawZip(p, entries);
  EXPECT_LT(fs::file_size(p), 1u << 20);
  auto r = OpenArchive(Context(), p);
  ASSERT_FALSE(r);
  EXPECT_EQ(As<domain::CodedError>(r.error())->Message,
            "task t1: table entry do/task/t1/m.jsonl: line is longer than 67108864 bytes");
}

TEST_F(DryRunTest, TheDatabaseStaysWithinWhatTheArchiveDeclares) {
  // Each row would store 50 MB through a generated column, far beyond what the few bytes of rows
  // explain.
  EXPECT_EQ(Run({{"m", "CREATE TABLE m (a, b AS (zeroblob(50000000)) STORED)", false}},
                {{"m", {R"({"a":1})", R"({"a":2})"}}}),
            "task t1: table entry do/task/t1/m.jsonl: row 1: the archive's tables take more room than their rows "
            "explain: more than 20971520 bytes of database for 8 bytes of rows");
}

// Each row's CHECK builds and rewrites tens of MB with allowed functions: a statement that runs
// long in few steps (no single step longer than one function building a value within the length
// limit). The deadline still ends the dry run soon after it passes rather than after all 2400 rows,
// and a dry run that reached its deadline never passes.
TEST_F(DryRunTest, TheDeadlineEndsSlowRowsSoon) {
  Manifest m = MinimalManifest();
  AddObject(m, "task", "t1",
            {{"m", "CREATE TABLE m (a CHECK (length(replace(printf('%.*c', 10000000, 'x'), 'x', 'yy')) > 0))",
              false}});
  // Checking all the slow rows takes minutes, far longer than the bound below even on a fast
  // machine. The deadline run's own time does not grow with the rows: the deadline, a step and the
  // archive's overhead, which is seconds in a sanitizer build on a loaded machine.
  const fs::path p = dir / "slow.zip";
  WriteRawZip(p, Entries(m, {{"do/task/t1/m.jsonl", std::vector<std::string>(2400, R"({"a":1})")}}));
  constexpr auto kDeadline = std::chrono::milliseconds(300);
  auto limit = WithTimeout(Context(), kDeadline);
  const auto start = std::chrono::steady_clock::now();
  auto r = OpenArchive(limit.ctx, p);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(kErrDeadlineExceeded)) << r.error().Text();
  // A bound with wide room over the deadline, however slow the machine; checking every row
  // would take minutes.
  EXPECT_LT(took, 400 * kDeadline);
}

// Tables that declare many bytes load into a database file of the dry run folder, mode 0600 in a
// 0700 folder, removed however the dry run ends; files an earlier process left are swept.
TEST_F(DryRunTest, LargeTablesLoadIntoAPrivateFileThatIsRemoved) {
  const fs::path folder = dir / "dry-run";
  fs::create_directories(folder);
  std::ofstream(folder / "dry-run-left.sqlite") << "x";
  std::ofstream(folder / "notes.txt") << "x";
  ASSERT_TRUE(UseDryRunFolder(folder));
  EXPECT_FALSE(fs::exists(folder / "dry-run-left.sqlite"));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  auto dry_run_files = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename().string().starts_with("dry-run-")) out.push_back(e.path());
    }
    return out;
  };

  // 40 MB of rows, each slowed by its CHECK so that the run is still going when it is watched.
  Manifest m = MinimalManifest();
  AddObject(m, "task", "t1",
            {{"m", "CREATE TABLE m (a, CHECK (length(printf('%.*c', 200000, 'x')) > 0))", false}});
  std::vector<std::string> rows(20000, R"({"a":")" + std::string(2000, 'a') + R"("})");
  fs::path p = dir / "large.zip";
  WriteRawZip(p, Entries(m, {{"do/task/t1/m.jsonl", rows}}));
  auto run = WithCancel(Context());
  fs::perms mode{};
  std::thread watcher([&] {
    for (int i = 0; i < 10000; ++i) {
      if (auto files = dry_run_files(); !files.empty()) {
        mode = fs::status(files[0]).permissions() & fs::perms::all;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run.cancel();
  });
  auto r = OpenArchive(run.ctx, p);
  watcher.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(kErrCanceled)) << r.error().Text();
  EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(dry_run_files().empty());

  // A failure and a success leave nothing either.
  rows.back() = R"({"b":1})";
  EXPECT_THAT(Run({{"m", "CREATE TABLE m (a)", false}}, {{"m", rows}}), HasSubstr("row 20000 has unknown column b"));
  EXPECT_TRUE(dry_run_files().empty());
  rows.back() = rows.front();
  EXPECT_EQ(Run({{"m", "CREATE TABLE m (a)", false}}, {{"m", rows}}), "");
  EXPECT_TRUE(dry_run_files().empty());
}

TEST_F(DryRunTest, AnEndedContextStopsTheDryRun) {
  Manifest m = MinimalManifest();
  AddObject(m, "task", "t1", {{"m", "CREATE TABLE m (a)", false}});
  std::vector<std::string> rows(5000, R"({"a":1})");
  fs::path p = dir / "slow.zip";
  WriteRawZip(p, Entries(m, {{"do/task/t1/m.jsonl", rows}}));
  auto c = WithCancel(Context());
  c.cancel();
  auto r = OpenArchive(c.ctx, p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(kErrCanceled)) << r.error().Text();
}

}  // namespace
}  // namespace plumtide::backup
