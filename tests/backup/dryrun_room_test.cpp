// The room the dry run's database may take, one bound for Open and for the export's check of the
// rows it writes: a multiple of the row bytes loaded so far plus a constant, whatever the
// archive's headers declare. Both give the same verdict on the same rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "backup/archive.h"
#include "backup/archive_fixture.h"
#include "backup/checks.h"
#include "backup/errors.h"
#include "backup/names.h"
#include "domain/error.h"

namespace plumtide::backup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::AddObject;
using testing::Entries;
using testing::MinimalManifest;

// A refusal's message; one for the machine's disk rather than the archive as "disk full: ...".
std::string MessageOf(const Status& s) {
  if (s) return "";
  const auto* c = As<domain::CodedError>(s.error());
  if (c && c->Code == kCodeDiskFull && Is(s.error(), kErrArchiveNoSpace)) return "disk full: " + c->Message;
  return c && c->Code == kCodeInvalid ? c->Message : "not BACKUP_INVALID: " + s.error().Text();
}

// Rows of a table whose stored generated column makes each row a MiB of database.
const TableSchema kBlobs{"z", "CREATE TABLE z (k INTEGER, b BLOB GENERATED ALWAYS AS (zeroblob(1048576)) STORED)",
                         false};
const TableSchema kText{"pad", "CREATE TABLE pad (t TEXT)", false};

using Lines = std::vector<std::string>;

std::vector<std::string> Keys(int n) {
  std::vector<std::string> rows;
  for (int i = 0; i < n; ++i) rows.push_back(fmt::format(R"({{"k":{}}})", i));
  return rows;
}
// n rows of a MiB of text each: a MiB of database apiece, and Deflate shrinks them to nothing.
std::vector<std::string> Pages(int n) {
  return std::vector<std::string>(n, R"({"t":")" + std::string(1 << 20, 'x') + R"("})");
}

// A table whose rows the written check inserts several at a time (it declares no conflict
// clause), and n of its rows, each its own but those given whole.
const TableSchema kChecked{"m", "CREATE TABLE m (k INTEGER NOT NULL, t TEXT CHECK (t <> 'bad'))", false};
Lines Numbered(int n, const std::map<int, std::string>& given = {}) {
  Lines rows;
  for (int i = 1; i <= n; ++i) {
    auto it = given.find(i);
    rows.push_back(it != given.end() ? it->second : fmt::format(R"({{"__rowid":{},"k":{},"t":"x{}"}})", i, i, i));
  }
  return rows;
}

// 5,001 keys, the last the same as the 18th.
Lines FarApart() {
  Lines kv;
  for (int i = 0; i < 5000; ++i) kv.push_back(fmt::format(R"({{"key":"k{}","value":"{}"}})", i, i));
  kv.push_back(R"({"key":"k17","value":"0"})");
  return kv;
}

class DryRunRoomTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(dir); }

  struct Verdicts {
    std::string open;
    std::string written;
  };

  // A task t1 of these tables and rows, checked by Open and by the export's written check.
  Verdicts Check(const std::vector<TableSchema>& tables, const std::map<std::string, std::vector<std::string>>& rows,
                 const std::vector<std::string>& indexes = {}) {
    Manifest m = MinimalManifest();
    AddObject(m, "task", "t1", tables, indexes);
    std::map<std::string, std::vector<std::string>> named;
    for (const auto& [table, r] : rows) named["do/task/t1/" + table + ".jsonl"] = r;
    const auto entries = Entries(m, named);
    const fs::path p = dir / fmt::format("a{}.zip", n++);
    testing::WriteRawZip(p, entries);
    Verdicts v;
    auto r = OpenArchive(Context(), p);
    v.open = MessageOf(r ? Ok() : Fail(r.error()));

    WrittenRowsCheck check{Context()};
    for (const DOManifest& d : m.durableObjects) {
      EXPECT_TRUE(check.BeginObject(d.kind, d.id, d.schema));
      for (const TableSchema& t : d.schema.tables) {
        check.BeginTable();
        const std::string name = TableEntry(d.kind, d.id, t.name);
        int64_t count = 0;
        for (const auto& e : entries) {
          if (e.name != name) continue;
          // In pieces, as the writer hands them over.
          for (size_t at = 0; at < e.data.size(); at += 300000) check.Bytes(std::string_view(e.data).substr(at, 300000));
          count = static_cast<int64_t>(std::count(e.data.begin(), e.data.end(), '\n'));
        }
        check.EndTable(count);
      }
      check.EndObject();
    }
    v.written = MessageOf(check.Finish());
    return v;
  }

  fs::path dir = testing::TempDir();
  int n = 0;
};

TEST_F(DryRunRoomTest, OpenAndTheWrittenCheckGiveOneVerdict) {
  struct Case {
    std::string name;
    std::vector<TableSchema> tables;
    std::map<std::string, std::vector<std::string>> rows;
    std::vector<std::string> indexes;
    std::string want;  // "" to pass, else a part of the message
  };
  const std::string room = "the archive's tables take more room than their rows explain";
  const std::vector<Case> cases = {
      // A few bytes of rows that make 40 MiB of database, and then rows enough to explain that
      // much: the first table is refused as it loads, whatever follows it.
      {"generated blobs, then text", {kBlobs, kText}, {{"z", Keys(40)}, {"pad", Pages(12)}}, {}, room},
      {"text, then generated blobs", {kText, kBlobs}, {{"pad", Pages(12)}, {"z", Keys(40)}}, {}, ""},
      {"generated blobs within the constant", {kBlobs}, {{"z", Keys(8)}}, {}, ""},
      {"genuine rows with indexes", {kText, {"w", "CREATE TABLE w (k TEXT PRIMARY KEY, v) WITHOUT ROWID", true}},
       {{"pad", Pages(3)}, {"w", Lines{R"({"k":"a","v":1})", R"({"k":"b","v":{"$blob":"AAE="}})"}}},
       {"CREATE INDEX pad_t ON pad(t)", "CREATE UNIQUE INDEX w_v ON w(v)"}, ""},
      {"an index that the rows break", {kText}, {{"pad", Lines{R"({"t":"a"})", R"({"t":"a"})"}}},
       {"CREATE UNIQUE INDEX pad_t ON pad(t)"}, "index schema: UNIQUE constraint failed: pad.t"},
      // The written check makes the indexes beside the rows, where a few rows make an index past
      // the bound between two raises of it: the verdict is still the one of the index made after
      // the rows, which later rows may explain.
      {"an index of generated blobs", {kBlobs}, {{"z", Keys(12)}}, {"CREATE INDEX zb ON z(b)"}, "index schema: " + room},
      {"an index of generated blobs, then text that explains it", {kBlobs, kText}, {{"z", Keys(12)}, {"pad", Pages(12)}},
       {"CREATE INDEX zb ON z(b)"}, ""},
      // Rows of text beside the generated blobs, whose index takes the room past the bound: the
      // early index goes while the database is within it, and both refuse at the index.
      {"an index of generated blobs beside text",
       {{"y", "CREATE TABLE y (t TEXT, b BLOB GENERATED ALWAYS AS (zeroblob(1048576)) STORED)", false}},
       {{"y", Lines(30, R"({"t":")" + std::string(400 << 10, 'x') + R"("})")}}, {"CREATE INDEX yb ON y(b)"},
       "index schema: " + room},
      // Records that hold more than their rows' text explains, by an index on an expression or
      // by a column's default, while the written check's early indexes are there: it counts the
      // pages after every row, as Open's page limit does.
      {"an index on an expression of 4 MiB", {kText}, {{"pad", Lines(12, R"({"t":"a"})")}},
       {"CREATE INDEX pad_x ON pad(printf('%.*c', 4194304, t))"}, "index schema: " + room},
      {"a default of 4 MiB in place of NULL",
       {{"d", "CREATE TABLE d (k INTEGER, b BLOB NOT NULL ON CONFLICT REPLACE DEFAULT (zeroblob(4194304)))", false}},
       {{"d", Keys(12)}}, {"CREATE INDEX d_k ON d(k)"}, room},
      // Rows that the written check inserts several at a time: the first that fails is the one
      // that fails when each goes in by itself, after the rows before it, also where an early
      // index's failure lets the rows go on without it.
      {"rows that all go in", {kChecked}, {{"m", Numbered(100)}}, {"CREATE INDEX m_k ON m(k)"}, ""},
      {"a rowid repeated", {kChecked}, {{"m", Numbered(40, {{23, R"({"__rowid":5,"k":23,"t":"x23"})"}})}},
       {"CREATE INDEX m_k ON m(k)"}, "row 23: UNIQUE constraint failed: m.rowid"},
      {"a NULL where NOT NULL", {kChecked}, {{"m", Numbered(40, {{23, R"({"__rowid":23,"k":null,"t":"x"})"}})}},
       {"CREATE INDEX m_k ON m(k)"}, "row 23: NOT NULL constraint failed: m.k"},
      {"a CHECK that fails", {kChecked}, {{"m", Numbered(40, {{23, R"({"__rowid":23,"k":23,"t":"bad"})"}})}},
       {"CREATE INDEX m_k ON m(k)"}, "row 23: CHECK constraint failed"},
      {"an early unique index that a row breaks", {kChecked},
       {{"m", Numbered(40, {{23, R"({"__rowid":23,"k":23,"t":"x5"})"}})}}, {"CREATE UNIQUE INDEX m_t ON m(t)"},
       "index schema: UNIQUE constraint failed: m.t"},
      {"an early unique index that a row breaks, then a rowid repeated", {kChecked},
       {{"m", Numbered(60, {{10, R"({"__rowid":10,"k":10,"t":"x5"})"}, {37, R"({"__rowid":12,"k":37,"t":"x37"})"}})}},
       {"CREATE UNIQUE INDEX m_t ON m(t)"}, "row 37: UNIQUE constraint failed: m.rowid"},
      // The key-value keys are checked in the database too.
      {"keys", {{"__kv", "", false}},
       {{"__kv", Lines{R"({"key":"a","value":"1"})", R"({"key":"A","value":"1"})", R"({"key":"a\u0000b","value":"1"})",
                       R"({"key":"a\u0000c","value":"1"})"}}},
       {}, ""},
      {"a key twice, far apart", {{"__kv", "", false}},
       {{"__kv", FarApart()}},
       {}, "table entry do/task/t1/__kv.jsonl: row 5001 duplicates key k17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Verdicts v = Check(c.tables, c.rows, c.indexes);
    EXPECT_EQ(v.written, v.open);
    for (const std::string& got : {v.open, v.written}) {
      if (c.want.empty()) {
        EXPECT_EQ(got, "");
      } else {
        EXPECT_THAT(got, HasSubstr(c.want));
      }
      EXPECT_THAT(got, Not(HasSubstr("database or disk is full")));
    }
  }
}

// The headers of the entries cannot raise the bound: rows that Deflate shrinks a thousandfold
// declare many MiB, and the database still takes only what the rows loaded explain.
TEST_F(DryRunRoomTest, DeclaredSizesDoNotRaiseTheBound) {
  const TableSchema wide{"z", "CREATE TABLE z (t TEXT, b BLOB GENERATED ALWAYS AS (zeroblob(4194304)) STORED)", false};
  std::vector<std::string> rows(200, R"({"t":")" + std::string(64 << 10, 'x') + R"("})");
  Verdicts v = Check({wide}, {{"z", rows}});
  EXPECT_EQ(v.open,
            "task t1: table entry do/task/t1/z.jsonl: row 5: the archive's tables take more room than their rows "
            "explain: more than 20971520 bytes of database for 327725 bytes of rows");
  EXPECT_EQ(v.written, v.open);
}

// A database file never takes the disk past its folder's free space less 256 MiB, whatever the
// rows explain: the free space is the one the test makes the dry run read. Held by the disk, the
// dry run says so (BACKUP_DISK_FULL), also where the disk filled while it ran; held by its own
// bound on a disk with room, the archive is refused.
TEST_F(DryRunRoomTest, TheDatabaseFileLeavesAMarginOfTheDiskFree) {
  constexpr int64_t kMargin = int64_t{256} << 20;
  const TableSchema wide{"z", "CREATE TABLE z (t TEXT, b BLOB GENERATED ALWAYS AS (zeroblob(4194304)) STORED)", false};
  const std::vector<std::string> wide_rows(200, R"({"t":")" + std::string(64 << 10, 'x') + R"("})");
  struct Case {
    std::string name;
    int64_t free;        // at the start of each object's dry run
    int64_t free_later;  // from then on
    bool wide;           // rows whose database the bound refuses, else 10 MiB of text
    std::string want;    // "" to pass, else the message after the object's name
  };
  const std::vector<Case> cases = {
      {"ample room", int64_t{1} << 30, int64_t{1} << 30, false, ""},
      {"4 MiB past the margin", kMargin + (4 << 20), kMargin + (4 << 20), false,
       "disk full: task t1: table entry do/task/t1/pad.jsonl: row 4: the dry run needs more room than the 272629760 "
       "bytes free in {} (less 268435456 kept free)"},
      // Not a page: the table cannot be made. The export's check, whose databases are all files,
      // refuses its first object.
      {"less than the margin", kMargin - 1, kMargin - 1, false,
       "disk full: task t1: table pad schema: the dry run needs more room than the 268435455 bytes free in {} (less "
       "268435456 kept free)"},
      {"the bound on a disk with room", int64_t{1} << 30, int64_t{1} << 30, true,
       "task t1: table entry do/task/t1/z.jsonl: row 5: the archive's tables take more room than their rows explain: "
       "more than 20971520 bytes of database for 327725 bytes of rows"},
      {"the disk filled while the dry run ran", int64_t{1} << 30, 4096, true,
       "disk full: task t1: table entry do/task/t1/z.jsonl: row 5: the dry run ran out of room: 4096 bytes are left "
       "free in {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> read_for;
    UseDryRunFreeSpace([&](const fs::path& folder) -> Expected<int64_t> {
      read_for.push_back(folder.string());
      return read_for.size() == 1 ? c.free : c.free_later;
    });
    // Either rows take more than a database in memory takes: the dry run's database is a file.
    Verdicts open = c.wide ? Check({wide}, {{"z", wide_rows}}) : Check({kText}, {{"pad", Pages(10)}});
    UseDryRunFreeSpace(nullptr);
    ASSERT_FALSE(read_for.empty());
    const std::string want = fmt::format(fmt::runtime(c.want), read_for[0]);
    EXPECT_EQ(open.open, want);
    if (c.name == "less than the margin") {
      EXPECT_THAT(open.written, HasSubstr(want.substr(want.find("the dry run"))));
      EXPECT_TRUE(open.written.starts_with("disk full: ")) << open.written;
    } else if (c.free_later == c.free) {
      EXPECT_EQ(open.written, open.open);
    }
  }
}

}  // namespace
}  // namespace plumtide::backup
