// The fake account's lifecycle calls: scripts, buckets, the workers subdomain and schedules,
// under the same fault rules as the publish calls.
#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "cloudflare/client.h"
#include "domain/error.h"
#include "support/fakeaccount/fake_account.h"

namespace plumtide::fakeaccount {
namespace {

// The manifest's version and its last migration tag.
std::pair<std::string, std::string> ManifestFacts(const std::string& manifest_json) {
  // Both strings stay empty when the text isn't a JSON object, so a bad manifest reads like one
  // with no version and no migrations rather than as an error.
  std::pair<std::string, std::string> out;
  auto doc = json::Parse(manifest_json);
  if (!doc || !doc->is_object()) return out;
  (void)json::ReadField(*doc, "version", out.first);
  // The array is taken as oldest first, so its last entry is the state the script ends in: entries
  // tagged "v1" then "v2" give "v2".
  if (const json::Value* m = doc->FindFold("migrations"); m && m->is_array() && m->size() > 0) {
    (void)json::ReadField((*m)[m->size() - 1], "tag", out.second);
  }
  return out;
}

}  // namespace

// Being a template defined here and not in the header, it can be instantiated implicitly only from
// this source file. T is void for calls that return a Status.
template <class T, class Body>
Expected<T> FakeAccount::Guarded(const Context& ctx, Call call, bool changes, Body body) {
  // The inner lambda bounds the lock: it holds mu_ for the fault check, the body and the log
  // entry, then frees it before RunHooks. A hook may therefore call AddBucket or another locking
  // method; under the lock that would deadlock, as std::mutex is not recursive.
  Expected<T> out = [&]() -> Expected<T> {
    std::lock_guard lock(mu_);
    // A call after the crash leaves before Enter and Record, so it neither moves the call numbers
    // that faults are aimed at nor shows in the log.
    if (crash_ && crash_->Crashed()) return Fail(kErrCrashed);
    auto rule = Enter(call);
    auto refuse = [&](Error err) -> Expected<T> {
      Record(call, false, false);
      return Fail(std::move(err));
    };
    if (rule && rule->fault == Fault::kCrashBefore) {
      crash_->Trip();
      return refuse(kErrCrashed);
    }
    // A read has no effect to keep, so crashing after it is the same to the account as crashing
    // before it, and the body is skipped.
    if (!changes && rule && rule->fault == Fault::kCrashAfter) {
      crash_->Trip();
      return refuse(kErrCrashed);
    }
    if (rule && (rule->fault == Fault::kBeforeSend || (!changes && rule->fault == Fault::kAnswerLost))) {
      return refuse(rule->err);
    }
    // The context is checked after the injected faults, so a cancelled call still uses up its call
    // number, and a fault that stops the call wins over the context's error.
    if (Error err = ctx.Err()) return refuse(err);
    Expected<T> r = body();
    // A change that the body refuses, such as creating a bucket that exists, has not taken effect,
    // even if a fault then replaces the body's error with its own.
    const bool took_effect = changes && r.has_value();
    if (rule && rule->fault == Fault::kCrashAfter) {
      crash_->Trip();
      Record(call, took_effect, false);
      return Fail(kErrCrashed);
    }
    // Only changes get here with this fault, since reads were turned back above. The log keeps
    // took_effect true with ok false, which is how a lost answer differs from a refusal.
    if (rule && rule->fault == Fault::kAnswerLost) {
      Record(call, took_effect, false);
      return Fail(rule->err);
    }
    Record(call, took_effect, r.has_value());
    return r;
  }();
  RunHooks(call);
  return out;
}

void FakeAccount::SetMigrationTag(const domain::Target& target, const std::string& tag) {
  std::lock_guard lock(mu_);
  if (FakeWorker* w = Find(target)) w->migration_tag = tag;
}

void FakeAccount::AddBinding(const domain::Target& target, const std::string& binding_json) {
  std::lock_guard lock(mu_);
  FakeWorker* w = Find(target);
  // The binding joins the version of the latest deployment, without a new version or deployment;
  // with nothing deployed the call does nothing.
  if (!w || w->deployments.empty()) return;
  for (FakeVersion& v : w->versions) {
    if (v.id == w->deployments.back().second) v.bindings.push_back(binding_json);
  }
}

void FakeAccount::AddBucket(const std::string& account_id, const std::string& bucket) {
  std::lock_guard lock(mu_);
  // Setup by another client: it skips the fault rules and the log, and does not look for
  // duplicates as CreateR2Bucket does.
  buckets_[account_id].push_back(bucket);
}

void FakeAccount::SetSubdomain(const std::string& label) {
  std::lock_guard lock(mu_);
  subdomain_ = label;
}

std::vector<std::string> FakeAccount::Buckets(const std::string& account_id) const {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(account_id);
  return it == buckets_.end() ? std::vector<std::string>{} : it->second;
}

int FakeAccount::Effects(Call call) const {
  std::lock_guard lock(mu_);
  // Counts what changed, not what the caller was told: an upload whose answer was lost counts as 1
  // although it returned an error.
  return static_cast<int>(std::count_if(log_.begin(), log_.end(),
                                        [&](const LoggedCall& c) { return c.call == call && c.took_effect; }));
}

Expected<std::vector<deployment::ScriptSummary>> FakeAccount::ListScripts(const Context& ctx,
                                                                          const std::string& account_id) {
  return Guarded<std::vector<deployment::ScriptSummary>>(ctx, Call::kListScripts, false, [&] {
    std::vector<deployment::ScriptSummary> out;
    for (const auto& [key, w] : workers_) {
      // Keys are "account/script". The slash in the prefix keeps account "acc" from also matching
      // "acc2/site", and the substr drops it, so "acc/site" is listed as "site".
      if (key.starts_with(account_id + "/")) {
        out.push_back({key.substr(account_id.size() + 1), "", w.migration_tag});
      }
    }
    return Expected<std::vector<deployment::ScriptSummary>>(std::move(out));
  });
}

Expected<std::vector<deployment::R2Bucket>> FakeAccount::ListR2Buckets(const Context& ctx,
                                                                       const std::string& account_id) {
  return Guarded<std::vector<deployment::R2Bucket>>(ctx, Call::kListBuckets, false, [&] {
    std::vector<deployment::R2Bucket> out;
    for (const auto& name : buckets_[account_id]) out.push_back({name, "", "", ""});
    return Expected<std::vector<deployment::R2Bucket>>(std::move(out));
  });
}

Expected<std::string> FakeAccount::WorkersSubdomain(const Context& ctx, const std::string& account_id) {
  (void)account_id;
  return Guarded<std::string>(ctx, Call::kWorkersSubdomain, false, [&]() -> Expected<std::string> {
    // One label serves all accounts, which is why account_id is ignored.
    if (subdomain_.empty()) return Fail("cloudflare: the account has no workers.dev subdomain");
    return subdomain_;
  });
}

Expected<deployment::R2Bucket> FakeAccount::GetR2Bucket(const Context& ctx, const std::string& account_id,
                                                        const std::string& bucket) {
  return Guarded<deployment::R2Bucket>(ctx, Call::kGetBucket, false, [&]() -> Expected<deployment::R2Bucket> {
    const auto& names = buckets_[account_id];
    if (std::find(names.begin(), names.end(), bucket) == names.end()) return Fail(cloudflare::ErrResourceNotFound);
    return deployment::R2Bucket{bucket, "", "", ""};
  });
}

Status FakeAccount::CreateR2Bucket(const Context& ctx, const std::string& account_id, const std::string& bucket) {
  return Guarded<void>(ctx, Call::kCreateBucket, true, [&]() -> Status {
    auto& names = buckets_[account_id];
    // Check and insert share one lock hold, so of two concurrent creates one gets the error. A
    // retry after a lost answer gets it too, because the first try did add the name.
    if (std::find(names.begin(), names.end(), bucket) != names.end()) {
      return Fail(cloudflare::ErrResourceAlreadyExists);
    }
    names.push_back(bucket);
    return Ok();
  });
}

Expected<deployment::ScriptResult> FakeAccount::UploadScript(const Context& ctx, const domain::Target& target,
                                                             const std::string& manifest_json,
                                                             const release::ModuleMap& modules,
                                                             const deployment::ScriptUploadPlan& plan) {
  (void)modules;
  return Guarded<deployment::ScriptResult>(
      ctx, Call::kUploadScript, true, [&]() -> Expected<deployment::ScriptResult> {
        auto [version, last_tag] = ManifestFacts(manifest_json);
        FakeWorker* existing = Find(target);
        // A Worker that doesn't exist yet counts as having an empty tag.
        const std::string live_tag = existing ? existing->migration_tag : "";
        // Migrations run only when some are pending; their old tag must be the live one.
        if (plan.BaseTag != last_tag && plan.BaseTag != live_tag) {
          return Fail(cloudflare::NewAPIError(
              400, 10079,
              fmt::format("migration precondition failed: the script's migration tag is {}", text::Quote(live_tag))));
        }
        // This creates the Worker if needed, so it must follow the tag check; otherwise a refused
        // first upload would leave an empty Worker behind.
        FakeWorker& w = workers_[target.AccountID + "/" + target.ScriptName];
        FakeVersion v;
        v.id = NextID("ver");
        v.message = plan.Message;
        v.tag = version;
        v.config = plan.ConfigJSON;
        // Secrets carry over from the newest version, whether or not it is the deployed one, while
        // plain variables come from the plan alone.
        if (!w.versions.empty()) v.secrets = w.versions.back().secrets;
        v.vars = plan.PlainVars;
        w.versions.push_back(v);
        // A script upload goes live at once, unlike a bare version: the last entry in deployments
        // is the current one.
        w.deployments.emplace_back(NextID("dep"), v.id);
        w.no_active_version = false;
        w.migration_tag = last_tag;
        w.bucket = plan.BucketName;
        return deployment::ScriptResult{target.ScriptName, last_tag};
      });
}

Status FakeAccount::EnableWorkersDev(const Context& ctx, const domain::Target& target) {
  return Guarded<void>(ctx, Call::kEnableWorkersDev, true, [&]() -> Status {
    FakeWorker* w = Find(target);
    if (!w) return Fail(cloudflare::NewAPIError(404, 10007, "workers.api.error.script_not_found"));
    // Turning it on again succeeds and is logged as another effect.
    w->workers_dev = true;
    return Ok();
  });
}

Expected<std::vector<std::string>> FakeAccount::GetSchedules(const Context& ctx, const domain::Target& target) {
  return Guarded<std::vector<std::string>>(ctx, Call::kGetSchedules, false,
                                           [&]() -> Expected<std::vector<std::string>> {
                                             FakeWorker* w = Find(target);
                                             if (!w) return Fail(cloudflare::ErrResourceNotFound);
                                             // Returns a copy made under the lock, so later
                                             // changes to the Worker don't reach the caller.
                                             return w->schedules;
                                           });
}

Status FakeAccount::PutSchedules(const Context& ctx, const domain::Target& target,
                                 const std::vector<std::string>& crons) {
  return Guarded<void>(ctx, Call::kPutSchedules, true, [&]() -> Status {
    FakeWorker* w = Find(target);
    if (!w) return Fail(cloudflare::NewAPIError(404, 10007, "workers.api.error.script_not_found"));
    // The whole list is replaced, not merged; an empty crons clears the schedules.
    w->schedules = crons;
    return Ok();
  });
}

}  // namespace plumtide::fakeaccount
