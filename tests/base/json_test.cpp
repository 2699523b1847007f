#include "base/json.h"
#include "base/json_pointer.h"
#include "base/json_view.h"

#include <gtest/gtest.h>

#include <clocale>

namespace plumtide::json {
namespace {

std::string Canon(std::string_view in) {
  auto v = Parse(in);
  if (!v) return "ERR " + v.error().Text();
  auto out = WriteCanonical(*v);
  if (!out) return "ERR " + out.error().Text();
  return *out;
}

TEST(JsonCanonical, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"b":1,"a":[true,null]})", R"({"a":[true,null],"b":1})"},
      {"[1.0,1E2,-0,0.10,1.50,1e-400]", "[1.0,1E2,-0,0.10,1.50,1e-400]"},
      {"1e400", "ERR invalid JSON number \"1e400\""},
      {"[-1e400]", "ERR invalid JSON number \"-1e400\""},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      {"0.0000000000000000000000001e-400", "0.0000000000000000000000001e-400"},
      {"100000000000000000000000000000", "100000000000000000000000000000"},
      {R"("<>&")", R"("\u003c\u003e\u0026")"},
      {R"("a\/b")", R"("a/b")"},
      {R"("\u00e9")", "\"\xC3\xA9\""},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
      {R"("\u0001\u001f\b\f\n\r\t\"\\")", R"("\u0001\u001f\b\f\n\r\t\"\\")"},
      {"{\"B\":1,\"a\":2,\"\xC3\xA9\":3}", "{\"B\":1,\"a\":2,\"\xC3\xA9\":3}"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"x":{"a":1,"b":{"c":1,"c":[2]},"a":3}})", R"({"x":{"a":3,"b":{"c":[2]}}})"},
      {"{\"a\":1}\n   ", R"({"a":1})"},
      {R"({"a":1} {"b":2})", "ERR trailing JSON value"},
      {R"({"a":1} null)", "ERR trailing JSON value"},
      {R"({"a":1} [1])", "ERR json: cannot read a trailing array value"},
      {R"({"a":1} "s")", "ERR json: cannot read a trailing string value"},
      {"", "ERR unexpected end of JSON input"},
      {"   ", "ERR unexpected end of JSON input"},
      {R"({"a":)", "ERR unexpected end of JSON input"},
      {"\"\xFF\"", "\"\xEF\xBF\xBD\""},
      {"\"a\xC3\"", "\"a\xEF\xBF\xBD\""},
      {"\"\xED\xA0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Canon(c.in), c.want) << c.in;
}

TEST(JsonParse, Errors) {
  for (std::string_view in : {"{", "[1,]", "tru", "01", "\"\\ud800\"", "{\"a\" 1}", "{} x"}) {
    auto v = Parse(in);
    EXPECT_FALSE(v) << in;
  }
  std::string deep(1001, '[');
  deep += std::string(1001, ']');
  auto v = Parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "json: nesting deeper than 1000 levels");
  std::string ok(1000, '[');
  ok += std::string(1000, ']');
  EXPECT_TRUE(Parse(ok));
}

TEST(JsonParse, RepeatedMembersKeepLastValueLast) {
  auto v = Parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(WriteCompact(*v), R"({"b":2,"a":3})");
  // Wide objects take the indexed path.
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += "\"k3\":\"x\",\"k39\":\"y\",\"k0\":\"z\"}";
  auto w = Parse(wide);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size(), 40u);
  EXPECT_EQ(w->Find("k3")->text(), "x");
  EXPECT_EQ(w->Find("k0")->text(), "z");
  EXPECT_EQ(w->Find("k4")->text(), "4");
  EXPECT_EQ(w->members().back().key, "k0");
}

TEST(JsonWriter, IndentedAndCompact) {
  auto v = Parse(R"({"a":[],"b":{},"c":[1,{"d":"<"}],"e":null})");
  ASSERT_TRUE(v);
  EXPECT_EQ(WriteIndented(*v),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": \"\\u003c\"\n"
            "    }\n  ],\n  \"e\": null\n}\n");
  Writer w(true);
  w.BeginObject().Key("a").StringList({}).Key("b").OptionalStringList(std::nullopt);
  w.Key("c").StringMap({{"z", "1"}, {"a", "2"}}).Key("raw").Raw(R"({"x" : 1.50})");
  w.Key("v").Value(*v).EndObject();
  auto out = w.Finish();
  ASSERT_TRUE(out);
  auto back = Parse(*out);
  ASSERT_TRUE(back);
  EXPECT_EQ(WriteCompact(*back),
            R"({"a":[],"b":null,"c":{"a":"2","z":"1"},"raw":{"x":1.50},"v":{"a":[],"b":{},"c":[1,{"d":"\u003c"}],"e":null}})");
  EXPECT_EQ(WriteIndented(*back), *out);

  Writer bad;
  bad.BeginArray().Raw("{").EndArray();
  EXPECT_FALSE(bad.Finish());
}

TEST(JsonNumbers, LiteralConversionsIgnoreLocale) {
  const char* old = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  EXPECT_EQ(LiteralToDouble("1.5"), 1.5);
  if (old) std::setlocale(LC_NUMERIC, "C");
  struct Case {
    const char* lit;
    std::optional<int64_t> want;
  } ints[] = {{"0", 0},          {"-12", -12},
              {"9223372036854775807", INT64_MAX},
              {"9223372036854775808", std::nullopt},
              {"1.0", std::nullopt}, {"1e3", std::nullopt}, {"-", std::nullopt}};
  for (const auto& c : ints) EXPECT_EQ(LiteralToInt64(c.lit), c.want) << c.lit;
  // Integers by value, as JSON Schema counts them.
  const Case by_value[] = {
      {"1000", 1000},        {"1e3", 1000},          {"1E+3", 1000},   {"1000.0", 1000},
      {"1.5e3", 1500},       {"150000e-2", 1500},    {"-2.50e1", -25}, {"0.0", 0},
      {"-0", 0},             {"0e999999999999", 0},  {"1.5", std::nullopt},
      {"1e-3", std::nullopt}, {"9.223372036854775807e18", INT64_MAX},
      {"-9223372036854775808.0", INT64_MIN},          {"9.3e18", std::nullopt},
      {"1e999999999999999999999", std::nullopt},      {"1e", std::nullopt}, {"x", std::nullopt},
      // Plain whole literals around the 18 digits read directly.
      {"123456789012345678", 123456789012345678},     {"-123456789012345678", -123456789012345678},
      {"1234567890123456789", 1234567890123456789},   {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},          {"01", std::nullopt}, {"-01", std::nullopt},
      {"00", std::nullopt},  {"-", std::nullopt},     {"", std::nullopt},
  };
  for (const auto& c : by_value) EXPECT_EQ(IntegerValueToInt64(c.lit), c.want) << c.lit;
  EXPECT_FALSE(NumberFitsDouble("1e309"));
  EXPECT_TRUE(NumberFitsDouble("1e308"));
  EXPECT_TRUE(NumberFitsDouble("-1e-999999999999999999999"));
  EXPECT_FALSE(NumberFitsDouble("1e999999999999999999999"));
  EXPECT_FALSE(NumberFitsDouble("1.5x"));
}

TEST(JsonRecords, CaseInsensitiveLastWinsAndTypeChecks) {
  auto v = Parse(R"({"Name":"a","name":"b","COUNT":3,"flag":true,"list":["x"],"big":1.5,"n":null})");
  ASSERT_TRUE(v);
  std::string name;
  int64_t count = 0, big = 7;
  bool flag = false;
  std::vector<std::string> list;
  std::optional<std::vector<std::string>> absent, nul{std::vector<std::string>{"q"}};
  ASSERT_TRUE(ReadField(*v, "name", name));
  ASSERT_TRUE(ReadField(*v, "count", count));
  ASSERT_TRUE(ReadField(*v, "Flag", flag));
  ASSERT_TRUE(ReadField(*v, "list", list));
  ASSERT_TRUE(ReadField(*v, "missing", absent));
  ASSERT_TRUE(ReadField(*v, "n", nul));
  EXPECT_EQ(name, "b");
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(flag);
  EXPECT_EQ(list, std::vector<std::string>{"x"});
  EXPECT_FALSE(absent);
  EXPECT_FALSE(nul);
  auto st = ReadField(*v, "big", big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), R"(json: member "big": 1.5 is not a whole number in range)");
  EXPECT_EQ(big, 7);
  EXPECT_FALSE(ReadField(*v, "name", count));
  std::string_view known[] = {"name", "count", "flag", "list", "big"};
  auto strict = RejectUnknownMembers(*v, known);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Text(), R"(json: unknown field "n")");
}

// A record read from a document's view finds the member that it finds in the value Parse makes.
TEST(JsonRecords, ViewsFindTheMembersValuesFind) {
  const std::string_view texts[] = {
      R"({"Name":"a","name":"b","NAME":"c"})", R"({"name":"a","Name":"b","name":"c"})",
      R"({"name":"a","Name":"b","name":{"x":1},"Name":"d"})", R"({"nAme":1,"other":2})",
      R"({"name\u0000":1,"name":2})", R"({"names":1,"nam":2})", R"({})", R"([{"name":1}])",
  };
  for (std::string_view text : texts) {
    auto value = Parse(text);
    ASSERT_TRUE(value) << text;
    Document doc;
    ASSERT_TRUE(doc.Read(text)) << text;
    const Value* want = value->is_object() ? value->FindFold("name") : nullptr;
    std::optional<View> got = doc.root().FindFold("name");
    ASSERT_EQ(got.has_value(), want != nullptr) << text;
    if (want) {
      EXPECT_EQ(WriteCompact(got->ToValue()), WriteCompact(*want)) << text;
    }
  }
}

TEST(JsonEqual, ObjectsAreUnordered) {
  auto a = Parse(R"({"a":1,"b":[1,2]})"), b = Parse(R"({"b":[1,2],"a":1})"),
       c = Parse(R"({"b":[2,1],"a":1})"), d = Parse(R"({"a":1.0,"b":[1,2]})");
  EXPECT_TRUE(Equal(*a, *b));
  EXPECT_FALSE(Equal(*a, *c));
  EXPECT_FALSE(Equal(*a, *d));
}

}  // namespace
// One escaping for every pointer: a segment round-trips, and reading back is one pass (an
// escaped "~0" stays "~0", an escaped "~1" stays "~1").
TEST(JsonPointer, SegmentsRoundTrip) {
  struct Case {
    std::vector<std::string> segments;
    std::string pointer;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{""}, "/"},
      {{"mcpServers", "0", "headers", "Authorization"}, "/mcpServers/0/headers/Authorization"},
      {{"a/b", "c~d"}, "/a~1b/c~0d"},
      {{"~0", "~1"}, "/~00/~01"},
      {{"~", "/"}, "/~0/~1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer);
    EXPECT_EQ(FormatPointer(c.segments), c.pointer);
    EXPECT_EQ(PointerSegments(c.pointer), c.segments);
  }
  EXPECT_EQ(UnescapePointerSegment("~2~"), "~2~");  // not an escape: kept
}

}  // namespace plumtide::json
