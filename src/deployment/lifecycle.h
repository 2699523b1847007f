// The lifecycle: the deployment operations that change a Worker as a whole (install, import and
// upgrade), the resume of unfinished upgrades and the abandon of unfinished install and upgrade
// records. One Lifecycle is shared by every thread: each call runs on its caller's thread. Install,
// abandon, the script way of an upgrade, the verification of both ways and the resume of an upgrade
// hold the target's slot of the shared per-target lock while they read or write the journal and
// the account; the import and the upgrade's checks read without it, and their publishes take it
// through the publish service. Nothing here starts threads, retries or timers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cloudflare/client.h"
#include "cloudflare/records.h"
#include "deployment/import.h"
#include "deployment/journal.h"
#include "deployment/lock.h"
#include "deployment/publish.h"
#include "domain/records.h"
#include "platform/credentials.h"
#include "release/package.h"

namespace plumtide::deployment {

using R2Bucket = cloudflare::R2Bucket;
using ScriptSummary = cloudflare::ScriptSummary;
using ScriptUploadPlan = cloudflare::ScriptUploadPlan;
using ScriptResult = cloudflare::ScriptResult;

// The shared domain under which each account's workers subdomain lies.
inline constexpr std::string_view kWorkersDomain = "workers.dev";

// The account operations of the lifecycle. Every LifecycleAPI is also the PublishAPI of the
// publish service that import and upgrade build for one call. Implementations must be safe for
// concurrent use.
class LifecycleAPI : public PublishAPI {
 public:
  // cloudflare::ErrResourceAlreadyExists when the bucket exists; an APIError for a refusal.
  virtual Status CreateR2Bucket(const Context& ctx, const std::string& account_id,
                                const std::string& bucket) = 0;
  virtual Status EnableWorkersDev(const Context& ctx, const domain::Target& target) = 0;
  // cloudflare::ErrResourceNotFound when the bucket does not exist.
  virtual Expected<R2Bucket> GetR2Bucket(const Context& ctx, const std::string& account_id,
                                         const std::string& bucket) = 0;
  virtual Expected<std::vector<std::string>> GetSchedules(const Context& ctx,
                                                          const domain::Target& target) = 0;
  virtual Expected<std::vector<R2Bucket>> ListR2Buckets(const Context& ctx,
                                                        const std::string& account_id) = 0;
  virtual Expected<std::vector<ScriptSummary>> ListScripts(const Context& ctx,
                                                           const std::string& account_id) = 0;
  virtual Status PutSchedules(const Context& ctx, const domain::Target& target,
                              const std::vector<std::string>& crons) = 0;
  // A coded "NOT_SENT" means nothing reached Cloudflare.
  virtual Expected<ScriptResult> UploadScript(const Context& ctx, const domain::Target& target,
                                              const std::string& manifest_json,
                                              const release::ModuleMap& modules,
                                              const ScriptUploadPlan& plan) = 0;
  virtual Expected<std::string> WorkersSubdomain(const Context& ctx,
                                                 const std::string& account_id) = 0;
};

// LifecycleAPI over the Cloudflare client.
std::shared_ptr<LifecycleAPI> NewClientLifecycleAPI(std::shared_ptr<const cloudflare::Client> client);

// The first configuration of an install.
struct InstallConfig {
  std::vector<int64_t> TelegramUserIDs;
  std::string ButlerModel;  // raw JSON {"id":…,"provider":…}; empty: not given
  std::string TaskModel;
};

// What the user asks to install (in memory only).
struct InstallRequest {
  std::string AccountID;
  std::string WorkerName;
  std::string BucketName;
  InstallConfig Config;
  std::string ActiveChannel;  // "telegram" or "wechat"
  // Set by a resume: once the target is held, a record of this id that has become final comes
  // back as it is instead of starting a new install.
  std::string ResumeOperationID;
};

// A lifecycle call's result together with the error that ended it (empty on success).
using LifecycleOutcome = PublishOutcome;

class Lifecycle {
 public:
  // Runs or continues an install; the result is empty when the request was refused before a
  // record existed.
  LifecycleOutcome Install(const Context& ctx, const InstallRequest& request);
  // Marks an unfinished install or upgrade cancelled (steps that finished stay as they were); an
  // upgrade by version gives up its open publish through the publish service first. Sends
  // nothing, deletes nothing.
  LifecycleOutcome Abandon(const Context& ctx, const std::string& operation_id);
  // Moves the Worker to `pkg` after the upgrade checks: a whole-script upload (journalled as an
  // "upgrade") when Durable Object migrations are pending, else a version publish. A refusal by a
  // check gives a result holding only the state ("failed" or "needs_input").
  LifecycleOutcome Upgrade(const Context& ctx, const domain::Target& target, const release::Package& pkg);
  // Settles an unfinished upgrade record from what is live, holding the target while it reads
  // and writes: an upload whose outcome is open and whose release is not live leaves it
  // "needs_input" and sends nothing; otherwise every check of the upgrade runs again (the
  // schedules are written back when they differ) and the record is "published" only when all of
  // them pass, else "unknown" with the failed check's error. An upgrade by version resumes the
  // publish it names through the publish service's recovery first, and is verified once that
  // publish is live. An upgrade of which nothing went out is verified when its release is live
  // already, else runs again as a new operation. A final record comes back as it is.
  LifecycleOutcome ResumeUpgrade(const Context& ctx, const std::string& operation_id, const release::Package& pkg);
  // Reads what adopting a live Worker needs; changes nothing (import.cpp).
  ImportInspection InspectImport(const Context& ctx, const domain::Target& target);
  // Inspects again and publishes the embedded release with the confirmed answers.
  LifecycleOutcome ConfirmImport(const Context& ctx, const domain::Target& target,
                                 const ImportConfirmation& confirmation);

 private:
  // The steps of one install run (install.cpp).
  struct InstallRun;

  // Sets UpdatedAt from the clock and saves; a failure comes back sanitised.
  Status save(OperationRecord& record);
  // The first record of the target in listing order that is not "failed", "cancelled" or
  // "published", whatever its kind, or a damaged record that may be the target's (then
  // "OPERATION_RECORD_CORRUPT"); nothing is found without a journal.
  Expected<std::optional<OperationRecord>> unresolvedOperation(const domain::Target& target);

  friend std::unique_ptr<Lifecycle> NewLifecycleWithLocker(
      std::shared_ptr<LifecycleAPI> api, std::shared_ptr<OperationStore> journal,
      release::Package pkg, std::shared_ptr<platform::CredentialStore> creds,
      std::shared_ptr<TargetLocker> locker, Clock clock);
  Lifecycle() = default;

  Expected<OperationRecord> findInstallRecord(const domain::Target& target,
                                              const InstallRequest& request,
                                              const std::string& config_json);
  LifecycleOutcome runInstall(const Context& ctx, OperationRecord& record);
  // The two ways of an upgrade and their shared verification (upgrade.cpp).
  LifecycleOutcome upgradeWithScriptUpload(const Context& ctx, const domain::Target& target,
                                           const std::string& live_tag, const release::Package& pkg,
                                           const domain::Snapshot& checked);
  // `base` is the upgrade record without id and steps, made from the checked snapshot.
  LifecycleOutcome upgradeWithVersion(const Context& ctx, const domain::Target& target, const std::string& live_tag,
                                      OperationRecord base, const release::Package& pkg);
  // Compares the live Worker with what the upgrade record keeps of the Worker before it; with
  // `check_bucket` the bucket behind the template's first R2 binding must be the recorded one.
  Status verifyUpgradeState(const Context& ctx, const OperationRecord& rec, const release::Package& pkg,
                            const domain::Snapshot& fresh, bool check_bucket);
  // A resume (`check_bucket`) compares the template's bucket with the recorded one too.
  LifecycleOutcome readBackAndVerify(const Context& ctx, OperationRecord& rec, const release::Package& pkg,
                                     bool check_bucket = false);
  LifecycleOutcome settleFromLive(const Context& ctx, OperationRecord& rec, const release::Package& pkg,
                                  const domain::Snapshot& live, bool check_bucket);
  bool laterOwnVersion(const OperationRecord& rec, const domain::Snapshot& live);
  // The version way: the transient publish service, the publish record an upgrade names, and the
  // upgrade record brought up to what that publish came to.
  std::unique_ptr<Service> publishService(const release::Package& pkg);
  Expected<std::optional<OperationRecord>> publishRecord(const OperationRecord& rec);
  LifecycleOutcome afterPublish(const Context& ctx, OperationRecord& rec, const release::Package& pkg,
                                const Error& publish_err, bool resumed);
  LifecycleOutcome resumeUnsent(const Context& ctx, Recovery& recovery, const release::Package& pkg);
  LifecycleOutcome resumeVersionWay(const Context& ctx, Recovery& recovery, const release::Package& pkg);
  LifecycleOutcome rerunUpgrade(const Context& ctx, OperationRecord rec, const release::Package& pkg);

  std::shared_ptr<LifecycleAPI> api_;
  std::shared_ptr<OperationStore> journal_;
  release::Package pkg_;
  std::shared_ptr<platform::CredentialStore> creds_;
  Clock clock_;
  std::shared_ptr<TargetLocker> locker_;
};

// An absent locker becomes a fresh one and an absent clock the wall clock. Start-up passes the
// one locker the publish service and the backup work share.
std::unique_ptr<Lifecycle> NewLifecycleWithLocker(std::shared_ptr<LifecycleAPI> api,
                                                  std::shared_ptr<OperationStore> journal,
                                                  release::Package pkg,
                                                  std::shared_ptr<platform::CredentialStore> creds,
                                                  std::shared_ptr<TargetLocker> locker,
                                                  Clock clock = nullptr);

// The canonical first configuration of an install: the request's owners and role models merged
// into the empty document against the blank "install" snapshot. Merge errors come back unchanged.
Expected<std::string> installConfigJSON(const domain::Target& target, const InstallConfig& config);

// The seven install steps, each "planned".
std::vector<domain::Step> installSteps();

// "RELEASE_UNAVAILABLE": there is no verified release package to work with.
Error releaseUnavailable();
// An APIError with an HTTP status from 400 to 499 other than 409 anywhere in the chain.
bool definitiveClientError(const Error& err);
// The code of a coded error in the chain when it is not empty, else `fallback`.
std::string errCodeOrDefault(const Error& err, std::string_view fallback);
// Both canonicalise and the canonical texts are equal; any failure counts as different.
bool sameJSON(std::string_view a, std::string_view b);
// Equal as multisets: order does not matter, duplicates count.
bool sameStrings(std::vector<std::string> a, std::vector<std::string> b);

}  // namespace plumtide::deployment
