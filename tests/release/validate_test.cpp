/*
 * Checks ValidateManifest, CheckRelativePath and PathComparisonKey against the exact results they
 * give. Check builds a valid manifest with its modules, fills the file list, lets a case change
 * something and validates the pair; an empty text stands for success. Some changes break more than
 * one rule, so the expected text also fixes which check comes first, and moving a check in the
 * validator can fail a case though the rule still holds. Several cases edit fixture entries by
 * index and so depend on their order there.
 */
#include "release/validate.h"

#include <gtest/gtest.h>

#include <functional>

#include "release/fixture.h"

namespace plumtide::release {
namespace {

using testing::FillFiles;

struct Case {
  const char* name;
  std::function<void(Manifest&, ModuleMap&)> edit;
  std::string want;  // empty: passes
};

// Every case changes one thing of a valid manifest (files filled from its modules).
std::string Check(const Case& c) {
  Manifest m = testing::ValidManifest();
  ModuleMap modules = testing::ValidModules();
  // The list is filled before the edit, so an edit that changes modules leaves it stale. Cases
  // that want the two to agree call FillFiles again.
  FillFiles(m, modules);
  c.edit(m, modules);
  Status st = ValidateManifest(m, modules);
  return st ? "" : st.error().Text();
}

void RunCases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(Check(c), c.want) << c.name;
}

// Adds a module and refills the file list.
auto WithModule(std::string path, std::string bytes = "x") {
  return [path, bytes](Manifest& m, ModuleMap& mods) {
    mods[path] = bytes;
    FillFiles(m, mods);
  };
}

// A value held by both the manifest and its template is changed in both when the case is about the
// value, and in one when it is about the mismatch. "2026-02-30" is set in the manifest alone, yet
// its format is what gets reported, so that check comes before the comparison; "2026-11-02" is a
// real date and reaches the comparison. minFromVersion is held against "0.1.8": equal passes,
// "0.2.0" is too new, and "latest" cannot be compared.
TEST(ValidateManifest, TopLevel) {
  RunCases({
      {"valid", [](Manifest&, ModuleMap&) {}, ""},
      {"manifest version", [](Manifest& m, ModuleMap&) { m.ManifestVersion = 2; },
       "release: unsupported manifest version: 2"},
      {"empty key id", [](Manifest& m, ModuleMap&) { m.KeyID.clear(); }, "release: manifest keyId is empty"},
      {"empty version", [](Manifest& m, ModuleMap&) { m.Version.clear(); }, "release: manifest version is empty"},
      {"config schema version", [](Manifest& m, ModuleMap&) { m.ConfigSchemaVersion = 0; },
       "release: unsupported config schema version: 0"},
      {"negative compressed size", [](Manifest& m, ModuleMap&) { m.CompressedSize = -1; },
       "release: compressedSize is negative"},
      {"compressed size at the limit", [](Manifest& m, ModuleMap&) { m.CompressedSize = 3000000; }, ""},
      {"compressed size above the limit", [](Manifest& m, ModuleMap&) { m.CompressedSize = 3000001; },
       "release: compressedSize 3000001 exceeds the 3000000 byte free-plan limit"},
      {"not a calendar date", [](Manifest& m, ModuleMap&) { m.Compatibility.Date = "2026-02-30"; },
       R"(release: compatibility date "2026-02-30" is not YYYY-MM-DD)"},
      {"leap day", [](Manifest& m, ModuleMap&) {
         // 2028 is a leap year, so February 29 exists. Both dates change, or the settings would no
         // longer match the template.
         m.Compatibility.Date = m.ResourceTemplate.Compatibility.Date = "2028-02-29";
       }, ""},
      {"short month", [](Manifest& m, ModuleMap&) { m.Compatibility.Date = "2026-1-01"; },
       R"(release: compatibility date "2026-1-01" is not YYYY-MM-DD)"},
      {"flags null", [](Manifest& m, ModuleMap&) { m.Compatibility.Flags.reset(); },
       "release: compatibility flags are missing or null"},
      {"flags empty in both places", [](Manifest& m, ModuleMap&) {
         // emplace() gives a list that is present and empty, which passes, while reset() gives
         // null, which is an error. The validator must keep the two apart.
         m.Compatibility.Flags.emplace();
         m.ResourceTemplate.Compatibility.Flags.emplace();
       }, ""},
      {"entrypoint differs", [](Manifest& m, ModuleMap&) { m.Entrypoint = "image.wasm"; },
       "release: entrypoint does not match the resource template"},
      {"flags differ", [](Manifest& m, ModuleMap&) { m.Compatibility.Flags.emplace(); },
       "release: compatibility settings do not match the resource template"},
      {"date differs", [](Manifest& m, ModuleMap&) { m.Compatibility.Date = "2026-11-02"; },
       "release: compatibility settings do not match the resource template"},
      {"migration classes absent vs empty", [](Manifest& m, ModuleMap&) {
         // A migration without a class list differs from one with an empty list. A comparison that
         // read null as empty would miss this.
         m.Migrations.push_back({"v3", std::nullopt});
         m.ResourceTemplate.Migrations.push_back({"v3", std::vector<std::string>{}});
       }, "release: migration history does not match the resource template"},
      {"migrations in another order", [](Manifest& m, ModuleMap&) { std::swap(m.Migrations[0], m.Migrations[1]); },
       "release: migration history does not match the resource template"},
      {"empty tag", [](Manifest& m, ModuleMap&) { m.Migrations[1].Tag = m.ResourceTemplate.Migrations[1].Tag = ""; },
       "release: migration has an empty tag"},
      {"duplicate tag", [](Manifest& m, ModuleMap&) {
         // Changing both histories keeps them equal, so the duplicate check is what answers.
         m.Migrations[1].Tag = m.ResourceTemplate.Migrations[1].Tag = "v1";
       }, R"(release: duplicate migration tag "v1")"},
      {"irreversible migration known", [](Manifest& m, ModuleMap&) { m.Upgrade.IrreversibleMigrations = {{"v2"}}; }, ""},
      {"irreversible migration unknown", [](Manifest& m, ModuleMap&) { m.Upgrade.IrreversibleMigrations = {{"v9"}}; },
       R"(release: irreversible migration "v9" is not in the migration history)"},
      {"empty minFromVersion", [](Manifest& m, ModuleMap&) { m.Upgrade.MinFromVersion.clear(); },
       "release: upgrade.minFromVersion is empty"},
      {"minFromVersion equal", [](Manifest& m, ModuleMap&) { m.Upgrade.MinFromVersion = "0.1.8"; }, ""},
      {"minFromVersion newer", [](Manifest& m, ModuleMap&) { m.Upgrade.MinFromVersion = "0.2.0"; },
       R"(release: upgrade.minFromVersion "0.2.0" is newer than release version "0.1.8")"},
      {"minFromVersion not a version", [](Manifest& m, ModuleMap&) { m.Upgrade.MinFromVersion = "latest"; },
       R"(release: upgrade.minFromVersion "latest" is not comparable with release version "0.1.8")"},
      {"irreversible migrations absent", [](Manifest& m, ModuleMap&) { m.Upgrade.IrreversibleMigrations.reset(); },
       "release: upgrade.irreversibleMigrations is missing or null"},
  });
}

// These cases change the template and leave the manifest as it was. A cleared entrypoint or
// history also differs from the manifest, but the template's own error is expected, so the
// template is checked before the two are compared.
TEST(ValidateManifest, ResourceTemplate) {
  using T = ResourceTemplate;
  auto tmpl = [](std::function<void(T&)> f) {
    return [f](Manifest& m, ModuleMap&) { f(m.ResourceTemplate); };
  };
  // Durable Object classes are tied both ways: "GhostDO" is in a migration without a binding,
  // "BotDO" is bound without a migration, and both fail. Class names must be unique, but binding
  // names need not be. Secret names may not be empty, while the list of secret patterns may. An R2
  // or variable parameterKey must be the key of an install parameter, which is why "bucket" and
  // "URL" fail. InstallParams[3] has to be the owner entry and the first one workerName, or two
  // cases change the wrong entry.
  RunCases({
      {"schema version", tmpl([](T& t) { t.SchemaVersion = 2; }),
       "release: unsupported resource template schema version 2"},
      {"empty entrypoint", tmpl([](T& t) { t.Entrypoint.clear(); }), "release: resource template entrypoint is empty"},
      {"entrypoint breaks the path rules", tmpl([](T& t) { t.Entrypoint = "../index.js"; }),
       "release: resource template entrypoint: path contains a dot or parent segment"},
      {"template flags null", tmpl([](T& t) { t.Compatibility.Flags.reset(); }),
       "release: compatibility flags are missing or null"},
      {"no migrations", tmpl([](T& t) { t.Migrations.clear(); }),
       "release: resource template migration history is empty"},
      {"empty class name", tmpl([](T& t) { t.DurableObjects[1].ClassName.clear(); }),
       "release: resource template contains an empty Durable Object binding"},
      {"duplicate class", tmpl([](T& t) { t.DurableObjects.push_back({"OTHER", "TaskDO"}); }),
       R"(release: duplicate Durable Object class "TaskDO")"},
      {"repeated binding name is allowed", tmpl([](T& t) { t.DurableObjects[1].Name = "BUTLER"; }), ""},
      {"migration with an empty class", tmpl([](T& t) { t.Migrations[1].NewSQLiteClasses->push_back(""); }),
       "release: migration contains an empty Durable Object class"},
      {"migration of an unbound class", tmpl([](T& t) { t.Migrations[1].NewSQLiteClasses->push_back("GhostDO"); }),
       R"(release: migration references unknown Durable Object class "GhostDO")"},
      {"bound class without migration", tmpl([](T& t) { t.DurableObjects.push_back({"BOT", "BotDO"}); }),
       R"(release: Durable Object class "BotDO" has no migration entry)"},
      {"version metadata", tmpl([](T& t) { t.VersionMetadata.Name.clear(); }),
       "release: resource template version metadata binding is empty"},
      {"config binding name", tmpl([](T& t) { t.ConfigBinding.Name.clear(); }),
       "release: resource template config binding is empty"},
      {"config binding type", tmpl([](T& t) { t.ConfigBinding.Type = "text"; }),
       R"(release: resource template config binding type "text" is not json)"},
      {"config binding schema", tmpl([](T& t) { t.ConfigBinding.SchemaVersion = 3; }),
       "release: resource template config binding schema version 3 is not supported"},
      {"no secret names", tmpl([](T& t) { t.SecretNames.clear(); }),
       "release: resource template secret names are empty"},
      {"empty secret name", tmpl([](T& t) { t.SecretNames.push_back(""); }),
       "release: resource template secret names contain an empty name"},
      {"duplicate secret name", tmpl([](T& t) { t.SecretNames.push_back("ADMIN_TOKEN"); }),
       R"(release: resource template secret names contain duplicate "ADMIN_TOKEN")"},
      {"bad secret pattern", tmpl([](T& t) { t.SecretNamePatterns.push_back("^MCP_(["); }),
       R"(release: resource template secret name pattern "^MCP_([" is invalid: missing ]: [)"},
      {"no secret patterns", tmpl([](T& t) { t.SecretNamePatterns.clear(); }), ""},
      {"no plain variables", tmpl([](T& t) { t.PlainVars.clear(); }),
       "release: resource template plain variable names are empty"},
      {"duplicate plain variable", tmpl([](T& t) { t.PlainVars.push_back("ACTIVE_CHANNEL"); }),
       R"(release: resource template plain variable names contain duplicate "ACTIVE_CHANNEL")"},
      {"PUBLIC_BASE_URL missing", tmpl([](T& t) { t.PlainVars = {"ACTIVE_CHANNEL"}; }),
       "release: resource template plain variables must include PUBLIC_BASE_URL"},
      {"no crons", tmpl([](T& t) { t.Crons.clear(); }), "release: resource template cron list is empty"},
      {"blank cron", tmpl([](T& t) { t.Crons.push_back(" \t"); }), "release: resource template contains an empty cron"},
      {"empty install parameter", tmpl([](T& t) { t.InstallParams.push_back({"extra", ""}); }),
       "release: resource template contains an empty install parameter"},
      {"owner from the user", tmpl([](T& t) { t.InstallParams[3].Source = "user"; }),
       "release: owner install parameter must come from PLUMTIDE_CONFIG"},
      {"repeated install parameter", tmpl([](T& t) { t.InstallParams.push_back({"workerName", "user"}); }), ""},
      {"missing install parameter", tmpl([](T& t) { t.InstallParams.erase(t.InstallParams.begin()); }),
       R"(release: resource template is missing install parameter "workerName")"},
      {"empty AI binding", tmpl([](T& t) { t.AIBindings[0].Name.clear(); }),
       "release: resource template contains an empty AI binding"},
      {"empty R2 binding", tmpl([](T& t) { t.R2Buckets[0].ParameterKey.clear(); }),
       "release: resource template contains an empty R2 binding"},
      {"R2 binding from no parameter", tmpl([](T& t) { t.R2Buckets[0].ParameterKey = "bucket"; }),
       R"(release: R2 binding parameterKey "bucket" is not an install parameter)"},
      {"empty variable binding", tmpl([](T& t) { t.Vars[0].Name.clear(); }),
       "release: resource template contains an empty variable binding"},
      {"variable from no parameter", tmpl([](T& t) { t.Vars[0].ParameterKey = "URL"; }),
       R"(release: variable parameterKey "URL" is not an install parameter)"},
  });
}

// Modules of exactly the given sizes, made once: the size bounds need real bytes to pass.
const ModuleMap& BigModules() {
  static const ModuleMap mods = [] {
    ModuleMap m = testing::ValidModules();
    // The sizes meet both bounds exactly. rest starts at 67108864 - 33554432 = 33554432 and loses
    // the bytes of the small modules, so big.bin stays below the per-file bound. Adding huge.bin
    // at 33554432 brings the sum of all modules to 67108864.
    int64_t rest = kMaxTotalSize - kMaxFileSize;
    for (const auto& [path, bytes] : m) rest -= static_cast<int64_t>(bytes.size());
    m["big.bin"] = std::string(static_cast<size_t>(rest), 'b');
    m["huge.bin"] = std::string(static_cast<size_t>(kMaxFileSize), 'h');
    return m;
  }();
  return mods;
}

const std::vector<FileEntry>& BigFiles() {
  // Filling the list hashes all of the module bytes, so the entries are kept and copied into each
  // case that needs them. The manifest here just carries the list.
  static const std::vector<FileEntry> files = [] {
    Manifest m;
    FillFiles(m, BigModules());
    return m.Files;
  }();
  return files;
}

TEST(ValidateManifest, Files) {
  // Replaces the modules and the list together, so that they still agree and a case can push one
  // size over its bound.
  auto use_big = [](Manifest& m, ModuleMap& mods) {
    mods = BigModules();
    m.Files = BigFiles();
  };
  // Finds the entry by path, so a case does not depend on its position. An unknown path fails the
  // test; the first entry is then returned because the function must return a reference, so the
  // list must not be empty.
  auto file = [](Manifest& m, std::string_view path) -> FileEntry& {
    for (FileEntry& f : m.Files) {
      if (f.Path == path) return f;
    }
    ADD_FAILURE() << "no file " << path;
    return m.Files[0];
  };
  // A digest has 64 hex digits, and pop_back leaves 63, which is invalid. The size case declares
  // one byte less, and its text is built from the fixture's real size. The digest case flips the
  // lowest bit of the last byte, so the length stays right and the hash is what differs.
  RunCases({
      {"no files", [](Manifest& m, ModuleMap&) { m.Files.clear(); }, "release: manifest lists no files"},
      {"more modules than files", [](Manifest&, ModuleMap& mods) { mods["extra.js"] = "x"; },
       "release: file map has 3 entries, manifest lists 2"},
      {"case collision before the sort check", [](Manifest& m, ModuleMap& mods) {
         // The extra module makes a list of three, and the first two entries are renamed. "A.js"
         // sorts before "a.js" by bytes, 0x41 before 0x61, so this pair is in order and collides
         // through the lower-cased key.
         mods["b.js"] = "x";
         FillFiles(m, mods);
         m.Files[0].Path = "A.js";
         m.Files[1].Path = "a.js";
       }, R"(release: files "A.js" and "a.js" collide after NFC/lowercase normalization)"},
      {"NFC collision", [](Manifest& m, ModuleMap& mods) {
         mods["b.js"] = "x";
         FillFiles(m, mods);
         // Both names show the same text: one has é as U+00E9, the other as e plus the combining
         // accent U+0301. By bytes the first is greater (0xC3 after 0x65), so the list is also
         // unsorted, and both names break the character rule. The collision must be reported ahead
         // of those.
         m.Files[0].Path = "caf\xc3\xa9.js";
         m.Files[1].Path = "cafe\xcc\x81.js";
       }, "release: files \"caf\xc3\xa9.js\" and \"cafe\xcc\x81.js\" collide after NFC/lowercase normalization"},
      {"not sorted", [](Manifest& m, ModuleMap& mods) {
         mods["a.js"] = "a";
         mods["b.js"] = "b";
         FillFiles(m, mods);
         // After the swap b.js stands before a.js, and the error names a.js, the entry that is not
         // greater than the one before it.
         std::swap(m.Files[0], m.Files[1]);
       }, R"(release: files are not strictly sorted or contain duplicate path "a.js")"},
      {"path rule", WithModule("Con.js"),
       R"(release: file "Con.js": path segment "Con.js" is a reserved Windows device name)"},
      {"nested module", WithModule("lib/util-1.0+x_y.js"), ""},
      {"negative size", [&](Manifest& m, ModuleMap&) { file(m, "index.js").Size = -1; },
       R"(release: file "index.js" has negative size)"},
      {"sizes at the bounds", use_big, ""},
      {"file above the per-file bound", [&](Manifest& m, ModuleMap& mods) {
         use_big(m, mods);
         // The declared size becomes 33554433, one above the bound, while the bytes stay as they
         // were. The bound has to answer before the size comparison.
         file(m, "huge.bin").Size += 1;
       }, R"(release: file "huge.bin" is 33554433 bytes, uncompressed per-file sanity bound is 33554432)"},
      {"total above the bound, at the crossing file", [&](Manifest& m, ModuleMap& mods) {
         use_big(m, mods);
         // The declared sizes now add up to 67108865. The running sum crosses the bound at the
         // last file that adds to it, here index.js, so a non-empty module sorted after it would
         // change the expected name.
         file(m, "index.js").Size += 1;
       }, R"(release: package exceeds the 67108864 byte uncompressed total sanity bound at file "index.js")"},
      {"short digest", [&](Manifest& m, ModuleMap&) { file(m, "index.js").SHA256.pop_back(); },
       R"(release: file "index.js" has an invalid sha256)"},
      {"upper-case digest", [&](Manifest& m, ModuleMap&) {
         // Digests are compared without regard to case, so the same one in capitals passes.
         for (char& c : file(m, "index.js").SHA256) c = static_cast<char>(std::toupper(c));
       }, ""},
      {"listed file not in the package", [&](Manifest& m, ModuleMap&) { file(m, "index.js").Path = "main.js"; },
       R"(release: manifest file "main.js" is missing from the package)"},
      {"size differs", [&](Manifest& m, ModuleMap&) { file(m, "index.js").Size -= 1; },
       std::string(R"(release: file "index.js" size is )") +
           std::to_string(testing::ValidModules().at("index.js").size()) + ", manifest says " +
           std::to_string(testing::ValidModules().at("index.js").size() - 1)},
      {"digest differs", [](Manifest&, ModuleMap& mods) { mods["index.js"].back() ^= 1; },
       R"(release: file "index.js" sha256 does not match)"},
      {"entrypoint not listed", [](Manifest& m, ModuleMap& mods) {
         // The refilled list agrees with the modules, so nothing but the entrypoint, still
         // "index.js", is wrong.
         mods.erase("index.js");
         mods["main.js"] = "x";
         FillFiles(m, mods);
       }, R"(release: entrypoint "index.js" is not listed exactly once)"},
  });
}

// A path may break several rules, and the order of the checks decides the text: "\\share" is
// reported as absolute, not for its backslash, and "a\x01.js" for its control character, not its
// segment. Device names match without regard to case and against the whole part before the dot, so
// "Con.js" fails while "console.js" passes; "com0.js" is not reserved. "dir/" fails because it
// ends in an empty segment.
TEST(CheckRelativePath, Rules) {
  struct PathCase {
    std::string path;
    std::string want;
  };
  const PathCase cases[] = {
      {"a/b-1.0+x_y.js", ""},
      {"dir/@scope/mod.js", ""},
      {"", "path is empty"},
      {"a\x01.js", "path contains a control character"},
      {"a\x7f.js", "path contains a control character"},
      {"/etc/passwd", "absolute path is not allowed"},
      {"\\share", "absolute path is not allowed"},
      {"a\\b.js", "backslash separators are not allowed"},
      {"x:y", "colon is not allowed in a portable path"},
      {"a//b", "path contains an empty segment"},
      {"dir/", "path contains an empty segment"},
      {"a/../b", "path contains a dot or parent segment"},
      {"./a", "path contains a dot or parent segment"},
      {"a b.js", R"(path segment "a b.js" must match [A-Za-z0-9._@+-])"},
      {"caf\xc3\xa9.js", "path segment \"café.js\" must match [A-Za-z0-9._@+-]"},
      {"name.", "path segment has a trailing dot or space"},
      {"Con.js", R"(path segment "Con.js" is a reserved Windows device name)"},
      {"lpt1", R"(path segment "lpt1" is a reserved Windows device name)"},
      {"dir/NUL", R"(path segment "NUL" is a reserved Windows device name)"},
      {"console.js", ""},
      {"com0.js", ""},
  };
  for (const PathCase& c : cases) {
    Status st = CheckRelativePath(c.path);
    EXPECT_EQ(st ? "" : st.error().Text(), c.want) << c.path;
  }
}

TEST(PathComparisonKey, NormalisesAndLowerCases) {
  EXPECT_EQ(PathComparisonKey("Lib/Index.JS"), "lib/index.js");
  // e plus U+0301 composes to é, and É lower-cases to é, so both sides give the same key.
  EXPECT_EQ(PathComparisonKey("cafe\xcc\x81"), PathComparisonKey("CAF\xc3\x89"));
  EXPECT_EQ(PathComparisonKey("a\xff"), "a\xef\xbf\xbd");  // invalid UTF-8 reads as U+FFFD
}

}  // namespace
}  // namespace plumtide::release
