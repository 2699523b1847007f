// The one rule for hiding secret values in texts and errors.
#include "base/redact.h"

#include <gtest/gtest.h>


namespace plumtide::text {
namespace {

TEST(Redact, HidesEveryFormOfTheValuesItIsGiven) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> values;
    RedactOptions options;
    std::string want;
  };
  const Case cases[] = {
      {"raw, %q and JSON forms", R"(k=a"b\c q="a\"b\\c" j={"v":"a\"b\\c"})", {R"(a"b\c)"}, {},
       R"(k=<redacted> q="<redacted>" j={"v":"<redacted>"})"},
      // Where the JSON form differs from the %q one (JSON escapes <, > and &; control characters
      // are \u00XX there and \xXX in %q), each is hidden.
      {"JSON form alone", R"(j={"v":"a\u003cb\u0026c\u003e"} q="a<b&c>")", {"a<b&c>"}, {},
       R"(j={"v":"<redacted>"} q="<redacted>")"},
      {"control characters in both escapes", "j=\"t\\u0001k\" q=\"t\\x01k\"", {"t\x01k"}, {},
       R"(j="<redacted>" q="<redacted>")"},
      {"longest first", "token-long and token", {"token", "token-long"}, {}, "<redacted> and <redacted>"},
      {"a blank value hides nothing", "app: model probe failed: API key is empty", {" ", "\t\n", ""}, {},
       "app: model probe failed: API key is empty"},
      {"a padded value hides its padding too", "key= v1 ;", {" v1 "}, {}, "key=<redacted>;"},
      {"a value under the minimum stays", "short 1234567 long 12345678", {"1234567", "12345678"},
       {.placeholder = "[REDACTED]", .min_length = 8}, "short 1234567 long [REDACTED]"},
      {"a blank value over the minimum still hides nothing", "a        b", {"        "},
       {.placeholder = "[REDACTED]", .min_length = 8}, "a        b"},
      {"patterns come after the values", "x secret-1 y", {"secret-1"},
       {.placeholder = "#", .patterns = [](std::string t) { return t + " (cleaned)"; }}, "x # y (cleaned)"},
      {"no values", "nothing to hide", {}, {}, "nothing to hide"},
  };
  for (const Case& c : cases) EXPECT_EQ(Redact(c.text, c.values, c.options), c.want) << c.name;
}

TEST(Redact, SecretFormsAreTheRawTheQuotedAndTheJSONForms) {
  EXPECT_EQ(SecretForms("plain"), (std::vector<std::string>{"plain"}));
  EXPECT_EQ(SecretForms(R"(a"b)"), (std::vector<std::string>{R"(a"b)", R"(a\"b)"}));  // %q and JSON alike
  EXPECT_EQ(SecretForms("a<b"), (std::vector<std::string>{"a<b", R"(a\u003cb)"}));
  EXPECT_EQ(SecretForms("t\x01"), (std::vector<std::string>{"t\x01", R"(t\x01)", R"(t\u0001)"}));
}

TEST(Redact, ARedactedErrorHidesTheTextAndKeepsItsCause) {
  const Error inner = NewError("token tok-123456 refused");
  Error e = Redacted(Wrap("call", inner), {"tok-123456", " "});
  EXPECT_EQ(e.Text(), "call: token <redacted> refused");
  EXPECT_TRUE(Is(e, inner));
  EXPECT_FALSE(Redacted(Error(), {"x"}));
}

}  // namespace
}  // namespace plumtide::text
