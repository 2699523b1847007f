// What a killed export leaves and how the next start settles it: the lease's record is on disk
// before the lease is taken, and the next start gives back the lease of its own dead operation
// (but never the one an unfinished restore is journalled under).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A port on the loopback address that refuses connections: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The lease of a dead operation is given back only once the bot has answered: while it cannot be
// reached, the record stays for the next start, which then gives the lease back.
TEST(DeadLeaseTest, AnUnreachableBotKeepsTheRecordForTheNextStart) {
  OpsWorld w;
  const std::string op = "op-" + std::string(31, '0') + "7";
  w.server.WithState([&](adminemu::State& s) {
    s.lease_op = op;
    s.lease_until = std::chrono::steady_clock::now() + 10min;
  });
  ASSERT_TRUE(SaveLeaseRecord(w.journal->leaseFile(), {op, kTarget, "export"}));
  RefusingPort refusing;
  w.account->Seed(kTarget, "1.2.0", deployment::testing::LiveConfig(), {{"ADMIN_TOKEN", kToken}},
                  {{"PUBLIC_BASE_URL", refusing.URL()}});
  Status st = ReleaseDeadLease(Background(), *w.journal, w.deps);
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "") << st.error().Text();  // no answer of the bot
  auto kept = ReadLeaseRecord(w.journal->leaseFile());
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  EXPECT_EQ((*kept)->OperationID, op);

  // The next start reaches the bot.
  w.account->Seed(kTarget, "1.2.0", deployment::testing::LiveConfig(), {{"ADMIN_TOKEN", kToken}},
                  {{"PUBLIC_BASE_URL", w.server.URL() + "/"}});
  ASSERT_TRUE(ReleaseDeadLease(Background(), *w.journal, w.deps));
  EXPECT_TRUE(w.server.Snapshot().lease_op.empty());
  EXPECT_FALSE(fs::exists(w.journal->leaseFile()));
  EXPECT_EQ(w.Count("POST", "/admin/maintenance/release"), 1);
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
