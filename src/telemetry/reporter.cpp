/*
 * Builds small JSON reports and hands each one to a dispatched task that posts it. Ping and
 * SendEvent both take their common fields from MakeBase and end in Send, which silently drops a
 * report when the address or identity is missing, the store has telemetry off, or no place is
 * free. The task works on the shared Sender, not on the Reporter. The mutex guards just the
 * per-day feature counts.
 */
#include "telemetry/reporter.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"

namespace plumtide::telemetry {

Reporter::Reporter(std::string base_url, std::string version, Store* store, PostFunc post,
                   Clock now, std::string platform, Dispatch dispatch, std::shared_ptr<const log::Logger> logger)
    : base_url_(std::move(base_url)),
      version_(std::move(version)),
      platform_(platform.empty() ? "darwin" : std::move(platform)),
      store_(store),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      dispatch_(dispatch ? std::move(dispatch)
                         : Dispatch([](std::function<void()> fn) { std::thread(std::move(fn)).detach(); })),
      sender_(std::make_shared<Sender>()) {
  sender_->post = std::move(post);
  sender_->logger = std::move(logger);
}

// Blocks the calling thread. The ping comes before the wait, so one is tried even if ctx has
// already ended.
void Reporter::Start(const Context& ctx) {
  do {
    Ping();
  } while (!ctx.WaitFor(std::chrono::seconds(3600)));
}

// Without a store or a device id the result is an empty Base, and Send drops a report whose device
// id is empty.
Reporter::Base Reporter::MakeBase() {
  Base base;
  if (!store_) return base;
  auto id = store_->DeviceID();
  if (!id || id->empty()) return base;
  return Base{*id, version_, platform_, "bot"};
}

namespace {
void WriteBase(json::Writer& w, const auto& base) {
  w.Key("deviceId").String(base.device_id);
  w.Key("version").String(base.version);
  w.Key("platform").String(base.platform);
  w.Key("product").String(base.product);
}
}  // namespace

void Reporter::Ping() {
  Base base = MakeBase();
  json::Writer w;
  w.BeginObject();
  WriteBase(w, base);
  w.EndObject();
  auto body = w.Finish();
  if (!body) return;
  Send("/v1/telemetry/ping", std::move(*body), base, nullptr);
}

void Reporter::SendEvent(std::string_view event, std::string_view feature, std::string_view code,
                         int count, std::function<void()> after) {
  Base base = MakeBase();
  json::Writer w;
  w.BeginObject();
  WriteBase(w, base);
  w.Key("event").String(event);
  if (!feature.empty()) w.Key("feature").String(feature);
  if (!code.empty()) w.Key("code").String(code);
  // Zero stands for "no count", as the one-off events pass it, and leaves the field out.
  if (count > 0) w.Key("count").Int(count);
  w.EndObject();
  auto body = w.Finish();
  if (!body) return;
  Send("/v1/telemetry/event", std::move(*body), base, std::move(after));
}

void Reporter::ConfigDone(std::function<void()> after) {
  SendEvent("config_done", "", "", 0, std::move(after));
}

void Reporter::UpdateInstalled() { SendEvent("update_result", "", "downloaded", 0, nullptr); }

void Reporter::Feature(std::string_view name) {
  // Unlisted names are ignored, which also keeps seen_ from growing past the fixed list.
  if (std::find(std::begin(kFeatures), std::end(kFeatures), name) == std::end(kFeatures)) return;
  int count = 0;
  {
    std::lock_guard lock(mu_);
    auto t = std::chrono::system_clock::to_time_t(now_());
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string today = fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    // Days are UTC days; the first use on a new one clears the counts of all features.
    if (today != day_) {
      day_ = today;
      seen_.clear();
    }
    auto it = seen_.find(name);
    if (it == seen_.end()) it = seen_.emplace(std::string(name), Gate{}).first;
    Gate& gate = it->second;
    ++gate.uses;
    // Uses 1, 5, 20 and 100 of a day give a report with that count; uses 2 to 4 give none, since
    // reported is already 1. The threshold is marked before sending, so a dropped report is not
    // retried that day.
    for (int threshold : kThresholds) {
      if (gate.uses >= threshold && gate.reported < threshold) {
        gate.reported = threshold;
        count = threshold;
      }
    }
  }
  // Sent after the lock is released, so the store and the dispatcher are not called under mu_.
  if (count > 0) SendEvent("feature_use", name, "", count, nullptr);
}

void Reporter::Send(std::string_view path, std::string body, const Base& base,
                    std::function<void()> after) {
  if (platform_.empty() || base_url_.empty() || base.device_id.empty() || base.version.empty()) return;
  if (!store_ || !store_->Enabled()) return;
  // Take a free place without waiting; none free -> the report is dropped.
  int current = sender_->in_flight.load();
  // A failed exchange reloads current, so the limit is tested again. With three in flight and two
  // callers racing, one makes it four and the other then reads four and gives up.
  do {
    if (current >= kSlots) return;
  } while (!sender_->in_flight.compare_exchange_weak(current, current + 1));

  std::string url = base_url_ + std::string(path);
  std::string p(path);
  dispatch_([sender = sender_, url = std::move(url), p = std::move(p), body = std::move(body),
             after = std::move(after)] {
    auto status = sender->post ? sender->post(Background(), url, body) : Expected<int>(Fail("no client"));
    if (!status) {
      if (sender->logger) {
        sender->logger->Debug("telemetry: send failed",
                       {log::Attr::Str("path", p), log::Attr::Str("error", status.error().Text())});
      }
    } else if (*status >= 200 && *status <= 299 && after) {
      after();
    }
    // The place is given back last, so a running `after` still counts as in flight.
    sender->in_flight.fetch_sub(1);
  });
}

}  // namespace plumtide::telemetry
