// Channel events: the log-line contract over small events, and the query against the emulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloudflare/workers.h"
#include "worker_fixture.h"

namespace plumtide::cloudflare {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// Checks how channel events are dug out of stored log events and how the telemetry query asks for
// them. The table test hands parsed JSON to parseChannelEvent and compares a one-line summary,
// mostly over variants of kLine, and QueryBody pins the request text. The fixture tests put events
// or faults into the emulator, call the client, then read the emulator's log to see what was sent.
// Since emu.Log().back() is the newest request, such a check has to come before the next call.
const std::string kLine =
    R"({"plumtide":"channel_event","v":1,"versionId":"ver-1","channel":"telegram","event":"poll_ok","at":"2026-12-01T10:00:00.123Z"})";

std::string Quoted(const std::string& s) { return json::Quoted(s); }

TEST(ChannelEventTest, ParseTable) {
  struct Case {
    const char* name;
    std::string event;
    std::string want;  // "Kind Detail ObservedAt VersionID", or "none"
  };
  // Swaps the first match of the text in a copy of kLine. The text must occur there: find would
  // otherwise return npos and replace would throw std::out_of_range.
  auto line = [](std::string_view from, std::string_view to) {
    std::string s = kLine;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  std::string deep = kLine;
  // Each pass wraps the line in one more plain object, forty in all, which must lie past the depth
  // the parser follows.
  for (int i = 0; i < 40; ++i) deep = R"({"message":)" + deep + "}";
  std::string shallow = kLine;
  // Here every level is a JSON text inside an object, so each pass escapes the earlier ones once
  // more; five such levels must still be unwrapped.
  for (int i = 0; i < 5; ++i) shallow = R"({"message":)" + Quoted(shallow) + "}";
  // The line's own time is in 2026 and the ordinary timestamps are in 2025, so the year shows
  // which one was used. 1764583200250 ms gives 10:00:00.25Z: trailing zeros of the fraction go,
  // and a whole second has no fraction. 9223372036854 ms is the last value that fits signed 64-bit
  // nanoseconds; one more would overflow, so the time stays empty instead of wrapping.
  const std::vector<Case> cases = {
      {"source object", R"({"source":)" + kLine + "}", "telegram poll_ok 2026-12-01T10:00:00.123Z ver-1"},
      {"source holds it as a text", R"({"source":)" + Quoted(kLine) + "}", "telegram poll_ok 2026-12-01T10:00:00.123Z ver-1"},
      {"under message in the source", R"({"source":{"message":)" + Quoted(kLine) + "}}",
       "telegram poll_ok 2026-12-01T10:00:00.123Z ver-1"},
      {"nested a few levels", R"({"source":)" + shallow + "}", "telegram poll_ok 2026-12-01T10:00:00.123Z ver-1"},
      {"only the message text", R"({"source":"","$metadata":{"message":)" + Quoted(kLine) + "}}",
       "telegram poll_ok 2026-12-01T10:00:00.123Z ver-1"},
      {"too deep", R"({"source":)" + deep + "}", "none"},
      {"version 2", R"({"source":)" + line("\"v\":1", "\"v\":2") + "}", "none"},
      {"v as text", R"({"source":)" + line("\"v\":1", "\"v\":\"1\"") + "}", "none"},
      {"channel unknown", R"({"source":)" + line("telegram", "unknown") + "}", "none"},
      {"send_error dropped", R"({"source":)" + line("poll_ok", "send_error") + "}", "none"},
      {"wechat webhook_rejected",
       R"({"source":{"plumtide":"channel_event","v":1,"channel":"wechat","event":"webhook_rejected","errorCode":"not_owner","at":"2026-12-01T10:00:00+08:00"}})",
       "wechat webhook_rejected 2026-12-01T10:00:00+08:00 "},
      {"no versionId: the script version", R"({"source":)" + line(R"("versionId":"ver-1",)", "") +
                                               R"(,"$workers":{"scriptVersion":{"id":"ver-9"}}})",
       "telegram poll_ok 2026-12-01T10:00:00.123Z ver-9"},
      {"at not a time: the timestamp", R"({"timestamp":1764583200250,"source":)" + line("2026-12-01T10:00:00.123Z", "soon") + "}",
       "telegram poll_ok 2025-12-01T10:00:00.25Z ver-1"},
      {"whole-second timestamp", R"({"timestamp":1764583200000,"source":)" + line("2026-12-01T10:00:00.123Z", "") + "}",
       "telegram poll_ok 2025-12-01T10:00:00Z ver-1"},
      {"last writable timestamp", R"({"timestamp":9223372036854,"source":)" + line("2026-12-01T10:00:00.123Z", "") + "}",
       "telegram poll_ok 2262-04-11T23:47:16.854Z ver-1"},
      {"timestamp past the clock's range", R"({"timestamp":9223372036855,"source":)" + line("2026-12-01T10:00:00.123Z", "") + "}",
       "telegram poll_ok  ver-1"},
      {"largest integer timestamp", R"({"timestamp":9223372036854775807,"source":)" + line("2026-12-01T10:00:00.123Z", "") + "}",
       "telegram poll_ok  ver-1"},
      {"no time at all", R"({"source":)" + line("2026-12-01T10:00:00.123Z", "") + "}", "telegram poll_ok  ver-1"},
      {"another log line", R"({"source":{"level":"info","message":"hello"}})", "none"},
      {"not JSON in the message", R"({"$metadata":{"message":"{broken"}})", "none"},
      {"not an object", "[1,2]", "none"},
  };
  for (const Case& c : cases) {
    auto event = json::Parse(c.event);
    // Even the refused cases are valid JSON, so a failure here means a mistyped case and not a
    // verdict of parseChannelEvent.
    ASSERT_TRUE(event) << c.name;
    auto e = parseChannelEvent(*event);
    // Empty fields leave their separators behind: no time gives two spaces before ver-1, and no
    // version gives a trailing space, as in the wechat case.
    std::string got = e ? e->Kind + " " + e->Detail + " " + e->ObservedAt + " " + e->VersionID : "none";
    EXPECT_EQ(got, c.want) << c.name;
    if (e) {
      EXPECT_EQ(e->Source, "cloudflare-logs");
    }
  }
}

// Compared as text, so key order counts as well as values. The name becomes the filter's value,
// and 10 and 20 become the ends of the timeframe unconverted.
TEST(ChannelEventTest, QueryBody) {
  EXPECT_EQ(json::WriteCompact(observabilityQuery("bot", 10, 20)),
            R"({"view":"events","queryId":"plumtide-channel-events","dry":true,"limit":200,)"
            R"("timeframe":{"from":10,"to":20},"parameters":{"datasets":["cloudflare-workers"],)"
            R"("filters":[{"key":"$metadata.service","operation":"eq","type":"string","value":"bot"}],)"
            R"("needle":{"value":"channel_event","isRegex":false,"matchCase":false},)"
            R"("orderBy":{"value":"timestamp","order":"desc"}}})");
}

class ObservabilityTest : public WorkerTest {
 protected:
  // The faults and the request count below are keyed on this path, so it has to match the one the
  // client posts to.
  std::string Query() const { return "/accounts/" + kAccount + "/workers/observability/telemetry/query"; }
};

// Five events go in and two may come out. The query asks for the newest first, as QueryBody shows,
// yet the result must start with the older poll_error.
TEST_F(ObservabilityTest, EventsOldestFirst) {
  // Milliseconds since the epoch, the unit of the timestamps and the timeframe. Taken from the
  // current clock so that the recent events fall inside the window the client asks for.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  emu.With([&](cfemu::State& s) {
    auto& events = cfemu::Workers(s).events[kAccount];
    auto add = [&](int64_t ts, std::string service, std::string source) {
      // Doubled braces are literal ones in fmt; the single pairs take the timestamp, the service
      // and the source, which goes in unquoted as an object.
      events.push_back(J(fmt::format(R"({{"timestamp":{},"$metadata":{{"service":"{}"}},"source":{}}})", ts,
                                     service, source)));
    };
    add(now - 1000, kWorker, R"({"plumtide":"channel_event","v":1,"channel":"wechat","event":"send_ok","at":"2026-12-01T10:00:02Z"})");
    add(now - 2000, kWorker, R"({"plumtide":"channel_event","v":1,"channel":"telegram","event":"poll_error","at":"2026-12-01T10:00:01Z"})");
    // A valid event under another service name, so only the service can be the reason it is left
    // out.
    add(now - 3000, "other-worker", kLine);
    add(now - 8LL * 24 * 3600 * 1000, kWorker, kLine);  // outside the longest window
    add(now - 500, kWorker, R"({"level":"log"})");
  });
  // Thirty days are asked for, but the timeframe below comes to 7 * 24 * 3600 * 1000 = 604800000
  // ms, which leaves the eight-day-old event out of reach.
  auto got = client->QueryChannelEvents(Background(), target, std::chrono::hours(24 * 30));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Detail, "poll_error");
  EXPECT_EQ((*got)[1].Detail, "send_ok");

  auto body = json::Parse(emu.Log().back().body);
  ASSERT_TRUE(body);
  int64_t from = 0, to = 0;
  ASSERT_TRUE(json::ReadField(*body->Find("timeframe"), "from", from));
  ASSERT_TRUE(json::ReadField(*body->Find("timeframe"), "to", to));
  EXPECT_EQ(to - from, 7LL * 24 * 3600 * 1000);
  // A zero duration selects a window of six hours, 21600000 ms, not an empty one.
  ASSERT_TRUE(client->QueryChannelEvents(Background(), target, std::chrono::seconds(0)));
  body = json::Parse(emu.Log().back().body);
  ASSERT_TRUE(json::ReadField(*body->Find("timeframe"), "from", from));
  ASSERT_TRUE(json::ReadField(*body->Find("timeframe"), "to", to));
  EXPECT_EQ(to - from, 6LL * 3600 * 1000);
}

TEST_F(ObservabilityTest, Classification) {
  // Each status is queued just before its call and must reappear in the error text, so a fault
  // left over from an earlier pass would show as a wrong number.
  for (int status : {403, 404, 405, 501}) {
    emu.AddFault("POST", Query(), cfemu::Fault::Status(status));
    auto got = client->QueryChannelEvents(Background(), target, {});
    ASSERT_FALSE(got);
    EXPECT_TRUE(IsObservabilityUnavailable(got.error())) << status;
    EXPECT_FALSE(IsObservabilityUnauthorized(got.error()));
    EXPECT_EQ(got.error().Text(), fmt::format("cloudflare: Workers Observability telemetry is unavailable (HTTP {})", status));
  }
  // A 401 is kept apart from the four statuses above, so a caller can tell a refused credential
  // from telemetry that is not available.
  emu.AddFault("POST", Query(), cfemu::Fault::Status(401, {{10000, "Authentication error"}}));
  auto unauthorised = client->QueryChannelEvents(Background(), target, {});
  ASSERT_FALSE(unauthorised);
  EXPECT_TRUE(IsObservabilityUnauthorized(unauthorised.error()));
  EXPECT_FALSE(IsObservabilityUnavailable(unauthorised.error()));
  // Four statuses and the 401 make five calls; a retry would push the count higher.
  EXPECT_EQ(emu.Count("POST", Query()), 5u);  // never repeated
  // With status 0 there is no HTTP status to report, so the text ends without the bracketed part.
  EXPECT_EQ(Error::Make<ObservabilityUnavailableError>(0).Text(),
            "cloudflare: Workers Observability telemetry is unavailable");

  EXPECT_EQ(client->QueryChannelEvents(Background(), {"bad", kWorker}, {}).error().Text(),
            "cloudflare: account id must be 32 hexadecimal characters");
}

TEST_F(ObservabilityTest, EnableObservability) {
  emu.With([](cfemu::State& s) { cfemu::SeedWorker(s, kAccount, kWorker, json::Value::Array()); });
  ASSERT_TRUE(client->EnableObservability(Background(), target));
  const auto req = emu.Log().back();
  EXPECT_EQ(req.method, "PATCH");
  // The upload metadata checked in NewWorkerThenUpgrade carries the same settings, so a change
  // here belongs there too.
  EXPECT_EQ(req.body, R"({"observability":{"enabled":true,"head_sampling_rate":1,"logs":{"invocation_logs":false}}})");
}

}  // namespace
}  // namespace plumtide::cloudflare
