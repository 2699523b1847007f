#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "backup/errors.h"
#include "backup/lease.h"
#include "backup/read_ahead.h"
#include "backup/retention.h"
#include "base/files.h"
#include "base/text.h"
#include "base/thread_priority.h"
#include "domain/error.h"

namespace plumtide::backup {
namespace {

namespace fs = std::filesystem;

Error codedError(std::string_view code, std::string message) {
  return domain::NewCodedError(std::string(code), std::move(message));
}

std::string joinKeys(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

bool knownRelease(const std::string& release) { return !release.empty() && release != "unknown"; }

constexpr std::string_view kSnapshotPrefix = "pre-restore-";
constexpr size_t kSnapshotStampSize = 15;  // YYYYMMDD-HHMMSS
constexpr int kKeptSnapshots = 3;

// "pre-restore-<script>-YYYYMMDD-HHMMSS.zip" in local time. The Worker's name lets the snapshots
// of each Worker be counted apart.
std::string snapshotName(std::string_view script_name, timefmt::SysTime now) {
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return fmt::format("{}{}-{}.zip", kSnapshotPrefix, script_name, buf);
}

// Whether name is a snapshot of script_name (made by snapshotName).
bool isSnapshotOf(std::string_view name, std::string_view script_name) {
  const std::string prefix = fmt::format("{}{}-", kSnapshotPrefix, script_name);
  if (!name.starts_with(prefix) || !name.ends_with(".zip")) return false;
  std::string_view stamp = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  if (stamp.size() != kSnapshotStampSize || stamp[8] != '-') return false;
  for (size_t i = 0; i < stamp.size(); ++i) {
    if (i != 8 && (stamp[i] < '0' || stamp[i] > '9')) return false;
  }
  return true;
}

// Keeps the newest three snapshots of the Worker and the one the record names; the rest of its
// snapshots go, those stamped later than the record's making (while the clock was ahead) first
// (retention.h). Failures are left for the next restore.
void pruneSnapshots(const fs::path& folder, std::string_view script_name, const RestoreRecord& record) {
  auto names = files::ListFolder(folder);
  if (!names) return;
  std::vector<std::string> mine;
  std::vector<std::optional<timefmt::SysTime>> stamps;
  for (const std::string& name : *names) {
    if (!isSnapshotOf(name, script_name)) continue;
    mine.push_back(name);
    stamps.push_back(StampTime(std::string_view(name).substr(name.size() - 4 - kSnapshotStampSize, kSnapshotStampSize),
                               /*local=*/true));
  }
  mine = KeepOrder(mine, stamps, record.CreatedAt);
  std::error_code ec;
  for (size_t i = kKeptSnapshots; i < mine.size(); ++i) {
    const fs::path path = folder / mine[i];
    if (path == fs::path(record.SnapshotPath) || path == fs::path(record.BackupPath)) continue;
    fs::remove(path, ec);
  }
}

struct Counts {
  int tables = 0;
  int64_t rows = 0;
  int objects = 0;
  int totalObjects = 0;
  Progress at(std::string phase) const {
    return Progress{"restore", std::move(phase), tables, rows, objects, totalObjects};
  }
};

Status clearDurableObject(const Context& ctx, const AdminClient& client, const std::string& kind,
                          const std::string& id) {
  if (auto st = client.RestoreReset(ctx, kind, id); !st) return st;
  if (auto st = client.RestoreBegin(ctx, kind, id, {}, {}); !st) return st;
  return client.RestoreReset(ctx, kind, id);
}

void countTable(const DOManifest& object, const TableSchema& table, Counts& progress) {
  auto count = object.rows.find(table.name);
  progress.rows += count == object.rows.end() ? 0 : count->second;
  progress.tables += 1;
}

Status restoreDurableObject(const Context& ctx, const AdminClient& client, Reader& reader, const DOManifest& object,
                            Counts& progress, const Deps& deps) {
  const auto& tables = object.schema.tables;
  const auto& indexes = object.schema.indexes;
  if (auto st = client.RestoreReset(ctx, object.kind, object.id); !st) return st;
  if (auto st = client.RestoreBegin(ctx, object.kind, object.id, tables, indexes); !st) return st;
  for (const TableSchema& table : tables) {
    auto st = reader.Rows(object.kind, object.id, table.name, kRowBatchBytes,
                          [&](std::span<const std::string> rows) {
                            return client.RestorePage(ctx, object.kind, object.id, table, rows);
                          });
    if (!st) return st;
    countTable(object, table, progress);
    deps.report(progress.at("database"));
  }
  if (auto st = client.RestoreCommit(ctx, object.kind, object.id, tables, indexes); !st) return st;
  return client.RestoreReset(ctx, object.kind, object.id);
}

// Where the data phase starts (what an earlier attempt already wrote), and what it tells the
// journal after each object it has written: `wrote(done, bucket_object)`.
struct DataPlan {
  std::vector<ObjectRef> alsoClear;  // objects to clear too when the archive has none of theirs
  RestoreResume done;                // done.Path is the archive's
  std::function<void(const RestoreResume&, bool)> wrote;
};

// A Durable Object's restore goes into the journal as soon as it is written; bucket objects,
// whose puts are idempotent, every kResumeSaveObjects objects or kResumeSaveInterval, whichever
// comes first: one journal save (two flushes to disk) per object made a restore of many small
// objects mostly a wait for the disk. A save lost to a crash only makes a retry put again what
// it already put; a failed attempt saves where it got to on its way out.
constexpr int kResumeSaveObjects = 256;
constexpr std::chrono::seconds kResumeSaveInterval{2};

// An object larger than one buffer is inflated ahead, on a thread of its own, into at most
// kReadAheadBuffers buffers while the part before is sent: the upload no longer waits on the
// inflate, and memory stays at those buffers whatever the object's size.
constexpr size_t kReadAheadBytes = size_t{1} << 20;
constexpr size_t kReadAheadBuffers = 4;

Status restoreObjects(const Context& ctx, const AdminClient& client, Reader& reader, const Manifest& manifest,
                      Counts& progress, DataPlan& plan, const Deps& deps) {
  deps.report(progress.at("clearing"));
  auto live = client.ListObjects(ctx);
  if (!live) return Fail(live.error());
  std::set<std::string, std::less<>> archived;
  for (const R2Item& item : manifest.r2.objects) archived.insert(item.key);
  for (const ObjectInfo& object : *live) {
    if (archived.contains(object.key)) continue;
    if (auto st = client.DeleteObject(ctx, object.key); !st) return st;
  }
  progress.totalObjects = static_cast<int>(manifest.r2.objects.size());
  deps.report(progress.at("objects"));
  for (size_t i = 0; i < manifest.r2.objects.size(); ++i) {
    const R2Item& item = manifest.r2.objects[i];
    if (static_cast<int>(i) < plan.done.BucketObjects) {
      progress.objects += 1;
      continue;
    }
    auto stream = reader.Object(item.key, item.entry, item.size, item.contentType);
    if (!stream) return Fail(stream.error());
    std::unique_ptr<ByteStream> body = std::move(*stream);
    if (item.size > static_cast<int64_t>(kReadAheadBytes)) {
      body = std::make_unique<ReadAheadStream>(std::move(body), kReadAheadBytes, kReadAheadBuffers);
    }
    Status put = client.PutObject(ctx, item.key, item.size, item.contentType, *body);
    Status closed = body->Close();
    if (!put) return put;
    if (!closed) return closed;
    if (item.size > kLargeObjectBytes) {
      if (auto info = client.Info(ctx); !info) return Fail(info.error());
    }
    progress.objects += 1;
    plan.done.BucketObjects = static_cast<int>(i) + 1;
    plan.wrote(plan.done, true);
    deps.report(progress.at("objects"));
  }
  return Ok();
}

Status restoreData(const Context& ctx, const AdminClient& client, Reader& reader, const Manifest& manifest,
                   Counts& progress, DataPlan& plan, const Deps& deps) {
  auto info = client.Info(ctx);
  if (!info) return Fail(info.error());
  deps.report(progress.at("clearing"));
  std::set<std::pair<std::string, std::string>> archived;
  for (const auto& object : manifest.durableObjects) archived.emplace(object.kind, object.id);
  std::set<std::pair<std::string, std::string>> cleared;
  auto clearAbsent = [&](const std::string& kind, const std::string& id) -> Status {
    std::pair<std::string, std::string> ref{kind, id};
    if (archived.contains(ref) || !cleared.insert(ref).second) return Ok();
    return clearDurableObject(ctx, client, kind, id);
  };
  for (const auto& id : info->taskIds) {
    if (auto st = clearAbsent("task", id); !st) return st;
  }
  for (const auto& id : info->botIds) {
    if (auto st = clearAbsent("bot", id); !st) return st;
  }
  for (const ObjectRef& ref : plan.alsoClear) {
    if (auto st = clearAbsent(ref.Kind, ref.ID); !st) return st;
  }

  deps.report(progress.at("database"));
  int index = 0;
  for (std::string_view kind : {"task", "bot", "channel", "butler"}) {
    for (const auto& object : manifest.durableObjects) {
      if (object.kind != kind) continue;
      if (index++ < plan.done.DurableObjects) {
        for (const TableSchema& table : object.schema.tables) countTable(object, table, progress);
        continue;
      }
      if (auto st = restoreDurableObject(ctx, client, reader, object, progress, deps); !st) return st;
      plan.done.DurableObjects = index;
      plan.wrote(plan.done, false);
    }
  }
  return restoreObjects(ctx, client, reader, manifest, progress, plan, deps);
}

// The archive's check runs beside the snapshot's export and gives way to it where the two contend
// for the processor: the export waits on the bot at every page, and a check that holds the core
// it needs makes each wait longer, while the check has all of the export's time to finish in and
// takes what the export leaves (its threads inherit this). Lowered for the calling thread only;
// where the system refuses, the check runs as it is.
constexpr int kCheckNiceness = 10;
void yieldToTheSnapshot() { LowerThreadPriority(kCheckNiceness); }

// Writes the pre-restore snapshot and proves that it can be read back before anything is replaced.
Expected<Manifest> writeSnapshot(const Context& ctx, const AdminClient& client, const std::string& script_name,
                                 const fs::path& path, const Deps& deps, const domain::Snapshot& live) {
  auto writer = NewWriter(path);
  if (!writer) return Fail(writer.error());
  auto manifest = exportData(ctx, client, script_name, **writer, deps, live, "restore");
  if (!manifest) return Fail(manifest.error());
  if (auto st = (*writer)->Finish(*manifest); !st) return Fail(st.error());
  return manifest;
}

// What Restore (after its snapshot) and Retry share: the data replaced under the journal record.
// A failure marks the record "failed" and keeps the lease: the bot is partly restored and must
// stay paused until a retry takes the lease over (or it expires).
Status replaceData(const Context& ctx, const RestoreJournal& journal, RestoreRecord record, const AdminClient& client,
                   LeaseHold& lease, LeaseRenewal& renewal, Reader& reader, const Deps& deps,
                   std::vector<ObjectRef> also_clear) {
  deps.report(Progress{"restore", "database"});
  Counts progress;
  using Clock = std::chrono::steady_clock;
  int unsaved = 0;
  Clock::time_point saved_at = Clock::now();
  // A bucket object's save goes to disk on a thread of its own while the next object is sent: its
  // two flushes took tens of milliseconds, each a pause between two puts. One save at a time and
  // in order: every later save, and the journal's end, waits for the one under way.
  std::future<void> saving;
  auto settle = [&saving] {
    if (saving.valid()) saving.get();
  };
  DataPlan plan{std::move(also_clear), record.Resume, [&](const RestoreResume& done, bool bucket_object) {
                  record.Resume = done;
                  if (bucket_object && ++unsaved < kResumeSaveObjects && Clock::now() - saved_at < kResumeSaveInterval) {
                    return;
                  }
                  // A lost save only makes a retry write more again.
                  record.Resume.LeaseRenewedAt = renewal.Last();
                  record.UpdatedAt = deps.now();
                  settle();
                  if (bucket_object) {
                    saving = std::async(std::launch::async, [&journal, saved = record] { (void)journal.Save(saved); });
                  } else {
                    (void)journal.Save(record);
                  }
                  unsaved = 0;
                  saved_at = Clock::now();
                }};
  Status st = withLeaseHeartbeat(
      ctx, client, deps,
      [&](const Context& work_ctx) { return restoreData(work_ctx, client, reader, reader.manifest(), progress, plan, deps); },
      &renewal);
  settle();
  if (!st) {
    lease.Keep();
    record.Resume = plan.done;
    // The last renewal that the bot answered, not this save's time: beats that failed may have
    // left the lease unrenewed for most of its lifetime before the work gave up.
    record.Resume.LeaseRenewedAt = renewal.Last();
    record.State = std::string(kRestoreFailed);
    record.FailureCode = failureCode(st.error());
    record.UpdatedAt = deps.now();
    (void)journal.Save(record);
    return st;
  }
  deps.report(progress.at("finishing"));
  return journal.Clear();
}

// On the way out of a restore: the archive closed, the target unlocked, the lease released (unless kept).
Status finish(Status result, Reader& reader, deployment::TargetLock& lock, LeaseHold& lease) {
  reader.Close();
  lock.Release();
  lease.Release();
  return result;
}

Expected<domain::Snapshot> readLive(const Context& ctx, const domain::Target& target, const Deps& deps) {
  return deps.Token->deps().Snapshots->ReadSnapshot(ctx, target);
}

}  // namespace

Status CheckVersion(const Manifest& manifest, const domain::Snapshot& snapshot) {
  if (!manifest.r2.oversized.empty()) {
    return Fail(codedError("BACKUP_OBJECT_TOO_LARGE",
                           fmt::format("backup contains {} artifacts larger than {} bytes: {}",
                                       manifest.r2.oversized.size(), kMaxArchivedObjectBytes,
                                       joinKeys(manifest.r2.oversized))));
  }
  if (knownRelease(manifest.release) && knownRelease(snapshot.ReleaseVersion) &&
      manifest.release == snapshot.ReleaseVersion) {
    return Ok();
  }
  return Fail(codedError("BACKUP_VERSION_MISMATCH",
                         fmt::format("backup release {} does not match deployment release {}",
                                     text::Quote(manifest.release), text::Quote(snapshot.ReleaseVersion))));
}

Status Restore(const Context& ctx, const RestoreJournal& journal, const std::string& account_id,
               const std::string& script_name, const fs::path& backup_path, const fs::path& snapshot_folder,
               const Deps& deps) {
  // The preparation (the archive's checks beside the snapshot, the connection, the lease) and the
  // replacement of the data each have a time limit of their own.
  CancelableContext preparing = WithTimeout(ctx, deps.restorePhaseTimeout());
  const Context& prep = preparing.ctx;
  auto pending = journal.Pending();
  if (!pending) return Fail(pending.error());
  if (pending->has_value()) {
    return Fail(RestorePending());
  }
  deps.report(Progress{"restore", "preparing"});
  // The archive's index, manifest and structure now; the rest of its checks run beside the
  // snapshot's download, and the reader that passed them is the one the data is read from.
  auto reader = Reader::OpenManifest(backup_path);
  if (!reader) return Fail(reader.error());
  const Manifest& manifest = (*reader)->manifest();
  auto op_id = deps.newOpID();
  if (!op_id) return Fail(op_id.error());
  auto conn = connect(prep, account_id, script_name, *op_id, deps);
  if (!conn) return Fail(conn.error());
  if (auto st = CheckVersion(manifest, conn->snapshot); !st) return st;

  LeaseRenewal renewal(deps.now());
  auto client = acquireLease(prep, account_id, script_name, conn->client, conn->justPublished, "restore", deps);
  if (!client) return Fail(client.error());
  LeaseHold lease(&*client, deps);
  auto lock = lockTarget(prep, account_id, script_name, deps);
  if (!lock) return Fail(lock.error());

  if (auto st = files::MakeDirs(snapshot_folder); !st) {
    return Fail(Wrap("backup: create snapshot directory", st.error()));
  }
  const timefmt::SysTime now = deps.now();
  const fs::path snapshot_path = snapshot_folder / snapshotName(script_name, now);
  Expected<Manifest> snapshot = Fail(NewError("backup: snapshot did not run"));
  Status checked = Ok();
  std::atomic<bool> archive_refused{false};
  Status written = withLeaseHeartbeat(prep, *client, deps, [&](const Context& work_ctx) -> Status {
    // A refused archive stops the snapshot at once, a failed snapshot stops the check.
    auto check_scope = WithCancel(work_ctx);
    auto snapshot_scope = WithCancel(work_ctx);
    std::thread check([&] {
      yieldToTheSnapshot();
      Status st = CheckArchive(check_scope.ctx, **reader);
      // Stopped by a failed snapshot (or by the restore's own end) is no verdict on the archive.
      if (!st && !check_scope.ctx.Err()) {
        checked = std::move(st);
        archive_refused.store(true);
        snapshot_scope.cancel();
      }
    });
    snapshot = writeSnapshot(snapshot_scope.ctx, *client, script_name, snapshot_path, deps, conn->snapshot);
    if (!snapshot && !archive_refused.load()) check_scope.cancel();
    check.join();
    if (archive_refused.load()) return Ok();  // reported below, before the snapshot's outcome
    return snapshot ? Ok() : Status(Fail(snapshot.error()));
  }, &renewal);
  if (archive_refused.load()) {
    // Nothing names a snapshot taken for an archive that cannot be restored.
    std::error_code ec;
    fs::remove(snapshot_path, ec);
    return checked;
  }
  if (!written) return Fail(codedError("RESTORE_SNAPSHOT_FAILED", written.error().Text()));
  if (!snapshot->r2.oversized.empty()) {
    std::error_code ec;
    fs::remove(snapshot_path, ec);
    return Fail(codedError("RESTORE_SNAPSHOT_FAILED",
                           fmt::format("snapshot is incomplete because these artifacts exceed {} bytes: {}",
                                       kMaxArchivedObjectBytes, joinKeys(snapshot->r2.oversized))));
  }
  // The way back must be readable before anything is replaced: the rest of the checks its rows
  // did not have as they were written.
  if (auto back = Inspect(prep, snapshot_path, kWrittenArchiveChecks); !back) {
    return Fail(codedError("RESTORE_SNAPSHOT_FAILED", back.error().Text()));
  }

  const domain::Target target{account_id, script_name};
  auto live = readLive(prep, target, deps);
  if (!live) return Fail(live.error());
  if (auto st = CheckVersion(manifest, *live); !st) return st;

  RestoreRecord record;
  record.OperationID = *op_id;
  record.Target = target;
  record.BackupPath = backup_path.string();
  record.SnapshotPath = snapshot_path.string();
  record.State = std::string(kRestoreRunning);
  record.CreatedAt = now;
  record.UpdatedAt = now;
  for (const DOManifest& object : manifest.durableObjects) {
    if (object.kind == "task" || object.kind == "bot") record.BackupObjects.push_back({object.kind, object.id});
  }
  record.Resume.Path = record.BackupPath;
  record.Resume.LeaseRenewedAt = renewal.Last();
  if (auto st = journal.Save(record); !st) return st;
  pruneSnapshots(snapshot_folder, script_name, record);
  CancelableContext replacing = WithTimeout(ctx, deps.restorePhaseTimeout());
  return finish(replaceData(replacing.ctx, journal, std::move(record), *client, lease, renewal, **reader, deps, {}),
                **reader, *lock, lease);
}

Status Retry(const Context& ctx, const RestoreJournal& journal, bool from_snapshot, const Deps& deps) {
  // The archive's checks run in full again (size and time do not prove the file unchanged), under
  // a time limit of their own with the rest of the preparation: the data phase has its own, so a
  // retry of a restore whose checks and data together outlast one limit still ends.
  CancelableContext preparing = WithTimeout(ctx, deps.restorePhaseTimeout());
  const Context& prep = preparing.ctx;
  auto pending = journal.Pending();
  if (!pending) return Fail(pending.error());
  if (!pending->has_value()) return Fail(Invalid("there is no unfinished restore to retry"));
  RestoreRecord record = **pending;
  const std::string path = from_snapshot ? record.SnapshotPath : record.BackupPath;
  if (path.empty()) return Fail(Invalid("the unfinished restore does not name a backup file"));
  deps.report(Progress{"restore", "preparing"});
  auto reader = OpenArchive(prep, path);
  if (!reader) return Fail(reader.error());
  const Manifest& manifest = (*reader)->manifest();
  std::string op_id = record.OperationID;
  if (op_id.empty()) {
    auto made = deps.newOpID();
    if (!made) return Fail(made.error());
    op_id = *made;
  }
  const domain::Target target = record.Target;
  auto conn = connect(prep, target.AccountID, target.ScriptName, op_id, deps);
  if (!conn) return Fail(conn.error());
  if (auto st = CheckVersion(manifest, conn->snapshot); !st) return st;
  // The bot extends a lease still held under the same id, so a failed attempt's lease is taken over.
  LeaseRenewal renewal(deps.now());
  auto client = acquireLease(prep, target.AccountID, target.ScriptName, conn->client, conn->justPublished,
                             "restore", deps);
  if (!client) return Fail(client.error());
  const timefmt::SysTime taken = deps.now();
  LeaseHold lease(&*client, deps);
  auto lock = lockTarget(prep, target.AccountID, target.ScriptName, deps);
  if (!lock) return Fail(lock.error());
  auto live = readLive(prep, target, deps);
  if (!live) return Fail(live.error());
  if (auto st = CheckVersion(manifest, *live); !st) return st;

  record.OperationID = op_id;
  record.State = std::string(kRestoreRunning);
  record.FailureCode.clear();
  record.UpdatedAt = deps.now();
  // What an earlier attempt wrote from this archive stays written while the bot stayed paused
  // since: its lease held without a break until this one took it over. Once it ran out, the bot
  // went back to work on that data, and everything is written again; from the other archive,
  // nothing counts.
  if (record.Resume.Path != path || !LeaseRenewal::Holds(record.Resume.LeaseRenewedAt, taken)) {
    record.Resume = RestoreResume{path, 0, 0};
  }
  record.Resume.LeaseRenewedAt = renewal.Last();
  if (auto st = journal.Save(record); !st) return st;
  // From the snapshot: the backup's own tasks and bots that the snapshot lacks may hold what a
  // failed attempt wrote into them.
  std::vector<ObjectRef> also_clear;
  if (from_snapshot) also_clear = record.BackupObjects;
  CancelableContext replacing = WithTimeout(ctx, deps.restorePhaseTimeout());
  return finish(replaceData(replacing.ctx, journal, std::move(record), *client, lease, renewal, **reader, deps,
                            std::move(also_clear)),
                **reader, *lock, lease);
}

}  // namespace plumtide::backup
