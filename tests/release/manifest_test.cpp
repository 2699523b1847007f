/*
 * Pins down how manifest text is checked, decoded and written, by exact error text where the
 * release code words the error itself. The tests follow the text through its stages:
 * ValidateJSONKeys scans keys without regard to which record they belong to, DecodeManifestStrict
 * then fills the typed records, and EncodeManifest writes them back. Most inputs are the fixture's
 * encoded manifest with one piece of text replaced, so they depend on its compact form, sorted
 * keys and literal values.
 */
#include "release/manifest.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "release/fixture.h"

namespace plumtide::release {
namespace {

// The keys of all records share one set, so a name used by several records, such as "entrypoint"
// or "version", appears once. A key added to any record has to be added here too.
TEST(ManifestKeys, FlatSetHoldsEveryRecordKey) {
  std::set<std::string, std::less<>> want{
      "manifestVersion", "keyId", "version", "entrypoint", "files", "path", "sha256", "size",
      "compressedSize", "configSchemaVersion", "compatibility", "date", "flags", "resourceTemplate",
      "schemaVersion", "durableObjects", "name", "className", "r2Buckets", "parameterKey",
      "aiBindings", "versionMetadataBinding", "observability", "enabled", "head_sampling_rate",
      "logs", "invocation_logs", "configBinding", "type", "secretNamePatterns", "secretNames",
      "plainVars", "crons", "vars", "migrations", "tag", "newSqliteClasses", "installParameters",
      "key", "source", "upgrade", "minFromVersion", "irreversibleMigrations"};
  EXPECT_EQ(AllowedManifestKeys(), want);
}

TEST(ManifestKeys, Scan) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // empty: passes
  };
  const Case cases[] = {
      {"case-mismatched key", R"({"KeyId":"x"})",
       R"(release: unknown or case-mismatched manifest key "KeyId")"},
      {"unknown key, nested", R"({"files":[{"path":"a","mode":1}]})",
       R"(release: unknown or case-mismatched manifest key "mode")"},
      {"duplicate key", R"({"version":"1","keyId":"k","version":"2"})",
       R"(release: duplicate manifest key "version")"},
      {"same key in sibling objects", R"({"files":[{"path":"a"},{"path":"b"}]})", ""},
      {"same key at two levels", R"({"entrypoint":"a","resourceTemplate":{"entrypoint":"a"}})", ""},
      {"record key at the wrong level", R"({"tag":"v1"})", ""},
      {"escaped key", R"({"\u006beyId":"x"})", ""},
      {"escaped duplicate", R"({"keyId":"x","\u006beyId":"y"})", R"(release: duplicate manifest key "keyId")"},
      {"second document is scanned", "{\"version\":\"1\"}\n{\"nope\":1}",
       R"(release: unknown or case-mismatched manifest key "nope")"},
      {"second document, allowed keys", "{\"version\":\"1\"}{\"version\":\"2\"}", ""},
      {"scalars are not keys", R"({"secretNames":["nope","KeyId"]})", ""},
      {"unclosed", R"({"files":[)", "release: unbalanced manifest JSON"},
      {"closing first", "]", "release: unbalanced manifest JSON"},
      {"closing after a document", "{}}", "release: unbalanced manifest JSON"},
      {"empty input", "", ""},
  };
  for (const Case& c : cases) {
    Status st = ValidateJSONKeys(c.input);
    EXPECT_EQ(st ? "" : st.error().Text(), c.want) << c.name;
  }
  // The brackets balance here but a value is missing, so the error comes from the JSON reader and
  // only the prefix in front of its text is fixed.
  Status bad = ValidateJSONKeys(R"({"version":})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(text::HasPrefix(bad.error().Text(), "release: scan manifest JSON: ")) << bad.error().Text();
}

// One text change to a valid manifest each; want is the error, or empty when it decodes.
TEST(ManifestDecode, StrictDecodingOfOneChange) {
  testing::Fixture f;
  const std::string valid = f.manifest_json;
  // A replacement that finds nothing would leave the manifest valid and the case would test no
  // change, so the search text must be present. EXPECT is used because ASSERT returns without a
  // value, which a lambda returning a string can't do.
  auto replace = [&](std::string_view from, std::string_view to) {
    EXPECT_NE(valid.find(from), std::string::npos) << from;
    return text::ReplaceAll(valid, from, to);
  };
  struct Case {
    const char* name;
    std::string input;
    std::string want;           // exact text; or
    std::string want_prefix{};  // a prefix when the reader's text follows
  };
  // The key scan runs before the typed decoding, which decides the error each case gets. A missing
  // last brace is reported by the scan as unbalanced, while "tag" at the top level is a known key,
  // passes the scan and is refused as an unknown field. A second document also passes the scan and
  // is refused as trailing data. The two range cases are one above the largest 32-bit and 64-bit
  // signed values, 2147483647 and 9223372036854775807.
  const Case cases[] = {
      {"as written", valid, ""},
      {"trailing line feed", valid + "\n", ""},
      {"trailing white space", valid + " \t\r\n", ""},
      {"trailing document", valid + "{}", "release: manifest contains trailing data"},
      {"trailing scalar", valid + " 1", "release: manifest contains trailing data"},
      {"case-mismatched key", replace("\"keyId\"", "\"KeyId\""),
       R"(release: unknown or case-mismatched manifest key "KeyId")"},
      {"duplicate key", replace("\"version\":\"0.1.8\"", R"("version":"0.1.8","version":"0.1.9")"),
       R"(release: duplicate manifest key "version")"},
      {"key of another record", replace("\"version\":", R"("tag":"v1","version":)"), "",
       "release: parse manifest: json: unknown field \"tag\""},
      {"wrong type", replace("\"version\":\"0.1.8\"", "\"version\":18"), "", "release: parse manifest: "},
      {"fraction for an integer", replace("\"manifestVersion\":1", "\"manifestVersion\":1.0"), "",
       "release: parse manifest: "},
      {"exponent for an integer", replace("\"manifestVersion\":1", "\"manifestVersion\":1e0"), "",
       "release: parse manifest: "},
      {"int out of range", replace("\"manifestVersion\":1", "\"manifestVersion\":2147483648"), "",
       "release: parse manifest: "},
      {"int64 out of range", replace("\"compressedSize\":1000", "\"compressedSize\":9223372036854775808"),
       "", "release: parse manifest: "},
      {"not an object", "[]", "", "release: parse manifest: "},
      {"malformed", valid.substr(0, valid.size() - 1), "release: unbalanced manifest JSON"},
  };
  for (const Case& c : cases) {
    Expected<Manifest> m = DecodeManifestStrict(c.input);
    std::string got = m ? "" : m.error().Text();
    // An input that decodes leaves got empty, and an empty string lacks the wanted prefix, so a
    // case expecting a failure can't pass by decoding.
    if (!c.want_prefix.empty()) {
      EXPECT_TRUE(text::HasPrefix(got, c.want_prefix)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(ManifestDecode, NullReadsAsAbsentAndEmptyListsStayEmpty) {
  testing::Fixture f;
  // The first "flags" is the top-level one: keys are sorted, "compatibility" < "resourceTemplate".
  std::string text = f.manifest_json;
  // The 25 characters are the whole of "flags":["nodejs_compat"], quotes and brackets included.
  // ReplaceAll would also change the template's flags, which must stay for the check below. If the
  // text were not found, replace would throw.
  text.replace(text.find(R"("flags":["nodejs_compat"])"), 25, R"("flags":null)");
  // The local variable doesn't get in the way of the namespace of the same name, because a name
  // before :: is looked up only among namespaces and types.
  text = text::ReplaceAll(text, R"("irreversibleMigrations":[])", R"("irreversibleMigrations":null)");
  text = text::ReplaceAll(text, R"("version":"0.1.8")", R"("version":null)");
  Expected<Manifest> m = DecodeManifestStrict(text);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_FALSE(m->Compatibility.Flags.has_value());
  EXPECT_FALSE(m->Upgrade.IrreversibleMigrations.has_value());
  // A plain string has no absent state, so null leaves it empty, while the optional lists above
  // become unset.
  EXPECT_EQ(m->Version, "");
  ASSERT_TRUE(m->ResourceTemplate.Compatibility.Flags.has_value());  // only the top one changed

  m = DecodeManifestStrict(f.manifest_json);
  ASSERT_TRUE(m) << m.error().Text();
  // The fixture writes this list as [], which must stay distinct from null: the optional is set
  // and holds no entries.
  ASSERT_TRUE(m->Upgrade.IrreversibleMigrations.has_value());
  EXPECT_TRUE(m->Upgrade.IrreversibleMigrations->empty());
  ASSERT_TRUE(m->ResourceTemplate.Observability.has_value());
  // The rate is written as 1, without a fraction, and must still read into a floating-point field.
  EXPECT_EQ(m->ResourceTemplate.Observability->HeadSamplingRate, 1.0);

  // If the fixture's observability text changed, nothing would be replaced and the last check
  // would fail, because the record would still be set.
  m = DecodeManifestStrict(text::ReplaceAll(
      f.manifest_json, R"("observability":{"enabled":true,"head_sampling_rate":1,"logs":{"invocation_logs":false}})",
      R"("observability":null)"));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_FALSE(m->ResourceTemplate.Observability.has_value());
}

TEST(ManifestEncode, CompactSortedAndReadsBack) {
  Manifest m = testing::ValidManifest();
  testing::FillFiles(m, testing::ValidModules());
  // Only the top-level list gets v3, so it now differs from the template's copy. Encoding and
  // decoding don't compare the two.
  m.Migrations.push_back({"v3", std::vector<std::string>{}});  // empty class list is left out
  m.ResourceTemplate.Observability.reset();                    // absent observability is left out

  Expected<std::string> text = EncodeManifest(m);
  ASSERT_TRUE(text) << text.error().Text();
  Expected<json::Value> parsed = json::Parse(*text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*json::WriteCanonical(*parsed), *text);  // already canonical: compact, sorted keys
  // The closing brace right after the tag shows that no class list was written, not even an empty
  // one.
  EXPECT_NE(text->find(R"({"tag":"v3"})"), std::string::npos) << *text;
  EXPECT_EQ(text->find("observability"), std::string::npos);

  Expected<Manifest> back = DecodeManifestStrict(*text);
  ASSERT_TRUE(back) << back.error().Text();
  // The texts are compared, not the records: v3's empty class list is missing from the text, so
  // decoding can't tell it from one that was never set.
  EXPECT_EQ(*EncodeManifest(*back), *text);
  EXPECT_EQ(back->Files.size(), 2u);
  // Files follow the order of their paths, and "image.wasm" sorts before "index.js" because "m"
  // comes before "n".
  EXPECT_EQ(back->Files[0].Path, "image.wasm");
  // Install parameters keep the order given in ValidManifest, where "owner" is the fourth; only
  // object keys are sorted.
  EXPECT_EQ(back->ResourceTemplate.InstallParams.at(3).Source, "PLUMTIDE_CONFIG");
}

}  // namespace
}  // namespace plumtide::release
