/*
 * Keeps the JSON lease record on disk and gives leases back at the bot. ReleaseDeadLease reads the
 * record, weighs it against the journal's pending restore and passes its target and id to
 * GiveBackLease. That one connects, releases, and calls RemoveLeaseRecord only after the bot has
 * answered, so the file outlives a release that got no answer.
 */
#include "backup/lease_record.h"

#include <cerrno>
#include <cstring>

#include "backup/lease.h"
#include "base/files.h"
#include "base/json.h"
#include "domain/error.h"

namespace plumtide::backup {

namespace fs = std::filesystem;

namespace {
// A record names one operation and one deployment: far below this.
constexpr size_t kMaxLeaseRecordBytes = size_t(64) << 10;
}  // namespace

Status SaveLeaseRecord(const fs::path& path, const LeaseRecord& r) {
  json::Writer w(/*indent=*/true);
  w.BeginObject();
  w.Key("operationId").String(r.OperationID);
  WriteJournalTarget(w, r.Target);
  w.Key("op").String(r.Op);
  w.EndObject();
  auto text = w.Finish();
  if (!text) return Fail(Wrap("backup: encode lease record", text.error()));
  if (auto st = files::WriteFileAtomic(path, *text, {.sync_folder = true}); !st) {
    return Fail(Wrap("backup: write lease record", st.error()));
  }
  return Ok();
}

Expected<std::optional<LeaseRecord>> ReadLeaseRecord(const fs::path& path) {
  auto text = files::ReadOwnFile(path, kMaxLeaseRecordBytes);
  if (!text) {
    // A missing file is success with an empty optional, so callers test two layers: first the
    // read, then whether there is a record.
    if (Is(text.error(), files::kErrNotExist)) return std::optional<LeaseRecord>();
    return Fail(Wrap("backup: read lease record", text.error()));
  }
  auto decode = [&]() -> Expected<LeaseRecord> {
    auto doc = json::Parse(*text);
    if (!doc) return Fail(doc.error());
    if (auto st = json::RequireObject(*doc, "lease record"); !st) return Fail(st.error());
    LeaseRecord r;
    if (auto st = json::ReadField(*doc, "operationId", r.OperationID); !st) return Fail(st.error());
    if (auto st = json::ReadField(*doc, "op", r.Op); !st) return Fail(st.error());
    if (auto st = ReadJournalTarget(*doc, r.Target); !st) return Fail(st.error());
    // The release connects by script name and operation id, so a record without either could not
    // be acted on. An empty op passes, since the release does not use it.
    if (r.OperationID.empty() || r.Target.ScriptName.empty()) {
      return Fail("json: lease record lacks its operation id or Worker");
    }
    return r;
  };
  auto record = decode();
  if (!record) return Fail(Wrap("backup: decode lease record", record.error()));
  return std::optional<LeaseRecord>(std::move(*record));
}

Status RemoveLeaseRecord(const fs::path& path, std::string_view op_id) {
  auto record = ReadLeaseRecord(path);
  // A record of another operation belongs to that one; one that does not read shows no owner.
  if (!record || !*record || (*record)->OperationID != op_id) return Ok();
  std::error_code ec;
  // Removing a file that is already gone sets no error here, so ec reports only a real failure.
  fs::remove(path, ec);
  if (ec) return Fail(NewError("backup: remove lease record: " + ec.message()));
  return Ok();
}

Status ReleaseDeadLease(const Context& ctx, const RestoreJournal& journal, const Deps& deps) {
  if (deps.LeaseFile.empty()) return Ok();
  auto record = ReadLeaseRecord(deps.LeaseFile);
  if (!record) {
    // Whatever stands in the record's place names no lease, and would keep the next one from
    // being written.
    std::error_code ec;
    // remove_all also clears a non-empty folder at this path, which a plain remove refuses. The
    // caller gets the read error, whatever the outcome of the removal.
    fs::remove_all(deps.LeaseFile, ec);
    return Fail(record.error());
  }
  if (!*record) return Ok();
  const LeaseRecord& held = **record;
  // A journal that does not read cannot show that the lease is free to go.
  auto pending = journal.Pending();
  if (!pending) return Fail(pending.error());
  // With "op-a" pending and "op-a" held the lease stays; with "op-b" pending, or nothing, it is
  // given back.
  if (*pending && (*pending)->OperationID == held.OperationID) return Ok();

  return GiveBackLease(ctx, held.Target, held.OperationID, deps);
}

Status GiveBackLease(const Context& ctx, const domain::Target& target, const std::string& op_id, const Deps& deps) {
  auto limited = WithTimeout(ctx, kLeaseGiveBackTimeout);
  auto conn = connect(limited.ctx, target.AccountID, target.ScriptName, op_id, deps);
  // The time limit covers connecting alone; releaseLease takes no context.
  limited.cancel();
  if (!conn) return Fail(conn.error());
  Status released = releaseLease(conn->client);
  if (!givenBack(released)) return released;
  if (!deps.LeaseFile.empty()) {
    if (auto st = RemoveLeaseRecord(deps.LeaseFile, op_id); !st) return st;
  }
  return released;
}

}  // namespace plumtide::backup
