/*
 * Checks how configuration documents are validated, from their text to the reported locations, and
 * the name patterns that go with them. The table test builds each document from a JSON table, then
 * requires the same verdict from several routes: the text, the parsed value, and the value with
 * parts spliced in from separate texts. Outcome flattens a verdict to one string so that routes
 * compare directly. The other tests pin repeated names, unreadable input, exact error wording,
 * sharing of the compiled schema across threads, and the patterns.
 */
#include "config/schema.h"

#include <array>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "config/jsonschema.h"

namespace plumtide::config {
namespace {

using ::testing::ElementsAreArray;

// The document table of schema_cases.json (shared with the reference-validator test): each case
// expanded into the document's text.
struct SchemaCase {
  std::string name;
  std::string document;
  // Unset means the document must be valid. Otherwise the list is compared in order, so the table
  // must give locations in the order they are reported.
  std::optional<std::vector<std::string>> locations;
};

// Generator objects are replaced whole: a $repeat of 0 with count 3 becomes [0,0,0], and a count
// of zero gives an empty list or string. The count must be present and read as an integer, since
// both lookups are dereferenced directly.
json::Value Expand(const json::Value& v) {
  if (v.is_object()) {
    if (const json::Value* item = v.Find("$repeat")) {
      json::Value list = json::Value::Array();
      for (auto n = *json::LiteralToInt64(v.Find("count")->text()); n > 0; --n) list.Push(Expand(*item));
      return list;
    }
    if (const json::Value* t = v.Find("$text")) {
      std::string s;
      for (auto n = *json::LiteralToInt64(v.Find("count")->text()); n > 0; --n) s += t->text();
      return json::Value::String(s);
    }
    // The inner value is expanded before it is written, so generators also work inside a document
    // that is carried as a JSON string.
    if (const json::Value* inner = v.Find("$asText")) {
      return json::Value::String(json::WriteCompact(Expand(*inner)));
    }
  }
  json::Value out = v;
  for (json::Member& m : out.members()) m.value = Expand(m.value);
  return out;
}

// The container holding the pointer's last segment, and that segment.
std::pair<json::Value*, std::string> ParentOf(json::Value& doc, std::string_view pointer) {
  // For /models/butler/id the segments are models, butler and id; the loop takes two steps and
  // returns the butler object with id. The pointer must not be empty, and each container on the
  // way must exist.
  std::vector<std::string> segs = text::Split(pointer.substr(1), '/');
  json::Value* cur = &doc;
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    cur = cur->is_array() ? &cur->members()[std::stoul(segs[i])].value : cur->Find(segs[i]);
  }
  return {cur, segs.back()};
}

// An unopened or unparsable table comes back as an error. Past that the shape is taken as given:
// each case needs a name and a locations entry, which is null for a valid document.
Expected<std::vector<SchemaCase>> LoadSchemaCases() {
  std::ifstream in(PLUMTIDE_SCHEMA_CASES);
  if (!in) return Fail(std::string("cannot open ") + PLUMTIDE_SCHEMA_CASES);
  std::stringstream text;
  text << in.rdbuf();
  auto table = json::Parse(text.str());
  if (!table) return Fail(table.error());
  std::vector<SchemaCase> out;
  for (const json::Member& m : table->Find("cases")->members()) {
    const json::Value& c = m.value;
    json::Value doc;
    // A case with its own document ignores set and remove.
    if (const json::Value* d = c.Find("document")) {
      doc = Expand(*d);
    } else {
      // The base is used as written; only the values under set go through Expand. Sets run in
      // table order and before removes, so a later set can build on an earlier one.
      doc = *table->Find("base");
      if (const json::Value* set = c.Find("set")) {
        for (const json::Member& s : set->members()) {
          auto [parent, key] = ParentOf(doc, s.key);
          parent->Set(key, Expand(s.value));
        }
      }
      if (const json::Value* remove = c.Find("remove")) {
        for (const json::Member& r : remove->members()) {
          auto [parent, key] = ParentOf(doc, r.value.text());
          parent->Erase(key);
        }
      }
    }
    SchemaCase sc{c.Find("name")->text(), json::WriteCompact(doc), std::nullopt};
    const json::Value* locs = c.Find("locations");
    if (!locs->is_null()) {
      sc.locations.emplace();
      for (const json::Member& l : locs->members()) sc.locations->push_back(l.value.text());
    }
    out.push_back(std::move(sc));
  }
  return out;
}

// The locations of a validation, or "valid".
std::string Outcome(const Status& st) {
  if (st) return "valid";
  const auto* mismatch = As<SchemaValidationError>(st.error());
  // Errors of another kind keep their own text, so they cannot pass for a list of locations.
  if (!mismatch) return st.error().Text();
  std::string out;
  // The brackets keep a root mismatch visible: its empty location gives [] rather than an empty
  // string.
  for (const std::string& l : mismatch->Locations) out += "[" + l + "]";
  return out;
}

TEST(ValidateTest, DocumentTable) {
  auto cases = LoadSchemaCases();
  ASSERT_TRUE(cases) << cases.error().Text();
  ASSERT_FALSE(cases->empty());
  for (const auto& c : *cases) {
    auto st = Validate(c.document);
    // The text is checked where it was read; a value in memory is checked the same way.
    auto value = json::Parse(c.document);
    ASSERT_TRUE(value) << c.name;
    // A string at the root is left out because validation of text reads the string's content as
    // JSON, so the two routes need not agree there.
    if (!value->is_string()) {
      EXPECT_EQ(Outcome(ValidateValue(*value)), Outcome(st)) << c.name;
    }
    // And with the members of the document, or the members of its object members, read as
    // views of their own texts, as the merge keeps the patch lists.
    for (bool nested : {false, true}) {
      if (!value->is_object()) break;
      std::vector<std::array<std::string_view, 2>> paths;
      for (const json::Member& m : value->members()) {
        // These views point into the keys of value, which must stay unchanged while paths is in
        // use. The empty second part is never read, as the span below then has length 1.
        if (!nested) paths.push_back({m.key, ""});
        if (!nested || !m.value.is_object()) continue;
        for (const json::Member& inner : m.value.members()) paths.push_back({m.key, inner.key});
      }
      std::vector<std::string> texts;
      // Documents keep views of these strings, so the vector must not reallocate while it fills; a
      // moved short string would change its address. At most one text is added per path, so this
      // capacity is enough.
      texts.reserve(paths.size());
      std::vector<json::Document> docs(paths.size());
      std::vector<json::Spliced::Splice> splices;
      for (size_t i = 0; i < paths.size() && splices.size() < json::Spliced::kMaxSplices; ++i) {
        std::span<const std::string_view> path(paths[i].data(), nested ? 2 : 1);
        const json::Value* at = value->Find(path[0]);
        if (nested) at = at->Find(path[1]);
        texts.push_back(json::WriteCompact(*at));
        // A text that cannot be read this way is not spliced, and that member is checked in its
        // parsed form. The same holds for members beyond kMaxSplices.
        if (docs[i].Read(texts.back())) splices.push_back({path, docs[i].root()});
      }
      EXPECT_EQ(Outcome(ValidateValue(json::Spliced(*value, splices))), Outcome(st)) << c.name << nested;
    }
    // The schema's quick check answers as its full evaluation does.
    auto schema = CompiledSchema();
    ASSERT_TRUE(schema) << schema.error().Text();
    // Only success or failure is compared here, not the errors themselves.
    EXPECT_EQ((*schema)->Validate(*value).has_value(), (*schema)->Explain(*value).has_value()) << c.name;
    if (!c.locations) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    const auto* mismatch = As<SchemaValidationError>(st.error());
    ASSERT_NE(mismatch, nullptr) << c.name << ": " << st.error().Text();
    EXPECT_THAT(mismatch->Locations, ElementsAreArray(*c.locations)) << c.name;
    EXPECT_TRUE(Is(st.error(), kErrConfigSchemaMismatch)) << c.name;
  }
}

TEST(ValidateTest, ARepeatedNameCountsWithItsLastValue) {
  const std::string owner = R"("owner":{"telegramUserIds":[]},)";
  const std::string models =
      R"("models":{"butler":{"provider":"workers-ai","id":"m"},"task":{"provider":"workers-ai","id":"m"}},)";
  std::string wide_headers = R"("headers":{)";
  // Gives X-0 to X-19 the value v, with a trailing comma so that cases can append X-3 again. An
  // empty last X-3 is refused, while an empty one followed by w passes.
  for (int i = 0; i < 20; ++i) wide_headers += "\"X-" + std::to_string(i) + "\":\"v\",";
  const struct {
    std::string document, want;
  } cases[] = {
      {"{\"schemaVersion\":2," + owner + models + R"("mcpServers":[],"schemaVersion":1})", "valid"},
      {"{\"schemaVersion\":1," + owner + models + R"("mcpServers":[],"schemaVersion":2})", "[/schemaVersion]"},
      {"{\"schemaVersion\":1," + owner + models +
           R"("mcpServers":[{"name":"a","url":"https://a.example",)" + wide_headers + R"("X-3":""}}]})",
       "[/mcpServers/0/headers/X-3]"},
      {"{\"schemaVersion\":1," + owner + models +
           R"("mcpServers":[{"name":"a","url":"https://a.example",)" + wide_headers +
           R"("X-3":"","X-3":"w"}}]})",
       "valid"},
      // Invalid UTF-8 is repaired when read, then checked like any text.
      {"{\"schemaVersion\":1," + owner + models + "\"mcpServers\":[{\"name\":\"\xFF\",\"url\":\"https://a.example\"}]}", "valid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(Validate(c.document)), c.want) << c.document;
    auto value = json::Parse(c.document);
    ASSERT_TRUE(value) << c.document;
    EXPECT_EQ(Outcome(ValidateValue(*value)), c.want) << c.document;
  }
}

// Covers empty and cut-off text, trailing second values, and strings whose content is itself not
// one JSON value.
TEST(ValidateTest, UnreadableDocumentsAreNotJSON) {
  const std::string_view docs[] = {
      "", " \n\t", "{", "nul", R"({"schemaVersion":1} {"x":2})", R"({"a":1} [1])", R"("")",
      R"("  ")", R"("{not json")", R"("{} {}")",
  };
  for (std::string_view doc : docs) {
    auto st = Validate(doc);
    ASSERT_FALSE(st) << doc;
    EXPECT_TRUE(Is(st.error(), kErrConfigNotJSON)) << doc << ": " << st.error().Text();
    EXPECT_EQ(st.error().Text(), "config: document is not valid JSON");
  }
}

TEST(ValidateTest, MismatchTextListsLocationsOnlyWhenThereAreAny) {
  // The document has schemaVersion before owner, yet the text names the owner location first, so
  // the order is not that of the document.
  auto st = Validate(R"({"schemaVersion":2,"owner":{"telegramUserIds":[0]},"models":{"butler":{"provider":"a","id":"m"},"task":{"provider":"a","id":"m"}},"mcpServers":[]})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "config: document does not match deployment configuration schema version 1 at "
            "/owner/telegramUserIds/0, /schemaVersion");

  // A mismatch at the root has the empty location; when it stands alone, the text leaves out the
  // "at" part.
  auto root = Validate("[]");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().Text(),
            "config: document does not match deployment configuration schema version 1");
  EXPECT_THAT(As<SchemaValidationError>(root.error())->Locations, ElementsAreArray({""}));

  // Beside other locations the empty one is kept, which is why the text reads "at , /models": the
  // missing owner counts against the root.
  auto mixed = Validate(R"({"schemaVersion":1,"models":{},"mcpServers":[]})");
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().Text(),
            "config: document does not match deployment configuration schema version 1 at , /models");

  Error none = Error::Make<SchemaValidationError>(std::vector<std::string>{});
  EXPECT_EQ(none.Text(), "config: document does not match deployment configuration schema version 1");
  EXPECT_TRUE(Is(none, kErrConfigSchemaMismatch));
}

TEST(ValidateTest, SchemaIsCompiledOnceAndSharedAcrossThreads) {
  constexpr std::string_view kValid =
      R"({"schemaVersion":1,"owner":{"telegramUserIds":[]},"models":{"butler":{"provider":"workers-ai","id":"m"},"task":{"provider":"workers-ai","id":"m"}},"mcpServers":[]})";
  std::vector<std::thread> threads;
  // Each thread writes only its own slot and the vector never grows, so no lock is needed; the
  // counts are read after the joins.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) ok[t] += Validate(kValid).has_value();
    });
  }
  for (auto& th : threads) th.join();
  for (int n : ok) EXPECT_EQ(n, 50);
  auto a = CompiledSchema(), b = CompiledSchema();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
}

TEST(NameListsTest, PatternsMatchAsTheTemplateDeclares) {
  EXPECT_TRUE(MatchesTemplateSecretPattern("MODEL_KEY_OPENAI"));
  EXPECT_TRUE(MatchesTemplateSecretPattern("MCP_SEARCH_TOKEN"));
  EXPECT_FALSE(MatchesTemplateSecretPattern("MODEL_KEY_"));
  EXPECT_FALSE(MatchesTemplateSecretPattern("MODEL_KEY_open"));
  // Both pattern sets need something after the prefix, but 65 characters are too many for the
  // template pattern and still fit the migrated one.
  EXPECT_FALSE(MatchesTemplateSecretPattern("MCP_" + std::string(65, 'A')));
  EXPECT_TRUE(MatchesMigratedSecretPattern("MCP_" + std::string(65, 'A')));
  EXPECT_FALSE(MatchesMigratedSecretPattern("MCP_"));
  EXPECT_TRUE(MatchesHeaderReferencePath("/mcpServers/12/headers/Authorization"));
  // A header name is a single path segment, and the server position must be a number.
  EXPECT_FALSE(MatchesHeaderReferencePath("/mcpServers/0/headers/a/b"));
  EXPECT_FALSE(MatchesHeaderReferencePath("/mcpServers/x/headers/a"));
  EXPECT_TRUE(HasModelKeyPrefix("MODEL_KEY_X"));
  EXPECT_FALSE(HasModelKeyPrefix("X_MODEL_KEY_"));
}

}  // namespace
}  // namespace plumtide::config
