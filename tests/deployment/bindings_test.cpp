#include "deployment/bindings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deployment/operation.h"
#include "install_world.h"

namespace plumtide::deployment {
namespace {

using testing::kInstallTarget;

std::string Settings(const std::string& bindings) {
  return R"({"bindings":[)" + bindings + "]}";
}

const std::string kConfig = R"({"name":"PLUMTIDE_CONFIG","type":"json","json":{}})";
const std::string kBucket = R"({"name":"ARTIFACTS","type":"r2_bucket","bucket_name":"plumtide-data"})";
const std::string kButler =
    R"({"name":"BUTLER","type":"durable_object_namespace","class_name":"ButlerDO","namespace_id":"ns-1"})";

release::ResourceTemplate Template() { return release::testing::ValidManifest().ResourceTemplate; }

TEST(BindingsTest, InspectionAgainstTheTemplate) {
  struct Case {
    std::string name;
    std::string settings;
    std::string error;  // the whole error text; empty: accepted
  };
  const std::vector<Case> cases = {
      {"empty document", "", ""},
      {"every declared kind",
       Settings(kConfig + "," + kBucket + "," + kButler +
                R"(,{"name":"AI","type":"ai"},{"name":"CF_VERSION_METADATA","type":"version_metadata"},)"
                R"({"name":"K","type":"secret_text"},{"name":"ACTIVE_CHANNEL","type":"plain_text","text":"wechat"})"),
       ""},
      {"not an object", "[1]", "UNSUPPORTED_BINDING: the current settings bindings are not readable"},
      {"bindings not a list", R"({"bindings":{}})", "UNSUPPORTED_BINDING: the current settings bindings are not readable"},
      {"element not readable", Settings(R"({"name":7})"), "UNSUPPORTED_BINDING: a current settings binding is not readable"},
      {"KV namespace", Settings(R"({"name":"CACHE","type":"kv_namespace"})"),
       R"(UNSUPPORTED_BINDING: binding "CACHE" has unsupported type "kv_namespace")"},
      {"other AI binding", Settings(R"({"name":"AI2","type":"ai"})"),
       R"(UNSUPPORTED_BINDING: AI binding "AI2" is not declared by the release template)"},
      {"other JSON binding", Settings(R"({"name":"EXTRA","type":"json"})"),
       R"(UNSUPPORTED_BINDING: JSON binding "EXTRA" is not the configuration binding)"},
      {"other bucket binding", Settings(R"({"name":"FILES","type":"r2_bucket","bucket_name":"x"})"),
       R"(UNSUPPORTED_BINDING: binding "FILES" is an R2 bucket not declared by the release template)"},
      {"other version metadata", Settings(R"({"name":"META","type":"version_metadata"})"),
       R"(UNSUPPORTED_BINDING: version metadata binding "META" is not declared by the release template)"},
      {"Durable Object of another class",
       Settings(R"({"name":"BUTLER","type":"durable_object_namespace","class_name":"TaskDO"})"),
       R"(UNSUPPORTED_BINDING: Durable Object binding "BUTLER" does not match the release template)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = inspectUpgradeBindings(c.settings, Template());
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  auto got = inspectUpgradeBindings(
      Settings(kConfig + R"(,{"name":"ACTIVE_CHANNEL","type":"plain_text","text":"telegram"},)"
                         R"({"name":"ACTIVE_CHANNEL","type":"plain_text","text":"wechat"})"),
      Template());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->HasConfigBinding);
  EXPECT_EQ(got->ActiveChannel, "wechat");
  EXPECT_EQ(got->PlainVars.at("ACTIVE_CHANNEL"), "wechat");
  EXPECT_EQ(got->Bindings.size(), 3u);
  EXPECT_EQ(got->Bindings[0].Raw, kConfig);
}

TEST(BindingsTest, ResourceIdentity) {
  auto got = resourceIdentity(Settings(kBucket + "," + kButler + "," + kConfig));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->BucketNames, (std::map<std::string, std::string>{{"ARTIFACTS", "plumtide-data"}}));
  EXPECT_EQ(got->NamespaceIDs, (std::map<std::string, std::string>{{"BUTLER", "ns-1"}}));
  EXPECT_EQ(resourceIdentity(Settings(R"({"name":"ARTIFACTS","type":"r2_bucket"})")).error().Text(),
            R"(RESOURCE_IDENTITY_UNVERIFIABLE: R2 binding "ARTIFACTS" has no bucket_name; resource identity cannot be verified)");
  EXPECT_EQ(resourceIdentity(Settings(R"({"name":"BUTLER","type":"durable_object_namespace","class_name":"ButlerDO"})"))
                .error()
                .Text(),
            R"(RESOURCE_IDENTITY_UNVERIFIABLE: Durable Object binding "BUTLER" has no namespace_id; resource identity cannot be verified)");
  EXPECT_EQ(resourceIdentity(Settings(R"({"name":"B","type":"r2_bucket","namespace_id":5})")).error().Text(),
            "UNSUPPORTED_BINDING: a binding could not be decoded");
}

TEST(BindingsTest, VerifyUpgradeIdentity) {
  const std::string live = Settings(kConfig + "," + kBucket + "," + kButler);
  EXPECT_TRUE(VerifyUpgradeIdentity(live, "plumtide-data", Template()));
  EXPECT_TRUE(VerifyUpgradeIdentity(live, "", Template()));
  EXPECT_EQ(VerifyUpgradeIdentity(live, "other", Template()).error().Text(),
            "RESOURCE_IDENTITY_CHANGED: the upgrade changed the R2 bucket binding");
  EXPECT_EQ(VerifyUpgradeIdentity(Settings(kConfig), "", Template()).error().Text(),
            "UNSUPPORTED_BINDING: the R2 bucket binding has no bucket name");
  release::ResourceTemplate no_r2 = Template();
  no_r2.R2Buckets.clear();
  EXPECT_TRUE(VerifyUpgradeIdentity(Settings(kConfig), "x", no_r2));
}

TEST(BindingsTest, LiveMigrationState) {
  struct Case {
    std::string name;
    bool script;
    std::string tag;
    std::vector<std::string> pending;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"first tag", true, "v1", {"v2"}, ""},
      {"last tag", true, "v2", {}, ""},
      {"no tag", true, "", {}, "MIGRATION_HISTORY_MISMATCH: the live Durable Object migration tag is not a prefix of this release's migration history"},
      {"foreign tag", true, "v9", {}, "MIGRATION_HISTORY_MISMATCH: the live Durable Object migration tag is not a prefix of this release's migration history"},
      {"no script", false, "", {}, "SERVICE_NOT_FOUND: the Worker script does not exist"},
  };
  release::Package pkg = testing::TestRelease();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeaccount::FakeAccount account;
    if (c.script) {
      account.Seed(kInstallTarget, "0.1.8", "{}");
      account.SetMigrationTag(kInstallTarget, c.tag);
    }
    auto got = liveMigrationState(Background(), account, kInstallTarget, pkg);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->LiveTag, c.tag);
    std::vector<std::string> pending;
    for (const auto& m : got->Pending) pending.push_back(m.Tag);
    EXPECT_EQ(pending, c.pending);
  }
}

}  // namespace
}  // namespace plumtide::deployment
