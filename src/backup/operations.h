// Export and restore of the deployed bot's data through its administration interface, under the
// bot's maintenance lease, with the restore journal for an unfinished restore. Each operation runs
// on its caller's thread (plus one heartbeat thread while a lease is held) and may run beside
// operations on other deployments; the target lock keeps publishing out of the same deployment,
// the bot's lease keeps a second export or restore out. Deps is filled once and only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backup/records.h"
#include "backup/restore_journal.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "botadmin/admin_token.h"
#include "botadmin/wait_for_admin.h"
#include "deployment/lock.h"
#include "domain/records.h"
#include "http/client.h"

namespace plumtide::backup {

class AdminClient;

inline constexpr int64_t kMaxArchivedObjectBytes = 104857600;  // larger objects are only listed
inline constexpr int64_t kLargeObjectBytes = 10485760;         // renew the lease after a larger one
using botadmin::kDefaultReadyTimeout;
inline constexpr std::chrono::seconds kHeartbeatPeriod{60};
inline constexpr std::chrono::seconds kReleaseTimeout{30};
// Connecting to the bot to give a lease back outside an export or restore (at start, or when an
// unfinished restore is abandoned): the ready wait after a token is published, and then some.
inline constexpr std::chrono::seconds kLeaseGiveBackTimeout{90};
inline constexpr std::chrono::minutes kRestorePhaseTimeout{30};
// What the bot holds a lease for after its last renewal.
inline constexpr std::chrono::minutes kLeaseLifetime{10};

// How far an export or restore got, as the page receives it.
struct Progress {
  std::string op;     // "export" or "restore"
  std::string phase;  // "preparing", "database", "clearing", "objects" or "finishing"
  int tables = 0;
  int64_t rows = 0;
  int objects = 0;
  int totalObjects = 0;

  void WriteJSON(json::Writer& w) const;
  bool operator==(const Progress&) const = default;
};

struct Deps {
  std::shared_ptr<botadmin::AdminTokens> Token;      // required
  std::shared_ptr<const http::Client> HTTP;          // null: a client with the 300 s limit
  std::shared_ptr<deployment::TargetLocker> Locker;  // null: the target is not locked
  std::function<timefmt::SysTime()> Now;             // null: the system clock
  std::function<Expected<std::string>()> NewOpID;    // null: "op-" + 32 random hex digits
  std::function<void(const backup::Progress&)> Progress;     // null: nothing is reported
  std::chrono::milliseconds ReadyTimeout{0};         // 0 or less: 60 s
  std::chrono::milliseconds HeartbeatPeriod{0};      // 0 or less: 60 s (tests shorten it)
  // Where the lease about to be taken is recorded until it is given back (lease_record.h); empty:
  // nowhere. Start-up puts it beside the restore journal (RestoreJournal::leaseFile()).
  std::filesystem::path LeaseFile;
  // The time limit of each phase of a restore or retry, apart: its preparation (the archive's
  // checks, the connection, the lease, the snapshot) and the replacement of the bot's data.
  // 0 or less: kRestorePhaseTimeout.
  std::chrono::milliseconds RestorePhaseTimeout{0};

  timefmt::SysTime now() const;
  Expected<std::string> newOpID() const;
  std::chrono::milliseconds readyTimeout() const;
  // readyTimeout() / 10, within 10 ms to 2 s.
  std::chrono::milliseconds pollInterval() const;
  // The wait for the bot after the token was published, with ReadyTimeout.
  botadmin::WaitOptions wait() const { return {ReadyTimeout}; }
  std::chrono::milliseconds heartbeatPeriod() const;
  std::chrono::milliseconds restorePhaseTimeout() const;
  void report(const backup::Progress& progress) const;
};

// Copies every table and bucket object of the deployment into a new archive at archive_path.
Expected<Manifest> Export(const Context& ctx, const std::string& account_id, const std::string& script_name,
                          const std::filesystem::path& archive_path, const Deps& deps);

// Whether the archive may go into the live deployment: no oversized objects, the same known release.
Status CheckVersion(const Manifest& manifest, const domain::Snapshot& snapshot);

// Replaces the deployment's data by the archive's, after a pre-restore snapshot into
// snapshot_folder, under the restore journal.
Status Restore(const Context& ctx, const RestoreJournal& journal, const std::string& account_id,
               const std::string& script_name, const std::filesystem::path& backup_path,
               const std::filesystem::path& snapshot_folder, const Deps& deps);

// Runs the journalled unfinished restore again, from its backup or from its pre-restore snapshot.
Status Retry(const Context& ctx, const RestoreJournal& journal, bool from_snapshot, const Deps& deps);

// The code of a coded error, "BACKUP_INVALID" for any other error.
std::string failureCode(const Error& err);

}  // namespace plumtide::backup
