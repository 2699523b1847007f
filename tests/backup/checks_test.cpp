// The manifest structure, name, statement and cell checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "backup/archive_fixture.h"
#include "backup/checks.h"

namespace plumtide::backup {
namespace {

using testing::AddObject;
using testing::MinimalManifest;

// Success becomes an empty string, so one expected text per case covers both outcomes: "" means
// accepted, anything else must equal the whole message. An error whose own text is empty would
// pass for success here.
std::string ErrText(const Status& s) { return s ? "" : s.error().Text(); }

// Each case makes one edit to a fresh manifest that is otherwise accepted, so the message can be
// put down to that edit. The edits rely on the order MinimalManifest gives: the butler at index 0
// and the channel at index 1, with nothing after it.
TEST(ManifestStructure, RefusesWhatCannotBeRestored) {
  struct Case {
    std::string name;
    // Edits the manifest in place; the empty lambda of the first case shows that the starting
    // manifest passes by itself.
    std::function<void(Manifest&)> change;
    std::string want;
  };
  // Ids and table names become parts of entry names such as do/task/t1/pad.jsonl, where a slash or
  // a dot-dot would change the path. Messages quote a bad id with control bytes escaped, so the
  // byte 1 appears as the four characters \x01. The CREATE text goes both ways: __kv must have
  // none, and any other table must have one.
  std::vector<Case> cases = {
      {"minimal", [](Manifest&) {}, ""},
      {"no channel", [](Manifest& m) { m.durableObjects.pop_back(); }, "expected exactly one channel object, found 0"},
      {"two butlers, no channel", [](Manifest& m) {
         // The channel is the last object, so this removes it and leaves the butler alone at index
         // 0; the copy pushed next lands at index 1. Two things are then wrong, a repeated butler
         // and no channel, and the expected text fixes that the repeat is reported first.
         m.durableObjects.pop_back();
         m.durableObjects.push_back(m.durableObjects[0]);
         m.durableObjects.back().id = "";
         m.durableObjects[1].kind = "butler";
       }, "duplicate durable object butler/"},
      {"task without id", [](Manifest& m) { AddObject(m, "task", "", {}); }, "task id is empty"},
      {"bot without id", [](Manifest& m) { AddObject(m, "bot", "", {}); }, "bot id is empty"},
      {"unknown kind", [](Manifest& m) { AddObject(m, "agent", "a", {}); }, "unknown durable object \"agent\""},
      {"id with slash", [](Manifest& m) { AddObject(m, "task", "a/b", {}); }, "invalid task id \"a/b\""},
      {"id dot dot", [](Manifest& m) { AddObject(m, "bot", "..", {}); }, "invalid bot id \"..\""},
      {"id control", [](Manifest& m) { AddObject(m, "bot", "a\x01", {}); }, "invalid bot id \"a\\x01\""},
      {"channel with id", [](Manifest& m) { m.durableObjects[1].id = "c1"; }, "channel id must be empty"},
      {"same task twice", [](Manifest& m) {
         // Kind and id together identify an object, so two tasks named t1 clash even though
         // neither has a table.
         AddObject(m, "task", "t1", {});
         AddObject(m, "task", "t1", {});
       }, "duplicate durable object task/t1"},
      {"table name with dots", [](Manifest& m) { AddObject(m, "task", "t1", {{"a..b", "CREATE TABLE x(a)", false}}); },
       "task/t1: invalid table name \"a..b\""},
      {"table name with slash", [](Manifest& m) { AddObject(m, "task", "t1", {{"x/y", "CREATE TABLE x(a)", false}}); },
       "task/t1: invalid table name \"x/y\""},
      {"table the bot keeps for itself", [](Manifest& m) { AddObject(m, "task", "t1", {{"_CF_KV", "CREATE TABLE _CF_KV(a)", false}}); },
       "task/t1: table name \"_CF_KV\" is reserved"},
      {"bot's lease table", [](Manifest& m) {
         AddObject(m, "task", "t1", {{"plumtide_maintenance_lease", "CREATE TABLE plumtide_maintenance_lease(a)", false}});
       }, "task/t1: table name \"plumtide_maintenance_lease\" is reserved"},
      {"sqlite table", [](Manifest& m) { AddObject(m, "task", "t1", {{"sqlite_stat1", "CREATE TABLE sqlite_stat1(a)", false}}); },
       "task/t1: table name \"sqlite_stat1\" is reserved"},
      {"kv with create", [](Manifest& m) { m.durableObjects[1].schema.tables[0].create = "CREATE TABLE __kv(a)"; },
       "channel/: __kv must not have a CREATE statement"},
      {"table without create", [](Manifest& m) { AddObject(m, "task", "t1", {{"m", "", false}}); },
       "task/t1: table m has no CREATE statement"},
      {"duplicate table", [](Manifest& m) {
         // Table names must be unique within one object; an identical definition does not excuse
         // the repeat.
         AddObject(m, "task", "t1", {{"m", "CREATE TABLE m(a)", false}, {"m", "CREATE TABLE m(a)", false}});
       }, "task/t1 has duplicate table m"},
      {"row map short", [](Manifest& m) { m.durableObjects[0].rows.clear(); }, "butler/ row map does not match its schema"},
      {"rows for unknown table", [](Manifest& m) { m.durableObjects[0].rows = {{"other", 1}}; },
       "butler/ has rows for unknown table other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case because the edit changes it in place; a shared manifest would carry
    // one case's damage into the next.
    Manifest m = MinimalManifest();
    c.change(m);
    EXPECT_EQ(ErrText(validateManifestStructure(m)), c.want);
  }
  // Erasing the first object twice removes the butler and then the channel, leaving no objects.
  // The missing butler is what gets reported, so its count is checked before the channel's.
  Manifest no_butler = MinimalManifest();
  no_butler.durableObjects.erase(no_butler.durableObjects.begin());
  no_butler.durableObjects.erase(no_butler.durableObjects.begin());
  EXPECT_EQ(ErrText(validateManifestStructure(no_butler)), "expected exactly one butler object, found 0");
}

TEST(SchemaStatements, OnlyOnePlainCreate) {
  struct Case {
    std::string sql;
    // Selects which CREATE is accepted as well as the first word of the message: a valid CREATE
    // TABLE is refused when checked as an index.
    StatementKind kind;
    std::string want;
  };
  std::vector<Case> cases = {
      {"CREATE TABLE t (a)", StatementKind::kTable, ""},
      {"  create\ttable\nt (a) ;  \n", StatementKind::kTable, ""},
      {"create table t (a); drop table t", StatementKind::kTable, "table statement contains multiple statements"},
      {"CREATE TABLE pragma_log (a)", StatementKind::kTable, "table statement contains PRAGMA"},
      {"CREATE TABLE t (a DEFAULT 'attach')", StatementKind::kTable, "table statement contains ATTACH"},
      {"CREATE TABLE t (\"vAcUuM\" int)", StatementKind::kTable, "table statement contains VACUUM"},
      {"CREATE TEMP TABLE t (a)", StatementKind::kTable, "table statement is not a supported CREATE"},
      {"CREATE TABLEt (a)", StatementKind::kTable, "table statement is not a supported CREATE"},
      {"CREATE VIEW v AS SELECT 1", StatementKind::kTable, "table statement is not a supported CREATE"},
      {"CREATE UNIQUE INDEX i ON t(a)", StatementKind::kIndex, ""},
      {"create index i on t(a);", StatementKind::kIndex, ""},
      {"CREATE INDEX i ON t(a); DETACH x", StatementKind::kIndex, "index statement contains multiple statements"},
      {"CREATE INDEX i ON t(a) WHERE a = 'detach'", StatementKind::kIndex, "index statement contains DETACH"},
      {"CREATE TABLE t(a)", StatementKind::kIndex, "index statement is not a supported CREATE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(ErrText(validateSchemaSQL(c.sql, c.kind)), c.want);
  }
}

// A cell's JSON text becomes an SQL placeholder and the text to bind to it. Numbers stay text
// under a CAST, so their digits are not rounded on the way. A plain integer may go up to
// 9007199254740991 (2^53 - 1); one more is refused, while 9007199254740993 passes as $int. The
// int64 range is lopsided: -9223372036854775808 is accepted and the same digits without the sign
// are not. $real checks the spelling, not the size, so 1e400 passes unchanged, but NaN, infinities
// and hex do not.
TEST(CellValues, EncodedFormsAndTheirRefusals) {
  struct Case {
    std::string raw;
    std::string want_error;  // empty: accepted
    // The defaults let refused cases stop after the message, since neither field is compared for
    // them.
    std::string placeholder = "";
    // May hold zero bytes: AAEC decodes to the bytes 0, 1, 2, and the expected string is built
    // with an explicit length of 3 because a plain literal would end at its first zero.
    std::string data = "";
  };
  std::vector<Case> cases = {
      {R"("text")", "", "?", "text"},
      {" null ", "", "?", ""},
      {"42", "", "CAST(? AS INTEGER)", "42"},
      {"-9007199254740991", "", "CAST(? AS INTEGER)", "-9007199254740991"},
      {"9007199254740992", "plain integer 9007199254740992 is outside the JavaScript safe range; encode it as $int"},
      {"9223372036854775808", "plain integer 9223372036854775808 is outside the int64 range; encode it as $int"},
      {"1.5", "plain numbers must be integers, got 1.5"},
      {"1e3", "plain numbers must be integers, got 1e3"},
      {"01", "plain numbers must be integers, got 01"},
      {"[1]", "plain numbers must be integers, got [1]"},
      {"true", "boolean values are not supported"},
      {"false", "boolean values are not supported"},
      {"nul", "unsupported value nul"},
      {"", "empty value"},
      {R"({"$int":"9007199254740993"})", "", "CAST(? AS INTEGER)", "9007199254740993"},
      {R"({"$int":"-9223372036854775808"})", "", "CAST(? AS INTEGER)", "-9223372036854775808"},
      {R"({"$int":"9223372036854775808"})", "invalid $int \"9223372036854775808\": outside the int64 range"},
      {R"({"$int":"1.0"})", "invalid $int \"1.0\""},
      {R"({"$int":1})", "$int must be a string"},
      {R"({"$real":"2.5e-3"})", "", "CAST(? AS REAL)", "2.5e-3"},
      {R"({"$real":"1e400"})", "", "CAST(? AS REAL)", "1e400"},
      {R"({"$real":"NaN"})", "invalid $real \"NaN\""},
      {R"({"$real":"inf"})", "invalid $real \"inf\""},
      {R"({"$real":"-Infinity"})", "invalid $real \"-Infinity\""},
      {R"({"$real":"0x1p3"})", "invalid $real \"0x1p3\""},
      {R"({"$real":"+.5"})", "", "CAST(? AS REAL)", "+.5"},
      {R"({"$real":"7."})", "", "CAST(? AS REAL)", "7."},
      {R"({"$real":"abc"})", "invalid $real \"abc\""},
      {R"({"$blob":"AAEC"})", "", "?", std::string("\0\1\2", 3)},
      {R"({"$blob":"AAE"})", "invalid $blob: illegal base64 data at input byte 0"},
      {R"({"$date":"x"})", "unknown value tag $date"},
      {R"({"$int":"1","$real":"1"})", "encoded value must have exactly one tag"},
      {R"({})", "encoded value must have exactly one tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto v = archiveValue(std::string_view(c.raw));
    if (c.want_error.empty()) {
      // An assertion rather than an expectation, because the next lines dereference the result.
      // When it fails it leaves the whole test, so later cases do not run.
      ASSERT_TRUE(v) << v.error().Text();
      EXPECT_EQ(v->placeholder, c.placeholder);
      EXPECT_EQ(v->data, c.data);
    } else {
      ASSERT_FALSE(v);
      // For blobs only the prefix is compared, so the rest of the expected text in that case, with
      // its byte position, is not checked.
      if (c.raw.find("$blob") != std::string::npos) {
        EXPECT_TRUE(v.error().Text().starts_with("invalid $blob: ")) << v.error().Text();
      } else {
        EXPECT_EQ(v.error().Text(), c.want_error);
      }
    }
  }
  // A quote inside an identifier is doubled and the whole is wrapped in quotes, so a"b becomes
  // "a""b" and cannot end the identifier early.
  EXPECT_EQ(quoteSQLIdent("a\"b"), "\"a\"\"b\"");
}

}  // namespace
}  // namespace plumtide::backup
