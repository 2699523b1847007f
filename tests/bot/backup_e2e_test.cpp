// Export, restore and retry end to end: the real bot in workerd over https, installed into the
// Cloudflare API emulator, with the administration token made, stored and published by the real
// publish service. Rows of every cell type, key-value entries and bucket objects with content
// types go out into an archive and come back byte for byte; a restore page that fails half-way
// (the bot's test hook) leaves the journal "failed", and both kinds of retry finish the job.
#include <sstream>

#include "backup/admin_client.h"
#include "backup/archive.h"
#include "backup/checks.h"
#include "backup/operations.h"
#include "base/encoding.h"
#include "bot_fixture.h"
#include "deployment/journal.h"
#include "deployment/publish.h"
#include "modelcatalog/modelcatalog.h"
#include "support/byte_streams.h"
#include "support/keychain/memory_keychain.h"

namespace plumtide::bottest {
namespace {

namespace fs = std::filesystem;
using backup::TableSchema;
using plumtide::testing::MemoryStream;

const TableSchema kTasks{"tasks", "CREATE TABLE tasks (id TEXT PRIMARY KEY, title TEXT)", false};
const TableSchema kCells{"cells", "CREATE TABLE cells (n INTEGER, v, note TEXT NOT NULL DEFAULT '')", false};
const TableSchema kPairs{"pairs", "CREATE TABLE pairs (k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID", true};
const TableSchema kKV{"__kv", "", false};
const std::vector<std::string> kCellIndexes{"CREATE UNIQUE INDEX cells_n ON cells(n)"};

// Every row of an archive and every object's bytes, as text.
std::string ArchiveText(const fs::path& path) {
  auto reader = backup::OpenArchive(Background(), path);
  EXPECT_TRUE(reader.has_value()) << (reader ? "" : reader.error().Text());
  if (!reader) return "";
  std::ostringstream out;
  const backup::Manifest& m = (*reader)->manifest();
  out << "release " << m.release << " worker " << m.workerName << "\n";
  for (const auto& object : m.durableObjects) {
    out << object.kind << "/" << object.id << "\n";
    for (const auto& index : object.schema.indexes) out << "  index " << index << "\n";
    for (const auto& table : object.schema.tables) {
      out << "  " << table.name << " [" << table.create << "] " << table.withoutRowid << " "
          << object.rows.at(table.name) << "\n";
      auto st = (*reader)->Rows(object.kind, object.id, table.name, 0, [&](std::span<const std::string> rows) {
        for (const auto& r : rows) out << "    " << r << "\n";
        return Ok();
      });
      EXPECT_TRUE(st) << st.error().Text();
    }
  }
  for (const auto& item : m.r2.objects) {
    auto stream = (*reader)->Object(item.key, item.entry, item.size, item.contentType);
    EXPECT_TRUE(stream.has_value());
    if (!stream) continue;
    std::string data;
    char buf[65536];
    for (;;) {
      auto n = (*stream)->Read(buf, sizeof buf);
      EXPECT_TRUE(n.has_value());
      if (!n || *n == 0) break;
      data.append(buf, *n);
    }
    EXPECT_TRUE((*stream)->Close());
    out << "r2 " << item.key << " " << item.contentType << " " << item.size << " " << encoding::Sha256Hex(data)
        << "\n";
  }
  out << "oversized " << m.r2.oversized.size() << "\n";
  return out.str();
}

class BackupE2ETest : public BotTest {
 protected:
  void SetUp() override {
    BotTest::SetUp();
    ASSERT_TRUE(modelcatalog::LoadBuiltin());
    config_json = R"J({"schemaVersion":1,"owner":{"telegramUserIds":[7]},"models":{)J"
                  R"J("butler":{"provider":"workers-ai","id":"@cf/openai/gpt-oss-120b"},)J"
                  R"J("task":{"provider":"workers-ai","id":"@cf/openai/gpt-oss-20b"}},"mcpServers":[]})J";
    host_options.test_hooks = hooks;
    ASSERT_NO_FATAL_FAILURE(Install());
    char tmpl[] = "/tmp/plumtide-backup-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    auto journal_store = deployment::NewJournal(dir / "journal");
    ASSERT_TRUE(journal_store);
    keychain = std::make_shared<plumtide::testing::MemoryKeychain>();
    creds = platform::NewCredentialStore(keychain, "com.plumtide.bot.dev");
    publish = deployment::NewServiceWithLocker(deployment::NewClientPublishAPI(client),
                                               std::make_shared<deployment::Journal>(std::move(*journal_store)),
                                               creds, deployment::BundleOf(package), nullptr, locker);
    tokens = std::make_shared<botadmin::AdminTokens>(botadmin::TokenDeps{
        botadmin::NewClientSnapshotReader(client), botadmin::NewServicePublisher(publish), creds, nullptr});
    auto rj = backup::NewRestoreJournal(dir / "restore");
    ASSERT_TRUE(rj);
    journal = std::make_unique<backup::RestoreJournal>(std::move(*rj));
    deps.Token = tokens;
    deps.HTTP = std::make_shared<http::Client>(this->http);
    deps.Locker = locker;
    deps.ReadyTimeout = std::chrono::seconds(30);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
    BotTest::TearDown();
  }

  // The token is made and published, and the new version is live.
  backup::AdminClient Admin(const std::string& op) {
    auto token = botadmin::EnsureAdminToken(Background(), *tokens, kAccount, kWorker);
    EXPECT_TRUE(token.has_value()) << (token ? "" : token.error().Text());
    EXPECT_TRUE(Live());
    return backup::NewAdminClient(host->BaseURL(), token ? token->Token : "", op, &this->http);
  }

  // Replaces one object's tables under the client's lease (one restore page per table with rows).
  void Put(const backup::AdminClient& admin, const std::string& kind, const std::string& id,
           const std::vector<std::pair<TableSchema, std::vector<std::string>>>& tables,
           const std::vector<std::string>& indexes = {}) {
    std::vector<TableSchema> schema;
    for (const auto& [t, rows] : tables) schema.push_back(t);
    ASSERT_TRUE(admin.RestoreReset(Background(), kind, id));
    ASSERT_TRUE(admin.RestoreBegin(Background(), kind, id, schema, indexes));
    for (const auto& [t, rows] : tables) {
      if (rows.empty()) continue;
      auto st = admin.RestorePage(Background(), kind, id, t, rows);
      ASSERT_TRUE(st) << st.error().Text();
    }
    ASSERT_TRUE(admin.RestoreCommit(Background(), kind, id, schema, indexes));
    ASSERT_TRUE(admin.RestoreReset(Background(), kind, id));
  }
  void PutObject(const backup::AdminClient& admin, const std::string& key, const std::string& data,
                 const std::string& content_type) {
    MemoryStream s(data);
    auto st = admin.PutObject(Background(), key, static_cast<int64_t>(data.size()), content_type, s);
    ASSERT_TRUE(st) << st.error().Text();
  }

  // Three restore pages: the butler's task list, the task's cells, the channel's store.
  void Seed() {
    backup::AdminClient admin = Admin("op-seed0000000000000000000000000000");
    ASSERT_TRUE(admin.Acquire(Background(), "restore"));
    Put(admin, "butler", "", {{kTasks, {R"J({"__rowid":1,"id":"t1","title":"first"})J"}}});
    if (HasFatalFailure()) return;
    Put(admin, "task", "t1",
                                {{kCells,
                                  {R"J({"__rowid":1,"n":1,"v":"héllo \"x\" ✓","note":"text"})J",
                                   R"J({"__rowid":2,"n":2,"v":null,"note":"null"})J",
                                   R"J({"__rowid":3,"n":3,"v":-9007199254740991,"note":"int"})J",
                                   R"J({"__rowid":4,"n":4,"v":{"$int":"9223372036854775807"},"note":"big"})J",
                                   R"J({"__rowid":5,"n":5,"v":{"$real":"0.30000000000000004"},"note":"real"})J",
                                   R"J({"__rowid":6,"n":6,"v":{"$blob":"AAECA/7/"},"note":"blob"})J",
                                   R"J({"__rowid":{"$int":"9007199254740993"},"n":7,"v":"","note":"rowid"})J"}},
                                 {kPairs, {}},
                                 {kKV, {}}},
                                kCellIndexes);
    if (HasFatalFailure()) return;
    Put(admin, "channel", "", {{kKV, {R"J({"key":"active","value":"\"telegram\""})J"}}});
    if (HasFatalFailure()) return;
    PutObject(admin, "photos/a.png", std::string(70000, '\x89'), "image/png");
    PutObject(admin, "notes/b.txt", "plain words\n", "text/plain; charset=utf-8");
    PutObject(admin, "raw.bin", std::string("\x00\x01\x02", 3), "");
    ASSERT_TRUE(admin.Release(Background()));
  }

  // Changes rows and objects without a restore page: the channel's store is emptied, an object
  // is replaced, one deleted and one added.
  void Change(int extra_pages) {
    backup::AdminClient admin = Admin("op-change000000000000000000000000000");
    ASSERT_TRUE(admin.Acquire(Background(), "restore"));
    Put(admin, "channel", "", {{kKV, {}}});
    if (HasFatalFailure()) return;
    for (int i = 0; i < extra_pages; ++i) {
      Put(admin, "task", "t1",
                                  {{kCells, {fmt::format(R"J({{"__rowid":1,"n":{},"v":"changed","note":""}})J", i)}}});
    if (HasFatalFailure()) return;
    }
    PutObject(admin, "photos/a.png", "tiny", "image/webp");
    ASSERT_TRUE(admin.DeleteObject(Background(), "notes/b.txt"));
    PutObject(admin, "new.json", "{}", "application/json");
    ASSERT_TRUE(admin.Release(Background()));
  }

  Expected<backup::Manifest> ExportTo(const std::string& name) {
    return backup::Export(Background(), kAccount, kWorker, dir / name, deps);
  }

  // The fifth restore page since workerd (re)started fails once.
  std::string hooks = R"J({"pageRows":2,"listLimit":2,"failRestorePage":5})J";
  fs::path dir;
  std::shared_ptr<plumtide::testing::MemoryKeychain> keychain;
  std::shared_ptr<platform::CredentialStore> creds;
  std::shared_ptr<deployment::TargetLocker> locker = deployment::NewTargetLocker();
  std::shared_ptr<deployment::Service> publish;
  std::shared_ptr<botadmin::AdminTokens> tokens;
  std::unique_ptr<backup::RestoreJournal> journal;
  backup::Deps deps;
};

TEST_F(BackupE2ETest, ExportRestoreAndRetryComeBackByteForByte) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  auto first = ExportTo("first.zip");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->release, package.Version());
  EXPECT_EQ(first->r2.objects.size(), 3u);
  const std::string seeded = ArchiveText(dir / "first.zip");
  ASSERT_NE(seeded.find("héllo"), std::string::npos) << seeded;

  // Changed, then restored: the fifth restore page (the channel's) fails half-way.
  ASSERT_NO_FATAL_FAILURE(Change(0));
  Status failed = backup::Restore(Background(), *journal, kAccount, kWorker, dir / "first.zip", dir / "snapshots", deps);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("restore page failed by the test hook"), std::string::npos)
      << failed.error().Text();
  auto record = journal->Pending();
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_EQ((*record)->State, "failed");
  EXPECT_EQ((*record)->FailureCode, "BACKUP_INVALID");
  const fs::path changed_snapshot = (*record)->SnapshotPath;
  ASSERT_TRUE(fs::exists(changed_snapshot));
  const std::string changed = ArchiveText(changed_snapshot);
  ASSERT_NE(changed, seeded);

  // Retry from the backup takes the lease the failed attempt left and finishes.
  ASSERT_TRUE(backup::Retry(Background(), *journal, false, deps));
  EXPECT_FALSE(journal->Pending()->has_value());
  auto second = ExportTo("second.zip");
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(ArchiveText(dir / "second.zip"), seeded);

  // Once more, after a new version restarted the bot (its hook counts again): the fifth page,
  // now the butler's, fails; the retry from the snapshot puts the changed data back.
  ASSERT_TRUE(botadmin::RepublishAdminToken(Background(), *tokens, kAccount, kWorker));
  ASSERT_TRUE(Live());
  ASSERT_NO_FATAL_FAILURE(Change(2));
  const auto before_restore = ExportTo("before.zip");
  ASSERT_TRUE(before_restore.has_value()) << before_restore.error().Text();
  const std::string live_before = ArchiveText(dir / "before.zip");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a snapshot name of its own
  failed = backup::Restore(Background(), *journal, kAccount, kWorker, dir / "first.zip", dir / "snapshots", deps);
  ASSERT_FALSE(failed);
  record = journal->Pending();
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_EQ((*record)->State, "failed");
  ASSERT_TRUE(backup::Retry(Background(), *journal, true, deps));
  EXPECT_FALSE(journal->Pending()->has_value());
  auto third = ExportTo("third.zip");
  ASSERT_TRUE(third.has_value()) << third.error().Text();
  EXPECT_EQ(ArchiveText(dir / "third.zip"), live_before);
}

// The bot with its own page sizes and no failing page.
class BackupShapesE2ETest : public BackupE2ETest {
 protected:
  BackupShapesE2ETest() { hooks = "{}"; }
};

// Every shape the bot holds goes out into an archive that Inspect takes and comes back whole
// through a restore: every cell type, emoji and a cut emoji, an empty table, 200,000 rows, a task
// listed twice. A real column named rowid, which the bot holds but the archive checks refuse,
// never gives a saved archive: the export fails with the check's text and leaves no file. A
// statement with one of the refused words cannot be put into the bot at all.
TEST_F(BackupShapesE2ETest, EveryShapeGoesOutAndComesBack) {
  const TableSchema kMany{"many", "CREATE TABLE many (chat INTEGER NOT NULL, text TEXT)", false};
  const TableSchema kEmpty{"empty", "CREATE TABLE empty (a TEXT)", false};
  {
    backup::AdminClient admin = Admin("op-seed0000000000000000000000000000");
    ASSERT_TRUE(admin.Acquire(Background(), "restore"));
    // A task list without a key may name a task twice; Info then lists it twice.
    const TableSchema kListedTasks{"tasks", "CREATE TABLE tasks (id TEXT, title TEXT)", false};
    const TableSchema kBots{"bots", "CREATE TABLE bots (id TEXT PRIMARY KEY)", false};
    ASSERT_NO_FATAL_FAILURE(Put(admin, "butler", "",
                                {{kListedTasks, {R"J({"__rowid":1,"id":"t1","title":"first"})J",
                                                 R"J({"__rowid":2,"id":"t1","title":"again"})J"}},
                                 {kBots, {R"J({"__rowid":1,"id":"b1"})J"}}}));
    auto info = admin.Info(Background());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->taskIds, (std::vector<std::string>{"t1", "t1"}));
    std::vector<std::string> many;
    for (int i = 0; i < 200000; ++i) {
      many.push_back(fmt::format(R"J({{"__rowid":{},"chat":{},"text":"message {} 😀"}})J", i + 1, i % 97, i));
    }
    ASSERT_NO_FATAL_FAILURE(Put(admin, "task", "t1",
                                {{kCells,
                                  {R"J({"__rowid":1,"n":1,"v":"héllo \"x\" ✓ 😀","note":"text"})J",
                                   R"J({"__rowid":2,"n":2,"v":null,"note":"null"})J",
                                   R"J({"__rowid":3,"n":3,"v":-9007199254740991,"note":"int"})J",
                                   R"J({"__rowid":4,"n":4,"v":{"$int":"-9223372036854775808"},"note":"big"})J",
                                   R"J({"__rowid":5,"n":5,"v":{"$real":"1e300"},"note":"real"})J",
                                   R"J({"__rowid":6,"n":6,"v":{"$blob":""},"note":"empty blob"})J",
                                   R"J({"__rowid":7,"n":7,"v":"\ud83d","note":"cut emoji"})J"}},
                                 {kPairs, {R"J({"k":"a","v":{"$blob":"AAECA/7/"}})J"}},
                                 {kEmpty, {}},
                                 {kMany, {}},
                                 {kKV, {R"J({"key":"cut","value":"\"\\ud83d\""})J",
                                        R"J({"key":"emoji","value":"{\"e\":\"😀\",\"n\":[1,2.5,null]}"})J"}}},
                                kCellIndexes));
    // The 200,000 rows in pages of at most 1 MiB, as a restore sends them.
    ASSERT_TRUE(admin.RestoreBegin(Background(), "bot", "b1", {kMany}, {}));
    for (size_t at = 0; at < many.size();) {
      std::vector<std::string> page;
      size_t bytes = 0;
      for (; at < many.size() && bytes < (1 << 20); ++at) {
        bytes += many[at].size();
        page.push_back(many[at]);
      }
      auto st = admin.RestorePage(Background(), "bot", "b1", kMany, page);
      ASSERT_TRUE(st) << st.error().Text();
    }
    ASSERT_TRUE(admin.RestoreCommit(Background(), "bot", "b1", {kMany}, {}));
    ASSERT_TRUE(admin.RestoreReset(Background(), "bot", "b1"));
    ASSERT_NO_FATAL_FAILURE(Put(admin, "channel", "", {{kKV, {R"J({"key":"active","value":"\"telegram\""})J"}}}));
    PutObject(admin, "photos/😀.png", std::string(70000, '\x89'), "image/png");
    ASSERT_TRUE(admin.Release(Background()));
  }
  auto first = ExportTo("first.zip");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  std::vector<std::string> order;
  for (const auto& o : first->durableObjects) order.push_back(o.kind + "/" + o.id);
  EXPECT_EQ(order, (std::vector<std::string>{"task/t1", "bot/b1", "channel/", "butler/"}));
  EXPECT_EQ(first->durableObjects[1].rows.at("many"), 200000);
  auto inspected = backup::Inspect(Background(), dir / "first.zip");
  ASSERT_TRUE(inspected.has_value()) << inspected.error().Text();
  EXPECT_EQ(*inspected, *first);
  const std::string seeded = ArchiveText(dir / "first.zip");
  EXPECT_NE(seeded.find(R"J({"key":"cut","value":"\"\\ud83d\""})J"), std::string::npos) << seeded.substr(0, 4000);
  EXPECT_NE(seeded.find("  many [" + kMany.create + "] 0 0\n"), std::string::npos);
  EXPECT_NE(seeded.find("  empty [" + kEmpty.create + "] 0 0\n"), std::string::npos);
  EXPECT_NE(seeded.find(R"J("text":"message 199999 😀")J"), std::string::npos);

  // Changed, restored, exported again: the same archive content.
  ASSERT_NO_FATAL_FAILURE(Change(1));
  Status restored = backup::Restore(Background(), *journal, kAccount, kWorker, dir / "first.zip", dir / "snapshots", deps);
  ASSERT_TRUE(restored) << restored.error().Text();
  auto second = ExportTo("second.zip");
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(ArchiveText(dir / "second.zip"), seeded);

  // A real column named rowid: the bot holds and restores it under another name of the rowid,
  // the archive's checks refuse it, so the export fails with the check's text and saves nothing.
  {
    backup::AdminClient admin = Admin("op-shape000000000000000000000000000");
    ASSERT_TRUE(admin.Acquire(Background(), "restore"));
    const TableSchema ids{"ids", "CREATE TABLE ids (rowid TEXT, v TEXT)", false};
    ASSERT_NO_FATAL_FAILURE(Put(admin, "task", "t1", {{ids, {R"J({"__rowid":1,"rowid":"a","v":"b"})J"}}}));
    // A statement holding a word the checks refuse cannot be put in at all: the bot keeps the
    // same rule.
    const TableSchema links{"links", "CREATE TABLE links (attachment_url TEXT)", false};
    auto begun = admin.RestoreBegin(Background(), "task", "t2", {links}, {});
    ASSERT_FALSE(begun);
    EXPECT_NE(begun.error().Text().find("contains ATTACH"), std::string::npos) << begun.error().Text();
    ASSERT_TRUE(admin.Release(Background()));
    auto refused = ExportTo("refused.zip");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(),
              "BACKUP_INVALID: task t1: table entry do/task/t1/ids.jsonl: column rowid hides the rowid of the table; "
              "such a table cannot be restored");
    for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename().string().find("refused"), std::string::npos);
  }
}

}  // namespace
}  // namespace plumtide::bottest
