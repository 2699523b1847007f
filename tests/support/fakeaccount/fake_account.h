// A fake Cloudflare account for the publish service and the lifecycle: Workers with versions,
// deployments, secrets, plain variables, migration tags and schedules, R2 buckets and the
// workers subdomain, behind the deployment's LifecycleAPI (which is also its PublishAPI). Faults can be injected per call (an
// error before anything is sent, or an answer lost after the change took effect, or a simulated
// crash on either side), every call is logged, and other clients' uploads and deployments can be
// simulated. Thread-safe; the state lives as long as the object, so fresh services made after a
// simulated crash see what the account holds.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "deployment/lifecycle.h"
#include "support/fakeaccount/crash.h"

namespace plumtide::fakeaccount {

enum class Call {
  kReadSnapshot, kCreateVersion, kActivateVersion, kFindVersion,
  // The lifecycle's calls.
  kListScripts, kListBuckets, kWorkersSubdomain, kGetBucket, kCreateBucket, kUploadScript,
  kEnableWorkersDev, kGetSchedules, kPutSchedules,
};
std::string_view CallName(Call call);

enum class Fault {
  kBeforeSend,  // the error comes back and nothing happens
  kAnswerLost,  // the change takes effect, then the error comes back
  kCrashBefore,  // the process "dies" before the request leaves
  kCrashAfter,   // the change takes effect, then the process "dies"
};

struct LoggedCall {
  Call call;
  bool took_effect = false;  // a POST that changed the account
  bool ok = false;
};

// What one Worker holds. Versions are kept oldest first.
struct FakeVersion {
  std::string id;
  std::string message;  // the "workers/message" annotation
  std::string tag;      // the "workers/tag" annotation (release version)
  std::string config;   // PLUMTIDE_CONFIG as JSON text; empty when absent
  std::map<std::string, std::string> secrets;  // name -> value
  std::map<std::string, std::string> vars;     // plain-text bindings
  std::vector<std::string> bindings;           // further settings bindings, raw JSON
};

struct FakeWorker {
  std::vector<FakeVersion> versions;
  std::vector<std::pair<std::string, std::string>> deployments;  // (deployment id, version id)
  bool no_active_version = false;  // the current deployment sends traffic nowhere
  bool split_traffic = false;      // two versions receive traffic
  std::string migration_tag;       // the Durable Object migration tag the script reached
  std::vector<std::string> schedules;
  bool workers_dev = false;        // the address on the workers subdomain is on
  std::string bucket;              // the R2 bucket the script upload bound
};

class FakeAccount final : public deployment::LifecycleAPI {
 public:
  explicit FakeAccount(std::shared_ptr<CrashSwitch> crash = nullptr) : crash_(std::move(crash)) {}

  // Replaces the crash switch (fresh objects after a simulated crash).
  void SetCrashSwitch(std::shared_ptr<CrashSwitch> crash);

  // A Worker with one version (release `tag`, configuration, secrets, vars) deployed at 100 %.
  void Seed(const domain::Target& target, const std::string& tag, const std::string& config,
            std::map<std::string, std::string> secrets = {},
            std::map<std::string, std::string> vars = {});

  // Another client uploads a version (a copy of the newest with `config` when not empty).
  std::string ForeignUpload(const domain::Target& target, const std::string& config = "");
  // Another client deploys a version at 100 %.
  std::string ForeignDeploy(const domain::Target& target, const std::string& version_id);
  // Another client changes a secret of the newest version in place (a new version, deployed).
  void ForeignSecretChange(const domain::Target& target, const std::string& name,
                           const std::string& value);
  void SetNoActiveVersion(const domain::Target& target, bool none);
  // The current deployment splits its traffic between two versions.
  void SetSplitTraffic(const domain::Target& target, bool split);
  // The Worker's migration tag as another client left it.
  void SetMigrationTag(const domain::Target& target, const std::string& tag);
  // The bucket the Worker's "ARTIFACTS" binding names (as another client's upload left it).
  void SetBucket(const domain::Target& target, const std::string& bucket);
  // Another client added a binding (raw JSON) to the deployed version in place.
  void AddBinding(const domain::Target& target, const std::string& binding_json);
  // An R2 bucket of the account made by someone else.
  void AddBucket(const std::string& account_id, const std::string& bucket);
  // The account's workers subdomain label ("" makes WorkersSubdomain fail).
  void SetSubdomain(const std::string& label);
  std::vector<std::string> Buckets(const std::string& account_id) const;

  // The `nth` call (1-based, counted from now) of `call` meets the fault. `err` is what the
  // caller receives (a fixed transport-like error when empty).
  void Inject(Call call, int nth, Fault fault, Error err = Error());
  // Runs fn after the `nth` call (1-based, from now) of `call` has returned, outside the lock.
  void After(Call call, int nth, std::function<void()> fn);
  // Makes CreateVersion answer with an empty version id once.
  void EmptyVersionIDOnce();
  void ClearFaults();

  std::vector<LoggedCall> Log() const;
  // POSTs (uploads and deployments) that reached the account.
  int Posts() const;
  int Calls(Call call) const;
  // Calls of `call` that changed the account.
  int Effects(Call call) const;
  // Versions annotated with this operation's publish message.
  int UploadsOf(const std::string& operation_id) const;
  // Deployments made that point at this operation's versions.
  int DeploymentsOf(const domain::Target& target, const std::string& operation_id) const;
  FakeWorker Worker(const domain::Target& target) const;
  // The active version's record (empty when none).
  FakeVersion Active(const domain::Target& target) const;

  // PublishAPI.
  Expected<domain::Result> ActivateVersion(const Context& ctx, const domain::Target& target,
                                           const std::string& version_id) override;
  Expected<std::string> CreateVersion(const Context& ctx, const domain::Snapshot& snapshot,
                                      const std::string& manifest_json,
                                      const release::ModuleMap& modules,
                                      const domain::PublishPlan& plan,
                                      const deployment::PreservePolicy& policy) override;
  Expected<deployment::VersionMatch> FindVersionByOperation(
      const Context& ctx, const domain::Target& target, const std::string& operation_id) override;
  Expected<domain::Snapshot> ReadSnapshot(const Context& ctx,
                                          const domain::Target& target) override;

  // LifecycleAPI.
  Status CreateR2Bucket(const Context& ctx, const std::string& account_id,
                        const std::string& bucket) override;
  Status EnableWorkersDev(const Context& ctx, const domain::Target& target) override;
  Expected<deployment::R2Bucket> GetR2Bucket(const Context& ctx, const std::string& account_id,
                                             const std::string& bucket) override;
  Expected<std::vector<std::string>> GetSchedules(const Context& ctx,
                                                  const domain::Target& target) override;
  Expected<std::vector<deployment::R2Bucket>> ListR2Buckets(const Context& ctx,
                                                            const std::string& account_id) override;
  Expected<std::vector<deployment::ScriptSummary>> ListScripts(
      const Context& ctx, const std::string& account_id) override;
  Status PutSchedules(const Context& ctx, const domain::Target& target,
                      const std::vector<std::string>& crons) override;
  Expected<deployment::ScriptResult> UploadScript(const Context& ctx, const domain::Target& target,
                                                  const std::string& manifest_json,
                                                  const release::ModuleMap& modules,
                                                  const deployment::ScriptUploadPlan& plan) override;
  Expected<std::string> WorkersSubdomain(const Context& ctx, const std::string& account_id) override;

  // The snapshot the account would give now, without a logged call.
  domain::Snapshot Peek(const domain::Target& target) const;

 private:
  struct Rule {
    Call call;
    int at;  // absolute call number
    Fault fault;
    Error err;
  };
  struct Hook {
    Call call;
    int at;
    std::function<void()> fn;
  };
  Expected<domain::Result> DoActivateVersion(const Context& ctx, const domain::Target& target,
                                             const std::string& version_id);
  Expected<std::string> DoCreateVersion(const Context& ctx, const domain::Snapshot& snapshot,
                                        const std::string& manifest_json,
                                        const release::ModuleMap& modules,
                                        const domain::PublishPlan& plan,
                                        const deployment::PreservePolicy& policy);
  Expected<deployment::VersionMatch> DoFindVersionByOperation(const Context& ctx,
                                                              const domain::Target& target,
                                                              const std::string& operation_id);
  Expected<domain::Snapshot> DoReadSnapshot(const Context& ctx, const domain::Target& target);
  // Runs (and drops) the hooks due after call number n of `call`.
  void RunHooks(Call call);
  // Under mu_: counts the call and gives the rule that applies, if any.
  std::optional<Rule> Enter(Call call);
  void Record(Call call, bool took_effect, bool ok);
  Expected<domain::Snapshot> SnapshotLocked(const domain::Target& target) const;
  // One lifecycle call under the fault rules: a read runs `body` and never takes effect; a
  // change runs `body` (under the lock) unless the fault stops it before it is sent.
  template <class T, class Body>
  Expected<T> Guarded(const Context& ctx, Call call, bool changes, Body body);
  FakeWorker* Find(const domain::Target& target);
  const FakeWorker* Find(const domain::Target& target) const;
  std::string NextID(const char* prefix);

  mutable std::mutex mu_;
  std::shared_ptr<CrashSwitch> crash_;
  std::map<std::string, FakeWorker> workers_;
  std::vector<Rule> rules_;
  std::vector<Hook> hooks_;
  std::map<Call, int> counts_;
  std::vector<LoggedCall> log_;
  bool empty_id_once_ = false;
  int next_id_ = 0;
  std::map<std::string, std::vector<std::string>> buckets_;  // account id -> bucket names
  std::string subdomain_ = "plumtide-test";
};

}  // namespace plumtide::fakeaccount
