// BackupRunner: the service's backup engine over the export, restore and journal of the backup
// subsystem, each call forwarded unchanged. Filled once at start-up and then only read, so it is
// shared by every page call; the service lets one backup operation run at a time.
#pragma once

#include <filesystem>
#include <memory>

#include "app/interfaces.h"
#include "backup/operations.h"
#include "backup/restore_journal.h"

namespace plumtide::app {

class BackupRunner final : public BackupService {
 public:
  BackupRunner(backup::Deps deps, std::shared_ptr<const backup::RestoreJournal> journal,
               std::filesystem::path snapshot_dir)
      : Deps(std::move(deps)), Journal(std::move(journal)), SnapshotDir(std::move(snapshot_dir)) {}

  plumtide::Status Abandon() override;
  plumtide::Status CheckVersion(const backup::Manifest& manifest, const domain::Snapshot& snapshot) override;
  Expected<backup::Manifest> Export(const Context& ctx, const domain::Target& target,
                                    const std::string& archive_path, const std::function<void()>& settle) override;
  Expected<backup::Manifest> Inspect(const std::string& archive_path) override;
  Expected<std::optional<backup::RestoreRecord>> Pending() override;
  plumtide::Status Restore(const Context& ctx, const domain::Target& target, const std::string& archive_path) override;
  plumtide::Status Retry(const Context& ctx, bool from_snapshot) override;

  // At start, before any backup operation: gives back the bot's lease that a dead operation of
  // this program left (backup::ReleaseDeadLease).
  plumtide::Status ReleaseDeadLease(const Context& ctx);

  const backup::Deps Deps;
  const std::shared_ptr<const backup::RestoreJournal> Journal;
  const std::filesystem::path SnapshotDir;
};

}  // namespace plumtide::app
