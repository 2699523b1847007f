/*
 * Drives Merge, which joins a Change to the Snapshot it was based on and gives a plan with the
 * canonical configuration text, or a coded error. The fixture sets up a catalog, a live document
 * and matching fingerprints; a test then alters the snapshot, patch, edits or references and calls
 * Merge, often through Run(), which turns the outcome into one string. The tests go from the early
 * checks to the base document, the patch lists, the references, and the schema and model checks on
 * the merged result. Expected documents have sorted member names and no spaces, as canonical text
 * does.
 */
#include "config/merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modelcatalog/modelcatalog.h"

namespace plumtide::config {
namespace {

using ::testing::HasSubstr;
using domain::NewSecretEdit;

// SetUp puts this value on both sides, so the conflict check passes unless a test changes one of
// them.
constexpr std::string_view kFingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A live configuration that passes the schema and the strict model check.
constexpr std::string_view kLive =
    R"({"schemaVersion":1,"owner":{"telegramUserIds":[7],"note":"kept"},)"
    R"("models":{"butler":{"provider":"workers-ai","id":"m"},"task":{"provider":"workers-ai","id":"m"}},)"
    R"("mcpServers":[{"name":"search","url":"https://mcp.example/","headers":{"Authorization":"Bearer abc","X-N":"1"}}]})";

class MergeTest : public ::testing::Test {
 protected:
  // Assigns the members named here and leaves the rest of change alone, so a table that calls it
  // again has to clear change itself.
  void SetUp() override {
    // Merge checks the roles against this catalog, so it must be installed first. A provider or
    // model id used by a document that should pass has to be listed here or among that document's
    // custom providers.
    modelcatalog::Install({
        modelcatalog::Provider{"workers-ai", "Workers AI", true, {modelcatalog::Model{"m", "M", "openai-completions", "https://w.test/v1", {}}}},
        modelcatalog::Provider{"openai", "OpenAI", false, {modelcatalog::Model{"gpt", "GPT", "openai-responses", "https://o.test/v1", {}}}},
    });
    snapshot.Fingerprint = std::string(kFingerprint);
    snapshot.VersionID = "v-1";
    snapshot.ConfigJSON = std::string(kLive);
    snapshot.SecretNames = {"TELEGRAM_BOT_TOKEN"};
    change.BaseFingerprint = std::string(kFingerprint);
  }

  // The merged configuration, or the failure's "CODE: message" text prefixed with "error: ".
  std::string Run() {
    auto plan = Merge(change, snapshot);
    if (!plan) {
      // Merge is expected to refuse with coded errors alone, so an uncoded one fails the test even
      // if its text matches the row.
      EXPECT_NE(As<domain::CodedError>(plan.error()), nullptr) << plan.error().Text();
      return "error: " + plan.error().Text();
    }
    return plan->ConfigJSON;
  }

  domain::Snapshot snapshot;
  domain::Change change;
};

TEST_F(MergeTest, EarlyChecksRunInOrder) {
  struct Case {
    std::string_view name;
    std::function<void(domain::Change&, domain::Snapshot&)> arrange;
    std::string_view want;
  };
  // Rows with two or more faults expect the message of the check that runs first. They put the
  // fingerprint ahead of the rest, secret edits ahead of references, references ahead of variables
  // and variables ahead of the live document. Two empty fingerprints are equal and still conflict,
  // because an empty one identifies no configuration.
  const Case cases[] = {
      {"older fingerprint wins over every other fault",
       [](auto& c, auto& s) {
         c.BaseFingerprint = "old";
         s.VersionID = "";
         c.Patch.ButlerModel = "null";
         c.Secrets = std::vector{NewSecretEdit("", "keep", "")};
       },
       "error: CONFIG_CONFLICT: the configuration changed since it was read; refresh before publishing"},
      {"an empty snapshot fingerprint always conflicts",
       [](auto& c, auto& s) { c.BaseFingerprint = s.Fingerprint = ""; },
       "error: CONFIG_CONFLICT: the configuration changed since it was read; refresh before publishing"},
      {"no active version",
       [](auto&, auto& s) { s.VersionID = ""; },
       "error: NO_ACTIVE_VERSION: the deployment has no version receiving traffic; refresh after a deployment is active"},
      {"secret edits before references",
       [](auto& c, auto&) {
         // Both lines are faulty: the name is not declared by the template, and the reference
         // points at a url instead of a header value.
         c.Secrets = std::vector{NewSecretEdit("OPENAI_API_KEY", "replace", "sk")};
         c.References = {{"/mcpServers/0/url", "env:MCP_X"}};
       },
       "error: INVALID_SECRET_EDIT: secret \"OPENAI_API_KEY\" is not declared by the release template"},
      {"references before variables",
       [](auto& c, auto&) {
         c.References = {{"/mcpServers/0/url", "env:MCP_X"}};
         c.Vars = {{"DEBUG", "1"}};
       },
       "error: INVALID_SECRET_EDIT: configuration references may only rewrite MCP header values"},
      {"variables before the live document",
       [](auto& c, auto& s) {
         c.Vars = {{"DEBUG", "1"}};
         // Text that cannot be parsed, so an error about the variable shows that the live document
         // had not yet been read.
         s.ConfigJSON = "{";
       },
       "error: INVALID_VAR: plain variable \"DEBUG\" is not declared by the release template"},
      {"a secret named only by a reference of the change may be edited",
       [](auto& c, auto&) {
         // The pair belongs together: the reference writes env:MCP_SEARCH_AUTHORIZATION into the
         // header, and is refused unless the same change has a replace edit for that name.
         c.Secrets = std::vector{NewSecretEdit("MCP_SEARCH_AUTHORIZATION", "replace", "Bearer abc")};
         c.References = {{"/mcpServers/0/headers/Authorization", "env:MCP_SEARCH_AUTHORIZATION"}};
       },
       ""},
  };
  for (const Case& c : cases) {
    // gtest calls SetUp once for the whole test, so it is repeated here to undo what the last row
    // did to the snapshot, such as an empty VersionID.
    SetUp();
    change = {};
    // Clearing change also wiped the fingerprint that SetUp had stored; without it each row would
    // end in a conflict.
    change.BaseFingerprint = std::string(kFingerprint);
    c.arrange(change, snapshot);
    std::string got = Run();
    // An empty want asks for success alone; the merged text is not compared.
    if (c.want.empty()) {
      EXPECT_FALSE(got.starts_with("error: ")) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST_F(MergeTest, BaseDocumentForms) {
  // Neither the live text nor the patch gives mcpServers or schemaVersion, so the empty list and
  // the 1 here are filled in by the merge.
  const std::string full_patch_result =
      R"({"mcpServers":[],"models":{"butler":{"id":"m","provider":"workers-ai"},"task":{"id":"m","provider":"workers-ai"}},)"
      R"("owner":{"telegramUserIds":[1,2]},"schemaVersion":1})";
  // An empty text, blanks and null, with or without spaces round it, all count as no configuration
  // yet.
  for (std::string_view live : {"", "  \n", "null", " null "}) {
    snapshot.ConfigJSON = std::string(live);
    change.Patch = {};
    change.Patch.TelegramUserIDs = std::vector<int64_t>{1, 2};
    change.Patch.ButlerModel = R"({"provider":"workers-ai","id":"m"})";
    change.Patch.TaskModel = R"( {"provider":"workers-ai","id":"m"} )";
    EXPECT_EQ(Run(), full_patch_result) << "live " << json::Quoted(live);

    // With nothing stored and nothing patched, a message saying what to set takes the place of the
    // general schema message.
    change.Patch = {};
    EXPECT_EQ(Run(),
              "error: UNSUPPORTED_SCHEMA: PLUMTIDE_CONFIG is not set; set owner.telegramUserIds and "
              "models before publishing")
        << "the failing places are the root alone, so no location follows";

    // Now models exists but lacks "task", so the failure lies below the root and the general
    // message names /models.
    change.Patch.ButlerModel = R"({"provider":"workers-ai","id":"m"})";
    EXPECT_EQ(Run(), "error: UNSUPPORTED_SCHEMA: the merged configuration does not match schema version 1 at /models");
  }

  struct Case {
    std::string_view live;
    std::string_view want;
  };
  // A second value after the first makes the text invalid. A JSON string that holds an object is
  // not unwrapped. In the last row "owner" is null and the error is about "models", so null passes
  // where an array does not.
  const Case cases[] = {
      {"{", "error: UNSUPPORTED_SCHEMA: the current PLUMTIDE_CONFIG is not valid JSON"},
      {R"({"a":1} {"b":2})", "error: UNSUPPORTED_SCHEMA: the current PLUMTIDE_CONFIG is not valid JSON"},
      {"[]", "error: UNSUPPORTED_SCHEMA: the current PLUMTIDE_CONFIG is not a JSON object"},
      {R"("{\"schemaVersion\":1}")", "error: UNSUPPORTED_SCHEMA: the current PLUMTIDE_CONFIG is not a JSON object"},
      {R"({"schemaVersion":1,"owner":[1]})", "error: UNSUPPORTED_SCHEMA: the current configuration has a non-object \"owner\" field"},
      {R"({"schemaVersion":1,"owner":null,"models":"x"})", "error: UNSUPPORTED_SCHEMA: the current configuration has a non-object \"models\" field"},
  };
  for (const Case& c : cases) {
    snapshot.ConfigJSON = std::string(c.live);
    change.Patch = {};
    // The patch sets a member inside owner and one inside models, so the merge has to open both
    // fields of the live document.
    change.Patch.TelegramUserIDs = std::vector<int64_t>{1};
    change.Patch.TaskModel = R"({"provider":"workers-ai","id":"m"})";
    EXPECT_EQ(Run(), c.want) << c.live;
  }
}

TEST_F(MergeTest, PatchMembers) {
  // Owner ids replace the list and keep the owner's other members; the MCP list is replaced whole.
  change.Patch.TelegramUserIDs = std::vector<int64_t>{9007199254740991, 3};
  // The spaces round the list are dropped, and "future", which the merge does not know, goes
  // through with its value.
  change.Patch.McpServers = R"( [{"name":"b","url":"https://b.example/","future":{"x":1}}] )";
  // The patch object goes in with its "extra" member; "task", which the patch leaves unset, keeps
  // the live object.
  change.Patch.ButlerModel = R"({"provider":"openai","id":"gpt","extra":true})";
  // Member names are sorted but list elements are not: 9007199254740991 stays ahead of 3, and
  // "note" survives beside the new ids.
  EXPECT_EQ(Run(),
            R"({"mcpServers":[{"future":{"x":1},"name":"b","url":"https://b.example/"}],)"
            R"("models":{"butler":{"extra":true,"id":"gpt","provider":"openai"},"task":{"id":"m","provider":"workers-ai"}},)"
            R"("owner":{"note":"kept","telegramUserIds":[9007199254740991,3]},"schemaVersion":1})");

  struct Case {
    std::function<void(domain::EditablePatch&)> arrange;
    std::string_view want;
  };
  // A patch that is set but blank is reported as the wrong kind of value, not as broken JSON, and
  // so is null. Leaving the member unset is the way to say that nothing changes.
  const Case cases[] = {
      {[](auto& p) { p.ButlerModel = "null"; }, "a model patch must be a JSON object"},
      {[](auto& p) { p.TaskModel = "  "; }, "a model patch must be a JSON object"},
      {[](auto& p) { p.TaskModel = "[]"; }, "a model patch must be a JSON object"},
      {[](auto& p) { p.ButlerModel = "{"; }, "a model patch is not valid JSON"},
      {[](auto& p) { p.ButlerModel = "{} {}"; }, "a model patch is not valid JSON"},
      {[](auto& p) { p.McpServers = "{}"; }, "an mcpServers patch must be a JSON array"},
      {[](auto& p) { p.McpServers = ""; }, "an mcpServers patch must be a JSON array"},
      {[](auto& p) { p.McpServers = "[1] [2]"; }, "an mcpServers patch is not valid JSON"},
      {[](auto& p) { p.CustomProviders = "null"; }, "a customProviders patch must be a JSON array"},
      {[](auto& p) { p.CustomProviders = "[,]"; }, "a customProviders patch is not valid JSON"},
      {[](auto& p) {
         // Both patches are bad and the list's message is expected, so mcpServers is looked at
         // ahead of the model.
         p.McpServers = "{}";
         p.ButlerModel = "null";
       },
       "an mcpServers patch must be a JSON array"},
  };
  for (const Case& c : cases) {
    // Clears what the row before set, so that each message comes from its own row's patch.
    change.Patch = {};
    c.arrange(change.Patch);
    EXPECT_EQ(Run(), "error: UNSUPPORTED_SCHEMA: " + std::string(c.want));
  }
}

TEST_F(MergeTest, CustomProvidersMergeWithTheStoredOnes) {
  // Besides the provider to be edited, the stored list has one that the patch leaves out, a plain
  // string and an element with an empty id; none of these three reaches the result.
  snapshot.ConfigJSON =
      R"({"schemaVersion":1,"owner":{"telegramUserIds":[]},"mcpServers":[],"models":{)"
      R"("butler":{"provider":"workers-ai","id":"m"},"task":{"provider":"workers-ai","id":"m"},"customProviders":[)"
      R"({"id":"keep-me","name":"Old name","api":"openai-completions","baseUrl":"https://k.example/v1","headersHint":"x",)"
      R"("models":[{"id":"a","contextWindow":1000,"maxTokens":10,"tuning":{"t":1}},{"id":"b","note":"n"}]},)"
      R"({"id":"dropped","api":"openai-completions","baseUrl":"https://d.example","models":[{"id":"z"}]},)"
      R"("not an object",{"id":""}]}})";
  // The result takes its order from this list, so "new" comes ahead of "keep-me" although the
  // latter was stored first.
  change.Patch.CustomProviders =
      R"([{"id":"new","api":"anthropic-messages","baseUrl":"https://n.example","models":[{"id":"x"}]},)"
      R"({"id":"keep-me","api":"anthropic-messages","baseUrl":"https://k2.example","models":[{"id":"a","maxTokens":20},{"id":"c"}]}])";
  // Stored members that a patch cannot express are carried over, while editable ones come from the
  // patch alone. So "keep-me" retains headersHint but loses its name, which the patch omits. Its
  // model "a" retains tuning, loses contextWindow 1000 and goes from maxTokens 10 to 20. Model "b"
  // goes with its note, and "c" starts fresh.
  EXPECT_EQ(Run(),
            R"({"mcpServers":[],"models":{"butler":{"id":"m","provider":"workers-ai"},"customProviders":[)"
            R"({"api":"anthropic-messages","baseUrl":"https://n.example","id":"new","models":[{"id":"x"}]},)"
            R"({"api":"anthropic-messages","baseUrl":"https://k2.example","headersHint":"x","id":"keep-me",)"
            R"("models":[{"id":"a","maxTokens":20,"tuning":{"t":1}},{"id":"c"}]}],)"
            R"("task":{"id":"m","provider":"workers-ai"}},"owner":{"telegramUserIds":[]},"schemaVersion":1})");

  // A patch element without "models" drops the stored models (and then fails the schema); a
  // models value that is not a list is taken as it is.
  change.Patch.CustomProviders = R"([{"id":"keep-me","api":"openai-completions","baseUrl":"https://k.example"}])";
  EXPECT_EQ(Run(), "error: UNSUPPORTED_SCHEMA: the merged configuration does not match schema version 1 at /models/customProviders/0");
  // Here the failure is at the models member itself; in the case above, where the member is
  // absent, it is at the provider that lacks it.
  change.Patch.CustomProviders = R"([{"id":"keep-me","api":"openai-completions","baseUrl":"https://k.example","models":{"id":"a"}}])";
  EXPECT_EQ(Run(), "error: UNSUPPORTED_SCHEMA: the merged configuration does not match schema version 1 at /models/customProviders/0/models");

  // Of stored elements with the same id the later one is edited.
  snapshot.ConfigJSON =
      R"({"schemaVersion":1,"owner":{"telegramUserIds":[]},"mcpServers":[],"models":{)"
      R"("butler":{"provider":"workers-ai","id":"m"},"task":{"provider":"workers-ai","id":"m"},"customProviders":[)"
      R"({"id":"p","api":"openai-completions","baseUrl":"https://p.example","first":1,"models":[{"id":"a","old":1}]},)"
      R"({"id":"p","api":"openai-completions","baseUrl":"https://p.example","second":2,)"
      R"("models":[{"id":"a","old":2},{"id":"a","old":3}]}]}})";
  // The same rule holds one level down. The second "p" is the one edited, and of its two models
  // called "a" the later supplies "old":3; "first" and "old":1 are not carried over.
  change.Patch.CustomProviders = R"([{"id":"p","api":"openai-completions","baseUrl":"https://p.example","models":[{"id":"a"}]}])";
  EXPECT_THAT(Run(), HasSubstr(R"("customProviders":[{"api":"openai-completions","baseUrl":"https://p.example",)"
                               R"("id":"p","models":[{"id":"a","old":3}],"second":2}])"));
}

// The live text is read onto a tape and only what the patch keeps is built; a text the tape
// leaves to the full reader (invalid UTF-8, repaired to U+FFFD, written as its bytes) must merge
// the same way.
TEST_F(MergeTest, LiveTextMergesTheSameWhicheverReaderTakesIt) {
  struct Case {
    std::string_view name;
    std::string hint;  // the stored provider's unedited "headersHint" member, as written
    std::string_view want_hint;
  };
  // A lone 0xff byte is no UTF-8 and comes out as the three bytes of U+FFFD. The third hint closes
  // the first value and adds a second headersHint member, so the provider is stored with that name
  // twice.
  const Case cases[] = {
      {"valid text", R"("x")", R"("x")"},
      {"invalid UTF-8", "\"x\xff\"", "\"x\xef\xbf\xbd\""},
      {"a repeated unedited name keeps its last value", R"("old","headersHint":"x")", R"("x")"},
  };
  for (const Case& c : cases) {
    // The top level repeats mcpServers as well, "gone" and then "old". That shows in the second
    // half of the loop, since the first patch replaces the list.
    snapshot.ConfigJSON =
        R"({"schemaVersion":1,"owner":{"telegramUserIds":[]},"mcpServers":[{"name":"gone","url":"https://g.example/"}],)"
        R"("mcpServers":[{"name":"old","url":"https://o.example/"}],"models":{)"
        R"("butler":{"provider":"workers-ai","id":"m"},"task":{"provider":"workers-ai","id":"m"},"customProviders":[)"
        R"({"id":"keep-me","api":"openai-completions","baseUrl":"https://k.example/v1","headersHint":)" + c.hint +
        R"(,"models":[{"id":"a","tuning":{"t":1}}]}]}})";
    change.Patch = {};
    change.Patch.McpServers = R"([{"name":"new","url":"https://n.example/"}])";
    // The patch says nothing of headersHint or tuning, so their presence in the result shows that
    // stored members were carried over by either reader.
    change.Patch.CustomProviders =
        R"([{"id":"keep-me","api":"anthropic-messages","baseUrl":"https://k2.example","models":[{"id":"a","maxTokens":20}]}])";
    EXPECT_EQ(Run(),
              R"({"mcpServers":[{"name":"new","url":"https://n.example/"}],"models":{"butler":{"id":"m","provider":"workers-ai"},)"
              R"("customProviders":[{"api":"anthropic-messages","baseUrl":"https://k2.example","headersHint":)" +
                  std::string(c.want_hint) +
                  R"(,"id":"keep-me","models":[{"id":"a","maxTokens":20,"tuning":{"t":1}}]}],)"
                  R"("task":{"id":"m","provider":"workers-ai"}},"owner":{"telegramUserIds":[]},"schemaVersion":1})")
        << c.name;

    // Without list patches the stored lists are kept whole (the last of the repeated list).
    change.Patch = {};
    change.Patch.TelegramUserIDs = std::vector<int64_t>{5};
    // The expected piece begins with the document's opening brace, so a leftover "gone" list in
    // front of this one would not match.
    EXPECT_THAT(Run(), HasSubstr(R"({"mcpServers":[{"name":"old","url":"https://o.example/"}],)")) << c.name;
  }
}

// Patch lists that the merge leaves as they are stay as they were read. Whichever way a list
// takes, the merged text is the canonical text of the live document with the lists put in, and
// the model settings handed out are those that the merged text reads as.
TEST_F(MergeTest, PatchListsLeftAsTheyAreMergeAsTheirValues) {
  // Stops right after "customProviders": so that either the stored list or a row's list can
  // follow; the live text and the expected text share this beginning.
  const std::string live_head =
      R"({"schemaVersion":1,"owner":{"telegramUserIds":[7]},"models":{"butler":{"provider":"workers-ai","id":"m"},)"
      R"("task":{"provider":"workers-ai","id":"m"},"customProviders":)";
  // Holds no members beyond those that a patch edits, so nothing is carried over: maxTokens 9 goes
  // when a patch names "a" without it. That is what lets the expected text simply put the patch
  // list in this place.
  const std::string stored =
      R"([{"id":"p","api":"openai-completions","baseUrl":"https://p.example","models":[{"id":"a","maxTokens":9}]}])";
  const std::string provider_p =
      R"({"id":"p","api":"anthropic-messages","baseUrl":"https://p2.example","models":[{"id":"a","contextWindow":1e3}]})";
  const std::string server = R"({"name":"s","url":"https://s.example/"})";
  struct Case {
    std::string_view name;
    std::string servers, providers;
    std::string_view error;  // empty: merged
  };
  const Case cases[] = {
      {"plain lists", "[" + server + "]", "[" + provider_p + "]", ""},
      {"escapes, HTML bytes, line separators and repeated names",
       R"([{"name":"\u0041<&>\u2028é","url":"https://s.example/\/x","name":"b","headers":{"X":"\"\\"}}, )" + server + "]",
       R"( [{"id":"p","api":"openai-completions","baseUrl":"https://p.example/<&>","name":"\u00e9","name":"N",)"
       R"("models":[{"id":"\u0061","maxTokens":2,"maxTokens":5.0}]}] )",
       ""},
      // Names that differ in case alone: the settings read the last in the canonical order.
      {"a provider's ids", "[" + server + "]",
       R"([{"id":"q","ID":"r","api":"openai-completions","baseUrl":"https://q.example","models":[{"id":"x"}]}])", ""},
      {"a provider's model lists", "[" + server + "]",
       R"([{"id":"q","api":"openai-completions","baseUrl":"https://q.example","models":[{"id":"x"}],"Models":[{"id":"y"}]}])",
       ""},
      {"a model's ids", "[" + server + "]",
       R"([{"id":"p","api":"openai-completions","baseUrl":"https://p.example","models":[{"id":"b","ID":"c"}]}])", ""},
      {"an unedited member of a new provider", "[]",
       R"([{"id":"n","api":"openai-completions","baseUrl":"https://n.example","hint":1,"models":[{"id":"x","t":[]}]}])", ""},
      {"empty lists", "[]", "[]", ""},
      {"a number beyond double range", R"([{"name":"s","url":"https://s.example/","n":-1e400}])", "[]",
       "the merged configuration could not be encoded"},
      {"a server against the schema", R"([{"name":"s"},)" + server + "]", "[" + provider_p + "]",
       "the merged configuration does not match schema version 1 at /mcpServers/0"},
      {"a model against the schema", "[" + server + "]",
       R"([{"id":"p","api":"openai-completions","baseUrl":"https://p.example","models":[{"id":"a","maxTokens":0}]}])",
       "the merged configuration does not match schema version 1 at /models/customProviders/0/models/0/maxTokens"},
      {"unreadable model settings", "[]",
       R"([{"id":"p","api":"openai-completions","baseUrl":"https://p.example","models":[{"id":"a","maxTokens":1e30}]}])",
       "the merged configuration has unreadable model settings"},
  };
  // Compares two ModelsDoc values through the JSON written from them, so a difference shows up as
  // text.
  auto models_text = [](const modelcatalog::ModelsDoc& models) {
    json::Writer w;
    modelcatalog::WriteJSON(w, models);
    return w.Finish().value_or("?");
  };
  for (const Case& c : cases) {
    // The closing brace ends models, and mcpServers follows as the last member; the expected text
    // below is put together in the same way.
    snapshot.ConfigJSON = live_head + stored + R"(},"mcpServers":[)" + server + "]}";
    change.Patch = {};
    change.Patch.McpServers = c.servers;
    change.Patch.CustomProviders = c.providers;
    modelcatalog::ModelsDoc models;
    // The third argument receives the model settings that Merge read on the way; Run() leaves it
    // out.
    auto plan = Merge(change, snapshot, &models);
    if (!c.error.empty()) {
      ASSERT_FALSE(plan) << c.name;
      EXPECT_EQ(plan.error().Text(), "UNSUPPORTED_SCHEMA: " + std::string(c.error)) << c.name;
      // A refused row has no plan, so the comparisons below do not apply to it.
      continue;
    }
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().Text();
    // Built without Merge: the two patch lists are put into the live text as they stand, and
    // canonicalizing does the rest.
    auto want = json::Canonicalize(live_head + c.providers + R"(},"mcpServers":)" + c.servers + "}");
    ASSERT_TRUE(want) << c.name;
    EXPECT_EQ(plan->ConfigJSON, *want) << c.name;
    // Reading the merged text afresh gives the settings that a later reader would see, and those
    // handed out must agree with them. This matters for names like "id" and "ID", where the winner
    // depends on the canonical order.
    auto reread = modelcatalog::ParseModels(plan->ConfigJSON);
    ASSERT_TRUE(reread) << c.name;
    EXPECT_EQ(models_text(models), models_text(*reread)) << c.name;
  }
}

TEST_F(MergeTest, ReferencesRewriteHeaderValues) {
  // The edit carries the header's plain value into a secret, while the reference leaves just the
  // secret's name in the document.
  change.Secrets = std::vector{NewSecretEdit("MCP_SEARCH_AUTHORIZATION", "replace", "Bearer abc")};
  change.References = {{"/mcpServers/0/headers/Authorization", "env:MCP_SEARCH_AUTHORIZATION"}};
  auto plan = Merge(change, snapshot);
  ASSERT_TRUE(plan) << plan.error().Text();
  // The header that the reference names is rewritten and its neighbour X-N keeps its value.
  EXPECT_THAT(plan->ConfigJSON, HasSubstr(R"("headers":{"Authorization":"env:MCP_SEARCH_AUTHORIZATION","X-N":"1"})"));
  EXPECT_THAT(plan->ConfigJSON, ::testing::Not(HasSubstr("Bearer abc")));

  // With an mcpServers patch, the references rewrite the list the patch gives, not the live one,
  // and the plain value they replace is gone from the merged document.
  change.Patch.McpServers =
      R"([{"name":"new","url":"https://n.example/","headers":{"Authorization":"Bearer patched-plain","X-N":"2"}}])";
  // Secrets and references are still those set above; the patch is all that differs from the first
  // merge.
  plan = Merge(change, snapshot);
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_THAT(plan->ConfigJSON, HasSubstr(R"("mcpServers":[{"headers":{"Authorization":"env:MCP_SEARCH_AUTHORIZATION",)"
                                          R"("X-N":"2"},"name":"new","url":"https://n.example/"}])"));
  EXPECT_THAT(plan->ConfigJSON, ::testing::Not(HasSubstr("patched-plain")));
  EXPECT_THAT(plan->ConfigJSON, ::testing::Not(HasSubstr("Bearer abc")));
  // Taken out again, or the references in the table would walk this list instead of each row's
  // live one.
  change.Patch.McpServers.reset();

  struct Case {
    std::string_view live_servers;
    std::string_view path;
    std::string_view want;
  };
  // Each row breaks the walk at a different step. An absent headers object and an absent header
  // are both a missing field, but headers that are null or a string are present and cannot be
  // entered. Index 1 is past the end of a list of one. A header holding 5 is reached, and refused
  // because the value to replace must be a string.
  const Case cases[] = {
      {R"([{"name":"s","url":"https://s.example/","headers":{}}])", "/mcpServers/0/headers/Authorization",
       "a configuration reference points at a missing field"},
      {R"([{"name":"s","url":"https://s.example/"}])", "/mcpServers/0/headers/Authorization",
       "a configuration reference points at a missing field"},
      {R"([{"name":"s","url":"https://s.example/","headers":{"A":"v"}}])", "/mcpServers/1/headers/A",
       "a configuration reference array index is invalid"},
      {R"([{"name":"s","url":"https://s.example/","headers":"flat"}])", "/mcpServers/0/headers/A",
       "a configuration reference points at a non-container field"},
      {R"([{"name":"s","url":"https://s.example/","headers":null}])", "/mcpServers/0/headers/A",
       "a configuration reference points at a non-container field"},
      {R"([{"name":"s","url":"https://s.example/","headers":{"A":5}}])", "/mcpServers/0/headers/A",
       "a configuration reference must replace a string field"},
      {R"({"0":{"headers":{"A":"v"}}})", "/mcpServers/0/headers/A", ""},
  };
  for (const Case& c : cases) {
    snapshot.ConfigJSON = R"({"schemaVersion":1,"owner":{"telegramUserIds":[]},"models":{"butler":{"provider":"workers-ai","id":"m"},"task":{"provider":"workers-ai","id":"m"}},"mcpServers":)" +
                          std::string(c.live_servers) + "}";
    // Keeps the reference itself valid in each row, so that the error can come only from walking
    // the document.
    change.Secrets = std::vector{NewSecretEdit("MCP_A", "replace", "v")};
    change.References = {{std::string(c.path), "env:MCP_A"}};
    std::string got = Run();
    if (c.want.empty()) {
      // An object in place of the list is walked by member name; the schema then refuses it.
      EXPECT_EQ(got, "error: UNSUPPORTED_SCHEMA: the merged configuration does not match schema version 1 at /mcpServers");
    } else {
      EXPECT_EQ(got, "error: UNSUPPORTED_SCHEMA: " + std::string(c.want)) << c.path << " in " << c.live_servers;
    }
  }
}

TEST_F(MergeTest, ValidationAndModelCheckMessages) {
  struct Case {
    std::string_view live;
    bool allow_release_change;
    std::string_view want;
  };
  // A missing mcpServers is a fault of the root, so no location follows; two faults are listed in
  // sorted order. The flag makes a model that is no longer listed acceptable, as the two "gone"
  // rows show, but an unknown provider and a custom id equal to a built-in one are refused even
  // with it. In the last two rows the values "gone", "someone" and "x" would be refused if they
  // were the ones read.
  const Case cases[] = {
      {R"({"schemaVersion":1,"models":{"butler":{"provider":"workers-ai","id":"m"},"task":{"provider":"workers-ai","id":"m"}}})",
       false, "the merged configuration does not match schema version 1"},
      {R"({"schemaVersion":2,"mcpServers":[{"name":"s","url":"http://s.example/"}],"models":{"butler":{"provider":"workers-ai","id":"m"},"task":{"provider":"workers-ai","id":"m"}}})",
       false, "the merged configuration does not match schema version 1 at /mcpServers/0/url, /schemaVersion"},
      // Integers by value pass the schema and are read as the integers they are; one beyond
      // 64 bits passes the schema too but cannot be read.
      {R"({"schemaVersion":1,"mcpServers":[],"models":{"butler":{"provider":"workers-ai","id":"m"},"task":{"provider":"workers-ai","id":"m"},)"
       R"("customProviders":[{"id":"p","api":"openai-completions","baseUrl":"https://p.example","models":[{"id":"x","contextWindow":1e3,"maxTokens":100.0}]}]}})",
       false, ""},
      {R"({"schemaVersion":1,"mcpServers":[],"models":{"butler":{"provider":"workers-ai","id":"m"},"task":{"provider":"workers-ai","id":"m"},)"
       R"("customProviders":[{"id":"p","api":"openai-completions","baseUrl":"https://p.example","models":[{"id":"x","contextWindow":1e30}]}]}})",
       false, "the merged configuration has unreadable model settings"},
      {R"({"schemaVersion":1,"mcpServers":[],"models":{"butler":{"provider":"workers-ai","id":"m"},"task":{"provider":"openai","id":"m"},)"
       R"("customProviders":[{"id":"openai","api":"openai-completions","baseUrl":"https://p.example","models":[{"id":"m"}]}]}})",
       true, "custom provider \"openai\" conflicts with a built-in provider"},
      {R"({"schemaVersion":1,"mcpServers":[],"models":{"butler":{"provider":"workers-ai","id":"gone"},"task":{"provider":"workers-ai","id":"m"}}})",
       false, "模型 workers-ai/gone 不可用，请在桌面端模型页重新选择"},
      {R"({"schemaVersion":1,"mcpServers":[],"models":{"butler":{"provider":"workers-ai","id":"gone"},"task":{"provider":"workers-ai","id":"m"}}})",
       true, ""},
      {R"({"schemaVersion":1,"mcpServers":[],"models":{"butler":{"provider":"someone","id":"m"},"task":{"provider":"workers-ai","id":"m"}}})",
       true, "models.butler references unknown provider \"someone\""},
      // Names that differ only in case are read as the canonical text orders them: "butler"
      // after "Butler", "id" after "ID", wherever they stand in the live document.
      {R"({"schemaVersion":1,"mcpServers":[],"models":{"butler":{"provider":"workers-ai","id":"m","ID":"gone"},)"
       R"("Butler":{"provider":"someone","id":"m"},"task":{"provider":"workers-ai","id":"m"}}})",
       false, ""},
      {R"({"schemaVersion":1,"mcpServers":[],"models":{"butler":{"provider":"workers-ai","id":"m"},)"
       R"("task":{"provider":"workers-ai","id":"m","Provider":"someone"}},"Models":{"butler":{"provider":"x"}}})",
       false, ""},
  };
  for (const Case& c : cases) {
    snapshot.ConfigJSON = std::string(c.live);
    change.Patch = {};
    // The rows leave owner out, and this patch supplies it, so its absence does not add to their
    // errors.
    change.Patch.TelegramUserIDs = std::vector<int64_t>{5};
    change.AllowReleaseChange = c.allow_release_change;
    std::string got = Run();
    if (c.want.empty()) {
      EXPECT_FALSE(got.starts_with("error: ")) << got;
      // The number literals go out as they were written.
      if (c.live.find("1e3") != std::string_view::npos) {
        // The search for 1e3 also finds 1e30, but that row wants an error and does not come this
        // way.
        EXPECT_THAT(got, HasSubstr(R"({"contextWindow":1e3,"id":"x","maxTokens":100.0})"));
      }
    } else {
      EXPECT_EQ(got, "error: UNSUPPORTED_SCHEMA: " + std::string(c.want)) << c.live;
    }
  }
}

TEST_F(MergeTest, PlanCarriesTheCanonicalDocumentAndCopies) {
  // Numbers are judged by value and kept as text: 1.0 passes as schema version 1 and 1e3 as an
  // owner id, and both come out as they went in. "advanced" is an unknown member that is kept.
  snapshot.ConfigJSON =
      R"({"schemaVersion":1.0,"owner":{"telegramUserIds":[1e3]},"advanced":{"ratio":1.50,"big":1e3,"s":"<&>"},)"
      R"("models":{"butler":{"provider":"workers-ai","id":"m"},"task":{"provider":"workers-ai","id":"m"}},"mcpServers":[]})";
  auto plan = Merge(change, snapshot);
  ASSERT_TRUE(plan) << plan.error().Text();
  // The plan names the version it was built from, taken from the snapshot.
  EXPECT_EQ(plan->BaseVersionID, "v-1");
  EXPECT_EQ(plan->ConfigJSON,
            R"({"advanced":{"big":1e3,"ratio":1.50,"s":"\u003c\u0026\u003e"},"mcpServers":[],)"
            R"("models":{"butler":{"id":"m","provider":"workers-ai"},"task":{"id":"m","provider":"workers-ai"}},)"
            R"("owner":{"telegramUserIds":[1e3]},"schemaVersion":1.0})");
  EXPECT_TRUE(plan->Secrets.empty());
  EXPECT_TRUE(plan->Vars.empty());

  // A replace edit may bring in a secret that is not live yet, as long as the template's patterns
  // allow the name.
  change.Secrets = std::vector{NewSecretEdit("MODEL_KEY_OPENAI", "replace", "sk-1")};
  change.Vars = {{"ACTIVE_CHANNEL", "telegram"}};
  plan = Merge(change, snapshot);
  ASSERT_TRUE(plan) << plan.error().Text();
  ASSERT_EQ(plan->Secrets.size(), 1u);
  // The plan carries the secret's value for the upload, while the configuration text has no part
  // in it.
  EXPECT_EQ(plan->Secrets[0].Value(), "sk-1");
  EXPECT_EQ(plan->Vars, change.Vars);

  // A live literal beyond double range cannot be written canonically.
  snapshot.ConfigJSON = R"({"schemaVersion":1,"x":1e400})";
  // The document also lacks mcpServers, which the schema refuses, yet the encoding error is the
  // one given.
  EXPECT_EQ(Run(), "error: UNSUPPORTED_SCHEMA: the merged configuration could not be encoded");
}

}  // namespace
}  // namespace plumtide::config
