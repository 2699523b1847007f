/*
 * Checks the built-in catalogue of MCP servers along the path from its data to a saved
 * configuration. Lookup finds an entry, Build turns it and the user's field values into a server
 * element plus secret edits, and the configuration merge and schema must accept the result. The
 * values travel in the secret edits, while the element refers to them by env: names. Orphaned
 * works from the other end, finding which of those names are no longer used once a server is
 * removed. Many expectations quote the built-in data exactly, so they must change along with it.
 */
#include "mcpcatalog/mcpcatalog.h"
#include "mcpcatalog/secret_reference_table.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "config/merge.h"
#include "config/schema.h"
#include "modelcatalog/modelcatalog.h"

namespace plumtide::mcpcatalog {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A writer error is returned in angle brackets, so a failed comparison shows the reason instead of
// dereferencing an empty result.
std::string Compact(const json::Value& v) {
  json::Writer w;
  w.Value(v);
  auto text = w.Finish();
  return text ? *text : "<" + text.error().Text() + ">";
}

// Bad text is recorded as a test failure and gives a default Value; the calling test carries on.
json::Value ParseOrDie(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// A value for every field of the entry.
std::map<std::string, std::string> Dummies(const Entry& e) {
  std::map<std::string, std::string> values;
  for (const Field& f : e.Fields) values[f.Key] = "dummy-" + f.Key;
  return values;
}

TEST(McpCatalogData, EveryEntryIsWellFormed) {
  ASSERT_TRUE(LoadBuiltin().has_value());
  const std::vector<Entry>& all = All();
  // Adding or removing a built-in entry means changing this count.
  ASSERT_EQ(all.size(), 19u);
  // Repeated calls must return the same vector, since Lookup hands out pointers into it, as the
  // loop below checks.
  EXPECT_EQ(&All(), &all);
  // Lower-case letters and digits in parts joined by single underscores: "map_cn" matches,
  // "map__cn" and "_map" do not.
  const RE2 id_form("[a-z0-9]+(_[a-z0-9]+)*");
  const RE2 origin("https://([a-z0-9-]+\\.)+[a-z]{2,}(/.*)?");
  const RE2 placeholder("\\{field:([^}]*)\\}");
  std::set<std::string> ids;
  for (const Entry& e : all) {
    SCOPED_TRACE(e.ID);
    EXPECT_TRUE(RE2::FullMatch(e.ID, id_form));
    EXPECT_TRUE(ids.insert(e.ID).second) << "duplicate id";
    EXPECT_EQ(Lookup(e.ID), &e);
    EXPECT_FALSE(e.Name.empty());
    EXPECT_FALSE(e.Category.empty());
    EXPECT_FALSE(e.Description.empty());
    EXPECT_TRUE(RE2::FullMatch(e.URL, origin)) << e.URL;
    // Built-in entries may not preset approvals for individual tools.
    EXPECT_THAT(e.AutoApprove, IsEmpty());
    EXPECT_THAT(e.RequireApproval, IsEmpty());

    // The URL's placeholders are exactly the keys of the fields placed in it.
    std::set<std::string> in_url, url_fields;
    // FindAndConsume moves rest past each match, which is what ends the loop.
    re2::StringPiece rest(e.URL);
    std::string key;
    while (RE2::FindAndConsume(&rest, placeholder, &key)) in_url.insert(key);
    for (const Field& f : e.Fields) {
      SCOPED_TRACE(f.Key);
      EXPECT_FALSE(f.Label.empty());
      EXPECT_FALSE(f.Help.empty());
      EXPECT_TRUE(RE2::FullMatch(f.HelpURL, origin)) << f.HelpURL;
      if (f.Placement == "url") {
        url_fields.insert(f.Key);
        EXPECT_TRUE(f.HeaderName.empty());
      } else {
        EXPECT_EQ(f.Placement, "header");
        EXPECT_FALSE(f.HeaderName.empty());
      }
    }
    // Equality catches both mistakes: a placeholder without a field could not be filled in, and a
    // "url" field without a placeholder would have nowhere to go. For an entry with only header
    // fields both sets are empty.
    EXPECT_EQ(in_url, url_fields);
  }
  // Lookup takes the exact id, so neither other letter case nor a prefix finds "github".
  EXPECT_EQ(Lookup("GitHub"), nullptr);
  EXPECT_EQ(Lookup("git"), nullptr);
}

// Every entry, built with dummy values, goes through the configuration merge together with the
// others, and each element on its own satisfies the configuration schema.
TEST(McpCatalogData, EveryBuiltEntryPassesMergeAndSchema) {
  // The provider and model named in ConfigJSON below have to exist in the model catalogue.
  modelcatalog::Install({modelcatalog::Provider{
      "workers-ai", "Workers AI", true, {modelcatalog::Model{"m", "M", "openai-completions", "https://w.test/v1", {}}}}});
  const std::string fingerprint(64, 'a');
  domain::Snapshot snapshot;
  snapshot.Fingerprint = fingerprint;
  snapshot.VersionID = "v-1";
  snapshot.ConfigJSON =
      R"({"schemaVersion":1,"owner":{"telegramUserIds":[7]},)"
      R"("models":{"butler":{"provider":"workers-ai","id":"m"},"task":{"provider":"workers-ai","id":"m"}}})";
  snapshot.SecretNames = {"TELEGRAM_BOT_TOKEN"};
  domain::Change change;
  // The change names the snapshot's own fingerprint as its base, so the two agree when they are
  // merged.
  change.BaseFingerprint = fingerprint;

  json::Value servers = json::Value::Array();
  for (const Entry& e : All()) {
    SCOPED_TRACE(e.ID);
    // The entry id doubles as the server name, which keeps the names distinct when all the servers
    // are merged together.
    auto built = Build(e.ID, Dummies(e), e);
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    EXPECT_EQ(built->Secrets.size(), e.Fields.size());
    // Parsed afresh on each pass, so the schema sees one server at a time and a failure points to
    // its entry.
    json::Value doc = ParseOrDie(snapshot.ConfigJSON);
    json::Value one = json::Value::Array();
    // This is a copy, because the same element is moved into the combined list further down.
    one.Push(built->Server);
    doc.Set("mcpServers", std::move(one));
    auto valid = config::ValidateValue(doc);
    EXPECT_TRUE(valid.has_value()) << valid.error().Text();
    servers.Push(std::move(built->Server));
    for (auto& edit : built->Secrets) change.Secrets.push_back(std::move(edit));
  }
  change.Patch.McpServers = Compact(servers);
  auto plan = config::Merge(change, snapshot);
  ASSERT_TRUE(plan.has_value()) << plan.error().Text();
  // Each secret edit must come through the merge, with none dropped or folded into another.
  EXPECT_EQ(plan->Secrets.size(), change.Secrets.size());
  auto merged = json::Parse(plan->ConfigJSON);
  ASSERT_TRUE(merged.has_value());
  ASSERT_NE(merged->Find("mcpServers"), nullptr);
  EXPECT_EQ(merged->Find("mcpServers")->size(), All().size());
}

TEST(McpCatalogBuild, CatalogueEntries) {
  struct Case {
    std::string_view entry, server;
    std::map<std::string, std::string> values;
    std::string_view want_server;
    std::vector<std::string> want_secrets;  // "NAME=value"
  };
  // In the first row the blanks around the token are trimmed and the entry's prefix is added, so "
  // t  " is stored as "Bearer t" and the header holds only env:MCP_GH_TOKEN. In the second the
  // value goes into the URL as a {env:...} placeholder named after the server, not the entry, and
  // the value for "unused" is ignored because no field has that key. The third needs no values, so
  // it has no headers member and no secrets.
  const Case cases[] = {
      {"github", "gh", {{"token", "  t  "}},
       R"({"name":"gh","url":"https://api.githubcopilot.com/mcp/","description":"GitHub：仓库、issue、PR 与代码检索",)"
       R"("catalogId":"github","oauth":false,"approvalPolicy":"writes","autoApprove":[],"requireApproval":[],)"
       R"("headers":{"Authorization":"env:MCP_GH_TOKEN"}})",
       {"MCP_GH_TOKEN=Bearer t"}},
      {"amap", "map_cn", {{"key", "k1"}, {"unused", "x"}},
       R"({"name":"map_cn","url":"https://mcp.amap.com/sse?key={env:MCP_MAP_CN_KEY}","description":"高德地图：地理编码、路线与周边搜索",)"
       R"("catalogId":"amap","oauth":false,"approvalPolicy":"writes","autoApprove":[],"requireApproval":[]})",
       {"MCP_MAP_CN_KEY=k1"}},
      {"tavily", "search", {},
       R"({"name":"search","url":"https://mcp.tavily.com/mcp","description":"Tavily：面向 AI 的联网搜索、抓取与研究",)"
       R"("catalogId":"tavily","oauth":true,"approvalPolicy":"writes","autoApprove":[],"requireApproval":[]})",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const Entry* e = Lookup(c.entry);
    ASSERT_NE(e, nullptr);
    auto built = Build(c.server, c.values, *e);
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    // Compared as text, so the order of members counts as well as their values.
    EXPECT_EQ(Compact(built->Server), c.want_server);
    std::vector<std::string> secrets;
    for (const auto& s : built->Secrets) {
      EXPECT_EQ(s.Operation, "replace");
      secrets.push_back(s.Name + "=" + s.Value());
    }
    EXPECT_EQ(secrets, c.want_secrets);
  }
}

TEST(McpCatalogBuild, Failures) {
  // HeaderName is left out on purpose, so a header field has nowhere to put its value.
  Entry header{.ID = "h", .Name = "H", .URL = "https://h.example/mcp"};
  header.Fields = {Field{.Key = "token", .Label = "令牌", .Placement = "header"}};
  Entry odd = header;
  odd.Fields[0].Placement = "query";
  // The URL asks for two fields but only "a" is defined, so {field:b} is still there after
  // substitution.
  Entry unresolved{.ID = "u", .Name = "U", .URL = "https://u.example/?a={field:a}&b={field:b}"};
  unresolved.Fields = {Field{.Key = "a", .Label = "A", .Placement = "url"}};
  struct Case {
    std::string_view name;
    const Entry* entry;
    std::map<std::string, std::string> values;
    std::string_view want;
  };
  // A value of only blanks counts as missing, and both give a message for the user with the
  // entry's name and field label. The other rows are mistakes in the entry itself and name its id.
  // Their messages are matched exactly, so the supplied "secret-value" cannot appear in them.
  const Case cases[] = {
      {"blank value", Lookup("baidu"), {{"ak", " \t "}}, "百度地图：请填写服务端 AK"},
      {"missing value", Lookup("zapier"), {}, "Zapier：请填写连接令牌"},
      {"header field without a header name", &header, {{"token", "secret-value"}},
       R"(mcpcatalog: entry "h" field "token" has no header name)"},
      {"unsupported placement", &odd, {{"token", "secret-value"}},
       R"(mcpcatalog: entry "h" field "token" has unsupported placement "query")"},
      {"placeholder without a field", &unresolved, {{"a", "secret-value"}},
       R"(mcpcatalog: entry "u" has an unresolved field placeholder)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lookup returns null for an id that is no longer in the catalogue, and the entry is
    // dereferenced next.
    ASSERT_NE(c.entry, nullptr);
    auto built = Build("srv", c.values, *c.entry);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().Text(), c.want);
  }
}

TEST(McpCatalog, SecretName) {
  EXPECT_EQ(SecretName("gh", "token"), "MCP_GH_TOKEN");
  // Server name and field key are upper-cased and joined after MCP_, so "Map_cn2" with "ak" gives
  // MCP_MAP_CN2_AK.
  EXPECT_EQ(SecretName("Map_cn2", "ak"), "MCP_MAP_CN2_AK");
}

TEST(McpCatalog, SecretReferencesReadWhatTheBotResolves) {
  for (const testing::SecretReferenceCase& c : testing::kSecretReferenceCases) {
    EXPECT_EQ(SecretReferences(c.text), c.names) << c.text;
  }
}

TEST(McpCatalog, Orphaned) {
  // Holds three references, two in the URL and one as a whole header value. The plain text header
  // and the numeric one contribute nothing.
  const json::Value removed = ParseOrDie(
      R"({"name":"a","url":"https://a.example/?k={env:MCP_A_KEY}&z={env:MCP_A_Z}",)"
      R"("headers":{"Authorization":"env:MCP_A_TOKEN","X-Plain":"Bearer x","X-N":7}})");
  struct Case {
    std::string_view name;
    std::vector<std::string_view> remaining;
    std::vector<std::string> want;
  };
  // The wanted names are in alphabetical order, not the order of appearance: MCP_A_Z is in the URL
  // but follows MCP_A_TOKEN from the headers. A name drops out when any remaining server refers to
  // it. In the fourth row the numeric URL is skipped, "x env:MCP_A_TOKEN" does not count, and
  // {env:MCP_A_KEY} inside a header does, so only MCP_A_KEY is kept.
  const Case cases[] = {
      {"nothing remains", {}, {"MCP_A_KEY", "MCP_A_TOKEN", "MCP_A_Z"}},
      {"a URL reference keeps its secret",
       {R"({"name":"b","url":"https://b.example/{env:MCP_A_KEY}"})",
        R"({"name":"c","url":"https://c.example/","headers":{"X":"env:MCP_A_Z"}})"},
       {"MCP_A_TOKEN"}},
      {"a header with a trailing blank is not a reference",
       {R"({"name":"b","url":"https://b.example/","headers":{"Authorization":"env:MCP_A_TOKEN "}})"},
       {"MCP_A_KEY", "MCP_A_TOKEN", "MCP_A_Z"}},
      {"a whole-value reference inside other text is not one, a placeholder inside a header is",
       {R"({"name":"b","url":7,"headers":{"A":"x env:MCP_A_TOKEN","B":"Bearer {env:MCP_A_KEY}"}})"},
       {"MCP_A_TOKEN", "MCP_A_Z"}},
      {"a whole-value reference as the URL",
       {R"({"name":"b","url":"env:MCP_A_Z"})"},
       {"MCP_A_KEY", "MCP_A_TOKEN"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json::Value> remaining;
    for (std::string_view r : c.remaining) remaining.push_back(ParseOrDie(r));
    EXPECT_EQ(Orphaned(removed, remaining), c.want);
  }
  const json::Value plain = ParseOrDie(R"({"name":"p","url":"https://p.example/"})");
  // A server without references leaves nothing to clean up, even when it was the last one.
  EXPECT_THAT(Orphaned(plain, {}), IsEmpty());
}

TEST(McpCatalog, ParseCatalogReadsAndRejects) {
  // The unknown member "other" is ignored, and members left out of the entry, such as its
  // category, do not make it fail.
  auto parsed = ParseCatalog(
      R"({"schemaVersion":1,"other":1,"entries":[{"id":"x","name":"X","url":"https://x.example",)"
      R"("oauth":true,"fields":[{"key":"k","placement":"url"}],"autoApprove":["read"]}]})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_TRUE((*parsed)[0].OAuth);
  EXPECT_THAT((*parsed)[0].AutoApprove, ElementsAre("read"));
  ASSERT_EQ((*parsed)[0].Fields.size(), 1u);
  EXPECT_EQ((*parsed)[0].Fields[0].Placement, "url");
  // Wrong shapes are refused rather than read as empty: an array at the top level, an object for
  // entries, and a string where oauth needs a boolean.
  for (std::string_view bad : {"", "[]", R"({"entries":{}})", R"({"entries":[{"oauth":"yes"}]})"}) {
    EXPECT_FALSE(ParseCatalog(bad).has_value()) << bad;
  }
}

TEST(McpCatalog, WriteJSONLeavesOutEmptyMembers) {
  json::Writer w;
  WriteJSON(w, *Lookup("github"));
  auto text = w.Finish();
  ASSERT_TRUE(text.has_value());
  // A false oauth is still written, while the approval lists, empty for this entry, are left out.
  EXPECT_EQ(*text,
            R"({"id":"github","name":"GitHub","category":"开发","description":"GitHub：仓库、issue、PR 与代码检索",)"
            R"("url":"https://api.githubcopilot.com/mcp/","oauth":false,"fields":[{"key":"token",)"
            R"("label":"Personal Access Token","help":"GitHub 个人访问令牌，需包含要访问的仓库与组织权限。",)"
            R"("helpUrl":"https://github.com/settings/personal-access-tokens","placement":"header",)"
            R"("headerName":"Authorization","prefix":"Bearer "}]})");
  json::Writer w2;
  WriteJSON(w2, *Lookup("deepwiki"));
  auto text2 = w2.Finish();
  ASSERT_TRUE(text2.has_value());
  // The quoted member names must be absent altogether, not present with an empty value.
  EXPECT_EQ(text2->find("headerName"), std::string::npos);
  EXPECT_EQ(text2->find("autoApprove"), std::string::npos);
}

}  // namespace
}  // namespace plumtide::mcpcatalog
