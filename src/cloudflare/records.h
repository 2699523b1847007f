// Records the Worker operations of the Cloudflare client exchange with their callers: buckets,
// deployments and their versions, what a version upload inherits, what a script upload carries
// and gives back, and the failure of an observability query. Plain values, safe to share between
// threads once made.
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace plumtide::cloudflare {

// One R2 bucket (JSON keys name, creation_date, location, storage_class; the last three left out
// when empty).
struct R2Bucket {
  std::string Name;
  std::string CreationDate;
  std::string Location;
  std::string StorageClass;

  bool operator==(const R2Bucket&) const = default;
};

// The secrets a version upload inherits even when the snapshot does not list them, and the
// journalled operation whose id annotates the upload ("op-" and 32 hexadecimal digits).
struct PreservePolicy {
  std::vector<std::string> SecretNames;
  std::string OperationID;
};

struct VersionPercentage {
  std::string VersionID;  // version_id
  double Percentage = 0;  // percentage
};

// The first deployment of a Worker.
struct DeploymentState {
  std::string ID;
  std::vector<VersionPercentage> Versions;

  // The one version id above zero per cent; empty when none is, or when two different ids are.
  std::string ActiveVersionID() const;
};

// What FindVersionByOperation reports: the version the operation uploaded, whether it is the
// newest upload, and whether it was found at all.
struct VersionMatch {
  std::string VersionID;
  bool Newest = false;
  bool Found = false;
};

// What one script upload (install, or an upgrade with migrations) carries.
struct ScriptUploadPlan {
  std::string ConfigJSON;  // the configuration document to bind; may be blank
  std::string BucketName;  // every R2 binding of the release template is bound to it
  std::map<std::string, std::string> PlainVars;
  std::string BaseTag;     // the migration tag the live Worker reached; empty for a new Worker
  std::string Message;     // the "workers/message" annotation; blank: the default
};

struct ScriptResult {
  std::string ScriptID;
  std::string MigrationTag;
};

// The account's observability data cannot be queried (no permission, feature off or absent).
// Its chain holds ErrObservabilityUnavailable.
class ObservabilityUnavailableError final : public ErrorNode {
 public:
  explicit ObservabilityUnavailableError(int status);
  std::string Text() const override;
  std::span<const Error> Causes() const override;

  int Status;

 private:
  std::vector<Error> cause_;
};

bool IsObservabilityUnavailable(const Error& err);
bool IsObservabilityUnauthorized(const Error& err);  // an APIError with status 401 in the chain

}  // namespace plumtide::cloudflare
