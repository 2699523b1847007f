// Worker and bucket resources against the emulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "worker_fixture.h"

namespace plumtide::cloudflare {
namespace {

using namespace testing;
using cfemu::Fault;

// Runs the client's bucket, subdomain and script calls against the emulator and checks the results
// and, in places, the requests sent. Tests prepare state through emu.With, or queue a canned reply
// with AddFault where they need a particular answer. Buckets() and Script() build the paths those
// faults are keyed on. Within a test the steps share one emulator, so later checks rest on what
// earlier calls created, deleted or logged.
class ResourceTest : public WorkerTest {
 protected:
  std::string Buckets() const { return "/accounts/" + kAccount + "/r2/buckets"; }
  std::string Script() const { return "/accounts/" + kAccount + "/workers/scripts/" + kWorker; }
  // Names follow the list's current size, so repeated calls go on counting, and four padded digits
  // keep name order equal to number order: 250 buckets end at bucket-0249.
  void AddBuckets(int n) {
    emu.With([&](cfemu::State& s) {
      auto& list = cfemu::Workers(s).buckets[kAccount];
      for (int i = 0; i < n; ++i) list.push_back({fmt::format("bucket-{:04}", list.size())});
    });
  }
};

TEST_F(ResourceTest, BucketPagesByCursor) {
  // At 100 a page, 250 buckets need three requests, for 100, 100 and 50; the second must carry the
  // cursor c100.
  AddBuckets(250);
  auto all = client->ListR2Buckets(Background(), kAccount);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 250u);
  EXPECT_EQ(all->back().Name, "bucket-0249");
  EXPECT_EQ(all->front().Location, "WEUR");
  auto log = emu.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].raw_query, "per_page=100");
  EXPECT_EQ(log[1].raw_query, "cursor=c100&per_page=100");

  // A full page whose cursor repeats the one sent stops; a page without result_info stops.
  struct Case {
    const char* name;
    std::string info;
    size_t requests;
  };
  std::string hundred = "[";
  // Exactly per_page entries, so the client cannot stop merely because the page was short.
  for (int i = 0; i < 100; ++i) hundred += fmt::format(R"({}{{"name":"b-{:03}"}})", i ? "," : "", i);
  hundred += "]";
  for (const Case& c : std::vector<Case>{{"same cursor", R"(,"result_info":{"cursor":"same"})", 2},
                                         {"no result_info", "", 1}}) {
    emu.ClearLog();
    std::string page = R"({"success":true,"errors":[],"result":{"buckets":)" + hundred + "}" + c.info + "}";
    // The first reply hands out the cursor and the second repeats it after the client has sent it.
    // Without the stop, the client would go on asking for the same page.
    if (c.requests == 2) {
      emu.AddFault("GET", Buckets(), Fault::Body(200, R"({"success":true,"errors":[],"result":{"buckets":)" +
                                                          hundred + R"(},"result_info":{"cursor":"same"}})",
                                                 "application/json"));
    }
    emu.AddFault("GET", Buckets(), Fault::Body(200, page, "application/json"));
    auto got = client->ListR2Buckets(Background(), kAccount);
    ASSERT_TRUE(got) << c.name << got.error().Text();
    EXPECT_EQ(emu.Log().size(), c.requests) << c.name;
    // Drops any reply the client did not fetch, so that it cannot answer in the next case.
    emu.ClearFaults();
  }
}

TEST_F(ResourceTest, BucketLifecycle) {
  ASSERT_TRUE(client->CreateR2Bucket(Background(), kAccount, "plumtide-data"));
  auto again = client->CreateR2Bucket(Background(), kAccount, "plumtide-data");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrResourceAlreadyExists));
  // Two HTTP 400 replies are told apart: the 10004 one becomes ErrResourceAlreadyExists, the 10005
  // one must be reachable as an APIError.
  emu.AddFault("POST", Buckets(), Fault::Status(400, {{10004, "Bucket Already Exists for this account"}}));
  EXPECT_TRUE(Is(client->CreateR2Bucket(Background(), kAccount, "other-bucket").error(), ErrResourceAlreadyExists));
  emu.AddFault("POST", Buckets(), Fault::Status(400, {{10005, "invalid bucket"}}));
  EXPECT_NE(As<APIError>(client->CreateR2Bucket(Background(), kAccount, "other-bucket").error()), nullptr);
  // Two characters, one short of the minimum.
  EXPECT_EQ(client->CreateR2Bucket(Background(), kAccount, "ab").error().Text(),
            "cloudflare: bucket name must be 3-63 lowercase letters, digits or hyphens and start and end "
            "with a letter or digit");

  auto got = client->GetR2Bucket(Background(), kAccount, "plumtide-data");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "plumtide-data");
  ASSERT_TRUE(client->DeleteR2Bucket(Background(), kAccount, "plumtide-data"));
  // Once the bucket is gone, a second delete fails with ErrResourceNotFound as well, so a caller
  // that only wants it gone has to accept that error.
  EXPECT_TRUE(Is(client->GetR2Bucket(Background(), kAccount, "plumtide-data").error(), ErrResourceNotFound));
  EXPECT_TRUE(Is(client->DeleteR2Bucket(Background(), kAccount, "plumtide-data").error(), ErrResourceNotFound));
  // A refusal must not look like absence, or a caller could take an existing bucket for a missing
  // one.
  emu.AddFault("GET", Buckets() + "/plumtide-data", Fault::Status(403));
  auto forbidden = client->GetR2Bucket(Background(), kAccount, "plumtide-data");
  ASSERT_FALSE(Is(forbidden.error(), ErrResourceNotFound));
  EXPECT_EQ(As<APIError>(forbidden.error())->Status, 403);
}

TEST_F(ResourceTest, SubdomainShapes) {
  struct Case {
    std::string subdomain;
    std::string want;
  };
  const std::string odd = "cloudflare: the account workers.dev subdomain has an unexpected shape";
  // Sixty-four letters are one more than a DNS label may have. An empty name has a message of its
  // own, since it means no subdomain rather than a malformed one.
  for (const Case& c : std::vector<Case>{{"my-team", "my-team"},
                                         {"", "cloudflare: the account has no workers.dev subdomain"},
                                         {std::string(64, 'a'), odd},
                                         {"ends-", odd},
                                         {"Upper", odd}}) {
    emu.With([&](cfemu::State& s) { cfemu::Workers(s).subdomains[kAccount] = c.subdomain; });
    auto got = client->WorkersSubdomain(Background(), kAccount);
    // One string holds either the subdomain or the error text, so success and failure share the
    // want column.
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.subdomain;
  }
}

TEST_F(ResourceTest, ScriptRoutes) {
  // Seeded as B, A, an empty name and B again; the expected A, B shows that names come back
  // sorted, without repeats and without the empty one.
  emu.With([](cfemu::State& s) {
    cfemu::SeedWorker(s, kAccount, kWorker, J(R"([{"type":"secret_text","name":"B","text":"x"},
        {"type":"secret_text","name":"A","text":"y"},{"type":"secret_text","name":"","text":"z"},
        {"type":"secret_text","name":"B","text":"x"}])"));
  });
  auto names = client->ListSecretNames(Background(), target);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"A", "B"}));

  // Unlike the secret names, cron expressions keep the order they were given in.
  ASSERT_TRUE(client->PutSchedules(Background(), target, {"*/5 * * * *", "0 3 * * *"}));
  EXPECT_EQ(emu.Log().back().body, R"([{"cron":"*/5 * * * *"},{"cron":"0 3 * * *"}])");
  auto crons = client->GetSchedules(Background(), target);
  ASSERT_TRUE(crons);
  EXPECT_EQ(*crons, (std::vector<std::string>{"*/5 * * * *", "0 3 * * *"}));
  emu.ClearLog();
  // The length argument keeps the NUL: built from the bare literal, the string would end after the
  // 0. The valid expression ahead of each bad one must not go out either, which the empty log
  // confirms.
  for (const std::string& bad : {std::string("   "), std::string("0 3 * * *\n"), std::string("0\0", 2)}) {
    EXPECT_EQ(client->PutSchedules(Background(), target, {"* * * * *", bad}).error().Text(),
              "cloudflare: cron expression is empty or contains a control character");
  }
  EXPECT_TRUE(emu.Log().empty());
  // An empty list is still a real request, with [] as its body, and not a call to skip.
  ASSERT_TRUE(client->PutSchedules(Background(), target, {}));
  EXPECT_EQ(emu.Log().back().body, "[]");
  // The canned reply includes an empty cron expression, which the client leaves out of its result.
  emu.AddFault("GET", Script() + "/schedules",
               Fault::Body(200, R"({"success":true,"errors":[],"result":{"schedules":[{"cron":""},{"cron":"1 * * * *"}]}})",
                           "application/json"));
  EXPECT_EQ(*client->GetSchedules(Background(), target), std::vector<std::string>{"1 * * * *"});

  ASSERT_TRUE(client->EnableWorkersDev(Background(), target));
  EXPECT_EQ(emu.Log().back().body, R"({"enabled":true})");
  EXPECT_TRUE(emu.With([](cfemu::State& s) { return cfemu::Workers(s).Find(kAccount, kWorker)->workers_dev; }));

  // Deletion comes last because the checks above use the script. With it gone, listing still
  // succeeds and gives an empty list.
  ASSERT_TRUE(client->DeleteScript(Background(), target));
  EXPECT_EQ(emu.Log().back().raw_query, "force=true");
  EXPECT_TRUE(Is(client->DeleteScript(Background(), target).error(), ErrResourceNotFound));
  auto scripts = client->ListScripts(Background(), kAccount);
  ASSERT_TRUE(scripts);
  EXPECT_TRUE(scripts->empty());
}

}  // namespace
}  // namespace plumtide::cloudflare
