// The archive's row text through the flat-tape reader gives what the full reader and the compact
// writer give, for every text either reader takes, and refuses what a row must not be.
#include <gtest/gtest.h>

#include "backup/admin_client.h"
#include "backup/row_json.h"
#include "base/json.h"

namespace plumtide::backup {
namespace {

TEST(RowTextTest, SameAsTheFullReaderAndWriter) {
  const char* rows[] = {
      "null",
      " { } ",
      R"({"__rowid":1,"chat":977,"role":"user","text":"message of the conversation","at":1760000000000})",
      R"({ "a" : [1, -0, 1.50, 1e400, 123456789012345678901234567890, true, false, null] , "b" : {"c":{}} })",
      R"({"a":1,"b":2,"a":3})",                        // a repeated name: the last counts
      R"({"s":"tab\t nl\n quote\" slash\/ \u00e9 \u4e2d \ud83d\ude00 😀 \u0000"})",
      "{\"bad\":\"\xff\xfe\"}",                          // invalid UTF-8: the full reader's way
      R"({"e":1e123456})",                             // an exponent past five digits
      R"({"$blob":{"$blob":"AAEC"},"$int":{"$int":"9007199254740993"}})",
      // Compact already, and kept as they are: numbers as written, UTF-8 and its four-byte forms.
      "{\"n\":-0,\"r\":1.50E+03,\"t\":\"\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80 ~\x7f\",\"a\":[{},[],null]}",
      // Compact but for one thing, which the compact text changes.
      R"({"h":"<b>&amp;"})",
      R"({"q":"x\"y","u":"\u00e9","s":"\/"})",
      "{\"ls\":\"a\xe2\x80\xa8" "z\xe2\x80\xa9\"}",  // U+2028 and U+2029 as their bytes
      R"({"a":{"b":1,"b":2}})",
      R"({"a":[0,{"x":1,"x":2}]})",
      R"({"a":1, "b":2})",
      R"({"a":[1,2 ]})",
  };
  RowText text;
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    auto want = json::Parse(row);
    ASSERT_TRUE(want.has_value()) << want.error().Text();
    auto got = text.Row(row);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, json::WriteCompact(*want));
  }
}

TEST(RowTextTest, RefusesWhatIsNoRow) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"1", "row is not a JSON object"},
      {R"("x")", "row is not a JSON object"},
      {"[{}]", "row is not a JSON object"},
      {"{} 1", ""},  // the full reader's refusals
      {R"({"a":)", ""},
      {R"({"lone":"\ud83d"})", ""},
  };
  RowText text;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = text.Row(c.text);
    ASSERT_FALSE(got.has_value());
    if (*c.want) {
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

// The export writes a page's rows as DecodePage gave them, without reading them again: each is
// already the text Row makes of it, and is refused exactly when Row refuses it.
TEST(RowTextTest, APageRowIsWrittenAsRowWouldWriteIt) {
  const char* rows[] = {
      "null",
      " { } ",
      R"({ "a" : [1, -0, 1.50, 1e400, 123456789012345678901234567890, true, false, null] , "b" : {"c":{}} })",
      R"({"a":1,"b":2,"a":3})",
      R"({"s":"tab\t nl\n quote\" slash\/ \u00e9 \u4e2d \ud83d\ude00 😀 \u0000"})",
      "{\"bad\":\"\xff\xfe\"}",
      R"({"e":1e123456})",
      " 1 ",
      R"( "x")",
      "[{}]",
      "[]",
      "true",
  };
  std::string page = R"({"rows":[)";
  for (const char* row : rows) page += std::string(row) + ",";
  page.back() = ']';
  page += R"(,"next":null})";
  auto decoded = AdminClient::DecodePage(page);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  ASSERT_EQ(decoded->rows.size(), std::size(rows));
  RowText text;
  for (const std::string& row : decoded->rows) {
    SCOPED_TRACE(row);
    auto written = text.Row(row);
    Status compact = RowText::CompactRow(row);
    ASSERT_EQ(compact.has_value(), written.has_value());
    if (written) {
      EXPECT_EQ(*written, row);
    } else {
      EXPECT_EQ(compact.error().Text(), written.error().Text());
    }
  }
}

}  // namespace
}  // namespace plumtide::backup
