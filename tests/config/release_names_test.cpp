// The fixed name lists of the configuration checks against the release the program carries.
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/schema.h"
#include "release/package.h"

namespace plumtide::config {
namespace {

template <class List>
std::set<std::string> AsSet(const List& list) {
  return {std::begin(list), std::end(list)};
}

TEST(ReleaseNamesTest, FixedListsEqualTheCarriedTemplate) {
  auto keys = release::TrustedReleaseKeys();
  ASSERT_TRUE(keys) << keys.error().Text();
  auto package = release::LoadEmbedded(*keys);
  if (!package && Is(package.error(), release::kErrReleaseNotBundled)) {
    GTEST_SKIP() << "this build carries no release";
  }
  ASSERT_TRUE(package) << package.error().Text();
  const release::ResourceTemplate& t = package->Manifest().ResourceTemplate;

  EXPECT_EQ(AsSet(fixedSecretNames), AsSet(t.SecretNames));
  EXPECT_EQ(AsSet(templateSecretPatterns), AsSet(t.SecretNamePatterns));
  EXPECT_EQ(AsSet(allowedPlainVars), AsSet(t.PlainVars));

  // Every name the template binds: configuration, version metadata, plain variables, Durable
  // Objects, buckets, AI, and the fixed secrets.
  std::set<std::string> bound = {t.ConfigBinding.Name, t.VersionMetadata.Name};
  for (const auto& v : t.PlainVars) bound.insert(v);
  for (const auto& v : t.Vars) bound.insert(v.Name);
  for (const auto& d : t.DurableObjects) bound.insert(d.Name);
  for (const auto& r : t.R2Buckets) bound.insert(r.Name);
  for (const auto& a : t.AIBindings) bound.insert(a.Name);
  for (const auto& s : t.SecretNames) bound.insert(s);
  EXPECT_EQ(AsSet(reservedNames), bound);
  EXPECT_EQ(t.ConfigBinding.SchemaVersion, 1);
}

}  // namespace
}  // namespace plumtide::config
