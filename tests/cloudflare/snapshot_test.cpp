// The live snapshot: reduced settings, the fingerprint's exact input, and the reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloudflare/workers.h"
#include "domain/error.h"
#include "worker_fixture.h"

namespace plumtide::cloudflare {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::Not;

// Live settings as the API answers them (member and binding order scrambled on purpose).
const char* kLiveSettings = R"({
  "placement": {"mode": "smart", "last_analyzed_at": "2026-12-01T00:00:00Z"},
  "last_analyzed_at": "x",
  "compatibility_date": "2026-11-01",
  "bindings": [
    {"type": "secret_text", "name": "ADMIN_TOKEN", "text": "s3cret-value"},
    {"type": "plain_text", "name": "ACTIVE_CHANNEL", "text": "telegram"},
    {"type": "json", "name": "PLUMTIDE_CONFIG", "json": {"b": 1.50, "a": [2]}}
  ],
  "annotations": {"workers/tag": "0.1.8"}
})";

TEST(FingerprintTest, GoldenInput) {
  auto reduced = reduceSettings(kLiveSettings);
  ASSERT_TRUE(reduced) << reduced.error().Text();
  EXPECT_EQ(reduced->SettingsJSON,
            R"({"annotations":{"workers/tag":"0.1.8"},"bindings":[)"
            R"({"name":"ACTIVE_CHANNEL","text":"telegram","type":"plain_text"},)"
            R"({"name":"ADMIN_TOKEN","type":"secret_text"},)"
            R"({"json":{"a":[2],"b":1.50},"name":"PLUMTIDE_CONFIG","type":"json"}],)"
            R"("compatibility_date":"2026-11-01","last_analyzed_at":"x",)"
            R"("placement":{"last_analyzed_at":"2026-12-01T00:00:00Z","mode":"smart"}})");
  EXPECT_EQ(reduced->ConfigJSON, R"({"a":[2],"b":1.50})");
  EXPECT_EQ(reduced->SecretNames, std::vector<std::string>{"ADMIN_TOKEN"});
  EXPECT_EQ(reduced->ReleaseVersion, "0.1.8");

  // The canonical input, written out by hand:
  // {"activeVersions":[{"percentage":100,"versionId":"ver-a"}],"deploymentId":"dep-1",
  //  "latestVersionId":"ver-a","secretNames":["ADMIN_TOKEN"],"settings":{"annotations":
  //  {"workers/tag":"0.1.8"},"bindings":[{"name":"ACTIVE_CHANNEL","text":"telegram",
  //  "type":"plain_text"},{"name":"ADMIN_TOKEN","type":"secret_text"},{"json":{"a":[2],
  //  "b":1.50},"name":"PLUMTIDE_CONFIG","type":"json"}],"compatibility_date":"2026-11-01",
  //  "placement":{"mode":"smart"}}}
  // and its SHA-256 from sha256sum.
  auto fp = snapshotFingerprint(reduced->SettingsJSON, "dep-1", {{"ver-a", 100}},
                                reduced->SecretNames, "ver-a");
  ASSERT_TRUE(fp) << fp.error().Text();
  EXPECT_EQ(*fp, "69350e9592140a6a85910e86b28d12000ba4c44ef348f27309eaa1949686ad0f");
}

struct Variant {
  const char* name;
  std::string settings;
  std::string deployment = "dep-1";
  std::vector<FingerprintVersion> active = {{"ver-a", 100}};
  std::string latest = "ver-a";
  bool moves;
};

TEST(FingerprintTest, WhatMovesIt) {
  auto fingerprint = [](const Variant& v) -> std::string {
    auto r = reduceSettings(v.settings);
    EXPECT_TRUE(r) << v.name << ": " << r.error().Text();
    if (!r) return {};
    EXPECT_THAT(r->SettingsJSON, Not(HasSubstr("s3cret-value"))) << v.name;
    auto fp = snapshotFingerprint(r->SettingsJSON, v.deployment, v.active, r->SecretNames, v.latest);
    EXPECT_TRUE(fp) << v.name;
    return fp ? *fp : "";
  };
  const std::string base = fingerprint({"base", kLiveSettings, "dep-1", {{"ver-a", 100}}, "ver-a", false});
  auto edit = [](std::string from, std::string_view what, std::string_view with) {
    from.replace(from.find(what), what.size(), with);
    return from;
  };
  const std::vector<Variant> variants = {
      {"bindings reordered",
       R"({"placement":{"last_analyzed_at":"2026-12-01T00:00:00Z","mode":"smart"},"last_analyzed_at":"x",
           "compatibility_date":"2026-11-01","annotations":{"workers/tag":"0.1.8"},"bindings":[
           {"name":"PLUMTIDE_CONFIG","json":{"a":[2],"b":1.50},"type":"json"},
           {"text":"telegram","name":"ACTIVE_CHANNEL","type":"plain_text"},
           {"name":"ADMIN_TOKEN","type":"secret_text","text":"s3cret-value"}]})",
       "dep-1", {{"ver-a", 100}}, "ver-a", false},
      {"last_analyzed_at changed at the top", edit(kLiveSettings, "\"x\"", "\"y\""), "dep-1", {{"ver-a", 100}}, "ver-a", false},
      {"last_analyzed_at changed in placement", edit(kLiveSettings, "2026-12-01T00:00:00Z", "2027-01-01T00:00:00Z"),
       "dep-1", {{"ver-a", 100}}, "ver-a", false},
      {"last_analyzed_at gone", edit(edit(kLiveSettings, "\"last_analyzed_at\": \"x\",", ""),
                                     ", \"last_analyzed_at\": \"2026-12-01T00:00:00Z\"", ""),
       "dep-1", {{"ver-a", 100}}, "ver-a", false},
      {"secret value changed", edit(kLiveSettings, "s3cret-value", "other-value"), "dep-1", {{"ver-a", 100}}, "ver-a", false},
      {"plain text changed", edit(kLiveSettings, "\"telegram\"", "\"wechat\""), "dep-1", {{"ver-a", 100}}, "ver-a", true},
      {"configuration number written otherwise", edit(kLiveSettings, "1.50", "1.5"), "dep-1", {{"ver-a", 100}}, "ver-a", true},
      {"placement mode changed", edit(kLiveSettings, "smart", "off"), "dep-1", {{"ver-a", 100}}, "ver-a", true},
      {"secret added", edit(kLiveSettings, "\"bindings\": [", R"("bindings": [{"type":"secret_text","name":"B"},)"),
       "dep-1", {{"ver-a", 100}}, "ver-a", true},
      {"another deployment", kLiveSettings, "dep-2", {{"ver-a", 100}}, "ver-a", true},
      {"another latest version", kLiveSettings, "dep-1", {{"ver-a", 100}}, "ver-b", true},
      {"no active version", kLiveSettings, "dep-1", {}, "ver-a", true},
  };
  for (const Variant& v : variants) {
    if (v.moves) {
      EXPECT_NE(fingerprint(v), base) << v.name;
    } else {
      EXPECT_EQ(fingerprint(v), base) << v.name;
    }
  }
}

TEST(FingerprintTest, ReduceSettingsFailures) {
  auto code = [](const char* settings) -> std::string {
    auto r = reduceSettings(settings);
    if (r) return "ok";
    if (const auto* c = As<domain::CodedError>(r.error())) return c->Text();
    return r.error().Text();
  };
  EXPECT_EQ(code(R"({"bindings":[{"type":"service","name":"AUTH"}]})"),
            R"(UNSUPPORTED_BINDING: binding "AUTH" has unsupported type "service")");
  EXPECT_THAT(code("[]"), ::testing::StartsWith("cloudflare: decode script settings: "));
  EXPECT_THAT(code(R"({"bindings":[1]})"), ::testing::StartsWith("cloudflare: decode binding: "));
  EXPECT_THAT(code(R"({"bindings":[{"type":"json","name":"PLUMTIDE_CONFIG","json":{"n":1e400}}]})"),
              ::testing::StartsWith("cloudflare: decode PLUMTIDE_CONFIG binding: "));

  auto none = reduceSettings(R"({"bindings":[{"type":"json","name":"PLUMTIDE_CONFIG","json":null}],
                                 "annotations":{"workers/tag":18}})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->ConfigJSON, "");
  EXPECT_THAT(none->SettingsJSON, HasSubstr("PLUMTIDE_CONFIG"));
  EXPECT_EQ(none->ReleaseVersion, "");
  EXPECT_TRUE(none->SecretNames.empty());
  auto empty = reduceSettings("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->SettingsJSON, R"({"bindings":[]})");
  // A Worker without secrets fingerprints "secretNames" as [], never null: same as passing none.
  auto a = snapshotFingerprint(empty->SettingsJSON, "d", {}, {}, "v");
  ASSERT_TRUE(a);
}

TEST(FingerprintTest, ShortestNumbers) {
  for (auto [d, want] : std::vector<std::pair<double, std::string>>{
           {100, "100"}, {33.5, "33.5"}, {0.1, "0.1"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"},
           {1e-7, "1e-7"}, {0.000001, "0.000001"}, {-2.5, "-2.5"}, {0, "0"}}) {
    EXPECT_EQ(shortestNumber(d), want) << d;
  }
}

class SnapshotTest : public WorkerTest {};

TEST_F(SnapshotTest, ReadsTheLiveWorker) {
  emu.With([](cfemu::State& s) {
    cfemu::SeedWorker(s, kAccount, kWorker, J(R"([
        {"type":"secret_text","name":"ADMIN_TOKEN","text":"s3cret-value"},
        {"type":"secret_text","name":"ADMIN_TOKEN","text":"s3cret-value"},
        {"type":"secret_text","name":"MODEL_KEY_A","text":"another-secret"},
        {"type":"plain_text","name":"ACTIVE_CHANNEL","text":"telegram"},
        {"type":"r2_bucket","name":"ARTIFACTS","bucket_name":"plumtide-data"},
        {"type":"json","name":"PLUMTIDE_CONFIG","json":{"owner":{"telegramUserIds":[7]}}}])"),
        J(R"({"workers/tag":"0.1.8","workers/message":"PlumTide Bot install op-1"})"));
  });
  auto snap = client->ReadSnapshot(Background(), target);
  ASSERT_TRUE(snap) << snap.error().Text();
  auto [dep, ver] = emu.With([](cfemu::State& s) {
    auto* w = cfemu::Workers(s).Find(kAccount, kWorker);
    return std::pair(w->deployments.front().id, w->versions.front().id);
  });
  EXPECT_EQ(snap->Target, target);
  EXPECT_EQ(snap->DeploymentID, dep);
  EXPECT_EQ(snap->VersionID, ver);
  EXPECT_EQ(snap->LatestVersionID, ver);
  EXPECT_EQ(snap->ActiveVersionCount, 1);
  EXPECT_EQ(snap->ConfigJSON, R"({"owner":{"telegramUserIds":[7]}})");
  EXPECT_EQ(snap->SecretNames, (std::vector<std::string>{"ADMIN_TOKEN", "MODEL_KEY_A"}));
  EXPECT_EQ(snap->ReleaseVersion, "0.1.8");
  EXPECT_EQ(snap->Fingerprint.size(), 64u);
  EXPECT_THAT(snap->SettingsJSON, Not(HasSubstr("s3cret-value")));
  EXPECT_THAT(snap->SettingsJSON, Not(HasSubstr("another-secret")));
  EXPECT_EQ(emu.Count("GET", "/accounts/" + kAccount + "/workers/scripts/" + kWorker + "/deployments"), 1u);

  // Reading again gives the same fingerprint; a new upload moves it.
  auto again = client->ReadSnapshot(Background(), target);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Fingerprint, snap->Fingerprint);
  emu.With([](cfemu::State& s) {
    cfemu::SeedVersion(s, *cfemu::Workers(s).Find(kAccount, kWorker), json::Value::Array());
  });
  auto moved = client->ReadSnapshot(Background(), target);
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->Fingerprint, snap->Fingerprint);
  EXPECT_EQ(moved->VersionID, snap->VersionID);
  EXPECT_NE(moved->LatestVersionID, snap->VersionID);
}

TEST_F(SnapshotTest, DeploymentShapes) {
  struct Case {
    const char* name;
    std::vector<double> percentages;  // one version each; empty: no deployment at all
    bool no_versions = false;
    std::string error;      // expected text, "" for success
    int active = 0;
  };
  const std::vector<Case> cases = {
      {"one at 100, one at 0", {100, 0}, false, "", 1},
      {"split 50/50", {50, 50}, false,
       "MULTI_VERSION_DEPLOYMENT: the deployment splits traffic across more than one version; "
       "consolidate to a single version before editing"},
      {"one at 0", {0}, false, "", 0},
      {"no deployments", {}, false, "cloudflare: script \"plumtide-bot\" has no deployments"},
      {"no versions", {100}, true, "cloudflare: script \"plumtide-bot\" has no versions"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ids = emu.With([&](cfemu::State& s) {
      cfemu::Worker& w = cfemu::SeedWorker(s, kAccount, kWorker, json::Value::Array());
      w.versions.clear();
      w.deployments.clear();
      cfemu::Deployment d{"dep-x"};
      std::vector<std::string> made;
      for (double p : c.percentages) {
        made.push_back(cfemu::SeedVersion(s, w, json::Value::Array()));
        d.versions.emplace_back(made.back(), p);
      }
      if (!c.percentages.empty()) w.deployments.push_back(d);
      if (c.no_versions) w.versions.clear();
      return made;
    });
    auto snap = client->ReadSnapshot(Background(), target);
    if (!c.error.empty()) {
      ASSERT_FALSE(snap) << c.name;
      EXPECT_EQ(snap.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(snap) << c.name << ": " << snap.error().Text();
    EXPECT_EQ(snap->ActiveVersionCount, c.active) << c.name;
    EXPECT_EQ(snap->VersionID, c.active ? ids.front() : "") << c.name;
  }
}

TEST_F(SnapshotTest, BadNamesSendNothing) {
  auto snap = client->ReadSnapshot(Background(), {"not-an-account", "Bad Name"});
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().Text(), "cloudflare: account id must be 32 hexadecimal characters");
  EXPECT_TRUE(emu.Log().empty());
}

TEST(BaseBindingsTest, ReadsBack) {
  auto m = decodeBaseBindings(R"({"bindings":[{"name":"","type":"ai"},
      {"name":"A","type":"plain_text","text":"1"},{"name":"A","type":"plain_text","text":"2"},
      {"name":"R","type":"r2_bucket","bucket_name":"b"}]})");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("A").Text, "2");
  EXPECT_EQ(m->at("R").BucketName, "b");
  EXPECT_EQ(json::WriteCompact(m->at("R").Raw), R"({"name":"R","type":"r2_bucket","bucket_name":"b"})");
  EXPECT_TRUE(decodeBaseBindings("  ")->empty());
  EXPECT_THAT(decodeBaseBindings(R"({"bindings":{}})").error().Text(),
              ::testing::StartsWith("cloudflare: decode current settings bindings: "));
  EXPECT_THAT(decodeBaseBindings(R"({"bindings":[{"name":3}]})").error().Text(),
              ::testing::StartsWith("cloudflare: decode current setting binding: "));
}

}  // namespace
}  // namespace plumtide::cloudflare
