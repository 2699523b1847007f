#include <fstream>
// The archive writer and reader over real zip files in a temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <zlib.h>

#include "backup/archive.h"
#include "backup/checks.h"
#include "backup/deflate_pool.h"
#include "backup/archive_fixture.h"
#include "backup/errors.h"
#include "backup/lines.h"
#include "backup/names.h"
#include "base/encoding.h"
#include "domain/error.h"
#include "support/byte_streams.h"
#include "support/file_ops_recorder.h"

namespace plumtide::backup {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using plumtide::testing::MemoryStream;
using plumtide::testing::ReadAll;
using testing::Entries;
using testing::MinimalManifest;
using testing::RawEntry;
using testing::WriteRawZip;

std::string InvalidMessage(const Error& e) {
  const auto* c = As<domain::CodedError>(e);
  if (!c || c->Code != kCodeInvalid) return "not BACKUP_INVALID: " + e.Text();
  return c->Message;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir = testing::TempDir();
  fs::path path = dir / "backup.zip";

  // Opens the archive; the BACKUP_INVALID message, or "" on success.
  std::string OpenMessage(const fs::path& p) {
    auto r = OpenArchive(Context(), p);
    return r ? "" : InvalidMessage(r.error());
  }
  // The message Open gives is `want`, or begins with it when `want` ends in ": ".
  void ExpectOpenMessage(const fs::path& p, const std::string& want) {
    std::string got = OpenMessage(p);
    if (want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(want)) << got;
    } else {
      EXPECT_EQ(got, want);
    }
  }
};

TEST_F(ArchiveTest, RoundTripOverEveryCellFormAndTheKeyValueStore) {
  Manifest m = MinimalManifest();
  testing::AddObject(m, "task", "t1",
                     {{"messages", "CREATE TABLE messages (i INTEGER, r REAL, t TEXT, b BLOB, n)", false},
                      {"__kv", "", false}});
  std::vector<std::string> rows = {
      R"({"__rowid":1,"i":42,"r":{"$real":"1.5"},"t":"héllo <b>","b":{"$blob":"AAEC/w=="},"n":null})",
      R"({"__rowid":2,"i":{"$int":"9007199254740993"},"r":{"$real":"1e400"},"t":""})",
      R"({ "i" : -9007199254740991 })",
  };
  std::vector<std::string> kv = {R"({"key":"config","value":"{\"a\":[1,2]}"})"};
  auto writer = NewWriter(path);
  ASSERT_TRUE(writer) << writer.error().Text();
  auto butler = (*writer)->Table("butler", "", "state");
  ASSERT_TRUE(butler);
  ASSERT_TRUE((*butler)->Append(std::vector<std::string>{R"({"__rowid":7,"k":"a","v":"b"})"}));
  auto channel = (*writer)->Table("channel", "", "__kv");
  ASSERT_TRUE(channel);
  auto messages = (*writer)->Table("task", "t1", "messages");
  ASSERT_TRUE((*messages)->Append(rows));
  EXPECT_EQ((*messages)->Rows(), 3);
  auto task_kv = (*writer)->Table("task", "t1", "__kv");
  ASSERT_TRUE((*task_kv)->Append(kv));
  MemoryStream obj(std::string("object bytes\x00\x01", 14));
  ASSERT_TRUE((*writer)->Object("img/a.png", "r2/000001", 14, "image/png", obj));
  m.durableObjects[0].rows["state"] = 1;
  m.durableObjects[2].rows = {{"messages", 3}, {"__kv", 1}};
  m.r2.objects = {{"img/a.png", "r2/000001", 14, "image/png"}};
  m.r2.bytes = 14;
  ASSERT_TRUE((*writer)->Finish(m));

  auto reader = OpenArchive(Context(), path);
  ASSERT_TRUE(reader) << reader.error().Text();
  EXPECT_EQ((*reader)->manifest(), m);
  std::vector<std::string> got;
  ASSERT_TRUE((*reader)->Rows("task", "t1", "messages", 0, [&](std::span<const std::string> batch) {
    got.insert(got.end(), batch.begin(), batch.end());
    return Ok();
  }));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], R"({"__rowid":1,"i":42,"r":{"$real":"1.5"},"t":"héllo \u003cb\u003e","b":{"$blob":"AAEC/w=="},"n":null})");
  EXPECT_EQ(got[2], R"({"i":-9007199254740991})");
  std::vector<std::string> kv_back;
  ASSERT_TRUE((*reader)->Rows("task", "t1", "__kv", 0, [&](std::span<const std::string> batch) {
    kv_back.assign(batch.begin(), batch.end());
    return Ok();
  }));
  EXPECT_EQ(kv_back, kv);
  auto stream = (*reader)->Object("img/a.png", "r2/000001", 14, "image/png");
  ASSERT_TRUE(stream);
  EXPECT_EQ(ReadAll(**stream), std::string("object bytes\x00\x01", 14));
  EXPECT_TRUE((*stream)->Close());
  auto absent = (*reader)->Object("x", "r2/000002", 1, "");
  ASSERT_FALSE(absent);
  EXPECT_EQ(InvalidMessage(absent.error()), "object entry r2/000002 is missing");
  auto inspected = Inspect(Context(), path);
  ASSERT_TRUE(inspected);
  EXPECT_EQ(*inspected, m);
}

TEST_F(ArchiveTest, EntriesAreDeflatedWithoutTimesAndManifestIsIndented) {
  auto writer = NewWriter(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->Table("butler", "", "state"));
  ASSERT_TRUE((*writer)->Table("channel", "", "__kv"));
  ASSERT_TRUE((*writer)->Finish(MinimalManifest()));
  unzFile z = unzOpen64(path.c_str());
  ASSERT_NE(z, nullptr);
  std::vector<std::string> names;
  for (int rc = unzGoToFirstFile(z); rc == UNZ_OK; rc = unzGoToNextFile(z)) {
    unz_file_info64 info{};
    char name[256];
    unzGetCurrentFileInfo64(z, &info, name, sizeof name, nullptr, 0, nullptr, 0);
    names.push_back(name);
    EXPECT_EQ(info.compression_method, 8) << name;
    EXPECT_EQ(info.dosDate, 0u) << name;
  }
  unzClose(z);
  EXPECT_THAT(names, ElementsAre("do/butler/state.jsonl", "do/channel/__kv.jsonl", "manifest.json"));
  auto reader = OpenArchive(Context(), path);
  ASSERT_TRUE(reader) << reader.error().Text();
  auto text = (*reader)->OpenEntry("manifest.json");
  ASSERT_TRUE(text);
  std::string manifest = ReadAll(**text);
  EXPECT_TRUE(manifest.starts_with("{\n  \"format\": 1,\n  \"exportedAt\": \"2026-12-16T04:00:00.5Z\",\n"));
  EXPECT_THAT(manifest, HasSubstr("\"r2\": {\n    \"objects\": [],\n    \"bytes\": 0,\n    \"oversized\": []\n  }\n}\n"));
  EXPECT_THAT(manifest, HasSubstr("\"indexes\": []"));
}

TEST_F(ArchiveTest, WriterLifecycle) {
  auto writer = NewWriter(path);
  ASSERT_TRUE(writer);
  fs::path temp = (*writer)->tempPath();
  EXPECT_EQ(temp.parent_path(), dir);
  EXPECT_TRUE(temp.filename().string().starts_with(".backup.zip-"));
  EXPECT_TRUE(temp.filename().string().ends_with(".tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto table = (*writer)->Table("butler", "", "state");
  ASSERT_TRUE(table);
  ASSERT_TRUE((*writer)->Table("channel", "", "__kv"));
  auto closed = (*table)->Append(std::vector<std::string>{"{}"});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "backup: table entry is closed");

  for (auto [kind, id, name, want] : std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"butler", "", "a/b", "backup: invalid table name \"a/b\""},
           {"butler", "", "a..b", "backup: invalid table name \"a..b\""},
           {"butler", "", "", "backup: invalid table name \"\""},
           {"task", "..", "m", "backup: invalid task id \"..\""},
           {"task", "x/y", "m", "backup: invalid task id \"x/y\""},
           {"bot", "b\n", "m", "backup: invalid bot id \"b\\n\""},
           {"task", "", "m", "backup: task id is empty"},
           {"agent", "a", "m", "backup: unknown durable object \"agent\""}}) {
    auto bad = (*writer)->Table(kind, id, name);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), want);
  }
  MemoryStream two("ab");
  auto mismatch = (*writer)->Object("k", "r2/000001", 3, "", two);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(), "backup: object r2/000001 has 2 bytes, manifest says 3");
  MemoryStream none("");
  EXPECT_EQ((*writer)->Object("k", "", 0, "", none).error().Text(), "backup: object entry is empty");

  ASSERT_TRUE((*writer)->Abort());
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ((*writer)->Table("butler", "", "x").error().Text(), "backup: archive is closed");

  auto done = NewWriter(path);
  ASSERT_TRUE((*done)->Finish(MinimalManifest()));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists((*done)->tempPath()));
  EXPECT_EQ((*done)->Finish(MinimalManifest()).error().Text(), "backup: archive is closed");
  EXPECT_TRUE((*done)->Abort());
  EXPECT_TRUE(fs::exists(path));

  EXPECT_EQ(NewWriter("").error().Text(), "backup: archive path is empty");
  EXPECT_THAT(NewWriter(dir / "missing" / "x.zip").error().Text(), HasSubstr("backup: create archive: "));
}

// The archive's bytes reach the disk before its name does, through the same file calls as every
// other atomic save; a check handed to Finish sees the whole file before it gets its name.
TEST_F(ArchiveTest, FinishSyncsBeforeTheRenameAndChecksBeforeEither) {
  {
    auto writer = NewWriter(path);
    ASSERT_TRUE((*writer)->Table("butler", "", "state"));
    ASSERT_TRUE((*writer)->Table("channel", "", "__kv"));
    testsupport::FileOpsRecorder recorder(path);
    std::vector<std::string> at_check;
    ASSERT_TRUE((*writer)->Finish(MinimalManifest(), [&](const fs::path& written) -> Status {
      at_check = recorder.Calls();
      auto opened = OpenArchive(Context(), written);
      return opened ? Ok() : Status(Fail(opened.error()));
    }));
    EXPECT_THAT(at_check, ElementsAre("fsync temp"));
    EXPECT_THAT(recorder.Calls(), ElementsAre("fsync temp", "rename temp target", "fsync folder", "close folder"));
  }
  auto writer = NewWriter(dir / "refused.zip");
  fs::path temp = (*writer)->tempPath();
  Status refused = (*writer)->Finish(MinimalManifest(), [](const fs::path&) -> Status { return Fail("check failed"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "check failed");
  EXPECT_FALSE(fs::exists(dir / "refused.zip"));
  EXPECT_FALSE(fs::exists(temp));
}

// The writer takes only what the reader takes: each row an object, or null for one without
// members.
TEST_F(ArchiveTest, RowsThatAreNotObjectsAreRefused) {
  auto writer = NewWriter(path);
  auto t = (*writer)->Table("butler", "", "state");
  for (std::string row : {"1", R"("x")", "[]", "true"}) {
    SCOPED_TRACE(row);
    auto refused = (*t)->Append(std::vector<std::string>{row});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "backup: encode row: row is not a JSON object");
  }
  ASSERT_TRUE((*t)->Append(std::vector<std::string>{"null", R"({"k":"a"})"}));
  EXPECT_EQ((*t)->Rows(), 2);
}

// A write the file system refuses keeps the system's reason, with its code in front.
TEST_F(ArchiveTest, AFailedWriteSaysWhy) {
  auto writer = NewWriter(path);
  auto t = (*writer)->Table("butler", "", "state");
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status s = Ok();
  std::vector<std::string> rows;
  for (int i = 0; i < 100; ++i) rows.push_back(R"({"k":")" + encoding::RandomHex(512) + R"("})");
  for (int i = 0; i < 10 && s; ++i) s = (*t)->Append(rows);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "backup: write row: write: EFBIG: File too large");
}

TEST_F(ArchiveTest, AbandonedWriterLeavesNothing) {
  fs::path temp;
  {
    auto writer = NewWriter(path);
    temp = (*writer)->tempPath();
    ASSERT_TRUE((*writer)->Table("butler", "", "state"));
  }
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(ArchiveTest, ManifestTheReaderCouldNotTakeIsRefused) {
  Manifest m = MinimalManifest();
  std::string key(64 << 10, 'k');
  for (int i = 0; i < 1030; ++i) m.r2.oversized.push_back(fmt::format("{:05d}", i) + key);
  auto writer = NewWriter(path);
  auto s = (*writer)->Finish(m);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "backup: encode manifest: manifest is larger than 67108864 bytes");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(ArchiveTest, RowLineLimit) {
  auto writer = NewWriter(path);
  auto t = (*writer)->Table("butler", "", "state");
  const size_t wrap = std::string(R"({"v":""})").size();
  std::string fits = R"({"v":")" + std::string(kMaxRowBytes - wrap, 'x') + R"("})";
  ASSERT_EQ(fits.size(), 67108863u);
  std::string over = R"({"v":")" + std::string(kMaxRowBytes - wrap + 1, 'x') + R"("})";
  auto refused = (*t)->Append(std::vector<std::string>{over});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "backup: row is larger than 67108863 bytes");
  ASSERT_TRUE((*t)->Append(std::vector<std::string>{fits}));
  ASSERT_TRUE((*writer)->Table("channel", "", "__kv"));
  Manifest m = MinimalManifest();
  m.durableObjects[0].rows["state"] = 1;
  ASSERT_TRUE((*writer)->Finish(m));
  auto reader = OpenArchive(Context(), path);
  ASSERT_TRUE(reader) << reader.error().Text();
  size_t seen = 0;
  ASSERT_TRUE((*reader)->Rows("butler", "", "state", 0, [&](std::span<const std::string> rows) {
    seen += rows.size();
    EXPECT_EQ(rows[0].size(), fits.size());
    return Ok();
  }));
  EXPECT_EQ(seen, 1u);
}

// A table entry's rows are compressed as they are appended, batch after batch: rows that barely
// compress, many times the compressor's output buffer, read back as written, with the entry's
// CRC-32 checked by the reader; the entry closed by the next table's start and by Finish.
TEST_F(ArchiveTest, TableRowsAppendedInManyBatchesReadBackAsWritten) {
  std::vector<std::string> written;
  uint32_t seed = 7;
  auto writer = NewWriter(path);
  ASSERT_TRUE(writer) << writer.error().Text();
  auto t = (*writer)->Table("butler", "", "state");
  ASSERT_TRUE(t) << t.error().Text();
  for (int batch = 0; batch < 40; ++batch) {
    std::vector<std::string> rows;
    for (int i = 0; i < 100; ++i) {
      std::string v(1000, ' ');
      for (char& c : v) {
        seed = seed * 1103515245 + 12345;
        c = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/"[(seed >> 16) % 64];
      }
      rows.push_back(fmt::format(R"({{"k":{},"v":"{}"}})", written.size(), v));
      written.push_back(rows.back());
    }
    ASSERT_TRUE((*t)->Append(rows));
  }
  ASSERT_TRUE((*writer)->Table("channel", "", "__kv"));
  Manifest m = MinimalManifest();
  m.durableObjects[0].rows["state"] = static_cast<int64_t>(written.size());
  ASSERT_TRUE((*writer)->Finish(m));
  auto reader = OpenArchive(Context(), path);
  ASSERT_TRUE(reader) << reader.error().Text();
  EXPECT_GT((*reader)->entries().at("do/butler/state.jsonl").compressed_size, 8u * kDeflateChunkBytes);
  std::vector<std::string> read;
  ASSERT_TRUE((*reader)->Rows("butler", "", "state", 0, [&](std::span<const std::string> rows) {
    read.insert(read.end(), rows.begin(), rows.end());
    return Ok();
  }));
  EXPECT_EQ(read, written);
}

TEST_F(ArchiveTest, RowsComeInBatchesOfAtMostTheLimit) {
  Manifest m = MinimalManifest();
  std::vector<std::string> big, medium;
  for (int i = 0; i < 3; ++i) big.push_back(fmt::format(R"({{"k":"{}","v":"{}"}})", i, std::string(600 << 10, 'b')));
  for (int i = 0; i < 7; ++i) medium.push_back(fmt::format(R"({{"k":"{}","v":"{}"}})", i, std::string(300 << 10, 'm')));
  testing::AddObject(m, "bot", "b1", {{"big", "CREATE TABLE big (k TEXT, v TEXT)", false},
                                      {"medium", "CREATE TABLE medium (k TEXT, v TEXT)", false}});
  WriteRawZip(path, Entries(m, {{"do/bot/b1/big.jsonl", big}, {"do/bot/b1/medium.jsonl", medium}}));
  auto reader = OpenArchive(Context(), path);
  ASSERT_TRUE(reader) << reader.error().Text();
  auto sizes = [&](std::string table, int64_t limit) {
    std::vector<size_t> out;
    EXPECT_TRUE((*reader)->Rows("bot", "b1", table, limit, [&](std::span<const std::string> rows) {
      out.push_back(rows.size());
      return Ok();
    }));
    return out;
  };
  EXPECT_THAT(sizes("big", 0), ElementsAre(1, 1, 1));
  EXPECT_THAT(sizes("medium", 0), ElementsAre(3, 3, 1));
  EXPECT_THAT(sizes("medium", 1), ElementsAre(1, 1, 1, 1, 1, 1, 1));
  // The callback's own error ends the reading unchanged.
  Error stop = NewError("stop here");
  auto s = (*reader)->Rows("bot", "b1", "medium", 0, [&](std::span<const std::string>) -> Status { return Fail(stop); });
  EXPECT_TRUE(!s && s.error().SameAs(stop));
  EXPECT_EQ(InvalidMessage((*reader)->Rows("bot", "b1", "none", 0, nullptr).error()),
            "table entry do/bot/b1/none.jsonl is missing");
}

TEST_F(ArchiveTest, OpenRefusesBrokenArchivesAndAcceptsExtraEntries) {
  Manifest m = MinimalManifest();
  m.r2.objects = {{"files/a", "r2/000001", 4, ""}};
  auto base = [&](Manifest mm) { return Entries(mm, {}, {{"r2/000001", "abcd"}}); };
  auto with = [&](std::function<void(Manifest&)> change) {
    Manifest mm = m;
    change(mm);
    return base(mm);
  };
  auto drop = [&](std::string name) {
    auto e = base(m);
    std::erase_if(e, [&](const RawEntry& x) { return x.name == name; });
    return e;
  };
  struct Case {
    std::string name;
    std::vector<RawEntry> entries;
    std::string want;
  };
  std::vector<Case> cases = {
      {"valid", base(m), ""},
      {"extra entries, manifest not last", [&] {
         auto e = base(m);
         e.insert(e.begin(), RawEntry{"manifest.json.bak", "{"});
         std::rotate(e.begin(), e.end() - 1, e.end());
         e.push_back({"notes.txt", "anything"});
         return e;
       }(), ""},
      {"duplicate manifest", [&] {
         auto e = base(m);
         e.push_back(e.back());
         return e;
       }(), "duplicate zip entry manifest.json"},
      {"no manifest", drop("manifest.json"), "manifest.json is missing"},
      {"missing table entry", drop("do/butler/state.jsonl"), "butler : table entry do/butler/state.jsonl is missing"},
      {"missing object entry", drop("r2/000001"), "object entry r2/000001 is missing"},
      {"size one short", with([](Manifest& x) { x.r2.objects[0].size = 3; }),
       "object entry r2/000001 has 4 bytes, manifest says 3"},
      {"negative size", with([](Manifest& x) { x.r2.objects[0].size = -1; }),
       "object entry r2/000001 has 4 bytes, manifest says -1"},
      {"broken CRC", [&] {
         auto e = base(m);
         for (auto& x : e) x.bad_crc = x.name == "r2/000001";
         return e;
       }(), "verify object entry r2/000001: zip: CRC error"},
      {"format 2", with([](Manifest& x) { x.format = 2; }), "unsupported format 2"},
      {"key the bot refuses", with([](Manifest& x) { x.r2.objects[0].key = std::string(1025, 'k'); }),
       "object entry r2/000001 has a key longer than 1024 bytes"},
      {"object the bot refuses", with([](Manifest& x) { x.r2.objects[0].size = 104857601; }),
       "object entry r2/000001 has 104857601 bytes, more than the 104857600 a restore takes"},
      {"short entry name", with([](Manifest& x) { x.r2.objects[0].entry = "r2/1"; }), "object entry r2/1 is invalid"},
      {"empty key", with([](Manifest& x) { x.r2.objects[0].key = ""; }), "object entry r2/000001 has an empty key"},
      {"entry twice", with([](Manifest& x) { x.r2.objects.push_back({"files/b", "r2/000001", 4, ""}); }),
       "object entry r2/000001 is duplicated"},
      {"key twice", with([](Manifest& x) { x.r2.objects.push_back({"files/a", "r2/000002", 4, ""}); }),
       "object key files/a is duplicated"},
      {"manifest not JSON", [&] {
         auto e = base(m);
         e.back().data = "{\"format\":1,";
         return e;
       }(), "decode manifest: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = dir / (c.name + ".zip");
    WriteRawZip(p, c.entries);
    ExpectOpenMessage(p, c.want);
  }
  fs::path junk = dir / "junk.zip";
  std::ofstream(junk) << "not a zip at all";
  EXPECT_THAT(OpenMessage(junk), HasSubstr("open archive: "));
  EXPECT_THAT(OpenMessage(dir / "absent.zip"), HasSubstr("open archive: "));
}

// Other zip writers put every size and offset in Zip64 extras; any method but stored and Deflate,
// and an entry whose data differs from its header in length or CRC-32, is refused before use.
TEST_F(ArchiveTest, Zip64ExtrasMethodsLengthsAndChecksums) {
  Manifest m = MinimalManifest();
  m.r2.objects = {{"files/a", "r2/000001", 1000, ""}};
  const std::string object(1000, 'o');
  auto entries = [&](std::function<void(testing::Zip64Entry&)> change = {}) {
    std::vector<testing::Zip64Entry> out;
    for (const RawEntry& e :
         Entries(m, {{"do/butler/state.jsonl", {R"({"__rowid":1,"k":"a","v":"b"})"}}}, {{"r2/000001", object}})) {
      out.push_back(testing::AsZip64(e));
      if (change) change(out.back());
    }
    return out;
  };
  auto on = [](std::string name, std::function<void(testing::Zip64Entry&)> change) {
    return [name, change](testing::Zip64Entry& e) {
      if (e.name == name) change(e);
    };
  };
  struct Case {
    std::string name;
    std::vector<testing::Zip64Entry> entries;
    std::string want;
  };
  std::vector<Case> cases = {
      {"every entry with Zip64 extras", entries(), ""},
      {"stored entries", entries([](auto& e) { e.method = 0; }), ""},
      {"bzip2 object", entries(on("r2/000001", [](auto& e) {
         e.method = 12;
         e.data = std::string(45, 'z');
         e.stated_size = 1000;
       })),
       "open object entry r2/000001: zip: compression method 12 is not supported"},
      {"bzip2 table", entries(on("do/butler/state.jsonl", [](auto& e) { e.method = 12; })),
       "butler : table entry do/butler/state.jsonl: zip: compression method 12 is not supported"},
      {"bzip2 manifest", entries(on("manifest.json", [](auto& e) { e.method = 12; })),
       "read manifest: zip: compression method 12 is not supported"},
      {"object inflates short", entries(on("r2/000001", [&](auto& e) {
         e.data = object.substr(1);
         e.stated_size = 1000;
         e.stated_crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(object.data()), 1000));
       })),
       "verify object entry r2/000001: zip: "},
      {"stored object longer than its header", entries(on("r2/000001", [&](auto& e) {
         e.method = 0;
         e.data = object + "xyz";
         e.stated_size = 1000;
       })),
       "verify object entry r2/000001: zip: "},
      {"table entry with a wrong CRC", entries(on("do/butler/state.jsonl", [](auto& e) { e.stated_crc = 7; })),
       "butler : table entry do/butler/state.jsonl: zip: CRC error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = dir / (c.name + ".zip");
    testing::WriteZip64(p, c.entries);
    ExpectOpenMessage(p, c.want);
  }
  fs::path p = dir / "every entry with Zip64 extras.zip";
  auto reader = OpenArchive(Context(), p);
  ASSERT_TRUE(reader) << reader.error().Text();
  std::vector<std::string> rows;
  ASSERT_TRUE((*reader)->Rows("butler", "", "state", 0, [&](std::span<const std::string> batch) {
    rows.insert(rows.end(), batch.begin(), batch.end());
    return Ok();
  }));
  EXPECT_THAT(rows, ElementsAre(R"({"__rowid":1,"k":"a","v":"b"})"));
  auto stream = (*reader)->Object("files/a", "r2/000001", 1000, "");
  ASSERT_TRUE(stream);
  EXPECT_EQ(ReadAll(**stream), object);
}

// An object entry whose data disagrees with its header, damaged in each way the inflate or the
// length and CRC-32 checks meet, is refused with the same text whichever inflater reads it; one
// whose Deflate data ends early but inflates to every byte passes, as it always has.
TEST_F(ArchiveTest, DamagedObjectDataIsNamedTheSameWay) {
  Manifest m = MinimalManifest();
  std::string object;
  for (int i = 0; object.size() < 100000; ++i) {
    object += fmt::format("line {} of the object {}\n", i, i * 7919 % 104729);
  }
  for (size_t i = 40000; i < 60000; ++i) object[i] = static_cast<char>((i * 2654435761u) >> 13);  // a stored block
  m.r2.objects = {{"files/a", "r2/000001", static_cast<int64_t>(object.size()), ""}};
  const std::string deflated = testing::RawDeflate(object);
  const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(object.data()),
                                                   static_cast<uInt>(object.size())));
  // The object's entry changed, its header's size (and the manifest's) `size`.
  auto object_entry = [&](std::function<void(testing::Zip64Entry&)> change, size_t size) {
    Manifest stated = m;
    stated.r2.objects[0].size = static_cast<int64_t>(size);
    std::vector<testing::Zip64Entry> out;
    for (const RawEntry& e : Entries(stated, {}, {{"r2/000001", object}})) {
      out.push_back(testing::AsZip64(e));
      if (e.name != "r2/000001") continue;
      out.back().stated_size = size;
      change(out.back());
    }
    return out;
  };
  // Deflate data in place of the object's, its header stating the object's size and CRC-32.
  auto deflate_body = [&](std::string body) {
    return object_entry([&, body](testing::Zip64Entry& e) {
      e.body = body;
      e.stated_crc = crc;
    }, object.size());
  };
  const std::string verify = "verify object entry r2/000001: zip: ";
  const std::string crc_error = verify + "CRC error";
  const std::string data_error = verify + "Zlib error: data error";
  auto counted = [&](size_t have, size_t stated) {
    return verify + fmt::format("entry has {} bytes or more, its header says {}", have, stated);
  };
  auto stored = [](uint64_t crc_change = 0) {
    return [crc_change](testing::Zip64Entry& e) {
      e.method = 0;
      if (crc_change) e.stated_crc = *e.stated_crc ^ crc_change;
    };
  };
  struct Case {
    std::string name;
    std::vector<testing::Zip64Entry> entries;
    std::string want;  // "" when it passes: then it reads back whole
  };
  const size_t n = object.size();
  const std::vector<Case> cases = {
      {"Deflate data cut in half", deflate_body(deflated.substr(0, deflated.size() / 2)), crc_error},
      {"Deflate data cut by its last byte", deflate_body(deflated.substr(0, deflated.size() - 1)), ""},
      {"no Deflate data at all", deflate_body(""), counted(0, n)},
      {"a reserved block type", deflate_body("\x07" + std::string(20, 'x')), data_error},
      {"a distance before the start", deflate_body(std::string("\x03\x02\x00", 3)), data_error},
      {"bytes after the Deflate end", deflate_body(deflated + "trailing bytes"), ""},
      {"a second Deflate stream after the first", deflate_body(deflated + testing::RawDeflate("more")), ""},
      {"inflates past its size", object_entry([](auto&) {}, n - 10), counted(n, n - 10)},
      {"inflates short of its size", object_entry([](auto&) {}, n + 10), counted(n, n + 10)},
      {"Deflate with a wrong CRC", object_entry([&](auto& e) { e.stated_crc = crc ^ 0x80; }, n), crc_error},
      {"stored, shorter than its size", object_entry(stored(), n + 10), verify + "Zip archive inconsistent"},
      {"stored, longer than its size", object_entry(stored(), n - 10), counted(n, n - 10)},
      {"stored with a wrong CRC", object_entry(stored(1), n), crc_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = dir / (c.name + ".zip");
    testing::WriteZip64(p, c.entries);
    ExpectOpenMessage(p, c.want);
    if (!c.want.empty()) continue;
    auto reader = OpenArchive(Context(), p);
    ASSERT_TRUE(reader) << reader.error().Text();
    auto stream = (*reader)->Object("files/a", "r2/000001", static_cast<int64_t>(n), "");
    ASSERT_TRUE(stream);
    EXPECT_EQ(ReadAll(**stream), object);
  }
}

// The objects' entries are read through two at a time: whichever damage is met first, the
// verdict names the first object in the manifest's order that fails, its listing or its data,
// as one pass through them in order would.
TEST_F(ArchiveTest, TheFirstDamagedObjectInTheManifestIsNamed) {
  constexpr size_t kObjects = 6;
  struct Case {
    std::string name;
    std::set<size_t> bad_data;    // objects whose entry has a wrong CRC-32
    std::optional<size_t> bad_size;  // the object whose size the manifest states wrong
    std::string want;
  };
  const std::string large_crc = "verify object entry r2/000001: zip: CRC error";
  const std::vector<Case> cases = {
      {"sound", {}, std::nullopt, ""},
      {"the long first and a short later one", {0, 3}, std::nullopt, large_crc},
      {"a short one, then a wrong size", {3}, 5, "verify object entry r2/000004: zip: CRC error"},
      {"a wrong size, then a short one", {4}, 1, "object entry r2/000002 has 1000 bytes, manifest says 999"},
      {"the long first, then a wrong size", {0}, 2, large_crc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = MinimalManifest();
    std::map<std::string, std::string> objects;
    for (size_t i = 0; i < kObjects; ++i) {
      const std::string entry = fmt::format("r2/{:06}", i + 1);
      // The first is long, so that the other thread meets any later damage before its end.
      std::string data(i == 0 ? 8 << 20 : 1000, static_cast<char>('a' + i));
      int64_t size = static_cast<int64_t>(data.size()) - (c.bad_size == i ? 1 : 0);
      m.r2.objects.push_back({fmt::format("files/{}", i), entry, size, ""});
      objects[entry] = std::move(data);
    }
    std::vector<RawEntry> entries = Entries(m, {}, objects);
    for (RawEntry& e : entries) {
      for (size_t i : c.bad_data) e.bad_crc |= e.name == fmt::format("r2/{:06}", i + 1);
    }
    const fs::path p = dir / (c.name + ".zip");
    WriteRawZip(p, entries);
    ExpectOpenMessage(p, c.want);
  }
}

// 42 stored objects of 100 MiB of zeros put the last object, the manifest and the central
// directory past 4 GiB. The file is sparse, so it takes almost no disk.
TEST_F(ArchiveTest, ArchivePastFourGiBOpens) {
  constexpr uint64_t kObject = 100u << 20;
  Manifest m = MinimalManifest();
  std::map<std::string, std::string> none;
  for (int i = 1; i <= 42; ++i) {
    std::string entry = fmt::format("r2/{:06d}", i);
    m.r2.objects.push_back({fmt::format("files/{}", i), entry, static_cast<int64_t>(kObject), ""});
    m.r2.bytes += static_cast<int64_t>(kObject);
  }
  std::vector<testing::Zip64Entry> entries;
  for (const RawEntry& e : Entries(m, {})) {
    if (e.name == "manifest.json") continue;
    entries.push_back(testing::AsZip64(e));
  }
  for (const R2Item& item : m.r2.objects) entries.push_back({.name = item.entry, .zero_bytes = kObject});
  entries.push_back(testing::AsZip64(Entries(m, {}).back()));
  testing::WriteZip64(path, entries);
  ASSERT_GT(fs::file_size(path), uint64_t{4} << 30);

  auto reader = OpenArchive(Context(), path);
  ASSERT_TRUE(reader) << reader.error().Text();
  EXPECT_EQ((*reader)->manifest(), m);
  auto last = (*reader)->Object("files/42", "r2/000042", static_cast<int64_t>(kObject), "");
  ASSERT_TRUE(last);
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  bool zeros = true;
  for (;;) {
    auto got = (*last)->Read(buf.data(), buf.size());
    ASSERT_TRUE(got) << got.error().Text();
    if (*got == 0) break;
    zeros = zeros && std::all_of(buf.begin(), buf.begin() + static_cast<long>(*got), [](char c) { return c == 0; });
    total += *got;
  }
  EXPECT_EQ(total, kObject);
  EXPECT_TRUE(zeros);
}

// Past 65,535 entries the classic end record cannot count them: the writer's archive of a bucket
// of many small objects still opens, and every entry is found.
TEST_F(ArchiveTest, MoreEntriesThanTheClassicEndRecordCounts) {
  constexpr int kObjects = 70000;
  Manifest m = MinimalManifest();
  auto writer = NewWriter(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->Table("butler", "", "state"));
  ASSERT_TRUE((*writer)->Table("channel", "", "__kv"));
  for (int i = 1; i <= kObjects; ++i) {
    R2Item item{fmt::format("files/{}", i), fmt::format("r2/{:06d}", i), 1, ""};
    MemoryStream body(std::string(1, static_cast<char>('a' + i % 26)));
    ASSERT_TRUE((*writer)->Object(item.key, item.entry, 1, "", body));
    m.r2.objects.push_back(std::move(item));
    m.r2.bytes += 1;
  }
  ASSERT_TRUE((*writer)->Finish(m));

  auto reader = OpenArchive(Context(), path);
  ASSERT_TRUE(reader) << reader.error().Text();
  EXPECT_EQ((*reader)->manifest(), m);
  auto last = (*reader)->Object("files/70000", "r2/070000", 1, "");
  ASSERT_TRUE(last);
  EXPECT_EQ(ReadAll(**last), std::string(1, static_cast<char>('a' + kObjects % 26)));
}

// Bytes that Deflate cannot shrink (xorshift64), so that the archive is as large as its objects.
class NoiseStream final : public ByteStream {
 public:
  NoiseStream(uint64_t seed, uint64_t size) : state_(seed | 1), left_(size) {}
  Expected<size_t> Read(char* buffer, size_t n) override {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, left_));
    for (size_t at = 0; at < k; at += sizeof state_) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      std::memcpy(buffer + at, &state_, std::min(sizeof state_, k - at));
    }
    left_ -= k;
    return k;
  }
  Status Close() override { return Ok(); }

 private:
  uint64_t state_;
  uint64_t left_;
};

// Past 4 GiB of entries and past 65,535 of them at once minizip writes the Zip64 end record
// itself: the writer's archive still opens with every check, and its entries past 4 GiB are found.
TEST_F(ArchiveTest, MoreEntriesThanTheClassicEndRecordCountsPastFourGiB) {
  constexpr uint64_t kLarge = 100u << 20;
  constexpr int kLargeObjects = 42;
  constexpr int kSmallObjects = 70000;
  Manifest m = MinimalManifest();
  auto writer = NewWriter(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->Table("butler", "", "state"));
  ASSERT_TRUE((*writer)->Table("channel", "", "__kv"));
  for (int i = 1; i <= kLargeObjects + kSmallObjects; ++i) {
    const bool large = i <= kLargeObjects;
    const int64_t size = large ? static_cast<int64_t>(kLarge) : 1;
    R2Item item{fmt::format("files/{}", i), fmt::format("r2/{:06d}", i), size, ""};
    Status wrote = Ok();
    if (large) {
      NoiseStream body(static_cast<uint64_t>(i), kLarge);
      wrote = (*writer)->Object(item.key, item.entry, size, "", body);
    } else {
      MemoryStream body(std::string(1, static_cast<char>('a' + i % 26)));
      wrote = (*writer)->Object(item.key, item.entry, size, "", body);
    }
    ASSERT_TRUE(wrote) << wrote.error().Text();
    m.r2.objects.push_back(std::move(item));
    m.r2.bytes += size;
  }
  ASSERT_TRUE((*writer)->Finish(m));

  // The case meant: minizip's own Zip64 end record, for a central directory past 4 GiB.
  {
    std::ifstream in(path, std::ios::binary);
    auto le = [](const unsigned char* p, int bytes) {
      uint64_t v = 0;
      for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
      return v;
    };
    unsigned char locator[20];
    in.seekg(-(20 + 22), std::ios::end);
    in.read(reinterpret_cast<char*>(locator), sizeof locator);
    ASSERT_EQ(le(locator, 4), 0x07064b50u);
    unsigned char record[56];
    in.seekg(static_cast<std::streamoff>(le(locator + 8, 8)));
    in.read(reinterpret_cast<char*>(record), sizeof record);
    ASSERT_TRUE(in);
    ASSERT_EQ(le(record, 4), 0x06064b50u);
    EXPECT_EQ(le(record + 32, 8), uint64_t{kLargeObjects + kSmallObjects + 3});
    EXPECT_GT(le(record + 48, 8), uint64_t{4} << 30);
  }

  auto reader = OpenArchive(Context(), path);
  ASSERT_TRUE(reader) << reader.error().Text();
  EXPECT_EQ((*reader)->manifest(), m);
  const int last = kLargeObjects + kSmallObjects;
  auto object = (*reader)->Object(fmt::format("files/{}", last), fmt::format("r2/{:06d}", last), 1, "");
  ASSERT_TRUE(object);
  EXPECT_EQ(ReadAll(**object), std::string(1, static_cast<char>('a' + last % 26)));
}

TEST_F(ArchiveTest, TableEntryLinesInRows) {
  Manifest m = MinimalManifest();
  auto entries = Entries(m, {});
  for (auto& e : entries) {
    if (e.name == "do/butler/state.jsonl") e.data = "{\"k\":\"a\"}\r\n{\"k\":\"b\"}\n";
  }
  m.durableObjects[0].rows["state"] = 2;
  entries.back().data = *EncodeManifest(m);
  WriteRawZip(path, entries);
  auto reader = OpenArchive(Context(), path);
  ASSERT_TRUE(reader) << reader.error().Text();
  std::vector<std::string> rows;
  ASSERT_TRUE((*reader)->Rows("butler", "", "state", 0, [&](std::span<const std::string> b) {
    rows.assign(b.begin(), b.end());
    return Ok();
  }));
  EXPECT_THAT(rows, ElementsAre("{\"k\":\"a\"}", "{\"k\":\"b\"}"));
}

TEST(ArchiveNames, EntryNames) {
  EXPECT_EQ(TableEntry("task", "t1", "messages"), "do/task/t1/messages.jsonl");
  EXPECT_EQ(TableEntry("butler", "", "state"), "do/butler/state.jsonl");
  EXPECT_EQ(TableEntry("channel", "", "__kv"), "do/channel/__kv.jsonl");
  EXPECT_EQ(*checkedObjectEntry(1), "r2/000001");
  EXPECT_EQ(*checkedObjectEntry(1000), "r2/001000");
  EXPECT_EQ(*checkedObjectEntry(999999), "r2/999999");
  for (int bad : {0, 1000000, -3}) {
    auto e = checkedObjectEntry(bad);
    ASSERT_FALSE(e);
    EXPECT_EQ(InvalidMessage(e.error()), fmt::format("artifact index {} is outside 1..999999", bad));
  }
}

}  // namespace
}  // namespace plumtide::backup
