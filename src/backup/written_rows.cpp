// The dry run of the rows an export writes (WrittenRowsCheck, dryrun.h): a queue of bounded
// size between the export's thread and the dry run's.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "backup/archive.h"
#include "backup/checks.h"
#include "backup/dryrun.h"
#include "backup/dryrun_object.h"
#include "backup/errors.h"
#include "backup/names.h"

namespace plumtide::backup {

namespace {

// Bytes of rows waiting for the dry run: a little more than one batch the writer hands over.
constexpr size_t kQueuedBytes = 2 * kRowBatchBytes;

}  // namespace

// The queue between the export's thread and the dry run's, guarded by `mu`: events in order,
// the bytes among them bounded by kQueuedBytes.
struct WrittenRowsCheck::State {
  struct Event {
    enum class Kind { kObject, kTable, kBytes, kEndTable, kEndObject } kind;
    std::string bytes;           // kBytes
    int64_t rows = 0;            // kEndTable
    DOManifest object;           // kObject
  };

  explicit State(const Context& ctx) : scope(WithCancel(ctx)) {}

  CancelableContext scope;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> events;
  size_t queued = 0;
  bool draining = false;  // a batch of rows was there: they are taken until none waits
  bool finishing = false;
  Status failure = Ok();  // the first failure
  bool failed = false;
  std::thread worker;

  void Push(Event e) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return failed || e.kind != Event::Kind::kBytes || queued < kQueuedBytes; });
    if (failed) return;  // nothing more is looked at
    queued += e.bytes.size();
    events.push_back(std::move(e));
    cv.notify_all();
  }
  // The next event; none once finishing with nothing left. Rows are taken once a batch of them
  // waits, or what follows them has come: the dry run then loads them in one go, while what it
  // reads stays in the processor's caches, rather than a page at a time between the bot's.
  std::optional<Event> Pop() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] {
      if (events.empty()) return finishing;
      if (queued >= kRowBatchBytes) draining = true;
      return draining || finishing || events.front().kind != Event::Kind::kBytes ||
             events.back().kind != Event::Kind::kBytes;
    });
    if (events.empty()) return std::nullopt;
    Event e = std::move(events.front());
    events.pop_front();
    queued -= e.bytes.size();
    if (events.empty()) draining = false;
    cv.notify_all();
    return e;
  }
  void Failure(Error err) {
    std::lock_guard lock(mu);
    if (!failed) failure = Fail(std::move(err));
    failed = true;
    events.clear();
    queued = 0;
    cv.notify_all();
  }

  // One table entry's bytes as a stream, up to its kEndTable.
  class TableStream final : public ByteStream {
   public:
    explicit TableStream(State& state) : state_(state) {}
    Expected<size_t> Read(char* buffer, size_t n) override {
      while (at_ == chunk_.size()) {
        if (ended_) return size_t{0};
        auto e = state_.Pop();
        if (!e) return Fail(NewError("backup: table rows ended early"));
        if (e->kind == Event::Kind::kEndTable) {
          ended_ = true;
          rows_ = e->rows;
          continue;
        }
        if (e->kind != Event::Kind::kBytes) return Fail(NewError("backup: table rows ended early"));
        chunk_ = std::move(e->bytes);
        at_ = 0;
      }
      const size_t k = std::min(n, chunk_.size() - at_);
      std::memcpy(buffer, chunk_.data() + at_, k);
      at_ += k;
      return k;
    }
    Status Close() override { return Ok(); }
    int64_t rows() const { return rows_; }

   private:
    State& state_;
    std::string chunk_;
    size_t at_ = 0;
    bool ended_ = false;
    int64_t rows_ = 0;
  };

  // One object, from its kObject event to its kEndObject.
  Status CheckObject(const DOManifest& object) {
    dryrun::ObjectDryRun run(scope.ctx, object);
    if (Status s = run.Begin(0, true, /*early_indexes=*/true); !s) return s;
    for (const TableSchema& t : object.schema.tables) {
      auto e = Pop();
      if (!e || e->kind != Event::Kind::kTable) return Fail(fmt::format("table {} was not written", t.name));
      TableStream rows(*this);
      const std::string name = TableEntry(object.kind, object.id, t.name);
      if (Status s = run.Table(t, name, rows, std::numeric_limits<int64_t>::max(), [&] { return rows.rows(); }); !s) {
        return s;
      }
    }
    auto e = Pop();
    if (!e || e->kind != Event::Kind::kEndObject) return Fail("the object has more tables than its schema");
    return run.End();
  }

  void Run() {
    for (;;) {
      auto e = Pop();
      if (!e) return;
      if (e->kind != Event::Kind::kObject) continue;  // what is left of a failed object
      if (Status s = CheckObject(e->object); !s) {
        if (Error err = scope.ctx.Err()) {
          Failure(err);
        } else {
          Failure(ObjectDryRunFailure(e->object.kind, e->object.id, s.error()));
        }
        return;
      }
    }
  }
};

WrittenRowsCheck::WrittenRowsCheck(const Context& ctx) : state_(std::make_unique<State>(ctx)) {
  state_->worker = std::thread([s = state_.get()] { s->Run(); });
}

WrittenRowsCheck::~WrittenRowsCheck() {
  state_->scope.cancel();
  {
    std::lock_guard lock(state_->mu);
    state_->finishing = true;
    state_->failed = true;  // nothing more is queued
    state_->events.clear();
    state_->queued = 0;
  }
  state_->cv.notify_all();
  if (state_->worker.joinable()) state_->worker.join();
}

Status WrittenRowsCheck::BeginObject(const std::string& kind, const std::string& id, const DBSchema& schema) {
  DOManifest object{kind, id, schema, {}};
  if (Status s = validateDOSchema(object); !s) return Fail(Invalid(s.error().Text()));
  state_->Push({State::Event::Kind::kObject, {}, 0, std::move(object)});
  return Ok();
}

void WrittenRowsCheck::BeginTable() { state_->Push({State::Event::Kind::kTable}); }

void WrittenRowsCheck::Bytes(std::string_view bytes) {
  state_->Push({State::Event::Kind::kBytes, std::string(bytes)});
}

void WrittenRowsCheck::EndTable(int64_t rows) { state_->Push({State::Event::Kind::kEndTable, {}, rows}); }

void WrittenRowsCheck::EndObject() { state_->Push({State::Event::Kind::kEndObject}); }

Status WrittenRowsCheck::Failed() const {
  std::lock_guard lock(state_->mu);
  return state_->failure;
}

Status WrittenRowsCheck::Finish() {
  {
    std::lock_guard lock(state_->mu);
    state_->finishing = true;
  }
  state_->cv.notify_all();
  if (state_->worker.joinable()) state_->worker.join();
  std::lock_guard lock(state_->mu);
  return state_->failure;
}

}  // namespace plumtide::backup
