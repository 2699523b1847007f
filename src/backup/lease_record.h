// The record of the maintenance lease this program takes at the bot: the operation id, the
// deployment and the kind of work, in one small file beside the restore journal ("lease.json").
// It is written before the lease is taken and removed once the lease is given back, so a start
// after a crash gives back the lease of its own dead operation instead of leaving the bot paused
// until the lease runs out. Like the journal, it is used by one backup operation at a time (the
// page's service serialises them) and by start-up; every write replaces the whole file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backup/operations.h"
#include "backup/restore_journal.h"
#include "base/context.h"
#include "base/error.h"
#include "domain/records.h"

namespace plumtide::backup {

struct LeaseRecord {
  std::string OperationID;
  domain::Target Target;
  std::string Op;  // "export" or "restore"

  bool operator==(const LeaseRecord&) const = default;
};

// Replaces the file through the atomic writer (folder flushed too).
Status SaveLeaseRecord(const std::filesystem::path& path, const LeaseRecord& record);
// No file: none. A file that does not decode: its error.
Expected<std::optional<LeaseRecord>> ReadLeaseRecord(const std::filesystem::path& path);
// Removes the file when it names op_id (a missing file is no error). A file that does not read
// names no one's lease and stays for ReleaseDeadLease at the next start. Callers are serialised
// with every other writer of the file (the page's service runs one backup operation at a time,
// the start-up release among them), so no record is written between the read and the removal.
Status RemoveLeaseRecord(const std::filesystem::path& path, std::string_view op_id);

// Gives back the lease held under op_id at the target's bot and removes the lease record when it
// names op_id, as soon as the bot has answered the release (released, or not held under op_id).
// Bounded by kLeaseGiveBackTimeout besides ctx. The bot's error when it did not answer.
Status GiveBackLease(const Context& ctx, const domain::Target& target, const std::string& op_id, const Deps& deps);

// At start: gives back the lease that deps.LeaseFile names, unless an unfinished restore in the
// journal holds it under the same id (the bot must stay paused until that restore is retried).
// The record goes once the bot has answered the release (or it does not decode); when the bot
// cannot be reached it stays for the next start.
Status ReleaseDeadLease(const Context& ctx, const RestoreJournal& journal, const Deps& deps);

}  // namespace plumtide::backup
