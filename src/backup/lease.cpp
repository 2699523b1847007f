#include "backup/lease.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "domain/error.h"

namespace plumtide::backup {

using std::chrono::milliseconds;

void Progress::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("op").String(op);
  w.Key("phase").String(phase);
  w.Key("tables").Int(tables);
  w.Key("rows").Int(rows);
  w.Key("objects").Int(objects);
  w.Key("totalObjects").Int(totalObjects);
  w.EndObject();
}

timefmt::SysTime Deps::now() const { return Now ? Now() : std::chrono::system_clock::now(); }

Expected<std::string> Deps::newOpID() const {
  if (!NewOpID) {
    auto bytes = encoding::RandomBytes(16);
    if (!bytes) return Fail(Wrap("backup: generate operation id", bytes.error()));
    return "op-" + encoding::HexEncode(*bytes);
  }
  auto id = NewOpID();
  if (!id) return Fail(Wrap("backup: generate operation id", id.error()));
  return id;
}

milliseconds Deps::readyTimeout() const {
  return ReadyTimeout > milliseconds(0) ? ReadyTimeout : milliseconds(kDefaultReadyTimeout);
}

milliseconds Deps::pollInterval() const {
  return std::clamp(readyTimeout() / 10, milliseconds(10), milliseconds(2000));
}

milliseconds Deps::heartbeatPeriod() const {
  return HeartbeatPeriod > milliseconds(0) ? HeartbeatPeriod : milliseconds(kHeartbeatPeriod);
}

void Deps::report(const backup::Progress& progress) const {
  if (Progress) Progress(progress);
}

bool hasCode(const Error& err, std::string_view code) {
  const auto* coded = As<domain::CodedError>(err);
  return coded && coded->Code == code;
}

std::string failureCode(const Error& err) {
  const auto* coded = As<domain::CodedError>(err);
  return coded && !coded->Code.empty() ? coded->Code : "BACKUP_INVALID";
}

Status sleepContext(const Context& ctx, milliseconds d) { return SleepFor(ctx, d); }

std::string PublicBaseURL(std::string_view settings_json) {
  if (settings_json.empty()) return "";
  auto doc = json::Parse(settings_json);
  if (!doc || !doc->is_object()) return "";
  const json::Value* bindings = doc->FindFold("bindings");
  if (!bindings || !bindings->is_array()) return "";
  for (const auto& m : bindings->members()) {
    if (!m.value.is_object()) return "";
    std::string name, type, text;
    if (!json::ReadField(m.value, "name", name) || !json::ReadField(m.value, "type", type) ||
        !json::ReadField(m.value, "text", text)) {
      return "";
    }
    if (type == "plain_text" && name == "PUBLIC_BASE_URL") {
      while (!text.empty() && text.back() == '/') text.pop_back();
      return text;
    }
  }
  return "";
}

Status WaitForAdmin(const Context& ctx, const AdminClient& client, const Deps& deps) {
  const auto deadline = std::chrono::steady_clock::now() + deps.readyTimeout();
  for (;;) {
    auto info = client.Info(ctx);
    if (info) return Ok();
    const Error& err = info.error();
    if (hasCode(err, "ADMIN_UNAUTHORIZED") || hasCode(err, "MAINTENANCE_REQUIRED")) return Ok();
    if (Error ended = ctx.Err()) return Fail(ended);
    bool retryable = hasCode(err, "BACKUP_INVALID") || hasCode(err, "ADMIN_UNAVAILABLE");
    if (!retryable || std::chrono::steady_clock::now() >= deadline) return Fail(err);
    if (auto st = sleepContext(ctx, deps.pollInterval()); !st) return st;
  }
}

Expected<Connection> connect(const Context& ctx, const std::string& account_id, const std::string& script_name,
                             const std::string& op_id, const Deps& deps) {
  if (!deps.Token || !deps.Token->deps().Snapshots) return Fail("backup: no administration token is configured");
  auto snapshot = deps.Token->deps().Snapshots->ReadSnapshot(ctx, domain::Target{account_id, script_name});
  if (!snapshot) return Fail(snapshot.error());
  std::string base = PublicBaseURL(snapshot->SettingsJSON);
  if (base.empty()) {
    return Fail(domain::NewCodedError("ADMIN_UNAVAILABLE", "deployment settings do not declare PUBLIC_BASE_URL"));
  }
  auto token = EnsureAdminToken(ctx, *deps.Token, account_id, script_name);
  if (!token) return Fail(token.error());
  Connection conn{NewAdminClient(std::move(base), std::move(token->Token), op_id, deps.HTTP.get()),
                  token->Published, std::move(*snapshot)};
  if (conn.justPublished) {
    if (auto st = WaitForAdmin(ctx, conn.client, deps); !st) return Fail(st.error());
  }
  return conn;
}

Expected<AdminClient> acquireLease(const Context& ctx, const std::string& account_id,
                                   const std::string& script_name, const AdminClient& given,
                                   bool just_published, std::string_view op, const Deps& deps) {
  AdminClient client = given;
  auto deadline = std::chrono::steady_clock::now() + deps.readyTimeout();
  bool republished = false;
  for (;;) {
    auto acquired = client.Acquire(ctx, op);
    if (acquired) return client;
    Error err = acquired.error();
    if (hasCode(err, "ADMIN_UNAUTHORIZED") && !republished) {
      auto token = RepublishAdminToken(ctx, *deps.Token, account_id, script_name);
      if (!token) return Fail(token.error());
      client = NewAdminClient(client.baseURL(), std::move(*token), client.opID(), &client.httpClient());
      deadline = std::chrono::steady_clock::now() + deps.readyTimeout();
      republished = true;
      just_published = true;
    } else if (hasCode(err, "ADMIN_UNAVAILABLE") && just_published) {
      // The version carrying the token is not live everywhere yet.
    } else if (hasCode(err, "ADMIN_UNAUTHORIZED") && republished) {
      // The old version still answers for a few seconds after the new token went out.
    } else {
      return Fail(err);
    }
    if (std::chrono::steady_clock::now() >= deadline) return Fail(err);
    if (auto st = sleepContext(ctx, deps.pollInterval()); !st) return Fail(st.error());
  }
}

Status withLeaseHeartbeat(const Context& ctx, const AdminClient& client, const Deps& deps,
                          const std::function<Status(const Context&)>& work) {
  auto derived = WithCancel(ctx);
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  Error beat_err;
  const milliseconds period = deps.heartbeatPeriod();

  std::thread heartbeat([&] {
    for (;;) {
      {
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, period, [&] { return stop; })) return;
      }
      if (derived.ctx.Done()) return;
      auto info = client.Info(derived.ctx);
      if (!info) {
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

Status releaseLease(const AdminClient& client) {
  auto limited = WithTimeout(Background(), kReleaseTimeout);
  Status st = client.Release(limited.ctx);
  limited.cancel();
  return st;
}

Expected<deployment::TargetLock> lockTarget(const Context& ctx, const std::string& account_id,
                                            const std::string& script_name, const Deps& deps) {
  if (!deps.Locker) return deployment::TargetLock();
  return deps.Locker->Lock(ctx, domain::Target{account_id, script_name});
}

}  // namespace plumtide::backup
