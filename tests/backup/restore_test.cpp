// Restore and Retry against the scripted administration server: the data replaced in its order,
// the pre-restore snapshot, the journal through failure and retry, the lease left held for a
// retry, and the checks that stop a restore before anything of the bot is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <optional>

#include <fmt/format.h>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "backup/archive.h"
#include "backup/checks.h"
#include "backup/lease_record.h"
#include "base/files.h"
#include "support/file_ops_recorder.h"
#include "ops_fixture.h"

namespace plumtide::backup::testing {
namespace {

using namespace std::chrono_literals;

adminemu::Table Messages(std::vector<std::string> rows) {
  return adminemu::Table{"messages", "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT)", false,
                         std::move(rows)};
}

// What the backup holds.
void SeedBackup(adminemu::State& s) {
  s.objects["task/t1"] = {{Messages({R"({"__rowid":1,"id":1,"body":"from backup"})"})}, {}};
  s.objects["task/t9"] = {{Messages({R"({"__rowid":5,"id":5,"body":"archived only"})"})}, {}};
  s.objects["channel"].tables[0].rows = {R"({"key":"active","value":"\"telegram\""})"};
  s.bucket = {{"keep.txt", {"backup bytes", "text/plain"}}, {"img.png", {std::string(3000, 'p'), "image/png"}}};
}

// What lives in the bot before the restore.
void SeedLive(adminemu::State& s) {
  s.objects.erase("task/t9");
  s.objects["task/t1"] = {{Messages({R"({"__rowid":1,"id":1,"body":"live"})", R"({"__rowid":2,"id":2,"body":"x"})"})}, {}};
  s.objects["task/t2"] = {{Messages({R"({"__rowid":1,"id":1,"body":"live only"})"})}, {}};
  s.objects["channel"].tables[0].rows = {R"({"key":"active","value":"\"wechat\""})"};
  s.bucket = {{"keep.txt", {"live bytes", "text/markdown"}}, {"stray.bin", {"zz", ""}}};
}

// The bot's data as text: objects with tables (emptied ones left out) and bucket objects.
std::string Render(const adminemu::State& s) {
  std::ostringstream out;
  for (const auto& [key, object] : s.objects) {
    if (object.tables.empty()) continue;
    out << key << "\n";
    for (const auto& t : object.tables) {
      out << "  " << t.name << " " << t.create << "\n";
      for (const auto& r : t.rows) out << "    " << r << "\n";
    }
    for (const auto& i : object.indexes) out << "  index " << i << "\n";
  }
  for (const auto& [key, o] : s.bucket) out << "r2 " << key << " " << o.contentType << " " << o.data << "\n";
  return out.str();
}

// Writes the archive again with its manifest changed by `change`, every entry copied as it was.
void RewriteArchive(const fs::path& path, const std::function<void(Manifest&)>& change) {
  const fs::path copy = path.string() + ".orig";
  fs::rename(path, copy);
  auto reader = OpenArchive(Background(), copy);
  ASSERT_TRUE(reader.has_value()) << reader.error().Text();
  auto writer = NewWriter(path);
  ASSERT_TRUE(writer.has_value()) << writer.error().Text();
  Manifest m = (*reader)->manifest();
  for (const DOManifest& object : m.durableObjects) {
    for (const TableSchema& t : object.schema.tables) {
      auto table = (*writer)->Table(object.kind, object.id, t.name);
      ASSERT_TRUE(table.has_value());
      ASSERT_TRUE((*reader)->Rows(object.kind, object.id, t.name, 0,
                                  [&](std::span<const std::string> rows) { return (*table)->Append(rows); }));
    }
  }
  for (const R2Item& item : m.r2.objects) {
    auto stream = (*reader)->Object(item.key, item.entry, item.size, item.contentType);
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE((*writer)->Object(item.key, item.entry, item.size, item.contentType, **stream));
  }
  change(m);
  ASSERT_TRUE((*writer)->Finish(m));
  fs::remove(copy);
}

class RestoreTest : public ::testing::Test {
 public:
  // Exports the backup state into backup.zip, then puts the live state in place.
  void SetUp() override {
    w.server.WithState(SeedBackup);
    auto exported = Export(Background(), kTarget.AccountID, kTarget.ScriptName, w.Archive(), w.deps);
    ASSERT_TRUE(exported.has_value()) << exported.error().Text();
    backup_text = Render(w.server.Snapshot());
    w.server.WithState(SeedLive);
    live_text = Render(w.server.Snapshot());
    w.server.ClearRequests();
    {
      std::lock_guard lock(w.mu);
      w.progress.clear();
    }
  }
  Status RunRestore(const Context& ctx = Background()) {
    return Restore(ctx, *w.journal, kTarget.AccountID, kTarget.ScriptName, w.Archive(), w.Snapshots(), w.deps);
  }
  std::vector<fs::path> SnapshotFiles() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(w.Snapshots(), ec)) out.push_back(e.path());
    return out;
  }
  int RestoreCalls() const {
    int n = 0;
    for (const auto& r : w.server.requests()) {
      n += (r.path.starts_with("/admin/restore/") || (r.path == "/admin/r2/object" && r.method != "GET")) ? 1 : 0;
    }
    return n;
  }

  OpsWorld w;
  std::string backup_text;
  std::string live_text;
};

TEST_F(RestoreTest, ReplacesTheDataAndKeepsASnapshotOfWhatWasLive) {
  ASSERT_NE(backup_text, live_text);
  ASSERT_TRUE(RunRestore());
  EXPECT_EQ(Render(w.server.Snapshot()), backup_text);
  // The live-only task was cleared: reset, begin without tables, reset.
  auto requests = w.server.requests();
  std::vector<std::string> t2;
  for (const auto& r : requests) {
    if (r.Query("id") == "t2" && r.path.starts_with("/admin/restore/")) t2.push_back(r.method + " " + r.path);
  }
  EXPECT_EQ(t2, (std::vector<std::string>{"POST /admin/restore/reset", "POST /admin/restore/begin",
                                          "POST /admin/restore/reset"}));
  EXPECT_EQ(w.Count("DELETE", "/admin/r2/object"), 1);
  // Tasks come first, the butler last.
  std::vector<std::string> begun;
  for (const auto& r : requests) {
    if (r.path == "/admin/restore/commit") begun.push_back(r.Query("do") + "/" + r.Query("id"));
  }
  EXPECT_EQ(begun, (std::vector<std::string>{"task/t1", "task/t9", "channel/", "butler/"}));

  // The snapshot is a readable archive of what was live; the journal is gone; the lease is back.
  auto snaps = SnapshotFiles();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_TRUE(snaps[0].filename().string().starts_with("pre-restore-" + kTarget.ScriptName + "-2027011"));
  EXPECT_EQ(snaps[0].extension(), ".zip");
  auto snapshot = Inspect(Background(), snaps[0]);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Text();
  std::vector<std::string> keys;
  for (const auto& o : snapshot->r2.objects) keys.push_back(o.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"keep.txt", "stray.bin"}));
  EXPECT_FALSE(w.journal->Pending()->has_value());
  EXPECT_EQ(w.Count("POST", "/admin/maintenance/release"), 1);
  EXPECT_TRUE(w.server.Snapshot().lease_op.empty());

  auto seen = w.Seen();
  for (const auto& p : seen) EXPECT_EQ(p.op, "restore");
  EXPECT_EQ(seen.front().phase, "preparing");
  EXPECT_EQ(seen.back(), (Progress{"restore", "finishing", 4, 3, 2, 2}));
}

TEST_F(RestoreTest, FailureHalfWayIsJournalledAndRetried) {
  // The tables are back; the first object fails.
  w.server.Script("PUT", "/admin/r2/object", CodedAnswer(500, "", "disk full"));
  Status st = RunRestore();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "BACKUP_INVALID: disk full");
  auto record = w.journal->Pending();
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_EQ((*record)->State, "failed");
  EXPECT_EQ((*record)->FailureCode, "BACKUP_INVALID");
  EXPECT_EQ((*record)->Target, kTarget);
  EXPECT_EQ((*record)->BackupPath, w.Archive().string());
  ASSERT_EQ(SnapshotFiles().size(), 1u);
  EXPECT_EQ((*record)->SnapshotPath, SnapshotFiles()[0].string());
  // The lease stays with the failed restore's id.
  EXPECT_EQ(w.Count("POST", "/admin/maintenance/release"), 0);
  EXPECT_EQ(w.server.Snapshot().lease_op, (*record)->OperationID);
  // A new restore is refused while the record stands, before the archive is looked at.
  Status again = Restore(Background(), *w.journal, kTarget.AccountID, kTarget.ScriptName, "/no/such.zip",
                         w.Snapshots(), w.deps);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            "RESTORE_PENDING: an earlier restore is unfinished; retry it before starting another");

  // Retry from the backup takes the lease over at once and completes.
  w.server.ClearRequests();
  ASSERT_TRUE(Retry(Background(), *w.journal, false, w.deps));
  EXPECT_EQ(Render(w.server.Snapshot()), backup_text);
  EXPECT_FALSE(w.journal->Pending()->has_value());
  auto requests = w.server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(w.Count("POST", "/admin/maintenance/acquire"), 1);
  for (const auto& r : requests) {
    if (r.path == "/admin/maintenance/acquire") {
      EXPECT_NE(r.body.find((*record)->OperationID), std::string::npos);
    }
  }
  EXPECT_EQ(SnapshotFiles().size(), 1u);  // no new snapshot
  EXPECT_TRUE(w.server.Snapshot().lease_op.empty());
}

// An object entry that cannot be opened once the checks have passed (the archive changed under
// the restore) fails the restore at that object: every object before it is written and counted
// in the journal, and nothing after it is sent.
TEST_F(RestoreTest, AnObjectThatCannotBeOpenedFailsAfterTheOnesBeforeItAreWritten) {
  std::vector<R2Item> objects;
  {
    auto archive = OpenArchive(Background(), w.Archive());
    ASSERT_TRUE(archive.has_value()) << archive.error().Text();
    objects = (*archive)->manifest().r2.objects;
  }
  ASSERT_EQ(objects.size(), 2u);
  bool spoiled = false;
  w.deps.Progress = [&](const Progress& p) {
    // Once the data phase reaches the bucket: the second object's local header is spoilt.
    if (spoiled || p.phase != "objects" || w.Count("POST", "/admin/restore/commit") == 0) return;
    spoiled = true;
    std::fstream zip(w.Archive(), std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(zip)), std::istreambuf_iterator<char>());
    const size_t name = bytes.find(objects[1].entry);
    ASSERT_NE(name, std::string::npos);
    zip.seekp(static_cast<std::streamoff>(name - 30));  // the header's signature
    zip.write("\0\0\0\0", 4);
  };
  Status st = RunRestore();
  ASSERT_TRUE(spoiled);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("open object entry " + objects[1].entry), std::string::npos) << st.error().Text();
  auto record = w.journal->Pending();
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_EQ((*record)->State, "failed");
  EXPECT_EQ((*record)->Resume.BucketObjects, 1);
  const adminemu::State backup = [] {
    adminemu::State s = adminemu::MinimalState();
    SeedBackup(s);
    return s;
  }();
  const adminemu::State bot = w.server.Snapshot();
  ASSERT_TRUE(bot.bucket.contains(objects[0].key));
  EXPECT_EQ(bot.bucket.at(objects[0].key).data, backup.bucket.at(objects[0].key).data);
  int puts = 0;
  for (const auto& r : w.server.requests()) puts += r.path == "/admin/r2/object" && r.method == "PUT" ? 1 : 0;
  EXPECT_EQ(puts, 1);
}

TEST_F(RestoreTest, RetryFromTheSnapshotPutsTheLiveDataBack) {
  w.server.Script("POST", "/admin/restore/page", CodedAnswer(409, "MAINTENANCE_REQUIRED", "lease lost"));
  Status st = RunRestore();
  ASSERT_FALSE(st);
  EXPECT_EQ(w.journal->Pending()->value().FailureCode, "MAINTENANCE_REQUIRED");
  ASSERT_TRUE(Retry(Background(), *w.journal, true, w.deps));
  EXPECT_EQ(Render(w.server.Snapshot()), live_text);
  EXPECT_FALSE(w.journal->Pending()->has_value());
  EXPECT_EQ(SnapshotFiles().size(), 1u);
}

// A restore stopped half-way, by the end of its context or by a crash that leaves the journal
// "running" and the lease live, is brought to a whole restore by Retry: the bot holds exactly the
// backup's data and nothing of the attempt is left (journal, lease, lease record, temporary files).
TEST_F(RestoreTest, StoppedHalfWayThenRetriedToAWholeRestore) {
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "crash leaves running" : "cut off by its context");
    if (crash) {
      // The bot as it was before the first round.
      w.server.WithState([](adminemu::State& s) { s = adminemu::MinimalState(); });
      SetUp();
    }
    auto cut = WithCancel(Background());
    w.deps.Progress = [&](const Progress&) {
      // Once the data phase has written its first object whole.
      if (fs::exists(w.journal->path()) && w.Count("POST", "/admin/restore/commit") >= 1) cut.cancel();
    };
    Status st = RunRestore(cut.ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kErrCanceled)) << st.error().Text();
    auto record = w.journal->Pending();
    ASSERT_TRUE(record.has_value() && record->has_value());
    RestoreRecord stopped = **record;
    EXPECT_EQ(stopped.State, "failed");
    EXPECT_EQ(stopped.FailureCode, "BACKUP_INVALID");
    EXPECT_EQ(stopped.Resume, (RestoreResume{w.Archive().string(), 1, 0, w.deps.now()})) << "task t1 was written";
    EXPECT_NE(Render(w.server.Snapshot()), backup_text);
    if (crash) {
      // The process died before it could mark the attempt failed.
      stopped.State = "running";
      stopped.FailureCode.clear();
      ASSERT_TRUE(w.journal->Save(stopped));
    }
    EXPECT_EQ(w.server.Snapshot().lease_op, stopped.OperationID);

    // The next start leaves the unfinished restore's lease alone.
    ASSERT_TRUE(ReleaseDeadLease(Background(), *w.journal, w.deps));
    EXPECT_EQ(w.server.Snapshot().lease_op, stopped.OperationID);

    w.deps.Progress = nullptr;
    w.server.ClearRequests();
    ASSERT_TRUE(Retry(Background(), *w.journal, false, w.deps));
    EXPECT_EQ(Render(w.server.Snapshot()), backup_text);
    EXPECT_FALSE(w.journal->Pending()->has_value());
    EXPECT_TRUE(w.server.Snapshot().lease_op.empty());
    EXPECT_FALSE(fs::exists(w.journal->leaseFile()));
    // Task t1 was whole before the stop and is not written again.
    for (const auto& r : w.server.requests()) {
      EXPECT_FALSE(r.path == "/admin/restore/begin" && r.Query("id") == "t1") << r.raw_query;
    }
    std::vector<std::string> left;
    for (const fs::path& folder : {w.Snapshots(), w.journal->path().parent_path()}) {
      for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename());
    }
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with("pre-restore-")) << left[0];
    fs::remove_all(w.Snapshots());
  }
}

// Each attempt stops at its limit after writing one more object; each retry goes on where the
// journal says the last one stopped, so the restore ends, and nothing is written twice.
TEST_F(RestoreTest, ARestoreLongerThanItsLimitEndsOverRetries) {
  auto writes = [&] {
    int n = 0;
    for (const auto& r : w.server.requests()) {
      n += (r.path == "/admin/restore/commit" || (r.path == "/admin/r2/object" && r.method == "PUT")) ? 1 : 0;
    }
    return n;
  };
  int attempts = 0;
  Status st = Fail(NewError("not run"));
  for (; attempts < 12 && !st; ++attempts) {
    auto limit = WithCancel(Background());
    const int before = writes();
    w.deps.Progress = [&](const Progress&) {
      if (fs::exists(w.journal->path()) && writes() > before) limit.cancel();
    };
    st = attempts == 0 ? RunRestore(limit.ctx) : Retry(limit.ctx, *w.journal, false, w.deps);
  }
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Render(w.server.Snapshot()), backup_text);
  EXPECT_EQ(writes(), 6) << "four objects and two bucket objects, each once";
  EXPECT_GE(attempts, 5);
  EXPECT_FALSE(w.journal->Pending()->has_value());
}

// A retry goes on from the journal's point only while the failed attempt's lease held without a
// break until the retry took it over. Once it ran out, the bot went back to work on what was
// written, and the retry writes every object again. What counts is the last renewal the bot
// answered, not the failure's time; a journal of an earlier version names none.
TEST_F(RestoreTest, ARetryGoesOnFromItsPointOnlyWhileTheLeaseHeldThroughout) {
  struct Case {
    std::string name;
    std::chrono::seconds unrenewed;  // from the lease's last renewal to the failure
    std::chrono::seconds waited;     // from the failure to the retry
    bool older_journal;
    bool resumes;
  };
  const std::vector<Case> cases = {
      {"retried at once", 0s, 0s, false, true},
      {"retried within the lease", 0s, 9min + 59s, false, true},
      {"retried once the lease ran out", 0s, 10min, false, false},
      {"failed long after the last renewal, retried soon after", 9min, 2min, false, false},
      {"a journal of an earlier version", 0s, 0s, true, false},
  };
  std::atomic<int64_t> clock{1'800'000'000};
  w.deps.Now = [&] { return timefmt::SysTime(std::chrono::seconds(clock.load())); };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (i > 0) {
      w.server.WithState([](adminemu::State& s) { s = adminemu::MinimalState(); });
      fs::remove_all(w.Snapshots());
      SetUp();
    }
    const int64_t taken = clock.load();
    // Every object of the backup is written; the first bucket object fails, `unrenewed` after the
    // lease was taken, with no renewal between (the heartbeat's period is not reached).
    bool advanced = false;
    w.deps.Progress = [&](const Progress& p) {
      if (!advanced && p.phase == "objects" && fs::exists(w.journal->path())) {
        advanced = true;
        clock += c.unrenewed.count();
      }
    };
    w.server.Script("PUT", "/admin/r2/object", CodedAnswer(500, "", "disk full"));
    ASSERT_FALSE(RunRestore());
    w.deps.Progress = nullptr;
    auto record = w.journal->Pending();
    ASSERT_TRUE(record.has_value() && record->has_value());
    RestoreRecord failed = **record;
    EXPECT_EQ(failed.Resume.DurableObjects, 4);
    EXPECT_EQ(failed.Resume.LeaseRenewedAt, timefmt::SysTime(std::chrono::seconds(taken)));
    if (c.older_journal) {
      failed.Resume.LeaseRenewedAt = {};
      ASSERT_TRUE(w.journal->Save(failed));
      auto text = files::ReadFile(w.journal->path());
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(text->find("leaseRenewedAt"), std::string::npos);
    }

    clock += c.waited.count();
    if (!c.resumes && !c.older_journal) {
      // The lease ran out: the bot is back at work and changes what the restore wrote.
      w.server.WithState([](adminemu::State& s) {
        s.lease_op.clear();
        s.objects["task/t1"].tables[0].rows = {R"({"__rowid":1,"id":1,"body":"the bot's own change"})"};
      });
    }
    w.server.ClearRequests();
    ASSERT_TRUE(Retry(Background(), *w.journal, false, w.deps));
    EXPECT_EQ(Render(w.server.Snapshot()), backup_text);
    EXPECT_EQ(w.Count("POST", "/admin/restore/commit"), c.resumes ? 0 : 4);
    EXPECT_EQ(w.Count("PUT", "/admin/r2/object"), 2);
  }
}

// A snapshot whose check of its rows is stopped by a full disk fails the restore for the disk,
// not as an invalid archive, before anything of the bot is touched.
TEST_F(RestoreTest, ASnapshotStoppedByAFullDiskSaysSo) {
  UseDryRunFreeSpace([](const fs::path&) -> Expected<int64_t> { return 0; });
  Status st = RunRestore();
  UseDryRunFreeSpace(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(failureCode(st.error()), "RESTORE_SNAPSHOT_FAILED");
  EXPECT_TRUE(st.error().Text().starts_with("RESTORE_SNAPSHOT_FAILED: BACKUP_DISK_FULL: task t1: table messages "
                                            "schema: the dry run needs more room than the 0 bytes free in "))
      << st.error().Text();
  EXPECT_EQ(Render(w.server.Snapshot()), live_text);
  EXPECT_FALSE(w.journal->Pending()->has_value());
}

TEST_F(RestoreTest, RetryFromTheSnapshotClearsTheBackupsOwnTasks) {
  // Every object of the backup is written, then a bucket object fails.
  w.server.Script("PUT", "/admin/r2/object", CodedAnswer(500, "", "disk full"));
  ASSERT_FALSE(RunRestore());
  ASSERT_EQ(w.journal->Pending()->value().BackupObjects,
            (std::vector<ObjectRef>{{"task", "t1"}, {"task", "t9"}}));
  // The butler's own list does not know the task that only the backup had.
  w.server.Script("GET", "/admin/backup/info",
                  adminemu::Answer{200, R"({"versionId":"version-1","taskIds":["t1","t2"],"botIds":[]})"}, true);
  ASSERT_TRUE(Retry(Background(), *w.journal, true, w.deps));
  EXPECT_EQ(Render(w.server.Snapshot()), live_text);
}

TEST_F(RestoreTest, OnlyTheNewestThreeSnapshotsOfTheWorkerStay) {
  fs::create_directories(w.Snapshots());
  const std::vector<std::string> old = {
      "pre-restore-" + kTarget.ScriptName + "-20260101-000000.zip",
      "pre-restore-" + kTarget.ScriptName + "-20260102-000000.zip",
      "pre-restore-" + kTarget.ScriptName + "-20260103-000000.zip",
      "pre-restore-" + kTarget.ScriptName + "-20260104-000000.zip",
      "pre-restore-other-bot-20260101-000000.zip",
      "pre-restore-20260101-000000.zip",
  };
  for (const auto& name : old) std::ofstream(w.Snapshots() / name) << "zip";
  ASSERT_TRUE(RunRestore());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(w.Snapshots())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0], "pre-restore-20260101-000000.zip") << "a name without its Worker is left alone";
  EXPECT_EQ(names[1], "pre-restore-other-bot-20260101-000000.zip");
  EXPECT_EQ(names[2], old[2]);
  EXPECT_EQ(names[3], old[3]);
  EXPECT_TRUE(names[4].starts_with("pre-restore-" + kTarget.ScriptName + "-2027")) << names[4];
}

// Pruning keeps the newest three snapshots of the Worker by the time in their names, and never
// the one the new restore record names, wherever it sorts; the snapshots of a Worker whose name
// only begins like this one's are that Worker's.
TEST_F(RestoreTest, PruningSparesTheNewSnapshotAndOtherWorkersSnapshots) {
  const std::string mine = "pre-restore-" + kTarget.ScriptName + "-";
  const std::string longer = "pre-restore-" + kTarget.ScriptName + "-2-";
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::vector<std::string> gone;
  };
  const Case cases[] = {
      // The clock was ahead, then set back: what it stamped counts after the new snapshot and
      // goes first, newest kept.
      {"a clock set back",
       {mine + "20990101-000000.zip", mine + "20990102-000000.zip", mine + "20990103-000000.zip",
        mine + "20990104-000000.zip"},
       {mine + "20990101-000000.zip", mine + "20990102-000000.zip"}},
      {"a clock set back, with genuine snapshots before",
       {mine + "20260101-000000.zip", mine + "20260102-000000.zip", mine + "20990101-000000.zip"},
       {mine + "20990101-000000.zip"}},
      {"another Worker whose name begins the same",
       {longer + "20260101-000000.zip", longer + "20260102-000000.zip", longer + "20260103-000000.zip",
        longer + "20260104-000000.zip", mine + "20260101-000000.zip", mine + "20260102-000000.zip",
        mine + "20260103-000000.zip"},
       {mine + "20260101-000000.zip"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(w.Snapshots(), ec);
    fs::create_directories(w.Snapshots());
    for (const auto& name : c.before) std::ofstream(w.Snapshots() / name) << "zip";
    ASSERT_TRUE(RunRestore());
    std::set<std::string> want(c.before.begin(), c.before.end());
    for (const auto& name : c.gone) want.erase(name);
    std::set<std::string> got;
    std::string made;
    for (const auto& e : fs::directory_iterator(w.Snapshots())) {
      const std::string name = e.path().filename();
      if (std::find(c.before.begin(), c.before.end(), name) == c.before.end()) {
        EXPECT_TRUE(made.empty()) << name;
        made = name;
      } else {
        got.insert(name);
      }
    }
    EXPECT_EQ(got, want);
    // The snapshot of this restore stays, and is the archive it wrote.
    EXPECT_TRUE(made.starts_with(mine + "2027")) << made;
    EXPECT_TRUE(Inspect(Background(), w.Snapshots() / made).has_value());
  }
}

// The archive's own checks run beside the snapshot's download; a refusal stops the download at
// once rather than after it: the snapshot's page is held until the restore has returned.
TEST_F(RestoreTest, ARefusedArchiveStopsTheSnapshotsDownload) {
  RewriteArchive(w.Archive(), [](Manifest& m) { m.durableObjects.at(0).rows.at("messages") += 1; });
  auto held = std::make_shared<adminemu::Gate>();
  w.server.Script("POST", "/admin/backup/page",
                  adminemu::Answer{.body = R"({"rows":[],"next":null})", .hold = held});
  Status st = RunRestore();
  EXPECT_FALSE(held->Outlasted()) << "the restore waited for the snapshot's download";
  held->Open();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "BACKUP_INVALID: task t1: table entry do/task/t1/messages.jsonl has 1 rows, manifest says 2");
  EXPECT_EQ(RestoreCalls(), 0);
  EXPECT_TRUE(SnapshotFiles().empty());
  EXPECT_FALSE(w.journal->Pending()->has_value());
  EXPECT_EQ(w.Count("POST", "/admin/maintenance/release"), 1);
}

TEST_F(RestoreTest, ChecksStopTheRestoreBeforeTheBotIsTouched) {
  struct Case {
    const char* name;
    std::function<void(RestoreTest&)> arrange;
    const char* want;  // the error's text, or its start when it ends in "*"
    bool want_snapshot;
    bool want_release;
  };
  const Case cases[] = {
      {"the deployment runs another release",
       [](RestoreTest& t) {
         t.w.account->Seed(kTarget, "1.3.0", deployment::testing::LiveConfig(), {{"ADMIN_TOKEN", kToken}},
                           {{"PUBLIC_BASE_URL", t.w.server.URL()}});
       },
       "BACKUP_VERSION_MISMATCH: backup release \"1.2.0\" does not match deployment release \"1.3.0\"", false,
       false},
      {"the live data holds an object over 100 MiB",
       [](RestoreTest& t) {
         t.w.server.Script("GET", "/admin/r2/list",
                           adminemu::Answer{200, R"({"objects":[{"key":"movie.mp4","size":104857601}],"next":null})"});
       },
       "RESTORE_SNAPSHOT_FAILED: snapshot is incomplete because these artifacts exceed 104857600 bytes: movie.mp4",
       false, true},
      {"the snapshot export fails",
       [](RestoreTest& t) {
         t.w.server.Script("GET", "/admin/backup/schema", CodedAnswer(500, "BACKUP_INVALID", "schema broke"));
       },
       "RESTORE_SNAPSHOT_FAILED: BACKUP_INVALID: schema broke", false, true},
      // Its rows have the dry run as they are written, so such a snapshot is never saved.
      {"the snapshot does not read back",
       [](RestoreTest& t) {
         t.w.server.Script("GET", "/admin/backup/schema",
                           adminemu::Answer{200, R"json({"tables":[{"name":"state","create":"CREATE TABLE state (k TEXT PRIMARY KEY, v TEXT)"}],
                             "indexes":["CREATE UNIQUE INDEX one_v ON state (v)"]})json"});
         t.w.server.WithState([](adminemu::State& s) {
           s.objects["task/t1"].tables[0].name = "state";
           s.objects["task/t1"].tables[0].rows = {R"({"__rowid":1,"k":"a","v":"same"})",
                                                  R"({"__rowid":2,"k":"b","v":"same"})"};
         });
       },
       "RESTORE_SNAPSHOT_FAILED: BACKUP_INVALID: task t1: index schema: *", false, true},
      {"the journal cannot be written",
       [](RestoreTest& t) {
         fs::path tmp = t.w.journal->path();
         tmp += ".tmp";
         fs::create_directories(tmp / "blocked");
       },
       "backup: create restore journal: *", true, true},
      // Found beside the snapshot's download, which it stops; the snapshot does not stay.
      {"the archive's rows do not match its manifest",
       [](RestoreTest& t) {
         RewriteArchive(t.w.Archive(), [](Manifest& m) { m.durableObjects.at(0).rows.at("messages") += 1; });
       },
       "BACKUP_INVALID: task t1: table entry do/task/t1/messages.jsonl has 1 rows, manifest says 2", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    const std::string before = Render(w.server.Snapshot());
    Status st = RunRestore();
    ASSERT_FALSE(st);
    std::string want = c.want;
    if (want.ends_with("*")) {
      EXPECT_TRUE(st.error().Text().starts_with(want.substr(0, want.size() - 1))) << st.error().Text();
    } else {
      EXPECT_EQ(st.error().Text(), want);
    }
    EXPECT_EQ(RestoreCalls(), 0);
    EXPECT_EQ(Render(w.server.Snapshot()), before);
    EXPECT_EQ(SnapshotFiles().size(), c.want_snapshot ? 1u : 0u);
    EXPECT_EQ(w.Count("POST", "/admin/maintenance/release"), c.want_release ? 1 : 0);
    EXPECT_TRUE(w.server.Snapshot().lease_op.empty());
    EXPECT_FALSE(w.journal->Pending()->has_value());
    EXPECT_FALSE(fs::exists(w.journal->leaseFile()));
    // Ready for the next case.
    w.server.ClearScripts();
    w.server.ClearRequests();
    w.server.WithState(SeedLive);
    std::error_code ec;
    fs::remove_all(w.Snapshots(), ec);
    fs::path tmp = w.journal->path();
    tmp += ".tmp";
    fs::remove_all(tmp, ec);
    w.account->Seed(kTarget, "1.2.0", deployment::testing::LiveConfig(), {{"ADMIN_TOKEN", kToken}},
                    {{"PUBLIC_BASE_URL", w.server.URL()}});
  }
}

TEST_F(RestoreTest, RetryNeedsAnUnfinishedRestore) {
  Status st = Retry(Background(), *w.journal, false, w.deps);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "BACKUP_INVALID: there is no unfinished restore to retry");

  RestoreRecord record;
  record.OperationID = "op-00000000000000000000000000000001";
  record.Target = kTarget;
  record.BackupPath = w.Archive().string();
  record.State = "failed";
  ASSERT_TRUE(w.journal->Save(record));
  st = Retry(Background(), *w.journal, true, w.deps);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "BACKUP_INVALID: the unfinished restore does not name a backup file");
  EXPECT_TRUE(w.server.requests().empty());
}

// A retry's preparation (the archive's checks, which run again in full, the connection, the
// lease) and its data phase each take most of one time limit: together they outlast it, each
// alone fits it, and the retry ends. The data phase is held until the preparation's limit has
// surely run out, however fast the machine does the work itself.
TEST_F(RestoreTest, ARetrysChecksAndDataEachHaveTheirOwnLimit) {
  w.server.Script("PUT", "/admin/r2/object", CodedAnswer(500, "", "disk full"));
  ASSERT_FALSE(RunRestore());
  ASSERT_TRUE(w.journal->Pending()->has_value());

  constexpr auto kLimit = 20s;
  w.deps.RestorePhaseTimeout = kLimit;
  std::optional<std::chrono::steady_clock::time_point> prepared;
  bool replacing = false;
  w.deps.Progress = [&](const Progress& p) {
    // The preparation's limit started before this first report, so it ends by prepared + kLimit.
    if (p.phase == "preparing" && !prepared) {
      prepared = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(kLimit * 3 / 5);
    }
    if (p.phase == "database" && prepared && !std::exchange(replacing, true)) {
      std::this_thread::sleep_until(*prepared + kLimit + 200ms);
    }
  };
  Status st = Retry(Background(), *w.journal, false, w.deps);
  ASSERT_TRUE(replacing);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Render(w.server.Snapshot()), backup_text);
  EXPECT_FALSE(w.journal->Pending()->has_value());
}

// The resume point of the bucket objects goes to the journal every so many objects rather than
// after each one; a failed attempt still records where it got to, and its retry puts only the rest.
TEST(RestoreResumeTest, BucketObjectsAreJournalledInBatches) {
  OpsWorld w;
  constexpr int kObjects = 300;
  w.server.WithState([](adminemu::State& s) {
    for (int i = 0; i < kObjects; ++i) s.bucket[fmt::format("o/{:04}", i)] = {std::to_string(i), "text/plain"};
  });
  ASSERT_TRUE(Export(Background(), kTarget.AccountID, kTarget.ScriptName, w.Archive(), w.deps).has_value());
  w.server.ClearRequests();
  // Object 250 fails once.
  int puts = 0;
  for (int i = 0; i < 250; ++i) w.server.Script("PUT", "/admin/r2/object", adminemu::Answer{204, ""});
  w.server.Script("PUT", "/admin/r2/object", CodedAnswer(500, "", "disk full"));
  int saves = 0;
  {
    testsupport::FileOpsRecorder recorder(w.journal->path());
    ASSERT_FALSE(Restore(Background(), *w.journal, kTarget.AccountID, kTarget.ScriptName, w.Archive(), w.Snapshots(),
                         w.deps));
    for (const std::string& call : recorder.Calls()) saves += call == "rename temp target" ? 1 : 0;
  }
  EXPECT_LT(saves, kObjects / 10) << "not one save per object";
  auto record = w.journal->Pending();
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_EQ((*record)->Resume.BucketObjects, 250);
  w.server.ClearRequests();
  ASSERT_TRUE(Retry(Background(), *w.journal, false, w.deps));
  for (const auto& r : w.server.requests()) puts += r.path == "/admin/r2/object" && r.method == "PUT" ? 1 : 0;
  EXPECT_EQ(puts, kObjects - 250);
}

TEST(CheckVersionTest, Table) {
  struct Case {
    std::string archive;
    std::string live;
    std::vector<std::string> oversized;
    std::string want;
  };
  const Case cases[] = {
      {"0.1.8", "0.1.8", {}, ""},
      {"0.1.7", "0.1.8", {}, "BACKUP_VERSION_MISMATCH: backup release \"0.1.7\" does not match deployment release \"0.1.8\""},
      {"unknown", "unknown", {}, "BACKUP_VERSION_MISMATCH: backup release \"unknown\" does not match deployment release \"unknown\""},
      {"unknown", "", {}, "BACKUP_VERSION_MISMATCH: backup release \"unknown\" does not match deployment release \"\""},
      {"", "", {}, "BACKUP_VERSION_MISMATCH: backup release \"\" does not match deployment release \"\""},
      {"0.1.8", "0.1.8", {"a.mp4", "b.mp4"},
       "BACKUP_OBJECT_TOO_LARGE: backup contains 2 artifacts larger than 104857600 bytes: a.mp4, b.mp4"},
  };
  for (const auto& c : cases) {
    Manifest m;
    m.release = c.archive;
    m.r2.oversized = c.oversized;
    domain::Snapshot s;
    s.ReleaseVersion = c.live;
    Status st = CheckVersion(m, s);
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.want);
  }
}

TEST(FailureCodeTest, CodedOrInvalid) {
  EXPECT_EQ(failureCode(domain::NewCodedError("MAINTENANCE_REQUIRED", "x")), "MAINTENANCE_REQUIRED");
  EXPECT_EQ(failureCode(Wrap("outer", domain::NewCodedError("ADMIN_UNAVAILABLE", "x"))), "ADMIN_UNAVAILABLE");
  EXPECT_EQ(failureCode(domain::NewCodedError("", "x")), "BACKUP_INVALID");
  EXPECT_EQ(failureCode(NewError("plain")), "BACKUP_INVALID");
}

}  // namespace
}  // namespace plumtide::backup::testing
