#include "diagnostics/summary.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"

namespace plumtide::diagnostics {
namespace {

using domain::Evidence;

const SysTime kNow = *timefmt::ParseRFC3339("2026-12-14T08:30:00.25Z");

Evidence Log(std::string kind, std::string detail, std::string version, std::string at) {
  return {.Kind = std::move(kind), .Source = "cloudflare-logs", .ObservedAt = std::move(at),
          .Detail = std::move(detail), .VersionID = std::move(version)};
}
Evidence From(std::string source, std::string kind, std::string detail, std::string at = "2026-12-14T08:00:00Z") {
  return {.Kind = std::move(kind), .Source = std::move(source), .ObservedAt = std::move(at), .Detail = std::move(detail)};
}

struct Case {
  const char* name;
  std::vector<Evidence> evidence;
  std::string current;
  StatusItem want;  // for the kind "telegram" unless it says otherwise
};

class SummaryCases : public ::testing::TestWithParam<Case> {};

TEST_P(SummaryCases, JudgesTheKindFromItsEvidence) {
  const Case& c = GetParam();
  auto items = Summarize({c.want.kind}, c.evidence, c.current, kNow);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], c.want);
}

const Evidence kConfigured = From("config", "telegram", "configured", "2026-12-14T08:30:00Z");

INSTANTIATE_TEST_SUITE_P(
    Rules, SummaryCases,
    ::testing::Values(
        Case{"NoEvidence", {}, "v2",
             {"telegram", "unknown", "", "2026-12-14T08:30:00.25Z", "未找到可用证据（日志可能未保存或被采样）"}},
        Case{"SecretOnly", {kConfigured}, "v2",
             {"telegram", "configured", "config", "2026-12-14T08:30:00Z", "已配置；尚无当前版本的云端日志"}},
        Case{"CurrentPollOk", {kConfigured, Log("telegram", "poll_ok", "v2", "2026-12-14T08:00:00Z")}, "v2",
             {"telegram", "verified", "cloudflare-logs", "2026-12-14T08:00:00Z", "poll_ok"}},
        Case{"OlderVersionPollOk", {kConfigured, Log("telegram", "poll_ok", "v1", "2026-12-14T08:00:00Z")}, "v2",
             {"telegram", "unverified", "cloudflare-logs", "2026-12-14T08:00:00Z",
              "旧版本 v1 的 poll_ok，不是当前版本；未据此判定当前状态"}},
        Case{"NoActiveVersionMakesEveryLogOlder", {Log("telegram", "", "", "2026-12-14T08:00:00Z")}, "",
             {"telegram", "unverified", "cloudflare-logs", "2026-12-14T08:00:00Z",
              "旧版本 未知 的 日志，不是当前版本；未据此判定当前状态"}},
        Case{"NewerErrorOutranksOlderOk",
             {Log("telegram", "poll_error", "v2", "2026-12-14T08:10:00.5Z"), Log("telegram", "poll_ok", "v2", "2026-12-14T08:10:00Z")},
             "v2", {"telegram", "unavailable", "cloudflare-logs", "2026-12-14T08:10:00.5Z", "poll_error"}},
        Case{"EqualTimesKeepTheFirst",
             {Log("telegram", "poll_expired", "v2", "2026-12-14T08:10:00Z"), Log("telegram", "poll_ok", "v2", "2026-12-14T08:10:00Z")},
             "v2", {"telegram", "expired", "cloudflare-logs", "2026-12-14T08:10:00Z", "poll_expired"}},
        Case{"UnreadableTimeLosesToAReadableOne",
             {Log("telegram", "poll_ok", "v2", "2026-12-14T07:00:00Z"), Log("telegram", "poll_error", "v2", "yesterday")},
             "v2", {"telegram", "verified", "cloudflare-logs", "2026-12-14T07:00:00Z", "poll_ok"}},
        Case{"RejectedWebhookIsIgnored", {kConfigured, Log("telegram", " Webhook_Rejected ", "v2", "2026-12-14T08:00:00Z")}, "v2",
             {"telegram", "configured", "config", "2026-12-14T08:30:00Z", "已配置；尚无当前版本的云端日志"}},
        Case{"HeartbeatTrimmedKeepsItsCase", {Log("telegram", "  Heartbeat ", "v2", "2026-12-14T08:00:00Z")}, "v2",
             {"telegram", "unverified", "cloudflare-logs", "2026-12-14T08:00:00Z", "Heartbeat（心跳不代表轮询成功）"}},
        Case{"LocalProbe", {From("local", "model", "probe_ok")}, "",
             {"model", "unverified", "local", "2026-12-14T08:00:00Z", "probe_ok（本机探测，不代表云端收发正常）"}},
        Case{"UserConfirmationKeepsItsState", {From("user", "wechat", "confirmed")}, "",
             {"wechat", "verified", "user", "2026-12-14T08:00:00Z", "confirmed（用户确认，非云端日志）"}},
        Case{"UnknownSource", {From("phone", "wechat", "")}, "",
             {"wechat", "unverified", "phone", "2026-12-14T08:00:00Z", "证据没有事件说明（来源未知）"}},
        Case{"OtherComesBeforeConfigured", {kConfigured, From("user", "telegram", "poll_error")}, "",
             {"telegram", "unavailable", "user", "2026-12-14T08:00:00Z", "poll_error（用户确认，非云端日志）"}},
        Case{"ConfiguredDetailFromAnotherSource", {From("local", "telegram", " CONFIGURED ")}, "",
             {"telegram", "configured", "local", "2026-12-14T08:00:00Z", "已配置；尚无当前版本的云端日志"}},
        Case{"KindMatchesExactly", {Log("Telegram", "poll_ok", "v2", "2026-12-14T08:00:00Z")}, "v2",
             {"telegram", "unknown", "", "2026-12-14T08:30:00.25Z", "未找到可用证据（日志可能未保存或被采样）"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Summarize, OneItemPerDistinctKindInOrder) {
  auto items = Summarize({"wechat", "model", "wechat"}, {From("local", "model", "probe_ok")}, "", kNow);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].kind, "wechat");
  EXPECT_EQ(items[0].state, "unknown");
  EXPECT_EQ(items[1].kind, "model");
  EXPECT_EQ(items[1].state, "unverified");
}

TEST(LaterThan, ComparesTimesThenText) {
  EXPECT_TRUE(LaterThan("2026-12-14T08:00:00.1Z", "2026-12-14T08:00:00Z"));
  EXPECT_TRUE(LaterThan("2026-12-14T09:00:00+01:00", "2026-12-14T07:59:59Z"));
  EXPECT_FALSE(LaterThan("2026-12-14T08:00:00Z", "2026-12-14T08:00:00.000Z"));
  EXPECT_TRUE(LaterThan("2000-01-01T00:00:00Z", "later"));
  EXPECT_FALSE(LaterThan("later", "2000-01-01T00:00:00Z"));
  EXPECT_TRUE(LaterThan("b", "a"));
  EXPECT_FALSE(LaterThan("", ""));
}

}  // namespace
}  // namespace plumtide::diagnostics
