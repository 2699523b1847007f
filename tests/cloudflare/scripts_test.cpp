// Script upload: the migrations still to run, the checks before anything is sent, and the upload
// against the emulator's migration tags and kept secrets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloudflare/workers.h"
#include "domain/error.h"
#include "release/fixture.h"
#include "release/manifest.h"
#include "worker_fixture.h"

namespace plumtide::cloudflare {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// Tests the upload of a Worker script, from the choice of migrations to the request the account
// receives. ShippedHistory supplies four tagged steps; scriptMigrations turns a history and a base
// tag into the steps still to run, and ScriptTest puts the same history into the release fixture.
// One fixture test uploads three times to the same emulated Worker, so each upload meets the
// migration tag and bindings left before it. The other breaks one input at a time and expects a
// NOT_SENT error before any request goes out.
std::vector<release::Migration> ShippedHistory() {
  return {{"v1", std::vector<std::string>{"ButlerDO", "TaskDO"}},
          {"v2", std::vector<std::string>{"ChannelDO"}},
          {"v3", std::vector<std::string>{"BotDO"}},
          {"v4", std::vector<std::string>{"McpAuthDO"}}};
}

TEST(ScriptMigrationsTest, Table) {
  // v2 has no class list at all, yet it still counts as a step, because the tag has to move on to
  // v2.
  std::vector<release::Migration> with_empty = {{"v1", std::vector<std::string>{"A"}}, {"v2", std::nullopt}};
  struct Case {
    const char* name;
    std::vector<release::Migration> history;
    std::string base;
    std::string want;  // compact JSON, "none", or the error text
  };
  // With an empty base every step runs and old_tag is left out. Otherwise only the steps after the
  // base run: from v2 those are v3 and v4. Several steps go into a steps array, while the single
  // one left after v3 is written flat beside the tags. An unknown tag is an error, but with an
  // empty history even v1 gives none.
  const std::vector<Case> cases = {
      {"new Worker: four steps", ShippedHistory(), "",
       R"({"new_tag":"v4","steps":[{"new_sqlite_classes":["ButlerDO","TaskDO"]},)"
       R"({"new_sqlite_classes":["ChannelDO"]},{"new_sqlite_classes":["BotDO"]},)"
       R"({"new_sqlite_classes":["McpAuthDO"]}]})"},
      {"at v3: one step", ShippedHistory(), "v3",
       R"({"new_tag":"v4","old_tag":"v3","new_sqlite_classes":["McpAuthDO"]})"},
      {"at v2: two steps", ShippedHistory(), "v2",
       R"({"new_tag":"v4","old_tag":"v2","steps":[{"new_sqlite_classes":["BotDO"]},{"new_sqlite_classes":["McpAuthDO"]}]})"},
      {"at v4: none", ShippedHistory(), "v4", "none"},
      {"unknown tag", ShippedHistory(), "v9",
       "MIGRATION_HISTORY_MISMATCH: the live Durable Object migration tag is not in this release history"},
      {"no history", {}, "v1", "none"},
      {"a step without classes is empty", with_empty, "", R"({"new_tag":"v2","steps":[{"new_sqlite_classes":["A"]},{}]})"},
      {"one pending step without classes", with_empty, "v1", R"({"new_tag":"v2","old_tag":"v1"})"},
  };
  for (const Case& c : cases) {
    auto m = scriptMigrations(c.history, c.base);
    // Three outcomes: an error, a value holding JSON, and a value that is empty because nothing is
    // pending.
    std::string got = !m ? m.error().Text() : (*m ? json::WriteCompact(**m) : "none");
    EXPECT_EQ(got, c.want) << c.name;
  }
}

class ScriptTest : public WorkerTest {
 protected:
  // Encode has to follow the edits: the tests hand over fixture.manifest_json, not the manifest
  // object, and expect tag v4 from it.
  ScriptTest() {
    fixture.manifest.ResourceTemplate.Migrations = ShippedHistory();
    fixture.manifest.Migrations = ShippedHistory();
    fixture.Encode();
  }
  // A valid plan for a new Worker, with BaseTag left at its default. Tests alter their own copy,
  // so a refusal comes from that edit alone.
  ScriptUploadPlan Plan() {
    ScriptUploadPlan p;
    // 1.50 and not 1.5: the number's text must reach the binding unchanged, which a trip through a
    // double would not keep.
    p.ConfigJSON = R"({"n":1.50})";
    p.BucketName = "plumtide-data";
    // Given in reverse name order; the bindings must list ACTIVE_CHANNEL first.
    p.PlainVars = {{"PUBLIC_BASE_URL", "https://bot.example"}, {"ACTIVE_CHANNEL", "telegram"}};
    p.Message = "PlumTide Bot install op-1";
    return p;
  }
  release::testing::Fixture fixture;
};

TEST_F(ScriptTest, NewWorkerThenUpgrade) {
  auto r = client->UploadScript(Background(), target, fixture.manifest_json, fixture.modules, Plan());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ScriptID, kWorker);
  EXPECT_EQ(r->MigrationTag, "v4");

  // Copied out of the log, as many checks below go on using this one request.
  const cfemu::LoggedRequest put = emu.Log().back();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.path, "/accounts/" + kAccount + "/workers/scripts/" + kWorker);
  ASSERT_EQ(put.parts.size(), 3u);
  EXPECT_EQ(put.parts[1].content_type, "application/wasm");
  // Part 0 is the metadata, a JSON document whose key order is checked as well as its content.
  auto meta = json::Parse(put.parts[0].data);
  ASSERT_TRUE(meta);
  std::vector<std::string> keys;
  for (const auto& m : meta->members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"main_module", "compatibility_date", "compatibility_flags",
                                            "keep_bindings", "bindings", "annotations", "observability",
                                            "migrations"}));
  // Three Durable Object bindings stand against five classes in the history: bindings follow the
  // release template, not the migrations.
  EXPECT_EQ(json::WriteCompact(*meta->Find("bindings")),
            R"([{"type":"durable_object_namespace","name":"BUTLER","class_name":"ButlerDO"},)"
            R"({"type":"durable_object_namespace","name":"TASK","class_name":"TaskDO"},)"
            R"({"type":"durable_object_namespace","name":"CHANNELS","class_name":"ChannelDO"},)"
            R"({"type":"r2_bucket","name":"ARTIFACTS","bucket_name":"plumtide-data"},)"
            R"({"type":"ai","name":"AI"},{"type":"version_metadata","name":"CF_VERSION_METADATA"},)"
            R"({"type":"json","name":"PLUMTIDE_CONFIG","json":{"n":1.50}},)"
            R"({"type":"plain_text","name":"ACTIVE_CHANNEL","text":"telegram"},)"
            R"({"type":"plain_text","name":"PUBLIC_BASE_URL","text":"https://bot.example"}])");
  EXPECT_EQ(json::WriteCompact(*meta->Find("annotations")),
            R"({"workers/tag":"0.1.8","workers/message":"PlumTide Bot install op-1"})");
  EXPECT_EQ(json::WriteCompact(*meta->Find("observability")),
            R"({"enabled":true,"head_sampling_rate":1,"logs":{"invocation_logs":false}})");
  // This entry is what lets secrets outlive an upload, since the bindings sent list none.
  EXPECT_EQ(json::WriteCompact(*meta->Find("keep_bindings")), R"(["secret_text"])");

  // A secret set meanwhile survives the next upload; the migrations are done.
  emu.With([](cfemu::State& s) {
    auto& v = cfemu::Workers(s).Find(kAccount, kWorker)->versions.front();
    // Put straight into the emulator's state, so the next plan knows nothing of it and the secret
    // can survive only through keep_bindings.
    v.bindings.Push(J(R"({"type":"secret_text","name":"ADMIN_TOKEN","text":"kept-admin-token"})"));
  });
  ScriptUploadPlan again = Plan();
  // v4 is the newest tag, so no step is pending and the migrations key has to be absent, not
  // empty.
  again.BaseTag = "v4";
  // Only spaces, which counts as no message, so the default text takes its place.
  again.Message = "   ";
  auto r2 = client->UploadScript(Background(), target, fixture.manifest_json, fixture.modules, again);
  ASSERT_TRUE(r2) << r2.error().Text();
  auto meta2 = json::Parse(emu.Log().back().parts[0].data);
  EXPECT_EQ(meta2->Find("migrations"), nullptr);
  EXPECT_EQ(meta2->Find("annotations")->Find("workers/message")->text(), "PlumTide Bot script upload");
  auto names = client->ListSecretNames(Background(), target);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"ADMIN_TOKEN"});

  // A base tag behind the live one is refused by the account (old_tag does not match).
  ScriptUploadPlan stale = Plan();
  // v3 is in the history, so the local check passes and a step from v3 to v4 is sent. The emulated
  // Worker already stands at v4 and the answer is 400, hence an APIError and not a NOT_SENT error.
  stale.BaseTag = "v3";
  auto r3 = client->UploadScript(Background(), target, fixture.manifest_json, fixture.modules, stale);
  ASSERT_FALSE(r3);
  ASSERT_NE(As<APIError>(r3.error()), nullptr);
  EXPECT_EQ(As<APIError>(r3.error())->Status, 400);
}

TEST_F(ScriptTest, ChecksBeforeSending) {
  struct Case {
    const char* name;
    // Gets all four inputs by reference; each case changes what it needs and ignores the rest.
    std::function<void(domain::Target&, release::Manifest&, release::ModuleMap&, ScriptUploadPlan&)> edit;
    std::string want;
  };
  // A bad account id gives the same text as a bad script name, so the message does not tell which
  // of the two was wrong.
  const std::vector<Case> cases = {
      {"bad account id", [](auto& t, auto&, auto&, auto&) { t.AccountID = "x"; }, "the Worker name is invalid"},
      {"bad worker name", [](auto& t, auto&, auto&, auto&) { t.ScriptName = "Bad"; }, "the Worker name is invalid"},
      {"no entrypoint", [](auto&, auto& m, auto&, auto&) { m.ResourceTemplate.Entrypoint = ""; },
       "the release manifest has no entrypoint"},
      {"entrypoint module missing", [](auto&, auto&, auto& mods, auto&) { mods.erase("index.js"); },
       "the release package is missing its entrypoint module"},
      {"bad bucket name", [](auto&, auto&, auto&, auto& p) { p.BucketName = "-bad"; }, "the R2 bucket name is invalid"},
      {"durable object without class",
       [](auto&, auto& m, auto&, auto&) { m.ResourceTemplate.DurableObjects[0].ClassName = ""; },
       "the release template contains an invalid Durable Object binding"},
      {"r2 binding without name", [](auto&, auto& m, auto&, auto& p) {
         m.ResourceTemplate.R2Buckets[0].Name = "";
         // A usable bucket name leaves the nameless binding as the only thing wrong.
         p.BucketName = "plumtide-data";
       }, "the release template contains an invalid R2 binding"},
      {"ai binding without name", [](auto&, auto& m, auto&, auto&) { m.ResourceTemplate.AIBindings[0].Name = ""; },
       "the release template contains an invalid AI binding"},
      {"configuration not JSON", [](auto&, auto&, auto&, auto& p) { p.ConfigJSON = "{oops"; },
       "the configuration binding is not valid JSON"},
      {"empty variable name", [](auto&, auto&, auto&, auto& p) { p.PlainVars[""] = "x"; }, "a plain variable name is empty"},
  };
  for (const Case& c : cases) {
    // Fresh copies on each pass keep one case's damage out of the next.
    domain::Target t = target;
    release::Manifest m = fixture.manifest;
    release::ModuleMap mods = fixture.modules;
    ScriptUploadPlan p = Plan();
    c.edit(t, m, mods, p);
    // Encoding comes after the edit and must accept the damaged manifest, because the checks under
    // test are those in UploadScript.
    auto encoded = release::EncodeManifest(m);
    ASSERT_TRUE(encoded) << c.name;
    auto r = client->UploadScript(Background(), t, *encoded, mods, p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), "NOT_SENT: " + c.want) << c.name;
  }
  auto r = client->UploadScript(Background(), target, "not json", fixture.modules, Plan());
  EXPECT_EQ(r.error().Text(), "NOT_SENT: the verified release manifest could not be decoded");
  // Without R2 bindings any bucket name will do; blank configuration sends no binding.
  release::Manifest no_r2 = fixture.manifest;
  no_r2.ResourceTemplate.R2Buckets.clear();
  ScriptUploadPlan p = Plan();
  p.BucketName = "";
  // Whitespace alone counts as blank, while {oops in the table is refused: only text that is not
  // blank has to be valid JSON.
  p.ConfigJSON = " \n ";
  auto ok = client->UploadScript(Background(), target, *release::EncodeManifest(no_r2), fixture.modules, p);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_THAT(emu.Log().back().parts[0].data, ::testing::Not(HasSubstr("PLUMTIDE_CONFIG")));
  // The log was not cleared in this test, so a single entry also shows that the ten table cases
  // and the undecodable manifest sent nothing.
  EXPECT_EQ(emu.Log().size(), 1u);  // only the last upload was sent
}

}  // namespace
}  // namespace plumtide::cloudflare
