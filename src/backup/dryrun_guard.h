// The dry run's SQL guard: the authorizer under which the archive's statements run, allowing only
// what creating the listed tables and indexes and inserting rows into them needs, and the runners
// of the archive's statements and of the program's own. One Guard belongs to one dry run's
// database and is used from the thread that runs it.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace plumtide::backup::dryrun {

class Room;

// Watches a context for the dry run: SQLite's progress handler and the row loop read one flag,
// set once when the context ends, instead of taking the context's lock at every step.
class StopFlag {
 public:
  explicit StopFlag(const Context& ctx) : ctx_(ctx) {
    id_ = ctx_.OnDone([this] { done_.store(true, std::memory_order_relaxed); });
  }
  ~StopFlag() { ctx_.RemoveOnDone(id_); }
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;
  bool done() const { return done_.load(std::memory_order_relaxed); }
  const Context& ctx() const { return ctx_; }

 private:
  const Context& ctx_;
  std::atomic<bool> done_{false};
  Context::CallbackId id_ = 0;
};

inline constexpr int kMaxColumns = 2000;

// What the archive's statements may do; filled and read by the dry run around each statement.
struct Guard {
  bool on = false;
  std::string expect_table;            // the CREATE TABLE being run
  std::string created;                 // the table it created
  std::string refused;                 // why the last refusal happened
  std::set<std::string> own_tables;    // created so far
  Room* room = nullptr;                // what the database may take: the text of a refusal past it
  bool rows_select = false;            // the program's own insert of several rows is being made:
                                       // its VALUES rows are a SELECT

  int Check(int action, const char* a1, const char* a2, const char* db);
  int Deny(std::string why);
};

int Authorize(void* user, int action, const char* a1, const char* a2, const char* db, const char*);

// SQLite asks every few virtual machine steps whether to stop: a single step can be a function
// building a value of up to the length limit, so the step is small enough that a statement ends
// well within a second of the context's end.
inline constexpr int kProgressSteps = 8;
int Progress(void* user);

struct DBCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using DB = std::unique_ptr<sqlite3, DBCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// The text of the database's last failure: the room's or the memory bound's refusal where the
// database met one, else SQLite's message with the guard's reason.
std::string Message(sqlite3* db, const Guard& guard);
// Runs one statement of the archive (under the guard); the text as Message gives it on failure.
Status Exec(sqlite3* db, Guard& guard, const std::string& sql);
// The program's own statement, outside the guard.
Status ExecOwn(sqlite3* db, const std::string& sql);

}  // namespace plumtide::backup::dryrun
