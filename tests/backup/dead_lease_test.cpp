// What a killed export leaves and how the next start settles it: the lease's record is on disk
// before the lease is taken, and the next start gives back the lease of its own dead operation
// (but never the one an unfinished restore is journalled under).
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <optional>

#include "backup/lease_record.h"
#include "ops_fixture.h"

namespace plumtide::backup::testing {
namespace {

using namespace std::chrono_literals;

TEST(DeadLeaseTest, AKilledExportsLeaseIsGivenBackAtTheNextStart) {
  OpsWorld w;
  w.server.WithState([](adminemu::State& s) {
    s.objects["task/t1"] = {{adminemu::Table{"messages", "CREATE TABLE messages (id INTEGER PRIMARY KEY)", false,
                                             {R"({"__rowid":1,"id":1})"}}},
                            {}};
  });
  // The export stops in its database phase, as a process killed there would.
  std::promise<void> entered, go_on;
  std::shared_future<void> released = go_on.get_future().share();
  std::atomic<bool> stopped = false;
  w.deps.Progress = [&](const Progress& p) {
    if (p.phase != "database" || stopped.exchange(true)) return;
    entered.set_value();
    released.wait();
  };
  auto running = std::async(std::launch::async, [&] {
    return Export(Background(), kTarget.AccountID, kTarget.ScriptName, w.Archive(), w.deps);
  });
  // The stopped export goes on (and ends) on every way out of the test, a failed check included.
  struct GoOn {
    std::promise<void>& go_on;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) go_on.set_value();
    }
    ~GoOn() { (*this)(); }
  } go{go_on};
  entered.get_future().wait();

  // What the dead process left on disk: the lease's record and a hidden partial archive.
  auto held = ReadLeaseRecord(w.journal->leaseFile());
  ASSERT_TRUE(held.has_value() && held->has_value());
  EXPECT_EQ(**held, (LeaseRecord{w.server.Snapshot().lease_op, kTarget, "export"}));
  ASSERT_EQ(w.ArchiveFiles().size(), 1u);
  EXPECT_TRUE(w.ArchiveFiles()[0].starts_with(".backup.zip-")) << w.ArchiveFiles()[0];

  // The next start, with the dead process's files.
  auto restart = NewRestoreJournal(w.dir.path() / "restart");
  ASSERT_TRUE(restart.has_value());
  fs::copy_file(w.journal->leaseFile(), restart->leaseFile());
  Deps next = w.deps;
  next.Progress = nullptr;
  next.LeaseFile = restart->leaseFile();
  // While an unfinished restore is journalled under that id, the lease stays.
  ASSERT_TRUE(restart->Save({.OperationID = (*held)->OperationID, .Target = kTarget, .BackupPath = "/b.zip",
                             .State = "running"}));
  ASSERT_TRUE(ReleaseDeadLease(Background(), *restart, next));
  EXPECT_EQ(w.server.Snapshot().lease_op, (*held)->OperationID);
  EXPECT_TRUE(fs::exists(restart->leaseFile()));
  ASSERT_TRUE(restart->Clear());
  ASSERT_TRUE(ReleaseDeadLease(Background(), *restart, next));
  EXPECT_TRUE(w.server.Snapshot().lease_op.empty());
  EXPECT_FALSE(fs::exists(restart->leaseFile()));
  EXPECT_EQ(w.Count("POST", "/admin/maintenance/release"), 1);
  // Nothing left to do at the start after that.
  ASSERT_TRUE(ReleaseDeadLease(Background(), *restart, next));
  EXPECT_EQ(w.Count("POST", "/admin/maintenance/release"), 1);

  go();
  (void)running.get();
  // A new export takes the free lease at once and leaves no record behind.
  w.deps.Progress = nullptr;
  auto again = Export(Background(), kTarget.AccountID, kTarget.ScriptName, w.Archive("again.zip"), w.deps);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_FALSE(fs::exists(w.journal->leaseFile()));
}

TEST(DeadLeaseTest, ARecordThatDoesNotReadIsDropped) {
  OpsWorld w;
  std::ofstream(w.journal->leaseFile()) << "{";
  auto st = ReleaseDeadLease(Background(), *w.journal, w.deps);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("backup: decode lease record: ")) << st.error().Text();
  EXPECT_FALSE(fs::exists(w.journal->leaseFile()));
  EXPECT_TRUE(w.server.requests().empty());
}

// The holder of a lease removes the record only when it is its own: another operation's record,
// and a file that names no one, stay (the start-up release deals with the latter).
TEST(DeadLeaseTest, AHolderRemovesOnlyItsOwnRecord) {
  OpsWorld w;
  const fs::path file = w.journal->leaseFile();
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: the operation's own record
    bool removed;
  };
  const Case cases[] = {
      {"its own record", std::nullopt, true},
      {"another operation's record", R"({"operationId":"op-other","target":{"AccountID":"a","ScriptName":"b"},"op":"export"})", false},
      {"a file that does not read", "{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content) {
      std::ofstream(file) << *c.content;
    } else {
      ASSERT_TRUE(SaveLeaseRecord(file, {"op-mine", kTarget, "export"}));
    }
    ASSERT_TRUE(RemoveLeaseRecord(file, "op-mine"));
    EXPECT_EQ(!fs::exists(file), c.removed);
    fs::remove(file);
  }
  EXPECT_TRUE(RemoveLeaseRecord(file, "op-mine")) << "no file is no error";
}

}  // namespace
}  // namespace plumtide::backup::testing
