// The operation journal: one JSON file per journalled operation in one folder, each replaced
// atomically (and the folder flushed) on every save. The journal takes no lock of its own: a
// Journal may be used from several threads, readers always see whole files, and callers that
// change one target's records serialise themselves with the per-target lock.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "domain/error.h"
#include "domain/records.h"

namespace plumtide::deployment {

// States of an operation (and of its steps; "info" only appears in previews).
inline constexpr std::string_view kStatePlanned = "planned";
inline constexpr std::string_view kStateApplying = "applying";
inline constexpr std::string_view kStateVerifying = "verifying";
inline constexpr std::string_view kStatePublished = "published";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateUnknown = "unknown";
inline constexpr std::string_view kStateCancelled = "cancelled";
inline constexpr std::string_view kStateNeedsInput = "needs_input";
inline constexpr std::string_view kStateInfo = "info";

// One journalled operation. The members are written in this order; see EncodeOperationRecord.
struct OperationRecord {
  std::string OperationID;
  std::string Kind;  // empty for a configuration publish; "install" or "upgrade"
  domain::Target Target;
  std::string State;
  std::vector<domain::Step> Steps;
  std::string BaseFingerprint;
  std::string BaseVersionID;
  std::string StagedVersionID;
  std::string DeploymentID;
  // Credential keys of the kept secret values; absent (null) differs from empty ([]).
  std::optional<std::vector<std::string>> SecretRefs;
  std::string ConfigJSON;  // raw JSON text of the merged document; empty when there is none
  std::map<std::string, std::string> Vars;
  bool AllowReleaseChange = false;
  std::vector<domain::SecretEdit> SecretEdits;  // written as name and operation only
  bool StageAttempted = false;
  bool CleanupPending = false;
  std::string FailureCode;
  std::string BucketName;
  std::string PublicBaseURL;
  std::string ReleaseVersion;
  std::string ActiveChannel;
  bool BucketCreateAttempted = false;
  bool ScriptUploadAttempted = false;
  timefmt::SysTime CreatedAt{};
  timefmt::SysTime UpdatedAt{};
};

// The records' file form: indented JSON with a final newline. Secret values are never written.
Expected<std::string> EncodeOperationRecord(const OperationRecord& record);
// Reads a record's file form (member names in any letter case, unknown members ignored).
Expected<OperationRecord> DecodeOperationRecord(std::string_view text);

// True when id may name a journal file: 1 to 128 letters, digits, "_" or "-".
bool ValidOperationID(std::string_view id);

// "2006-01-02T15:04:05.999999999+08:00" in the local zone ("Z" when the offset is zero).
std::string FormatJournalTime(timefmt::SysTime t);

// What the publish service and the lifecycle need of a journal; Journal is the real one, tests
// wrap it to fail or crash at a chosen save.
class OperationStore {
 public:
  virtual ~OperationStore() = default;
  virtual Status Save(const OperationRecord& record) = 0;
  virtual Expected<OperationRecord> Load(std::string_view operation_id) = 0;
  virtual Expected<std::vector<OperationRecord>> List() = 0;
};

class Journal final : public OperationStore {
 public:
  const std::filesystem::path& Dir() const { return dir_; }

  // Writes the record to "<id>.json" atomically; does not touch UpdatedAt.
  Status Save(const OperationRecord& record) override;
  Expected<OperationRecord> Load(std::string_view operation_id) override;
  // Every record in id order; one unreadable file fails the whole list.
  Expected<std::vector<OperationRecord>> List() override;

 private:
  friend Expected<Journal> NewJournal(const std::filesystem::path& dir);
  explicit Journal(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

// Makes the folder (mode 0700) and its parents.
Expected<Journal> NewJournal(const std::filesystem::path& dir);

}  // namespace plumtide::deployment
