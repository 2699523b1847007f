// The maintenance lease: taken with its retries, kept alive by the heartbeat, given back.
#include "backup/lease.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "backup/errors.h"
#include "backup/lease_record.h"
#include "botadmin/client.h"
#include "http/errors.h"
#include "domain/error.h"

namespace plumtide::backup {

using std::chrono::milliseconds;

Status sleepContext(const Context& ctx, milliseconds d) { return SleepFor(ctx, d); }

Expected<AdminClient> acquireLease(const Context& ctx, const std::string& account_id,
                                   const std::string& script_name, const AdminClient& given,
                                   bool just_published, std::string_view op, const Deps& deps) {
  // Kept before the lease is taken: a crash from here on leaves the id for the next start.
  if (!deps.LeaseFile.empty()) {
    if (auto st = SaveLeaseRecord(deps.LeaseFile, {given.opID(), {account_id, script_name}, std::string(op)}); !st) {
      return Fail(st.error());
    }
  }
  auto failed = [&](Error err) -> Expected<AdminClient> {
    if (!deps.LeaseFile.empty()) (void)RemoveLeaseRecord(deps.LeaseFile, given.opID());
    return Fail(std::move(err));
  };
  AdminClient client = given;
  // An acquire that got no answer (the caller gave up, the time ran out, the link broke) may
  // have taken the lease at the bot all the same, which would then keep every export and restore
  // out for the lease's lifetime. It is given back as after any other failure; the bot removes
  // only a lease of this id. When that gets no answer either, the record stays for the next
  // start to give the lease back.
  auto unanswered = [&](Error err) -> Expected<AdminClient> {
    if (!givenBack(releaseLease(client))) return Fail(std::move(err));
    return failed(std::move(err));
  };
  auto deadline = std::chrono::steady_clock::now() + deps.readyTimeout();
  bool republished = false;
  for (;;) {
    auto acquired = client.Acquire(ctx, op);
    if (acquired) return client;
    Error err = acquired.error();
    if (hasCode(err, "ADMIN_UNAUTHORIZED") && !republished) {
      auto token = RepublishAdminToken(ctx, *deps.Token, account_id, script_name);
      if (!token) return failed(token.error());
      client = NewAdminClient(client.baseURL(), std::move(*token), client.opID(), &client.httpClient());
      deadline = std::chrono::steady_clock::now() + deps.readyTimeout();
      republished = true;
      just_published = true;
    } else if (hasCode(err, "ADMIN_UNAVAILABLE") && just_published) {
      // The version carrying the token is not live everywhere yet.
    } else if (hasCode(err, "ADMIN_UNAUTHORIZED") && republished) {
      // The old version still answers for a few seconds after the new token went out.
    } else if (domain::CodeOf(err).empty()) {
      return unanswered(err);  // only an answer of the bot carries a code
    } else {
      return failed(err);
    }
    if (std::chrono::steady_clock::now() >= deadline) return failed(err);
    if (auto st = sleepContext(ctx, deps.pollInterval()); !st) return failed(st.error());
  }
}

Status withLeaseHeartbeat(const Context& ctx, const AdminClient& client, const Deps& deps,
                          const std::function<Status(const Context&)>& work, LeaseRenewal* renewal) {
  auto derived = WithCancel(ctx);
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  Error beat_err;
  const milliseconds period = deps.heartbeatPeriod();

  std::thread heartbeat([&] {
    // From each renewal the bot holds the lease kLeaseLifetime.
    timefmt::SysTime renewed = renewal ? renewal->Last() : deps.now();
    milliseconds wait = period;
    for (;;) {
      {
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, wait, [&] { return stop; })) return;
      }
      if (derived.ctx.Done()) return;
      const timefmt::SysTime sent = deps.now();
      auto info = client.Info(derived.ctx);
      if (info) {
        renewed = sent;
        if (renewal) renewal->Renewed(sent);
        wait = period;
        continue;
      }
      // A beat lost on the way or failed at the bot's side is tried again, soon, while the lease
      // still holds from its last renewal; any other answer, or the lease's end, ends the work.
      wait = std::min(period, deps.pollInterval());
      const bool passing = http::IsNetworkFailure(info.error()) || Is(info.error(), botadmin::kErrServerFailure);
      if (!passing || derived.ctx.Done() || !LeaseRenewal::Holds(renewed, deps.now() + wait)) {
        std::lock_guard lock(mu);
        if (!stop) beat_err = info.error();
        derived.cancel();
        return;
      }
    }
  });
  // The work may end through the context, so the heartbeat is stopped on every way out.
  Status result = work(derived.ctx);
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  // A heartbeat call still under way belongs to a lease that no longer needs renewing.
  Error stored;
  {
    std::lock_guard lock(mu);
    stored = beat_err;
  }
  derived.cancel();
  heartbeat.join();
  if (stored) return Fail(stored);
  return result;
}

void LeaseHold::Release() {
  if (!client_) return;
  (void)releaseLease(*client_);
  if (!deps_.LeaseFile.empty()) (void)RemoveLeaseRecord(deps_.LeaseFile, client_->opID());
  client_ = nullptr;
}

bool givenBack(const Status& released) { return released || !domain::CodeOf(released.error()).empty(); }

Status releaseLease(const AdminClient& client) {
  auto limited = WithTimeout(Background(), kReleaseTimeout);
  Status st = client.Release(limited.ctx);
  limited.cancel();
  return st;
}

}  // namespace plumtide::backup
