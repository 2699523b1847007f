// Export against the scripted administration server: the lease protocol (busy, expiry, the token
// published again, a heartbeat that fails, release on every way out), the order and content of
// the archive, the paging and size rules, and the connection's own checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <utility>

#include "backup/admin_client.h"
#include "backup/archive.h"
#include "backup/checks.h"
#include "backup/errors.h"
#include "backup/lease.h"
#include "base/file_ops.h"
#include "ops_fixture.h"
#include "support/wait.h"

namespace plumtide::backup::testing {
namespace {

using namespace std::chrono_literals;

TEST(ExportDepsTest, DerivedValues) {
  Deps d;
  EXPECT_EQ(d.readyTimeout(), 60s);
  EXPECT_EQ(d.pollInterval(), 2s);
  EXPECT_EQ(d.heartbeatPeriod(), 60s);
  d.ReadyTimeout = 50ms;
  EXPECT_EQ(d.pollInterval(), 10ms);
  d.ReadyTimeout = 5s;
  EXPECT_EQ(d.pollInterval(), 500ms);
  d.ReadyTimeout = -1s;
  EXPECT_EQ(d.readyTimeout(), 60s);
  auto id = d.newOpID();
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->starts_with("op-"));
  EXPECT_EQ(id->size(), 35u);
  d.NewOpID = []() -> Expected<std::string> { return Fail("no entropy"); };
  EXPECT_EQ(d.newOpID().error().Text(), "backup: generate operation id: no entropy");
}

struct LeaseCase {
  const char* name;
  std::function<void(OpsWorld&)> arrange;
  const char* want_code;  // empty: the export succeeds
  int want_acquires;
  bool want_release;
  int want_publishes;
};

// Every way through the lease, with what must be left behind: no archive and no temporary file
// on failure, and the lease given back whenever it was taken.
TEST(ExportLeaseTest, Table) {
  const LeaseCase cases[] = {
      {"free lease", [](OpsWorld&) {}, "", 1, true, 0},
      {"another operation holds a live lease",
       [](OpsWorld& w) {
         w.server.WithState([](adminemu::State& s) {
           s.lease_op = "op-other";
           s.lease_until = std::chrono::steady_clock::now() + 10min;
         });
       },
       "MAINTENANCE_BUSY", 1, false, 0},
      {"another operation's lease has expired",
       [](OpsWorld& w) {
         w.server.WithState([](adminemu::State& s) {
           s.lease_op = "op-other";
           s.lease_until = std::chrono::steady_clock::now() - 1s;
         });
       },
       "", 1, true, 0},
      {"a refused token is published again once, then accepted",
       [](OpsWorld& w) {
         w.server.Script("POST", "/admin/maintenance/acquire",
                         CodedAnswer(401, "ADMIN_UNAUTHORIZED", "wrong token"));
       },
       "", 2, true, 1},
      {"after the new token went out the old version still refuses it for a while",
       [](OpsWorld& w) {
         for (int i = 0; i < 3; ++i) {
           w.server.Script("POST", "/admin/maintenance/acquire",
                           CodedAnswer(401, "ADMIN_UNAUTHORIZED", "wrong token"));
         }
         w.server.Script("POST", "/admin/maintenance/acquire", CodedAnswer(404, "ADMIN_UNAVAILABLE", "starting"));
       },
       "", 5, true, 1},
      {"the token stays refused until the ready deadline",
       [](OpsWorld& w) {
         w.server.Script("POST", "/admin/maintenance/acquire",
                         CodedAnswer(401, "ADMIN_UNAUTHORIZED", "wrong token"), true);
         // A second publish would be one too many: it fails at once instead of going on for ever.
         w.account->Inject(fakeaccount::Call::kActivateVersion, 2, fakeaccount::Fault::kBeforeSend);
       },
       "ADMIN_UNAUTHORIZED", -1, false, 1},
      {"an unavailable interface without a fresh token fails at once",
       [](OpsWorld& w) {
         w.server.Script("POST", "/admin/maintenance/acquire",
                         adminemu::Answer{404, "not found", "text/plain"}, true);
       },
       "ADMIN_UNAVAILABLE", 1, false, 0},
      {"the target lock cannot be had: the lease is given back",
       [](OpsWorld& w) { w.deps.ReadyTimeout = 600ms; }, "?lock", 1, true, 0},
      {"a data call fails: the lease is given back",
       [](OpsWorld& w) {
         w.server.Script("GET", "/admin/backup/schema", CodedAnswer(500, "BACKUP_INVALID", "storage exploded"));
       },
       "BACKUP_INVALID", 1, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpsWorld w;
    c.arrange(w);
    std::optional<deployment::TargetLock> held;
    std::string want_code = c.want_code;
    Context ctx = Background();
    CancelableContext limited;
    std::thread gives_up;
    if (want_code == "?lock") {
      held = *w.locker->Lock(Background(), kTarget);
      limited = WithCancel(Background());
      ctx = limited.ctx;
      // Once the lease is taken the export waits on the held lock, and the user gives up.
      gives_up = std::thread([&] {
        plumtide::testing::Eventually([&] { return !w.server.Snapshot().lease_op.empty(); });
        limited.cancel();
      });
    }
    auto got = Export(ctx, kTarget.AccountID, kTarget.ScriptName, w.Archive(), w.deps);
    if (gives_up.joinable()) gives_up.join();
    if (limited.cancel) limited.cancel();
    if (want_code.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_TRUE(fs::exists(w.Archive()));
      EXPECT_EQ(w.ArchiveFiles(), std::vector<std::string>{"backup.zip"});
    } else {
      ASSERT_FALSE(got.has_value());
      if (want_code == "?lock") {
        EXPECT_TRUE(Is(got.error(), kErrCanceled)) << got.error().Text();
      } else {
        EXPECT_EQ(CodeOf(got.error()), want_code) << got.error().Text();
      }
      EXPECT_TRUE(w.ArchiveFiles().empty());
      EXPECT_EQ(got.error().Text().find(kToken), std::string::npos);
    }
    if (c.want_acquires >= 0) {
      EXPECT_EQ(w.Count("POST", "/admin/maintenance/acquire"), c.want_acquires);
    }
    EXPECT_EQ(w.Count("POST", "/admin/maintenance/release"), c.want_release ? 1 : 0);
    EXPECT_EQ(w.account->Calls(fakeaccount::Call::kActivateVersion), c.want_publishes);
    EXPECT_FALSE(fs::exists(w.journal->leaseFile())) << "the lease's record goes with the lease";
    if (c.want_release) {
      EXPECT_TRUE(w.server.Snapshot().lease_op.empty());
    }
  }
}

// The user gives up while the acquire's answer is on its way: the bot has taken the lease, and
// the export never hears so. The lease is given back all the same; when that gets no answer
// either, its record stays for the next start to give it back.
TEST(ExportLeaseTest, AGiveUpWhileTheAcquireIsUnansweredGivesTheLeaseBack) {
  for (const bool release_fails : {false, true}) {
    SCOPED_TRACE(release_fails ? "the release gets no answer" : "the release is answered");
    OpsWorld w;
    auto answer = std::make_shared<adminemu::Gate>();
    w.server.Script("POST", "/admin/maintenance/acquire",
                    adminemu::Answer{.status = 200, .body = R"({"until":"2027-01-01T00:00:00Z"})", .hold = answer});
    if (release_fails) {
      w.server.Script("POST", "/admin/maintenance/release", adminemu::Answer{.drop = adminemu::Answer::Drop::kReset});
    }
    CancelableContext limited = WithCancel(Background());
    std::thread gives_up([&] {
      plumtide::testing::Eventually([&] { return w.Count("POST", "/admin/maintenance/acquire") == 1; });
      std::string op;
      for (const auto& r : w.server.requests()) {
        if (r.path == "/admin/maintenance/acquire") op = r.Header("x-backup-op");
      }
      w.server.WithState([&](adminemu::State& s) {
        s.lease_op = op;
        s.lease_until = std::chrono::steady_clock::now() + 10min;
      });
      limited.cancel();
    });
    auto got = Export(limited.ctx, kTarget.AccountID, kTarget.ScriptName, w.Archive(), w.deps);
    gives_up.join();
    answer->Open();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), kErrCanceled)) << got.error().Text();
    EXPECT_EQ(w.Count("POST", "/admin/maintenance/release"), 1);
    EXPECT_EQ(w.server.Snapshot().lease_op.empty(), !release_fails);
    EXPECT_EQ(fs::exists(w.journal->leaseFile()), release_fails);
    EXPECT_TRUE(w.ArchiveFiles().empty());
    EXPECT_FALSE(answer->Outlasted());
  }
}

TEST(ExportLeaseTest, HeartbeatFailureWinsOverTheDataCall) {
  OpsWorld w;
  w.deps.HeartbeatPeriod = 200ms;
  w.server.WithState([](adminemu::State& s) { s.bucket["big"] = {std::string(1000, 'x'), "image/png"}; });
  // The export's own Info call is answered; every heartbeat after it fails.
  w.server.Script("GET", "/admin/backup/info",
                  adminemu::Answer{200, R"({"versionId":"v1","taskIds":[],"botIds":[]})"});
  w.server.Script("GET", "/admin/backup/info", CodedAnswer(409, "MAINTENANCE_REQUIRED", "heartbeat lost"), true);
  // The download is held until the export has returned: an export that waited for it, past the
  // failed heartbeat, would end only once the hold gave up.
  auto held = std::make_shared<adminemu::Gate>();
  w.server.Script("GET", "/admin/r2/object",
                  adminemu::Answer{.body = std::string(1000, 'x'), .content_type = "image/png", .hold = held});
  auto got = Export(Background(), kTarget.AccountID, kTarget.ScriptName, w.Archive(), w.deps);
  EXPECT_FALSE(held->Outlasted()) << "the export waited for the data call after the heartbeat failed";
  held->Open();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(CodeOf(got.error()), "MAINTENANCE_REQUIRED") << got.error().Text();
  EXPECT_EQ(MessageOfErr(got.error()), "heartbeat lost");
  EXPECT_TRUE(w.ArchiveFiles().empty());
  EXPECT_EQ(w.Count("POST", "/admin/maintenance/release"), 1);
}

// A beat that fails on the way or at the bot's side is tried again while the lease holds from its
// last renewal; a refusal of the lease, or the lease's end, ends the work at once.
TEST(ExportLeaseTest, AHeartbeatLostOnTheWayIsTriedAgainWhileTheLeaseHolds) {
  using Drop = adminemu::Answer::Drop;
  struct Case {
    std::string name;
    std::vector<adminemu::Answer> beats;  // the heartbeats' answers in turn; the last one repeats
    std::chrono::minutes clock_step;      // how far the clock moves at each reading
    std::string want;                     // "" when the work ends as it chose, else the failure's code
  };
  const adminemu::Answer ok{200, R"({"versionId":"v1","taskIds":[],"botIds":[]})"};
  const std::vector<Case> cases = {
      {"a 503, then answers", {CodedAnswer(503, "ADMIN_UNAVAILABLE", "busy"), ok}, 0min, ""},
      {"a 502 without a body, then answers", {adminemu::Answer{502, "bad gateway", "text/plain"}, ok}, 0min, ""},
      {"a reset connection, then answers", {adminemu::Answer{.drop = Drop::kReset}, ok}, 0min, ""},
      {"a connection closed, then answers", {adminemu::Answer{.drop = Drop::kClose}, ok}, 0min, ""},
      {"the lease is lost", {CodedAnswer(409, "MAINTENANCE_REQUIRED", "lease lost")}, 0min, "MAINTENANCE_REQUIRED"},
      {"503s past the lease's lifetime", {CodedAnswer(503, "ADMIN_UNAVAILABLE", "busy")}, 4min, "ADMIN_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpsWorld w;
    w.deps.HeartbeatPeriod = 20ms;
    w.deps.ReadyTimeout = 100ms;  // retries every 10 ms
    auto clock = std::make_shared<std::atomic<int>>(0);
    const auto start = std::chrono::system_clock::now();
    w.deps.Now = [clock, step = c.clock_step, start] { return start + step * clock->fetch_add(1); };
    for (size_t i = 0; i < c.beats.size(); ++i) {
      w.server.Script("GET", "/admin/backup/info", c.beats[i], i + 1 == c.beats.size());
    }
    auto client = NewAdminClient(w.server.URL(), kToken, "op-beat", w.deps.HTTP.get());
    ASSERT_TRUE(client.Acquire(Background(), "export"));
    // The work goes on until the beats after the failures have been answered, or it is cancelled.
    const int wanted = static_cast<int>(c.beats.size()) + 2;
    Status st = withLeaseHeartbeat(Background(), client, w.deps, [&](const Context& ctx) -> Status {
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (w.Count("GET", "/admin/backup/info") < wanted && std::chrono::steady_clock::now() < until) {
        if (Status s = SleepFor(ctx, 5ms); !s) return s;
      }
      return Ok();
    });
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
      EXPECT_GE(w.Count("GET", "/admin/backup/info"), wanted);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(CodeOf(st.error()), c.want) << st.error().Text();
    }
  }
}

TEST(ExportLeaseTest, HeartbeatKeepsTheLeaseAliveAndStopsWithTheWork) {
  OpsWorld w;
  w.deps.HeartbeatPeriod = 50ms;
  auto client = NewAdminClient(w.server.URL(), kToken, "op-beat", w.deps.HTTP.get());
  ASSERT_TRUE(client.Acquire(Background(), "export"));
  // The work lasts until two heartbeats have come in (or long past the time they take even under
  // a sanitizer on a loaded machine): the count below does not depend on the machine's speed.
  Status st = withLeaseHeartbeat(Background(), client, w.deps, [&w](const Context& ctx) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (w.Count("GET", "/admin/backup/info") < 2 && std::chrono::steady_clock::now() < until) {
      (void)SleepFor(ctx, 10ms);
    }
    return Status(Fail("work failed"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "work failed");
  const int beats = w.Count("GET", "/admin/backup/info");
  EXPECT_GE(beats, 2);
  // No heartbeat after the work ended: a beat that was under way when it ended may still reach
  // the server late, but a heartbeat that went on would make a beat every 50 ms.
  std::this_thread::sleep_for(1s);
  EXPECT_LE(w.Count("GET", "/admin/backup/info"), beats + 1);
}

TEST(ExportTest, ArchivesEveryObjectInOrder) {
  OpsWorld w;
  w.server.WithState([](adminemu::State& s) {
    s.page_rows = 2;
    s.list_objects = 2;
    for (const char* key : {"task/t1", "task/t2", "bot/b1"}) {
      s.objects[key] = adminemu::DurableObject{
          {adminemu::Table{"messages", "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT)", false,
                           {R"({"__rowid":1,"id":1,"body":"a"})", R"({"__rowid":2,"id":2,"body":"b"})",
                            R"({"__rowid":3,"id":3,"body":{"$blob":"AAE="}})"}}},
          {"CREATE INDEX messages_body ON messages (body)"}};
    }
    s.objects["channel"].tables[0].rows = {R"({"key":"k","value":"{\"a\":1}"})"};
    s.bucket["a.txt"] = {"hello", "text/plain"};
    s.bucket["b.bin"] = {std::string(10485761, 'b'), ""};
    s.bucket["c.bin"] = {std::string(10485760, 'c'), "application/octet-stream"};
  });
  auto got = Export(Background(), kTarget.AccountID, kTarget.ScriptName, w.Archive(), w.deps);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const Manifest& m = *got;
  EXPECT_EQ(m.format, 1);
  EXPECT_EQ(m.exportedAt, "2027-01-15T08:00:00Z");
  EXPECT_EQ(m.release, "1.2.0");
  EXPECT_EQ(m.versionId, "version-1");
  EXPECT_EQ(m.workerName, kTarget.ScriptName);
  std::vector<std::string> order;
  for (const auto& o : m.durableObjects) order.push_back(o.kind + "/" + o.id);
  EXPECT_EQ(order, (std::vector<std::string>{"task/t1", "task/t2", "bot/b1", "channel/", "butler/"}));
  EXPECT_EQ(m.durableObjects[0].rows.at("messages"), 3);
  EXPECT_EQ(m.durableObjects[0].schema.indexes.size(), 1u);
  ASSERT_EQ(m.r2.objects.size(), 3u);
  EXPECT_EQ(m.r2.objects[0], (R2Item{"a.txt", "r2/000001", 5, "text/plain"}));
  EXPECT_EQ(m.r2.objects[1].entry, "r2/000002");
  EXPECT_EQ(m.r2.bytes, 5 + 10485761 + 10485760);
  EXPECT_TRUE(m.r2.oversized.empty());

  // Only the object over 10 MiB is followed by an extra Info call: the export's own call and one
  // renewal, no heartbeat at the default period. The renewal follows the large object; the next
  // object was asked for ahead, beside it, so the server may see the two in either order.
  EXPECT_EQ(w.Count("GET", "/admin/backup/info"), 2);
  std::vector<std::string> calls;
  for (const auto& r : w.server.requests()) {
    if (r.path == "/admin/r2/object") calls.push_back("get " + r.Query("key"));
    if (r.path == "/admin/backup/info") calls.push_back("info");
    EXPECT_EQ(r.path.find("//"), std::string::npos) << r.path;
  }
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(std::vector(calls.begin(), calls.begin() + 3), (std::vector<std::string>{"info", "get a.txt", "get b.bin"}));
  EXPECT_EQ(std::set(calls.begin() + 3, calls.end()), (std::set<std::string>{"get c.bin", "info"}));

  // The archive reads back with every check, and holds what the bot gave.
  auto inspected = Inspect(Background(), w.Archive());
  ASSERT_TRUE(inspected.has_value()) << inspected.error().Text();
  EXPECT_EQ(*inspected, m);
  auto reader = OpenArchive(Background(), w.Archive());
  ASSERT_TRUE(reader.has_value());
  std::vector<std::string> rows;
  ASSERT_TRUE((*reader)->Rows("task", "t2", "messages", 0, [&](std::span<const std::string> batch) {
    rows.insert(rows.end(), batch.begin(), batch.end());
    return Ok();
  }));
  EXPECT_EQ(rows.back(), R"({"__rowid":3,"id":3,"body":{"$blob":"AAE="}})");

  auto seen = w.Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), (Progress{"export", "preparing"}));
  EXPECT_EQ(seen.back(), (Progress{"export", "finishing", 5, 10, 3, 3}));
  for (const auto& p : seen) EXPECT_EQ(p.op, "export");
  EXPECT_TRUE(w.server.Snapshot().lease_op.empty());
}

// The objects of a listing page are archived before the next page is asked for, so a long
// listing is never held whole.
TEST(ExportTest, ObjectsAreArchivedAsTheirListingPagesArrive) {
  OpsWorld w;
  w.server.WithState([](adminemu::State& s) {
    s.list_objects = 2;
    for (const char* key : {"a", "b", "c", "d", "e"}) s.bucket[key] = {key, "text/plain"};
  });
  auto got = Export(Background(), kTarget.AccountID, kTarget.ScriptName, w.Archive(), w.deps);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  std::vector<std::string> calls;
  for (const auto& r : w.server.requests()) {
    if (r.path == "/admin/r2/list") calls.push_back("list " + r.Query("cursor"));
    if (r.path == "/admin/r2/object") calls.push_back("get " + r.Query("key"));
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"list ", "get a", "get b", "list b", "get c", "get d", "list d", "get e"}));
  ASSERT_EQ(got->r2.objects.size(), 5u);
  EXPECT_EQ(got->r2.objects[4], (R2Item{"e", "r2/000005", 1, "text/plain"}));
  EXPECT_EQ(w.Seen().back(), (Progress{"export", "finishing", 2, 0, 5, 5}));
}

TEST(ExportTest, OversizedObjectsAreListedNotRead) {
  OpsWorld w;
  w.server.Script("GET", "/admin/r2/list",
                  adminemu::Answer{200, R"({"objects":[{"key":"small","size":3,"contentType":"text/plain"},
                    {"key":"huge","size":104857601,"contentType":"video/mp4"}],"next":null})"});
  w.server.WithState([](adminemu::State& s) { s.bucket["small"] = {"abc", "text/plain"}; });
  auto got = Export(Background(), kTarget.AccountID, kTarget.ScriptName, w.Archive(), w.deps);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->r2.oversized, std::vector<std::string>{"huge"});
  EXPECT_EQ(got->r2.objects.size(), 1u);
  EXPECT_EQ(got->r2.bytes, 3);
  EXPECT_EQ(w.Count("GET", "/admin/r2/object"), 1);
  EXPECT_EQ(w.Seen().back(), (Progress{"export", "finishing", 2, 0, 2, 2}));
}

TEST(ExportTest, AFailedObjectDoesNotWaitForTheRequestOpenedAhead) {
  OpsWorld w;
  w.server.WithState([](adminemu::State& s) {
    s.bucket["a.txt"] = {"hello", "text/plain"};
    s.bucket["b.txt"] = {"world", "text/plain"};
  });
  // The first object comes short; the next one, already asked for, is held until the export has
  // returned: an export that waited for it would end only once the hold gave up.
  auto held = std::make_shared<adminemu::Gate>();
  w.server.Script("GET", "/admin/r2/object", adminemu::Answer{200, "hel", "text/plain"});
  w.server.Script("GET", "/admin/r2/object", adminemu::Answer{.body = "world", .content_type = "text/plain", .hold = held});
  auto got = Export(Background(), kTarget.AccountID, kTarget.ScriptName, w.Archive(), w.deps);
  EXPECT_FALSE(held->Outlasted()) << "the export waited for the object asked for ahead";
  held->Open();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "backup: object r2/000001 has 3 bytes, manifest says 5");
  EXPECT_TRUE(w.ArchiveFiles().empty());
  EXPECT_EQ(w.Count("POST", "/admin/maintenance/release"), 1);
}

// A row the bot sends that is not JSON makes its whole page unreadable: the export ends with the
// reason and leaves nothing behind.
TEST(ExportTest, APageRowThatIsNotJSONEndsTheExport) {
  OpsWorld w;
  w.server.WithState([](adminemu::State& s) {
    s.objects["task/t1"] = {{adminemu::Table{"messages", "CREATE TABLE messages (id INTEGER PRIMARY KEY)", false,
                                             {R"({"__rowid":1,"id":1})", R"({"__rowid":2,"id":)"}}},
                            {}};
  });
  auto got = Export(Background(), kTarget.AccountID, kTarget.ScriptName, w.Archive(), w.deps);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "BACKUP_INVALID: decode /admin/backup/page response: json: invalid JSON at offset 48");
  EXPECT_TRUE(w.ArchiveFiles().empty());
  EXPECT_EQ(w.Count("POST", "/admin/maintenance/release"), 1);
}

TEST(ExportTest, AFailedPageDoesNotWaitForThePagesReadAhead) {
  const adminemu::Answer first{200, R"({"rows":[{"key":"k","value":"1"}],"next":"a"})"};
  const adminemu::Answer refused{200, R"({"rows":[1],"next":"b"})"};
  struct Case {
    std::string name;
    std::vector<adminemu::Answer> pages;
    bool slow_writer = false;  // the first page's progress report waits for the pages after it
    bool held_last = false;    // the last page is held until the export has returned
  };
  const std::vector<Case> cases = {
      // The refused page and the one after it are read while the first one is written; the one
      // after those is read, or being read, when the writer stops, and waits to be handed over.
      {"the pages read ahead wait for the writer",
       {first, refused, {200, R"({"rows":[],"next":"c"})"}, {200, R"({"rows":[],"next":null})"}}, true},
      // The page after the refused one is already asked for and held until the export returned.
      {"the page asked for ahead", {first, refused, {200, R"({"rows":[],"next":null})"}}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpsWorld w;
    const auto held = std::make_shared<adminemu::Gate>();
    std::vector<adminemu::Answer> pages = c.pages;
    if (c.held_last) pages.back().hold = held;
    for (const adminemu::Answer& page : pages) w.server.Script("POST", "/admin/backup/page", page);
    if (c.slow_writer) {
      // The writer holds the first page until the three pages after it have been asked for (or,
      // as a safety net only, a long while has passed).
      w.deps.Progress = [&w, slowed = false](const Progress& p) mutable {
        if (p.phase != "database" || p.rows == 0 || std::exchange(slowed, true)) return;
        (void)plumtide::testing::Eventually([&] { return w.Count("POST", "/admin/backup/page") >= 3; });
      };
    }
    auto got = Export(Background(), kTarget.AccountID, kTarget.ScriptName, w.Archive(), w.deps);
    EXPECT_FALSE(held->Outlasted()) << "the export waited for the page asked for ahead";
    held->Open();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "backup: encode row: row is not a JSON object");
    EXPECT_TRUE(w.ArchiveFiles().empty());
    EXPECT_EQ(w.Count("POST", "/admin/maintenance/release"), 1);
  }
}

// The failures a user can act on are marked for the page under the export's own text: a full
// disk, a backup folder that is gone, an object that changed while it was read, a row of the bot
// that cannot be written. Each leaves no archive behind.
TEST(ExportTest, FailuresTheUserCanActOnAreMarked) {
  struct Case {
    std::string name;
    Error kind;
    std::function<void(OpsWorld&)> arrange;
    std::string text;  // the start of the failure's text, unchanged by the mark
  };
  // The disk of the archives' folder is full when its archive is flushed (other files of the
  // export, the lease record among them, live elsewhere and are written as usual).
  static int fsync_errno = 0;
  static std::string full_dir;
  const std::vector<Case> cases = {
      {"a full disk", kErrArchiveNoSpace, [](OpsWorld&) { fsync_errno = ENOSPC; },
       "backup: sync archive: fsync: ENOSPC: No space left on device"},
      {"a backup folder that is gone", kErrArchiveNotWritable,
       [](OpsWorld& w) { std::filesystem::remove_all(w.Archive().parent_path()); }, "backup: create archive: "},
      {"an object shorter than listed", kErrObjectChanged,
       [](OpsWorld& w) {
         w.server.WithState([](adminemu::State& s) { s.bucket["a.txt"] = {"hello", "text/plain"}; });
         w.server.Script("GET", "/admin/r2/object", adminemu::Answer{200, "hel", "text/plain"});
       },
       "backup: object r2/000001 has 3 bytes, manifest says 5"},
      {"a row that is not an object", kErrRowUnwritable,
       [](OpsWorld& w) { w.server.Script("POST", "/admin/backup/page", adminemu::Answer{200, R"({"rows":[1],"next":null})"}); },
       "backup: encode row: row is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpsWorld w;
    std::filesystem::create_directories(w.Archive().parent_path());
    fsync_errno = 0;
    full_dir = w.Archive().parent_path().string() + "/";
    c.arrange(w);
    files::FileOps ops = files::Ops();
    ops.fsync = [](int fd) {
      std::error_code ec;
      const std::string path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
      if (fsync_errno == 0 || !path.starts_with(full_dir)) return ::fsync(fd);
      errno = fsync_errno;
      return -1;
    };
    const files::FileOps previous = files::testing::SetOps(ops);
    auto got = Export(Background(), kTarget.AccountID, kTarget.ScriptName, w.Archive(), w.deps);
    files::testing::SetOps(previous);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Text().starts_with(c.text)) << got.error().Text();
    EXPECT_TRUE(Is(got.error(), c.kind)) << got.error().Text();
    for (const Error& other : {kErrArchiveNoSpace, kErrArchiveNotWritable, kErrObjectChanged, kErrRowUnwritable}) {
      if (!Is(other, c.kind)) EXPECT_FALSE(Is(got.error(), other)) << other.Text();
    }
    if (std::filesystem::exists(w.Archive().parent_path())) EXPECT_TRUE(w.ArchiveFiles().empty());
  }
}

// The renewal after a large object runs beside the next one; a renewal that fails still fails the
// export, whether an object follows (its request, opened ahead, is cancelled rather than waited
// for) or the large object was the last.
TEST(ExportTest, AFailedRenewalAfterALargeObjectFailsTheExport) {
  struct Case {
    const char* name;
    bool small_after;
  };
  for (const Case& c : {Case{"an object follows", true}, Case{"the large object is the last", false}}) {
    SCOPED_TRACE(c.name);
    OpsWorld w;
    w.server.WithState([&](adminemu::State& s) {
      s.bucket["a.bin"] = {std::string(kLargeObjectBytes + 1, 'a'), ""};
      if (c.small_after) s.bucket["b.txt"] = {"world", "text/plain"};
    });
    w.server.Script("GET", "/admin/backup/info",
                    adminemu::Answer{200, R"({"versionId":"v1","taskIds":[],"botIds":[]})"});
    w.server.Script("GET", "/admin/backup/info", CodedAnswer(503, "ADMIN_UNAVAILABLE", "the lease is gone"), true);
    w.server.Script("GET", "/admin/r2/object", adminemu::Answer{200, std::string(kLargeObjectBytes + 1, 'a'), ""});
    // The answer opened ahead is held until the export has returned: an export that waited for
    // it after the renewal failed would end only once the hold gave up.
    auto held = std::make_shared<adminemu::Gate>();
    w.server.Script("GET", "/admin/r2/object",
                    adminemu::Answer{.body = "world", .content_type = "text/plain", .hold = held});
    auto got = Export(Background(), kTarget.AccountID, kTarget.ScriptName, w.Archive(), w.deps);
    EXPECT_FALSE(held->Outlasted()) << "the export waited for the object opened ahead";
    held->Open();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(CodeOf(got.error()), "ADMIN_UNAVAILABLE") << got.error().Text();
    EXPECT_EQ(MessageOfErr(got.error()), "the lease is gone");
    EXPECT_TRUE(w.ArchiveFiles().empty());
    // The next object is asked for as the large one's last MiB is read: that request may be
    // cancelled by the lost renewal before it reaches the bot.
    EXPECT_GE(w.Count("GET", "/admin/r2/object"), 1);
    EXPECT_LE(w.Count("GET", "/admin/r2/object"), c.small_after ? 2 : 1);
    EXPECT_EQ(w.Count("POST", "/admin/maintenance/release"), 1);
  }
}

TEST(ExportTest, RepeatedPageCursorEndsTheExport) {
  OpsWorld w;
  const char* pages[] = {R"({"rows":[],"next":"a"})", R"({"rows":[],"next":"b"})", R"({"rows":[],"next":"a"})"};
  for (const char* p : pages) w.server.Script("POST", "/admin/backup/page", adminemu::Answer{200, p});
  auto got = Export(Background(), kTarget.AccountID, kTarget.ScriptName, w.Archive(), w.deps);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "BACKUP_INVALID: page cursor did not advance for table __kv");
  EXPECT_EQ(w.Count("POST", "/admin/backup/page"), 3);
  EXPECT_TRUE(w.ArchiveFiles().empty());

  OpsWorld empty_next;
  empty_next.server.Script("POST", "/admin/backup/page",
                           adminemu::Answer{200, R"({"rows":[{"key":"k","value":"1"}],"next":""})"});
  auto ok = Export(Background(), kTarget.AccountID, kTarget.ScriptName, empty_next.Archive(), empty_next.deps);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->durableObjects[0].rows.at("__kv"), 1);
}

// Shapes the bot can hand over: an export either saves an archive that Open takes, with what the
// bot gave, or fails with the check's own text and leaves no file.
TEST(ExportTest, ArchivesOpenWouldRefuseAreNeverSaved) {
  const std::string kTask = "CREATE TABLE m (id INTEGER, body TEXT)";
  auto with_task = [](std::string create, std::vector<std::string> rows) {
    return [create, rows](OpsWorld& w) {
      w.server.WithState([&](adminemu::State& s) {
        s.objects["task/t1"] = adminemu::DurableObject{{adminemu::Table{"m", create, false, rows}}, {}};
      });
    };
  };
  auto indexed = [](std::vector<std::string> indexes, std::vector<std::string> rows) {
    return [indexes, rows](OpsWorld& w) {
      w.server.WithState([&](adminemu::State& s) {
        s.objects["task/t1"] = adminemu::DurableObject{
            {adminemu::Table{"m", "CREATE TABLE m (id INTEGER, body TEXT)", false, rows}}, indexes};
      });
    };
  };
  const std::vector<std::string> same_body = {R"({"__rowid":1,"id":1,"body":"a"})", R"({"__rowid":2,"id":2,"body":"a"})"};
  struct Case {
    std::string name;
    std::function<void(OpsWorld&)> setup;
    std::string want;  // empty: saved
  };
  std::vector<Case> cases = {
      // The indexes are built beside the rows as they arrive; the verdict is still the one of
      // indexes made after every row, as Open makes them.
      {"indexes the rows fit", indexed({"CREATE INDEX a ON m(id)", "CREATE UNIQUE INDEX b ON m(body)"},
                                       {R"({"__rowid":1,"id":1,"body":"a"})", R"({"__rowid":2,"id":1,"body":"b"})"}),
       ""},
      {"a unique index the rows break", indexed({"CREATE INDEX a ON m(id)", "CREATE UNIQUE INDEX b ON m(body)"}, same_body),
       "BACKUP_INVALID: task t1: index schema: UNIQUE constraint failed: m.body"},
      {"a row that fails after one that breaks an index",
       indexed({"CREATE UNIQUE INDEX b ON m(body)"}, {same_body[0], same_body[1], R"({"__rowid":3,"x":1})"}),
       "BACKUP_INVALID: task t1: table entry do/task/t1/m.jsonl: row 3 has unknown column x"},
      {"an index that cannot be made after one that can",
       indexed({"CREATE UNIQUE INDEX b ON m(body)", "CREATE INDEX b ON m(id)"}, {same_body[0]}),
       "BACKUP_INVALID: task t1: index schema: index b already exists"},
      {"column named attachment_url", with_task("CREATE TABLE m (id INTEGER PRIMARY KEY, attachment_url TEXT)", {}),
       "BACKUP_INVALID: task/t1: table m: table statement contains ATTACH"},
      {"real column named rowid", with_task("CREATE TABLE m (rowid TEXT, body TEXT)", {}),
       "BACKUP_INVALID: task t1: table entry do/task/t1/m.jsonl: column rowid hides the rowid of the table; "
       "such a table cannot be restored"},
      {"rows that are not objects", [](OpsWorld& w) {
         w.server.Script("POST", "/admin/backup/page", adminemu::Answer{200, R"({"rows":[1,"x"],"next":null})"});
       }, "backup: encode row: row is not a JSON object"},
      {"one rowid twice", with_task(kTask, {R"({"__rowid":1,"id":1})", R"({"__rowid":1,"id":2})"}),
       "BACKUP_INVALID: task t1: table entry do/task/t1/m.jsonl: row 2: UNIQUE constraint failed: m.rowid"},
      {"a null row", with_task(kTask, {"null", R"({"__rowid":2,"id":2,"body":"b"})"}), ""},
      {"a task id listed twice", [&](OpsWorld& w) {
         with_task(kTask, {R"({"__rowid":1,"id":1,"body":"a"})"})(w);
         w.server.Script("GET", "/admin/backup/info",
                         adminemu::Answer{200, R"({"versionId":"version-1","taskIds":["t1","t1"],"botIds":[]})"});
       }, ""},
      {"a cut emoji in a key-value value", [](OpsWorld& w) {
         w.server.WithState([](adminemu::State& s) {
           s.objects["channel"].tables[0].rows = {R"({"key":"k","value":"\"\\ud83d\""})",
                                                  R"({"key":"e","value":"\"😀\\ud83d\\ude00\""})"};
         });
       }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpsWorld w;
    c.setup(w);
    auto got = Export(Background(), kTarget.AccountID, kTarget.ScriptName, w.Archive(), w.deps);
    if (!c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.want);
      EXPECT_TRUE(w.ArchiveFiles().empty());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    auto reader = OpenArchive(Background(), w.Archive());
    ASSERT_TRUE(reader.has_value()) << reader.error().Text();
    std::vector<std::string> order;
    for (const auto& o : got->durableObjects) order.push_back(o.kind + "/" + o.id);
    std::vector<std::string> want_order = {"channel/", "butler/"};
    std::vector<std::string> rows;
    for (const auto& o : got->durableObjects) {
      for (const auto& t : o.schema.tables) {
        ASSERT_TRUE((*reader)->Rows(o.kind, o.id, t.name, 0, [&](std::span<const std::string> batch) {
          rows.insert(rows.end(), batch.begin(), batch.end());
          return Ok();
        }));
      }
    }
    auto bot_rows = w.server.Snapshot().objects;
    std::vector<std::string> want_rows;
    if (bot_rows.contains("task/t1")) {
      want_order.insert(want_order.begin(), "task/t1");
      want_rows = bot_rows["task/t1"].tables[0].rows;
    }
    for (const char* key : {"channel", "butler"}) {
      for (const auto& t : bot_rows[key].tables) want_rows.insert(want_rows.end(), t.rows.begin(), t.rows.end());
    }
    EXPECT_EQ(order, want_order);
    EXPECT_EQ(rows, want_rows);  // byte for byte
  }
}

TEST(ExportTest, ConnectionFailuresComeBeforeAnyArchiveFile) {
  {
    SCOPED_TRACE("no PUBLIC_BASE_URL");
    OpsWorld w;
    w.account->Seed(kTarget, "1.2.0", deployment::testing::LiveConfig(), {{"ADMIN_TOKEN", kToken}});
    auto got = Export(Background(), kTarget.AccountID, kTarget.ScriptName, w.Archive(), w.deps);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "ADMIN_UNAVAILABLE: deployment settings do not declare PUBLIC_BASE_URL");
    EXPECT_FALSE(fs::exists(w.Archive().parent_path()) && !w.ArchiveFiles().empty());
    EXPECT_TRUE(w.server.requests().empty());
  }
  {
    SCOPED_TRACE("a freshly published token waits for the interface, which stays down");
    OpsWorld w;
    ASSERT_TRUE(w.creds->Delete(Background(), platform::AdminTokenKey(kTarget.AccountID, kTarget.ScriptName)));
    w.server.Script("GET", "/admin/backup/info", adminemu::Answer{404, "no token yet", "text/plain"}, true);
    auto got = Export(Background(), kTarget.AccountID, kTarget.ScriptName, w.Archive(), w.deps);
    ASSERT_FALSE(got);
    EXPECT_EQ(CodeOf(got.error()), "ADMIN_UNAVAILABLE");
    EXPECT_GE(w.Count("GET", "/admin/backup/info"), 2);
    EXPECT_EQ(w.Count("POST", "/admin/maintenance/acquire"), 0);
    EXPECT_TRUE(w.ArchiveFiles().empty());
  }
}

}  // namespace
}  // namespace plumtide::backup::testing
