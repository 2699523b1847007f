/*
 * Compiles small JSON Schema texts and validates instances against them, checking the verdict, the
 * places of the failures and the errors for schemas that cannot be compiled. CompileText registers
 * each text under one fixed address and compiles it from there. Check then puts an instance
 * through Validate and Explain in several forms (a parsed value, a document view, an object with
 * one member spliced in) and requires the same answer from them, so a table row covers those forms
 * at once.
 */
#include "config/jsonschema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_spliced.h"
#include "base/json_view.h"

namespace plumtide::config::jsonschema {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A schema text that carries its own $id must give this same address, since the compiler refuses
// one that differs.
constexpr std::string_view kID = "https://schemas.test/s.json";

Expected<std::shared_ptr<const Schema>> CompileText(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  // A new compiler for each text lets kID be used again; adding a second resource under the same
  // address to one compiler fails.
  Compiler compiler;
  if (auto st = compiler.AddResource(std::string(kID), std::move(*doc)); !st) return Fail(st.error());
  return compiler.Compile(kID);
}

std::shared_ptr<const Schema> MustCompile(std::string_view text) {
  auto schema = CompileText(text);
  EXPECT_TRUE(schema) << schema.error().Text();
  // The null pointer is what the callers' ASSERT_TRUE(schema) stops on, ahead of the dereference
  // in Check.
  return schema ? *schema : nullptr;
}

// nullopt: valid; otherwise the leaf locations.
std::optional<std::vector<std::string>> Check(const Schema& schema, std::string_view instance) {
  auto v = json::Parse(instance);
  EXPECT_TRUE(v) << instance;
  // This is also the answer for a valid instance, so the failed expectation above is what marks
  // the difference.
  if (!v) return std::nullopt;
  auto failure = schema.Validate(*v);
  // The quick check Validate asks first answers as the full evaluation does, on the value and
  // on the same text read as a document.
  EXPECT_EQ(schema.Explain(*v).has_value(), failure.has_value()) << instance;
  json::Document doc;
  // A text that the document reader does not take is passed over here; it has already been checked
  // as a value.
  if (doc.Read(instance)) {
    EXPECT_EQ(schema.Validate(doc.root()).has_value(), failure.has_value()) << instance;
    EXPECT_EQ(schema.Explain(doc.root()).has_value(), failure.has_value()) << instance;
  }
  // And on an object with each of its members in turn read as a document's view.
  for (size_t i = 0; v->is_object() && i < v->size(); ++i) {
    const std::string member = json::WriteCompact(v->members()[i].value);
    json::Document member_doc;
    if (!member_doc.Read(member)) continue;
    // A path of one key, so the splice stands in for this top-level member and the others still
    // come from v. The path, the splices and member_doc are declared ahead of spliced and so
    // outlive it.
    const std::string_view path[] = {v->members()[i].key};
    const json::Spliced::Splice splices[] = {{path, member_doc.root()}};
    const json::Spliced spliced(*v, splices);
    auto spliced_failure = schema.Validate(spliced);
    EXPECT_EQ(schema.Explain(spliced).has_value(), failure.has_value()) << instance << " at " << i;
    EXPECT_EQ(spliced_failure.has_value(), failure.has_value()) << instance << " at " << i;
    // Both must have failed before either is dereferenced; a difference in verdict has been
    // reported just above.
    if (failure && spliced_failure) {
      EXPECT_EQ(LeafLocations(*spliced_failure), LeafLocations(*failure)) << instance << " at " << i;
    }
  }
  if (!failure) return std::nullopt;
  return LeafLocations(*failure);
}

struct InstanceCase {
  std::string_view schema;
  std::string_view instance;
  bool valid;
};

TEST(JsonSchemaTest, NumbersAreComparedAsWrittenDecimals) {
  // Several rows come out wrong if the numbers are first rounded to doubles:
  // 9007199254740991.0000000001 would equal the maximum, 0.999999999999999999999 would become 1
  // and -1e-400 would become zero. The type keyword does have a range: 1e400 satisfies "minimum":
  // 1 but is neither an integer nor a number, while a 30-digit integer is accepted. 1.5e1 is 15
  // and an integer; 1.25e1 is 12.5 and not.
  const InstanceCase cases[] = {
      {R"({"maximum": 9007199254740991})", "9007199254740991", true},
      {R"({"maximum": 9007199254740991})", "9007199254740992", false},
      {R"({"maximum": 9007199254740991})", "9007199254740991.0000000001", false},
      {R"({"maximum": 9007199254740991})", "90071992547409910e-1", true},
      {R"({"minimum": 1})", "1", true},
      {R"({"minimum": 1})", "0.999999999999999999999", false},
      {R"({"minimum": 1})", "1e400", true},
      {R"({"maximum": 1})", "1e400", false},
      {R"({"minimum": 0})", "-0", true},
      {R"({"minimum": 0})", "-1e-400", false},
      {R"({"maximum": -5})", "-5.0", true},
      {R"({"maximum": -5})", "-4.99", false},
      {R"({"minimum": 1e2})", "99", false},
      {R"({"minimum": 1e2})", "100.0", true},
      {R"({"type": "integer"})", "1.0", true},
      {R"({"type": "integer"})", "1e3", true},
      {R"({"type": "integer"})", "1.5e1", true},
      {R"({"type": "integer"})", "1.25e1", false},
      {R"({"type": "integer"})", "1e-1", false},
      {R"({"type": "integer"})", "-0", true},
      {R"({"type": "integer"})", "123456789012345678901234567890", true},
      {R"({"type": "integer"})", "1e400", false},
      {R"({"type": "number"})", "1e400", false},
      {R"({"type": "number"})", "1e-400", true},
      {R"({"type": "integer"})", "-1e99999", false},
      {R"({"const": 1})", "1.00", true},
      {R"({"const": 1})", "true", false},
      {R"({"const": {"a": [1, "x"]}})", R"({"a": [1.0, "x"]})", true},
      {R"({"const": {"a": [1, "x"]}})", R"({"a": [1, "x"], "b": 1})", false},
      {R"({"enum": ["a", 2, null]})", "2e0", true},
      {R"({"enum": ["a", 2, null]})", "null", true},
      {R"({"enum": ["a", 2, null]})", R"("b")", false},
  };
  for (const InstanceCase& c : cases) {
    auto schema = MustCompile(c.schema);
    ASSERT_TRUE(schema);
    EXPECT_EQ(!Check(*schema, c.instance).has_value(), c.valid) << c.schema << " " << c.instance;
  }
}

TEST(JsonSchemaTest, StringsCountCodePointsAndPatternsSearchAnywhere) {
  // "é模" is five bytes in UTF-8 but two code points, so it fits maxLength 2, and the emoji is one
  // code point, so it fails minLength 2. The pattern "c$" does not match ahead of a final newline.
  // In the last row the instance is a number, to which the string keywords do not apply.
  const InstanceCase cases[] = {
      {R"({"maxLength": 2})", R"("é模")", true},
      {R"({"maxLength": 2})", R"("é模x")", false},
      {R"({"minLength": 2})", R"("😀")", false},
      {R"({"minLength": 1})", R"("")", false},
      {R"({"minLength": 1.0})", R"("a")", true},
      {R"({"pattern": "b+"})", R"("abbbc")", true},
      {R"({"pattern": "^b"})", R"("abc")", false},
      {R"({"pattern": "c$"})", R"("abc")", true},
      {R"({"pattern": "c$"})", "\"abc\\n\"", false},
      {R"({"pattern": "^[a-z]{0,3}$"})", R"("abcd")", false},
      {R"({"minLength": 5, "pattern": "x"})", "12", true},
  };
  for (const InstanceCase& c : cases) {
    auto schema = MustCompile(c.schema);
    ASSERT_TRUE(schema);
    EXPECT_EQ(!Check(*schema, c.instance).has_value(), c.valid) << c.schema << " " << c.instance;
  }
}

TEST(JsonSchemaTest, FailuresFormATreeWhoseLeavesGiveSortedLocations) {
  auto schema = MustCompile(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "$id": "https://schemas.test/s.json",
    "type": "object",
    "required": ["a", "b"],
    "properties": {
      "a": {"type": "array", "maxItems": 2, "items": {"$ref": "#/$defs/item"}},
      "m": {"type": "object", "additionalProperties": {"type": "string"}}
    },
    "$defs": {"item": {"type": "object", "required": ["id"], "properties": {"id": {"type": "integer", "minimum": 1}}}}
  })");
  ASSERT_TRUE(schema);
  // Seven faults: "b" is missing at the root, "a" has three items where two are allowed, its items
  // have an id below 1, no id and a string id, and two members of "m" are not strings.
  auto v = json::Parse(R"({"a": [{"id": 0}, {}, {"id": "x"}], "m": {"ok": "s", "x/y~z": 1, "n": null}})");
  ASSERT_TRUE(v);
  auto failure = schema->Validate(*v);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->instance_location, "");
  EXPECT_FALSE(failure->causes.empty());
  // A missing member is reported at the object that lacks it, hence "" and "/a/1". In a location
  // "/" is written ~1 and "~" is written ~0, so the name x/y~z becomes x~1y~0z.
  EXPECT_THAT(LeafLocations(*failure),
              ElementsAreArray({"", "/a", "/a/0/id", "/a/1", "/a/2/id", "/m/n", "/m/x~1y~0z"}));

  // A failure through $ref keeps the schema path it came by.
  std::vector<std::string> keywords;
  // Held in a std::function so that the lambda can call itself. Failures without causes are the
  // leaves, and their keyword locations are the ones collected.
  std::function<void(const Failure&)> walk = [&](const Failure& f) {
    if (f.causes.empty()) keywords.push_back(f.keyword_location);
    for (const Failure& c : f.causes) walk(c);
  };
  walk(*failure);
  EXPECT_THAT(keywords, ::testing::Contains("/properties/a/items/$ref/properties/id/minimum"));
  EXPECT_THAT(keywords, ::testing::Contains("/required"));
}

TEST(JsonSchemaTest, RecursiveReferencesAndBooleanSchemas) {
  // The node schema refers to itself, so compiling must end on the cycle; validation ends because
  // each step goes one level down the instance.
  auto schema = MustCompile(R"({
    "$ref": "#/$defs/node",
    "$defs": {"node": {"type": "object", "properties": {"next": {"$ref": "#/$defs/node"}, "never": false, "any": true}}}
  })");
  ASSERT_TRUE(schema);
  EXPECT_FALSE(Check(*schema, R"({"next": {"next": {"any": [1]}}})"));
  EXPECT_THAT(*Check(*schema, R"({"next": {"next": 5}})"), ElementsAreArray({"/next/next"}));
  // A false schema refuses whatever stands there, null included; leaving "never" out is the way to
  // pass it.
  EXPECT_THAT(*Check(*schema, R"({"never": null})"), ElementsAreArray({"/never"}));
}

TEST(JsonSchemaTest, CompilingRefusesWhatTheValidatorDoesNotImplement) {
  struct Case {
    std::string_view schema;
    std::string_view error;
  };
  // Refusal does not wait for use: "oneOf" is reported inside a $defs entry that nothing refers
  // to, and "title" even though it constrains nothing.
  const Case cases[] = {
      {R"({"anyOf": [{"type": "string"}]})", R"(keyword "anyOf" is not supported)"},
      {R"({"properties": {"a": {"format": "uri"}}})", R"(keyword "format" is not supported)"},
      {R"({"$defs": {"x": {"oneOf": []}}})", R"(keyword "oneOf" is not supported)"},
      {R"({"additionalProperties": {"title": "t"}})", R"(keyword "title" is not supported)"},
      {R"({"$schema": "http://json-schema.org/draft-07/schema#"})", "only draft 2020-12"},
      {R"({"$id": "https://elsewhere.test/s.json"})", "$id differs"},
      {R"({"$ref": "https://elsewhere.test/other.json#/a"})", "not a reference inside this schema"},
      {R"({"$ref": "#/$defs/missing"})", "points at nothing"},
      {R"({"$ref": "#anchor"})", "is not a JSON Pointer"},
      {R"({"properties": {"a": {"$id": "https://schemas.test/a.json"}}})", "only accepted at the root"},
      {R"({"type": "text"})", "unknown type name"},
      {R"({"minLength": -1})", "non-negative integer"},
      {R"({"maxItems": 1.5})", "non-negative integer"},
      {R"({"minimum": "1"})", "minimum must be a number"},
      {R"({"pattern": "(unclosed"})", "does not compile"},
      {R"({"required": [1]})", "list of names"},
      {R"([1])", "a schema must be an object or a boolean"},
  };
  for (const Case& c : cases) {
    auto schema = CompileText(c.schema);
    ASSERT_FALSE(schema) << c.schema;
    EXPECT_THAT(schema.error().Text(), HasSubstr(c.error)) << c.schema;
  }

  // Resource addresses must be absolute, without a fragment, and not yet taken. A boolean is
  // accepted as a whole schema, and the address stays taken for the object that follows.
  Compiler compiler;
  EXPECT_FALSE(compiler.AddResource("relative/s.json", json::Value::Object()));
  EXPECT_FALSE(compiler.AddResource("https://x.test/s.json#frag", json::Value::Object()));
  ASSERT_TRUE(compiler.AddResource("https://x.test/s.json", json::Value::Bool(true)));
  EXPECT_FALSE(compiler.AddResource("https://x.test/s.json", json::Value::Object()));
  EXPECT_THAT(compiler.Compile("https://x.test/none.json").error().Text(), HasSubstr("no resource"));
}

}  // namespace
}  // namespace plumtide::config::jsonschema
