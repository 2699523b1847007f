/*
 * Checks CompareVersions over texts that are versions, where all pairs must follow the order of
 * kOrder, and over texts that are not, where no comparison is given.
 */
#include "release/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plumtide::release {
namespace {

// Versions in ascending order; the texts of one group are equal in precedence.
const std::vector<std::vector<std::string>> kOrder = {
    {"0", "0.0.0", "v0"},
    {"0.1.0", "0.1", "v0.1.0", "0.1.0.0.0.0.0.0"},
    {"0.1.8", "0.01.08", " 0.1.8 ", "v 0.1.8"},
    {"0.1.10"},
    {"1.0.0-999"},
    {"1.0.0-1234567890123456"},  // 16 digits: compared as text, after every number
    {"1.0.0-alpha"},
    {"1.0.0-alpha.1"},
    {"1.0.0-alpha.beta"},
    {"1.0.0-beta", "1.0.0-beta+exp.sha.5114f85"},
    {"1.0.0-beta.2"},
    {"1.0.0-beta.11"},
    {"1.0.0-rc.1"},
    {"1.0.0", "1.0", "1", "v1", "1.0.0+build.5", "1.0-", "1.0.0-+meta"},
    {"1.2", "01.2"},
    {"1.2.3.4.5.6.7.8"},
    {"2", "2.0.0.0.0.0.0.0"},
    {"999999999999999"},
};

// The index of a group in kOrder is the rank of its texts. "0.1.8" ranks below "0.1.10", so -1 is
// expected, since these parts compare as numbers and not as text. Swapping the arguments must
// negate the order.
TEST(CompareVersions, TotalOrderOverAllPairs) {
  struct Entry {
    std::string text;
    int rank;
  };
  std::vector<Entry> all;
  for (int rank = 0; rank < static_cast<int>(kOrder.size()); ++rank) {
    for (const std::string& v : kOrder[static_cast<size_t>(rank)]) all.push_back({v, rank});
  }
  for (const Entry& a : all) {
    for (const Entry& b : all) {
      VersionOrder ab = CompareVersions(a.text, b.text);
      VersionOrder ba = CompareVersions(b.text, a.text);
      int want = a.rank < b.rank ? -1 : (a.rank > b.rank ? 1 : 0);
      ASSERT_TRUE(ab.comparable) << a.text << " vs " << b.text;
      EXPECT_EQ(ab.order, want) << a.text << " vs " << b.text;
      EXPECT_EQ(ba.order, -ab.order) << a.text << " vs " << b.text;
    }
  }
}

TEST(CompareVersions, TextsThatAreNotVersions) {
  // Nine parts or a part of sixteen digits are too long, while eight parts and fifteen digits pass
  // in kOrder. A space may follow the v but not precede it.
  const char* bad[] = {
      "",           "v",           "   ",       " v1",          "1.2.3.4.5.6.7.8.9", "1234567890123456",
      "1..0",       "1.0-a..b",    "1.x",       "1.0-a_b",      "+build",            "-rc.1",
      "1.0.",       ".1",          "V1",        "1.0-é",        "0x10",              "1 .0",
  };
  for (const char* text : bad) {
    // The text is also compared with itself: even equal bad texts are not comparable. Order 0
    // alone therefore does not mean equal, and callers must look at comparable first.
    for (const char* other : {"1.0.0", text}) {
      VersionOrder o = CompareVersions(text, other);
      EXPECT_FALSE(o.comparable) << text;
      EXPECT_EQ(o.order, 0) << text;
      o = CompareVersions(other, text);
      EXPECT_FALSE(o.comparable) << text;
      EXPECT_EQ(o.order, 0) << text;
    }
  }
}

}  // namespace
}  // namespace plumtide::release
