#include "diagnostics/redact.h"

#include <gtest/gtest.h>

#include "diagnostics/report.h"

namespace plumtide::diagnostics {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

class PatternCases : public ::testing::TestWithParam<Case> {};

TEST_P(PatternCases, CleansTokenLikeText) {
  EXPECT_EQ(Redactor().Redact(GetParam().in), GetParam().want);
  EXPECT_EQ(RedactPatterns(GetParam().in), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, PatternCases,
    ::testing::Values(
        Case{"AuthorizationWithScheme", "Authorization: Bearer abc.DEF-123, next", "Authorization: [REDACTED], next"},
        Case{"AuthorizationLowerNoBlanks", "authorization:tok3n;rest", "authorization:[REDACTED];rest"},
        Case{"AuthorizationBlanksBeforeColon", "AUTHORIZATION \t:  Basic dXNlcjpwYXNz", "AUTHORIZATION \t:  [REDACTED]"},
        Case{"ApiKeyHeaders", "x-api-key: sekrit X-Goog-Api-Key:g00gle\"", "x-api-key: [REDACTED] X-Goog-Api-Key:[REDACTED]\""},
        Case{"AccessTokenParameter", "GET /cb?access_token=abc123&state=s#frag", "GET /cb?access_token=[REDACTED]&state=s#frag"},
        Case{"ParameterEndingInKey", "https://x.test/?a=1&monkey=banana&b=2", "https://x.test/?a=1&monkey=[REDACTED]&b=2"},
        Case{"ParameterEndingInSecret", "?client-SECRET=zz top", "?client-SECRET=[REDACTED] top"},
        Case{"ParameterNotEndingInAKeyWord", "?keys=1&tokens=2", "?keys=1&tokens=2"},
        Case{"LowerBearer", "sent bearer    eyJhbGci.OiJ+/=_~", "sent Bearer [REDACTED]"},
        Case{"BearerInsideAWord", "unbearer abc", "unbearer abc"},
        Case{"TelegramPath", "POST /bot123456:AAH-x_y.z/getMe failed", "POST /bot[REDACTED]:[REDACTED]/getMe failed"},
        Case{"TelegramEscapedColon", "/bot42%3aAAHtoken/sendMessage", "/bot[REDACTED]:[REDACTED]/sendMessage"},
        Case{"TelegramAfterAWord", "robot123:abc", "robot123:abc"},
        Case{"VendorKeySevenCharacters", "key sk-abcdefg here", "key sk-abcdefg here"},
        Case{"VendorKeyEightCharacters", "key sk-abcdefgh here", "key [REDACTED] here"},
        Case{"PublicVendorKey", "(pk-live_0123456789)", "([REDACTED])"},
        Case{"VendorPrefixIsCaseSensitive", "SK-abcdefghij", "SK-abcdefghij"},
        Case{"VendorKeyInsideAWord", "task-abcdefghij", "task-abcdefghij"},
        Case{"NonASCIIAroundAKey", "密钥 sk-abcdefghij，失败", "密钥 [REDACTED]，失败"},
        Case{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Redactor, KnownValuesLongestFirstThenPatterns) {
  Redactor r;
  r.Add("abc");
  r.Add("abcdef");
  r.Add("abc");
  r.Add("");
  EXPECT_EQ(r.Redact("abcdef"), "[REDACTED]");
  EXPECT_EQ(r.Redact("x abc y abcdef z"), "x [REDACTED] y [REDACTED] z");
  r.Add("plain-value-without-shape");
  EXPECT_EQ(r.Redact("key=plain-value-without-shape, Authorization: Bearer t0k"),
            "key=[REDACTED], Authorization: [REDACTED]");
  EXPECT_EQ(r.Redact(""), "");
}

// A report made from evidence full of keys and tokens holds none of them.
TEST(Export, ReportHoldsNoSecret) {
  const std::vector<std::string> secrets = {
      "sk-live0123456789abcdef", "pk-9876543210fedcba", "123456789:AAHsecretTelegramToken_xyz",
      "eyJhbGciOiJIUzI1NiJ9.payload.sig", "accessTok3nValue", "goog-key-value", "anthropic-key-value",
  };
  std::vector<StatusItem> items = {
      {"telegram", "unavailable", "cloudflare-logs", "2026-12-14T08:00:00Z",
       "POST https://api.telegram.org/bot123456789:AAHsecretTelegramToken_xyz/getUpdates failed"},
      {"model", "unverified", "local", "2026-12-14T08:00:00Z", "key sk-live0123456789abcdef refused"},
  };
  std::vector<domain::Evidence> events = {
      {"model", "local", "2026-12-14T08:00:00Z", "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.payload.sig", ""},
      {"wechat", "cloudflare-logs", "2026-12-14T08:00:00Z", "GET /cb?code=1&access_token=accessTok3nValue", "v1"},
      {"model", "local", "x-goog-api-key: goog-key-value", "x-api-key:anthropic-key-value", "pk-9876543210fedcba"},
  };
  auto doc = Export(items, events);
  ASSERT_TRUE(doc) << doc.error().Text();
  for (const std::string& s : secrets) EXPECT_EQ(doc->find(s), std::string::npos) << s << "\n" << *doc;
  EXPECT_NE(doc->find("bot[REDACTED]:[REDACTED]/getUpdates"), std::string::npos);
  EXPECT_NE(doc->find(R"("versionId": "[REDACTED]")"), std::string::npos);
}

TEST(Export, DocumentShape) {
  auto empty = Export({}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "{\n  \"schemaVersion\": 1,\n  \"items\": [],\n  \"events\": []\n}");

  auto doc = Export({{"telegram", "configured", "", "t", "<&>"}}, {{"telegram", "config", "t", "configured", ""}});
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc,
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"kind\": \"telegram\",\n"
            "      \"state\": \"configured\",\n"
            "      \"source\": \"\",\n"
            "      \"observedAt\": \"t\",\n"
            "      \"detail\": \"\\u003c\\u0026\\u003e\"\n"
            "    }\n"
            "  ],\n"
            "  \"events\": [\n"
            "    {\n"
            "      \"kind\": \"telegram\",\n"
            "      \"source\": \"config\",\n"
            "      \"observedAt\": \"t\",\n"
            "      \"detail\": \"configured\",\n"
            "      \"versionId\": \"\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

}  // namespace
}  // namespace plumtide::diagnostics
