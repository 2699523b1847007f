/*
 * Judges each kind from its own evidence. Summarize filters the list per kind, SummarizeKind sorts
 * what is left into four groups that each keep their latest entry, and the first filled group
 * decides: logs of the current version, other logs, other sources, then configuration. Group order
 * beats time, so an older current log wins over a newer user report. Evidence is handled by
 * pointer into the caller's vector, which must stay unchanged during the call.
 */
#include "diagnostics/summary.h"

#include <algorithm>

#include "base/text.h"
#include "base/timefmt.h"

namespace plumtide::diagnostics {

namespace {

constexpr std::string_view kLogs = "cloudflare-logs";

struct Judgement {
  std::string state;
  std::string text;
};

// The detail table: the state a detail shows and its text.
Judgement Classify(std::string_view detail) {
  // Matching ignores case and outer white space, but the text shown keeps its case: " Poll_OK "
  // gives verified with "Poll_OK".
  std::string trimmed(text::TrimSpace(detail));
  std::string key = text::ToLowerASCII(trimmed);
  if (key.empty()) return {"unverified", "证据没有事件说明"};
  for (std::string_view ok : {"poll_ok", "send_ok", "webhook_ok", "probe_ok", "confirmed", "user_confirmed"}) {
    if (key == ok) return {"verified", trimmed};
  }
  if (key == "heartbeat") return {"unverified", trimmed + "（心跳不代表轮询成功）"};
  if (key == "configured") return {"configured", trimmed};
  if (key == "poll_error" || key == "probe_error") return {"unavailable", trimmed};
  if (key == "poll_expired") return {"expired", trimmed};
  return {"unverified", trimmed};
}

// The latest evidence of one group: a candidate replaces the one held only when strictly later.
struct Latest {
  const domain::Evidence* held = nullptr;
  void Offer(const domain::Evidence& e) {
    if (!held || LaterThan(e.ObservedAt, held->ObservedAt)) held = &e;
  }
};

StatusItem FromEvidence(const std::string& kind, const domain::Evidence& e, std::string state, std::string detail) {
  return {kind, std::move(state), e.Source, e.ObservedAt, std::move(detail)};
}

StatusItem SummarizeKind(const std::string& kind, const std::vector<const domain::Evidence*>& evidence,
                         std::string_view current, SysTime now) {
  Latest currentLogs, olderLogs, configured, other;
  for (const domain::Evidence* e : evidence) {
    // With an empty current version, every log lands in the older group, so the kind is reported
    // as unverified whatever the log says.
    if (e->Source == kLogs) {
      (!current.empty() && e->VersionID == current ? currentLogs : olderLogs).Offer(*e);
    } else if (e->Source == "config" || text::EqualFoldASCII(text::TrimSpace(e->Detail), "configured")) {
      configured.Offer(*e);
    } else {
      other.Offer(*e);
    }
  }
  if (const domain::Evidence* e = currentLogs.held) {
    Judgement j = Classify(e->Detail);
    return FromEvidence(kind, *e, std::move(j.state), std::move(j.text));
  }
  if (const domain::Evidence* e = olderLogs.held) {
    std::string detail = "旧版本 " + (e->VersionID.empty() ? std::string("未知") : e->VersionID) + " 的 " +
                         (e->Detail.empty() ? std::string("日志") : e->Detail) + "，不是当前版本；未据此判定当前状态";
    return FromEvidence(kind, *e, "unverified", std::move(detail));
  }
  if (const domain::Evidence* e = other.held) {
    Judgement j = Classify(e->Detail);
    // Only a user source keeps the judged state, so "confirmed" gives verified here; a local
    // probe_ok and a local probe_error both end as unverified.
    if (e->Source == "user") return FromEvidence(kind, *e, std::move(j.state), j.text + "（用户确认，非云端日志）");
    if (e->Source == "local") return FromEvidence(kind, *e, "unverified", j.text + "（本机探测，不代表云端收发正常）");
    return FromEvidence(kind, *e, "unverified", j.text + "（来源未知）");
  }
  if (const domain::Evidence* e = configured.held) {
    return FromEvidence(kind, *e, "configured", "已配置；尚无当前版本的云端日志");
  }
  return {kind, "unknown", "", timefmt::FormatRFC3339Nano(now), "未找到可用证据（日志可能未保存或被采样）"};
}

}  // namespace

bool LaterThan(std::string_view a, std::string_view b) {
  auto ta = timefmt::ParseRFC3339(a);
  auto tb = timefmt::ParseRFC3339(b);
  // Instants are compared, not texts: on the same day 09:00:00+08:00 is 01:00 UTC and so earlier
  // than 02:00:00Z, though its bytes sort later.
  if (ta && tb) return *ta > *tb;
  if (ta) return true;
  if (tb) return false;
  return a > b;
}

std::vector<StatusItem> Summarize(const std::vector<std::string>& kinds,
                                  const std::vector<domain::Evidence>& evidence,
                                  std::string_view current_version_id, SysTime now) {
  std::vector<StatusItem> items;
  std::vector<std::string> seen;
  for (const std::string& kind : kinds) {
    if (std::find(seen.begin(), seen.end(), kind) != seen.end()) continue;
    seen.push_back(kind);
    std::vector<const domain::Evidence*> own;
    for (const domain::Evidence& e : evidence) {
      // Rejected webhooks are dropped before grouping, so a later webhook_rejected can't displace
      // an earlier webhook_ok; a kind with nothing else is summarised as unknown.
      if (e.Kind == kind && !text::EqualFoldASCII(text::TrimSpace(e.Detail), "webhook_rejected")) own.push_back(&e);
    }
    items.push_back(SummarizeKind(kind, own, current_version_id, now));
  }
  return items;
}

}  // namespace plumtide::diagnostics
