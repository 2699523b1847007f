/*
 * Checks how JSON input becomes one canonical text: members sorted by name, whitespace dropped,
 * number literals kept as written, strings escaped afresh and repeated members reduced to the
 * last. Table tests go through one helper, which also canonicalizes each successful result again
 * to show that the text no longer changes. The remaining tests cover the nesting limit, the
 * decoded tree, and values or records built in memory instead of parsed.
 */
#include "domain/canonical.h"

#include <gtest/gtest.h>

#include "domain/records.h"

namespace plumtide::domain {
namespace {

struct Case {
  std::string in;
  std::string want;   // the canonical text, or
  std::string error;  // the error text (a prefix of it)
};

// An empty error field selects the success branch, so a row that should fail must carry some error
// text. A failed ASSERT leaves only this helper; the caller's loop goes on with the next row.
void Check(const Case& c) {
  auto got = CanonicalizeJSON(c.in);
  if (c.error.empty()) {
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
    auto again = CanonicalizeJSON(*got);  // the canonical text is its own canonical text
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *got);
  } else {
    ASSERT_FALSE(got) << c.in << " gave " << *got;
    EXPECT_TRUE(got.error().Text().starts_with(c.error)) << c.in << ": " << got.error().Text();
  }
}

// Names sort by code value, not alphabetically: "B" (0x42) comes before "a" (0x61), and "é"
// follows both. A prefix precedes the longer name, giving "", "a", "ab".
TEST(CanonicalizeJSON, SortsAndStripsWhitespace) {
  const Case cases[] = {
      {R"({"b":1,"a":[true,null]})", R"({"a":[true,null],"b":1})"},
      {" {\n\t\"z\" : { \"y\" : [ 1 , { \"b\":2, \"a\":1 } ] } , \"a\" : \"x\" }\r\n",
       R"({"a":"x","z":{"y":[1,{"a":1,"b":2}]}})"},
      {R"({"é":1,"a":2,"B":3})", R"({"B":3,"a":2,"é":1})"},
      {R"({"ab":1,"a":2,"":3})", R"({"":3,"a":2,"ab":1})"},
      {R"("plain")", R"("plain")"},
      {"null", "null"},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const Case& c : cases) Check(c);
}

// Literals survive as text, so 1.0 does not become 1. The upper range of a double still applies:
// 1.7976931348623157e308 passes and 1.8e308 is refused, while 1e-400, too small for a double, is
// kept.
TEST(CanonicalizeJSON, KeepsNumberLiterals) {
  const Case cases[] = {
      {"[1.0,1E2,-0,0.10,1.50,1e-400,-1e-400]", "[1.0,1E2,-0,0.10,1.50,1e-400,-1e-400]"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"[1.7976931348623157e308,5e-324,0.000001e+5]", "[1.7976931348623157e308,5e-324,0.000001e+5]"},
      {"1e400", "", R"(invalid JSON number "1e400")"},
      {R"({"a":{"b":[-1E+400]}})", "", R"(invalid JSON number "-1E+400")"},
      {"1.8e308", "", R"(invalid JSON number "1.8e308")"},
      {"[01]", "", "json: invalid JSON"},
      {"[1.]", "", "json: invalid JSON"},
      {"[+1]", "", "json: invalid JSON"},
  };
  for (const Case& c : cases) Check(c);
}

// Characters that need no escape come out as raw UTF-8 even if the input escaped them: the pair
// d83d de00 joins into U+1F600, four bytes. Byte 0x7f stays raw, though 0x1f is escaped.
TEST(CanonicalizeJSON, EscapesStrings) {
  const Case cases[] = {
      {R"("<a> & <b>")", R"("\u003ca\u003e \u0026 \u003cb\u003e")"},
      {R"("a\/b")", R"("a/b")"},
      {R"("\u00e9")", "\"\xc3\xa9\""},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {R"("\"\\\b\f\n\r\t")", R"("\"\\\b\f\n\r\t")"},
      {R"("\u0001\u001f\u007f")", "\"\\u0001\\u001f\x7f\""},
      {"\"\xe2\x80\xa8\xe2\x80\xa9\"", R"("\u2028\u2029")"},
      {R"({"<k>":1})", R"({"\u003ck\u003e":1})"},
      // Names are sorted before escaping: "<" (0x3C) sorts before "A" (0x41).
      {R"({"A":1,"<":2})", R"({"\u003c":2,"A":1})"},
  };
  for (const Case& c : cases) Check(c);
}

// Bad raw bytes are replaced, bad escapes are refused. Replacement goes byte by byte: c0 af gives
// two U+FFFD (ef bf bd) and the encoded surrogate ed a0 80 gives three.
TEST(CanonicalizeJSON, InvalidUTF8AndSurrogates) {
  // Literals are split before a "b" because a hex escape would otherwise take that letter as
  // another digit.
  const Case cases[] = {
      {"\"a\xff" "b\"", "\"a\xef\xbf\xbd" "b\""},
      {"\"\xc0\xaf\"", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\"\xed\xa0\x80\"", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"{\"k\xfe\":1}", "{\"k\xef\xbf\xbd\":1}"},
      {R"("\ud800")", "", "json: invalid JSON"},
      {R"("\ud800x")", "", "json: invalid JSON"},
      {R"("\udc00")", "", "json: invalid JSON"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(CanonicalizeJSON, RepeatedMembersKeepTheLast) {
  const Case cases[] = {
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"x":{"k":1,"k":{"z":2,"y":1}},"x2":[{"q":1,"q":null}]})", R"({"x":{"k":{"y":1,"z":2}},"x2":[{"q":null}]})"},
      {R"({"a":1,"b":2,"a":3,"c":4,"d":5,"e":6,"f":7,"g":8,"h":9,"i":10,"j":11,"k":12,"l":13,"m":14,"n":15,"o":16,"p":17,"b":0})",
       R"({"a":3,"b":0,"c":4,"d":5,"e":6,"f":7,"g":8,"h":9,"i":10,"j":11,"k":12,"l":13,"m":14,"n":15,"o":16,"p":17})"},
  };
  for (const Case& c : cases) Check(c);
}

// Only whitespace may follow the first value. Rows expecting just "json: " rely on the prefix
// match and leave the rest of the reader's message open.
TEST(CanonicalizeJSON, TrailingValuesAndEmptyInput) {
  const Case cases[] = {
      {"{\"a\":1}\n   \t", R"({"a":1})"},
      {R"({"a":1} {"b":2})", "", "trailing JSON value"},
      {"[1] null", "", "trailing JSON value"},
      {"{} [1]", "", "json: "},
      {"{} \"x\"", "", "json: "},
      {"{} 1", "", "json: "},
      {"{} true", "", "json: "},
      {"{} x", "", "json: invalid JSON"},
      {"", "", "unexpected end of JSON input"},
      {"  \n", "", "unexpected end of JSON input"},
      {R"({"a":})", "", "json: invalid JSON"},
      {R"({"a":1)", "", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) Check(c);
  // The reader's own error for other second values, not the trailing-value one.
  EXPECT_NE(CanonicalizeJSON("{} [1]").error().Text(), "trailing JSON value");
}

TEST(CanonicalizeJSON, NestingIsCapped) {
  std::string ok = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(CanonicalizeJSON(ok));
  std::string deep = std::string(1001, '[') + std::string(1001, ']');
  auto r = CanonicalizeJSON(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("nesting"), std::string::npos) << r.error().Text();
}

TEST(DecodeJSON, KeepsLiteralsAndLastRepeat) {
  auto v = DecodeJSON(R"({"n":[1.50,-0,1E2],"a":1,"a":"two"})");
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->is_object());
  const json::Value* n = v->Find("n");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ((*n)[0].text(), "1.50");
  EXPECT_EQ((*n)[1].text(), "-0");
  EXPECT_EQ((*n)[2].text(), "1E2");
  ASSERT_NE(v->Find("a"), nullptr);
  EXPECT_EQ(v->Find("a")->text(), "two");
  EXPECT_TRUE(Is(DecodeJSON("{} {}").error(), json::kErrTrailingValue));
}

// These values never pass through the parser, so the writer itself has to sort, escape and check
// numbers: 2e308 can be stored in a value and fails only when written.
TEST(CanonicalJSON, InMemoryValuesAndRecords) {
  json::Value obj = json::Value::Object();
  obj.Set("z", json::Value::Number("1.50"));
  obj.Set("a", json::Value::String("<&>"));
  json::Value list = json::Value::Array();
  list.Push(json::Value::Bool(false));
  list.Push(json::Value());
  obj.Set("m", std::move(list));
  EXPECT_EQ(CanonicalJSON(obj).value(), R"({"a":"\u003c\u0026\u003e","m":[false,null],"z":1.50})");

  json::Value big = json::Value::Object();
  big.Set("x", json::Value::Number("2e308"));
  EXPECT_EQ(CanonicalJSON(big).error().Text(), R"(invalid JSON number "2e308")");

  // Unset patch fields are written as null and the empty secrets list as [], but references and
  // allowReleaseChange, still at their defaults, are left out.
  Change c;
  c.BaseFingerprint = "fp";
  c.Vars = {{"b", "1"}, {"a", "2"}};
  EXPECT_EQ(CanonicalJSON(c).value(),
            R"({"baseFingerprint":"fp","patch":{"butlerModel":null,"customProviders":null,"mcpServers":null,)"
            R"("taskModel":null,"telegramUserIds":null},"secrets":[],"vars":{"a":"2","b":"1"}})");
}

}  // namespace
}  // namespace plumtide::domain
