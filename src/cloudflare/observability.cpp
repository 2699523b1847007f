// Channel events read back from the Worker's observability data.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "cloudflare/names.h"
#include "cloudflare/workers.h"
#include "base/timefmt.h"

namespace plumtide::cloudflare {

namespace {

// Used by QueryChannelEvents when the caller passes a zero or negative window.
constexpr std::chrono::hours kDefaultWindow{6};
constexpr std::chrono::hours kMaxWindow{7 * 24};

bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// The members of the log line; a member of the wrong type makes the object no log line.
struct LogLine {
  std::string plumtide, versionId, channel, event, errorCode, at;
  int64_t v = 0;
};

// Reads the members in turn and stops at the first failure, so `line` may be half filled when an
// error comes back and must not be used then.
Status ReadLogLine(const json::Value& obj, LogLine& line) {
  Status s = json::ReadField(obj, "plumtide", line.plumtide);
  if (s) s = json::ReadField(obj, "v", line.v);
  if (s) s = json::ReadField(obj, "versionId", line.versionId);
  if (s) s = json::ReadField(obj, "channel", line.channel);
  if (s) s = json::ReadField(obj, "event", line.event);
  if (s) s = json::ReadField(obj, "errorCode", line.errorCode);
  if (s) s = json::ReadField(obj, "at", line.at);
  return s;
}

}  // namespace

ObservabilityUnavailableError::ObservabilityUnavailableError(int status)
    : Status(status), cause_{ErrObservabilityUnavailable} {}

std::string ObservabilityUnavailableError::Text() const {
  // Status 0 stands for "no HTTP status known"; the text then leaves out the "(HTTP ...)" suffix.
  if (Status == 0) return ErrObservabilityUnavailable.Text();
  return fmt::format("{} (HTTP {})", ErrObservabilityUnavailable.Text(), Status);
}

std::span<const Error> ObservabilityUnavailableError::Causes() const { return cause_; }

bool IsObservabilityUnavailable(const Error& err) { return Is(err, ErrObservabilityUnavailable); }

bool IsObservabilityUnauthorized(const Error& err) {
  const auto* api = As<APIError>(err);
  return api && api->Status == 401;
}

// Turns the statuses that mean the data cannot be queried into ObservabilityUnavailableError,
// keeping only the status. Others pass through untouched; a 401 must, because
// IsObservabilityUnauthorized looks for the APIError itself.
Error classifyObservabilityError(const Error& err) {
  const auto* api = As<APIError>(err);
  if (api && (api->Status == 403 || api->Status == 404 || api->Status == 405 || api->Status == 501)) {
    return Error::Make<ObservabilityUnavailableError>(api->Status);
  }
  return err;
}

// Finds the log line object inside `raw`, which may be an object, a JSON string holding an object,
// or an object that wraps either in "message". For {"message":"{\"plumtide\":\"channel_event\"}"}
// the outer object has no marker, so its message is decoded one level deeper and the inner object
// is returned.
std::optional<json::Value> decodeChannelPayload(std::string_view raw, size_t depth) {
  // Bounds the recursion, since each wrapped "message" goes one level deeper.
  if (depth > kMaxChannelPayloadDepth) return std::nullopt;
  json::ParseOptions options;
  options.max_depth = kMaxChannelPayloadDepth + 2;
  std::string text = trimSpace(raw);
  if (text.empty()) return std::nullopt;
  if (text.front() == '"') {
    auto s = json::Parse(raw, options);
    if (!s || !s->is_string()) return std::nullopt;
    // Only one layer of quoting is removed per level: if the unquoted text starts with another
    // quote, the test below rejects it.
    text = trimSpace(s->text());
  }
  if (text.empty() || text.front() != '{') return std::nullopt;
  auto obj = json::Parse(text, options);
  if (!obj || !obj->is_object()) return std::nullopt;
  LogLine line;
  if (!ReadLogLine(*obj, line)) return std::nullopt;
  // No marker means this may be a wrapper. An object with neither a marker nor a usable message is
  // still returned, and parseChannelEvent turns it away by its marker check.
  if (line.plumtide.empty()) {
    const json::Value* message = obj->FindFold("message");
    bool present = message && !message->is_null() &&
                   !(message->is_string() && message->text().empty());
    // Writing the message back as JSON lets one function take both forms: a string becomes quoted
    // text again, an object becomes object text.
    if (present) return decodeChannelPayload(json::WriteCompact(*message), depth + 1);
  }
  return std::move(*obj);
}

// Builds one piece of evidence from a telemetry event, or nothing when the event is not a known
// channel event. "source" is tried first; the "$metadata" message is read only when "source" gives
// no object at all, not when it gives an object that fails the checks further down.
std::optional<domain::Evidence> parseChannelEvent(const json::Value& event) {
  if (!event.is_object()) return std::nullopt;
  std::optional<json::Value> payload;
  if (const json::Value* source = event.FindFold("source"); source && !source->is_null()) {
    payload = decodeChannelPayload(json::WriteCompact(*source));
  }
  if (!payload) {
    std::string message;
    if (const json::Value* meta = event.FindFold("$metadata"); meta && meta->is_object()) {
      (void)json::ReadField(*meta, "message", message);
    }
    // Quoting sends the message through the string branch of decodeChannelPayload. An absent
    // message becomes an empty JSON string, which decodes to nothing.
    payload = decodeChannelPayload(json::Quoted(message));
  }
  if (!payload) return std::nullopt;
  LogLine line;
  if (!ReadLogLine(*payload, line)) return std::nullopt;
  // The query matches its text loosely, so the exact marker, format version, channel and event
  // name are checked here.
  if (line.plumtide != "channel_event" || line.v != 1 || !OneOf(line.channel, {"telegram", "wechat"}) ||
      !OneOf(line.event, {"poll_ok", "poll_expired", "poll_error", "send_ok", "webhook_ok",
                          "webhook_rejected"})) {
    return std::nullopt;
  }
  domain::Evidence e;
  e.Kind = line.channel;
  e.Source = "cloudflare-logs";
  e.Detail = line.event;
  // The line's own time is kept as written when it parses. Otherwise the event's millisecond
  // timestamp is used, and if that is unusable too, ObservedAt stays empty and the event is still
  // returned.
  if (timefmt::ParseRFC3339(line.at)) {
    e.ObservedAt = line.at;
  } else {
    int64_t ms = 0;
    if (const json::Value* ts = event.FindFold("timestamp"); ts && ts->is_number()) {
      ms = json::LiteralToInt64(ts->text()).value_or(0);
    }
    // The clock counts nanoseconds in 64 bits: a later time cannot be written, so it counts as
    // no time at all rather than wrapping round to one before 1970.
    constexpr int64_t kLastMillisecond =
        std::chrono::duration_cast<std::chrono::milliseconds>(timefmt::SysTime::duration::max()).count();
    if (ms >= 1 && ms <= kLastMillisecond) {
      e.ObservedAt = timefmt::FormatRFC3339Nano(timefmt::SysTime(std::chrono::milliseconds(ms)));
    }
  }
  e.VersionID = line.versionId;
  // Falls back to the version the platform recorded for the invocation. A failed read is ignored,
  // as evidence without a version is still reported.
  if (e.VersionID.empty()) {
    const json::Value* workers = event.FindFold("$workers");
    const json::Value* version = workers && workers->is_object() ? workers->FindFold("scriptVersion") : nullptr;
    if (version && version->is_object()) (void)json::ReadField(*version, "id", e.VersionID);
  }
  return e;
}

// Builds the request body for events of one Worker between two times in Unix milliseconds. The
// limit of 200 together with the descending timestamp order asks for the newest 200, so older
// events in a busy window are left out.
json::Value observabilityQuery(std::string_view worker, int64_t from_ms, int64_t to_ms) {
  json::Value q = json::Value::Object();
  q.Set("view", jsonText("events"));
  q.Set("queryId", jsonText("plumtide-channel-events"));
  q.Set("dry", json::Value::Bool(true));
  q.Set("limit", json::Value::Int(200));
  json::Value timeframe = json::Value::Object();
  timeframe.Set("from", json::Value::Int(from_ms));
  timeframe.Set("to", json::Value::Int(to_ms));
  q.Set("timeframe", std::move(timeframe));
  json::Value params = json::Value::Object();
  json::Value datasets = json::Value::Array();
  datasets.Push(jsonText("cloudflare-workers"));
  params.Set("datasets", std::move(datasets));
  json::Value filter = json::Value::Object();
  filter.Set("key", jsonText("$metadata.service"));
  filter.Set("operation", jsonText("eq"));
  filter.Set("type", jsonText("string"));
  filter.Set("value", jsonText(worker));
  json::Value filters = json::Value::Array();
  filters.Push(std::move(filter));
  params.Set("filters", std::move(filters));
  // A plain, case-insensitive text search that narrows the events before they are sent;
  // parseChannelEvent makes the exact decision.
  json::Value needle = json::Value::Object();
  needle.Set("value", jsonText("channel_event"));
  needle.Set("isRegex", json::Value::Bool(false));
  needle.Set("matchCase", json::Value::Bool(false));
  params.Set("needle", std::move(needle));
  json::Value order = json::Value::Object();
  order.Set("value", jsonText("timestamp"));
  order.Set("order", jsonText("desc"));
  params.Set("orderBy", std::move(order));
  q.Set("parameters", std::move(params));
  return q;
}

// Checks the target, sends one query for the window ending now, and returns the recognised events
// with the oldest first.
Expected<std::vector<domain::Evidence>> Client::QueryChannelEvents(
    const Context& ctx, const domain::Target& target, std::chrono::nanoseconds window) const {
  auto base = accountBasePath(target.AccountID);
  if (!base) return Fail(base.error());
  if (Status s = ValidateWorkerName(target.ScriptName); !s) return Fail(s.error());
  if (window <= std::chrono::nanoseconds(0)) window = kDefaultWindow;
  // Caps the window: a request for 30 days becomes 7 days, while 0 has already become 6 hours.
  window = std::min<std::chrono::nanoseconds>(window, kMaxWindow);
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  int64_t to = duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t from = to - duration_cast<milliseconds>(window).count();

  json::Value body = observabilityQuery(target.ScriptName, from, to);
  std::vector<domain::Evidence> out;
  Status s = SendJSON(ctx, "POST", *base + "/workers/observability/telemetry/query", &body,
                      [&](const json::Value& r) -> Status {
                        const json::Value* events = r.is_object() ? r.FindFold("events") : nullptr;
                        // An answer without events is a success with an empty list, not an error.
                        if (!events) return Ok();
                        auto list = listMember(*events, "events");
                        if (!list) return Fail(list.error());
                        if (!*list) return Ok();
                        for (const json::Member& m : (*list)->members()) {
                          // Unrecognised events are skipped, so one foreign log line does not fail
                          // the query.
                          if (auto e = parseChannelEvent(m.value)) out.push_back(std::move(*e));
                        }
                        return Ok();
                      });
  if (!s) return Fail(classifyObservabilityError(s.error()));
  // The query asks for newest first; this puts the result in ascending order. Times are compared
  // as text, so events without a time come first, and the stable sort keeps equal times in the
  // order received.
  std::stable_sort(out.begin(), out.end(), [](const domain::Evidence& a, const domain::Evidence& b) {
    return a.ObservedAt < b.ObservedAt;
  });
  return out;
}

// Turns on log collection for the Worker, which QueryChannelEvents reads from. A sampling rate of
// 1 keeps every invocation; a lower one would lose channel events, as each is a single log line.
// The platform's own per-invocation logs stay off.
Status Client::EnableObservability(const Context& ctx, const domain::Target& target) const {
  auto path = workerScriptPath(target.AccountID, target.ScriptName);
  if (!path) return Fail(path.error());
  json::Value logs = json::Value::Object();
  logs.Set("invocation_logs", json::Value::Bool(false));
  json::Value o = json::Value::Object();
  o.Set("enabled", json::Value::Bool(true));
  o.Set("head_sampling_rate", json::Value::Int(1));
  o.Set("logs", std::move(logs));
  json::Value body = json::Value::Object();
  body.Set("observability", std::move(o));
  return SendJSON(ctx, "PATCH", *path + "/script-settings", &body, nullptr);
}

}  // namespace plumtide::cloudflare
