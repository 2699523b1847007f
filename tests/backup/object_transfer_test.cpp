// The export's object transfers on a slow link and against a bot that sends more than it lists:
// each object's exchange has its time limit to itself, and a body is read no further than one
// byte past its listed size.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "backup/admin_client.h"
#include "backup/archive.h"
#include "ops_fixture.h"

namespace plumtide::backup::testing {
namespace {

using namespace std::chrono_literals;

// Objects far longer than what the pipes and socket buffers between the bot and the export hold,
// each stalling for most of its exchange's time limit after three quarters of its body: the stall
// is the test's own time, not the machine's, and a limit that ran while the object before was
// read would take in that object's stall too and run out whatever the machine's speed. What
// is left of the limit (16 s for one exchange of 32 MiB over loopback) is room for a loaded
// machine.
TEST(ObjectTransferTest, EachObjectOnASlowLinkHasItsOwnTimeLimit) {
  constexpr size_t kObjectBytes = 32 << 20;
  constexpr auto kStall = 20s;
  constexpr auto kLimit = 36s;
  static_assert(2 * kStall > kLimit, "two stalls outlast one limit");
  OpsWorld w;
  w.deps.HTTP = std::make_shared<http::Client>(http::ClientOptions{.timeout = kLimit, .ca_pem = w.ca.pem()});
  std::string listing = R"({"objects":[)";
  for (int i = 0; i < 2; ++i) {
    listing += fmt::format(R"({}{{"key":"big-{}","size":{},"contentType":"application/octet-stream"}})",
                           i ? "," : "", i, kObjectBytes);
    w.server.Script("GET", "/admin/r2/object",
                    adminemu::Answer{.body = std::string(kObjectBytes, static_cast<char>('a' + i)),
                                     .content_type = "application/octet-stream",
                                     .stall_after = kObjectBytes / 4 * 3,
                                     .stall = kStall});
  }
  w.server.Script("GET", "/admin/r2/list", adminemu::Answer{200, listing + R"(],"next":null})"});
  auto got = Export(Background(), kTarget.AccountID, kTarget.ScriptName, w.Archive(), w.deps);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->r2.objects.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(got->r2.objects[i].key, "big-" + std::to_string(i));
    EXPECT_EQ(got->r2.objects[i].size, static_cast<int64_t>(kObjectBytes));
  }
}

// A bot that sends more than it lists, without end: the export stops one byte past the listed
// size and refuses, long before the exchange's time limit.
TEST(ObjectTransferTest, ABodyLongerThanItsListedSizeIsRefusedAtOneBytePast) {
  OpsWorld w;
  w.deps.HTTP = std::make_shared<http::Client>(http::ClientOptions{.timeout = 20s, .ca_pem = w.ca.pem()});
  w.server.WithState([](adminemu::State& s) { s.bucket["five.txt"] = {"hello", "text/plain"}; });
  adminemu::Answer endless{200, std::string(64 << 10, 'x'), "text/plain"};
  endless.endless = true;
  w.server.Script("GET", "/admin/r2/object", endless);
  auto got = Export(Background(), kTarget.AccountID, kTarget.ScriptName, w.Archive(), w.deps);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "backup: object r2/000001 has 6 bytes, manifest says 5");
  EXPECT_TRUE(w.ArchiveFiles().empty());
  EXPECT_EQ(w.Count("POST", "/admin/maintenance/release"), 1);
}

}  // namespace
}  // namespace plumtide::backup::testing
