// Restore and Retry against the scripted administration server: the data replaced in its order,
// the pre-restore snapshot, the journal through failure and retry, the lease left held for a
// retry, and the checks that stop a restore before anything of the bot is touched.
#include <gtest/gtest.h>

#include <sstream>

#include "backup/archive.h"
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
  EXPECT_TRUE(snaps[0].filename().string().starts_with("pre-restore-2027011"));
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
       "RESTORE_SNAPSHOT_FAILED: *", true, true},
      {"the journal cannot be written",
       [](RestoreTest& t) {
         fs::path tmp = t.w.journal->path();
         tmp += ".tmp";
         fs::create_directories(tmp / "blocked");
       },
       "backup: create restore journal: *", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    Status st = RunRestore();
    ASSERT_FALSE(st);
    std::string want = c.want;
    if (want.ends_with("*")) {
      EXPECT_TRUE(st.error().Text().starts_with(want.substr(0, want.size() - 1))) << st.error().Text();
    } else {
      EXPECT_EQ(st.error().Text(), want);
    }
    EXPECT_EQ(RestoreCalls(), 0);
    EXPECT_EQ(Render(w.server.Snapshot()).empty(), false);
    EXPECT_EQ(SnapshotFiles().size(), c.want_snapshot ? 1u : 0u);
    EXPECT_EQ(w.Count("POST", "/admin/maintenance/release"), c.want_release ? 1 : 0);
    EXPECT_TRUE(w.server.Snapshot().lease_op.empty());
    EXPECT_FALSE(w.journal->Pending()->has_value());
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
