/*
 * Runs the checks on a change's secret edits, header references, plain variables and model keys
 * against tables of inputs, each row giving the exact error text or "" for success. Outcome turns
 * a Status into that text and insists that a failure is a CodedError, so both the code and the
 * wording are pinned. Rows with more than one fault show which rule is applied first. The model
 * key table depends on the provider catalog that its test installs before the first call.
 */
#include "config/checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modelcatalog/modelcatalog.h"

namespace plumtide::config {
namespace {

using domain::NewSecretEdit;

// "" when the status is success, else the coded error's "CODE: message" text.
std::string Outcome(const Status& st) {
  if (st) return "";
  // An uncoded failure fails the test here, and its text is still returned so that the caller's
  // comparison shows what came instead.
  const auto* coded = As<domain::CodedError>(st.error());
  EXPECT_NE(coded, nullptr) << st.error().Text();
  return st.error().Text();
}

TEST(SecretNameAllowedTest, FixedNamesAndTemplatePatterns) {
  for (std::string_view ok : {"TELEGRAM_BOT_TOKEN", "TELEGRAM_WEBHOOK_SECRET", "WECHAT_CREDENTIALS",
                              "ADMIN_TOKEN", "MODEL_KEY_OPENAI", "MCP_SEARCH"}) {
    EXPECT_TRUE(secretNameAllowed(ok)) << ok;
  }
  // Near misses of the patterns: MODEL_KEY_ has nothing after its prefix, mcp_x is in lower case
  // and MCP_X-Y holds a hyphen.
  for (std::string_view bad : {"", "ANTHROPIC_API_KEY", "PLUMTIDE_CONFIG", "MODEL_KEY_", "mcp_x", "MCP_X-Y"}) {
    EXPECT_FALSE(secretNameAllowed(bad)) << bad;
  }
}

TEST(ValidateSecretEditsTest, Table) {
  // ANTHROPIC_API_KEY is live although secretNameAllowed refuses it. The rows use it to show that
  // a live secret may be cleared under any name, while OPENAI_API_KEY, neither live nor declared,
  // is refused.
  const std::vector<std::string> live = {"TELEGRAM_BOT_TOKEN", "ANTHROPIC_API_KEY", "MCP_OLD"};
  struct Case {
    std::string_view name;
    std::vector<domain::SecretEdit> edits;
    std::vector<std::string> introduced;
    std::string_view want;
  };
  // Edits are checked one after another, not rule by rule. In the last row MODEL_KEY_A passes,
  // MCP_Y fails because it is not live, and the empty name in third place goes unreported.
  const Case cases[] = {
      {"no edits", {}, {}, ""},
      {"empty name", {NewSecretEdit("", "keep", "")}, {}, "INVALID_SECRET_EDIT: a secret edit has an empty name"},
      {"edited twice, before the second operation is looked at",
       {NewSecretEdit("TELEGRAM_BOT_TOKEN", "keep", ""), NewSecretEdit("TELEGRAM_BOT_TOKEN", "bogus", "v")}, {},
       "INVALID_SECRET_EDIT: secret \"TELEGRAM_BOT_TOKEN\" is edited more than once"},
      {"replace of a template key not yet live", {NewSecretEdit("MODEL_KEY_OPENAI", "replace", "sk")}, {}, ""},
      {"keep of a secret not live", {NewSecretEdit("MODEL_KEY_OPENAI", "keep", "")}, {},
       "INVALID_SECRET_EDIT: keep for \"MODEL_KEY_OPENAI\" requires an existing secret"},
      {"clear of a secret not live", {NewSecretEdit("ADMIN_TOKEN", "clear", "")}, {},
       "INVALID_SECRET_EDIT: clear for \"ADMIN_TOKEN\" requires an existing secret"},
      {"clear of an undeclared live secret", {NewSecretEdit("ANTHROPIC_API_KEY", "clear", "")}, {}, ""},
      {"undeclared and not live", {NewSecretEdit("OPENAI_API_KEY", "replace", "sk")}, {},
       "INVALID_SECRET_EDIT: secret \"OPENAI_API_KEY\" is not declared by the release template"},
      {"introduced by a reference", {NewSecretEdit("MCP_X", "replace", "v")}, {"MCP_X"}, ""},
      {"keep with a value", {NewSecretEdit("TELEGRAM_BOT_TOKEN", "keep", "v")}, {},
       "INVALID_SECRET_EDIT: keep for \"TELEGRAM_BOT_TOKEN\" must not carry a value"},
      {"clear with a value", {NewSecretEdit("MCP_OLD", "clear", "v")}, {},
       "INVALID_SECRET_EDIT: clear for \"MCP_OLD\" must not carry a value"},
      {"replace without a value", {NewSecretEdit("MCP_X", "replace", "")}, {},
       "INVALID_SECRET_EDIT: replace for \"MCP_X\" requires a value"},
      {"operation names are exact", {NewSecretEdit("MCP_X", "Replace", "v")}, {},
       "INVALID_SECRET_EDIT: secret \"MCP_X\" has an unknown operation"},
      {"first failing edit wins",
       {NewSecretEdit("MODEL_KEY_A", "replace", "v"), NewSecretEdit("MCP_Y", "keep", ""), NewSecretEdit("", "keep", "")}, {},
       "INVALID_SECRET_EDIT: keep for \"MCP_Y\" requires an existing secret"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(validateSecretEdits(live, c.edits, c.introduced)), c.want) << c.name;
  }
}

TEST(ValidateReferencesTest, Table) {
  const std::vector<std::string> live;
  // A replace edit and a keep edit, so that the rows can tell a name with the required replace
  // from a name that merely has an edit.
  const std::vector<domain::SecretEdit> edits = {NewSecretEdit("MCP_SEARCH_KEY", "replace", "v"),
                                                 NewSecretEdit("MCP_KEPT", "keep", "")};
  struct Case {
    std::string_view path;
    std::string_view reference;
    std::string_view want;
  };
  // The reference is taken apart from the left: the env: prefix, then the name pattern, then the
  // clash with known names, then the edit. "env:" leaves an empty name, which the pattern refuses;
  // MCP_AUTH fits the pattern and is refused as a clash; MCP_KEPT gets as far as the edit, where
  // keep is not enough.
  const Case cases[] = {
      {"/mcpServers/0/headers/Authorization", "env:MCP_SEARCH_KEY", ""},
      {"/mcpServers/0/url", "env:MCP_SEARCH_KEY",
       "INVALID_SECRET_EDIT: configuration references may only rewrite MCP header values"},
      {"/mcpServers/0/headers/A", "MCP_SEARCH_KEY", "INVALID_SECRET_EDIT: configuration reference must start with env:"},
      {"/mcpServers/0/headers/A", "env:", "INVALID_SECRET_EDIT: migrated secret names must match ^MCP_[A-Z0-9_]+$"},
      {"/mcpServers/0/headers/A", "env:MODEL_KEY_X", "INVALID_SECRET_EDIT: migrated secret names must match ^MCP_[A-Z0-9_]+$"},
      {"/mcpServers/0/headers/A", "env:MCP_AUTH",
       "INVALID_SECRET_EDIT: migrated secret name \"MCP_AUTH\" collides with a binding, variable or template name"},
      {"/mcpServers/0/headers/A", "env:MCP_OTHER",
       "INVALID_SECRET_EDIT: configuration reference \"env:MCP_OTHER\" requires a replace edit in the same change"},
      {"/mcpServers/0/headers/A", "env:MCP_KEPT",
       "INVALID_SECRET_EDIT: configuration reference \"env:MCP_KEPT\" requires a replace edit in the same change"},
  };
  for (const Case& c : cases) {
    std::vector<domain::ConfigReference> refs = {{std::string(c.path), std::string(c.reference)}};
    EXPECT_EQ(Outcome(validateReferences(live, refs, edits)), c.want) << c.path << " " << c.reference;
  }
  // With no references there is nothing to match against the edits, so empty lists pass.
  EXPECT_TRUE(validateReferences(live, {}, {}));
}

TEST(ValidateVarsTest, Table) {
  constexpr std::string_view kPlain = R"({"bindings":[{"name":"ACTIVE_CHANNEL","type":"plain_text"}]})";
  // The capitalised Bindings, Name and Type must be read like their lower-case forms, or the
  // secret_text row below would pass as having no such binding.
  constexpr std::string_view kSecret = R"({"Bindings":[{"Name":"ACTIVE_CHANNEL","Type":"secret_text"},{"name":"AI","type":"ai"}]})";
  struct Case {
    std::map<std::string, std::string> vars;
    std::string_view settings;
    std::string_view want;
  };
  // Settings are read when there is a variable to check, so "not json" passes with an empty map.
  // An empty text counts as no bindings, but "{" and bindings of the wrong shape are refused. The
  // names and values holding NUL are built with an explicit length, since a std::string made from
  // the bare literal would stop at the NUL: "ACTIVE" instead of all 14 characters.
  const Case cases[] = {
      {{}, "not json", ""},
      {{{"ACTIVE_CHANNEL", "telegram"}}, kPlain, ""},
      {{{"ACTIVE_CHANNEL", "telegram"}}, "", ""},
      {{{"ACTIVE_CHANNEL", "telegram"}}, R"({"bindings":[]})", ""},
      {{{"ACTIVE_CHANNEL", "telegram"}}, kSecret, "INVALID_VAR: binding \"ACTIVE_CHANNEL\" is not a plain-text variable"},
      {{{"PUBLIC_BASE_URL", "https://x"}}, kSecret, ""},
      {{{"ACTIVE_CHANNEL", "x"}}, "{", "INVALID_VAR: the current settings bindings are not readable"},
      {{{"ACTIVE_CHANNEL", "x"}}, R"({"bindings":{}})", "INVALID_VAR: the current settings bindings are not readable"},
      {{{"ACTIVE_CHANNEL", "x"}}, R"({"bindings":[{"name":5}]})", "INVALID_VAR: the current settings bindings are not readable"},
      {{{"", "x"}}, kPlain, "INVALID_VAR: a plain variable override has an empty name"},
      {{{"ACTIVE_CHANNEL", std::string("a\0b", 3)}}, kPlain, "INVALID_VAR: a plain variable override contains NUL"},
      {{{std::string("ACTIVE\0CHANNEL", 14), "x"}}, kPlain, "INVALID_VAR: a plain variable override contains NUL"},
      {{{"DEBUG", "1"}}, kPlain, "INVALID_VAR: plain variable \"DEBUG\" is not declared by the release template"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(validateVars(c.vars, c.settings)), c.want) << c.settings;
  }
}

TEST(CheckModelKeysTest, Table) {
  // CheckModelKeys takes no catalog argument, so the providers must be installed before the rows
  // run. Of the three, workers-ai alone has true, and the rows expect no key for it. The model
  // lists can stay empty because this check does not look up model ids.
  modelcatalog::Install({
      modelcatalog::Provider{"workers-ai", "Workers AI", true, {}},
      modelcatalog::Provider{"anthropic", "Anthropic", false, {}},
      modelcatalog::Provider{"deepseek", "DeepSeek", false, {}},
  });
  constexpr std::string_view kAnthropicDeepseek =
      R"({"models":{"butler":{"provider":"anthropic","id":"c"},"task":{"provider":"deepseek","id":"d"}}})";
  struct Case {
    std::string_view name;
    std::string_view doc;
    std::vector<std::string> live;
    std::vector<domain::SecretEdit> edits;
    std::string_view want;
  };
  // The keys that count are those left after the edits: live ones, less the cleared, plus the
  // replaced. A keep adds nothing, so a kept key that is not live is still missing. In the last
  // row the document is a JSON string holding the real JSON; "my-llm" becomes MODEL_KEY_MY_LLM,
  // upper-cased with the hyphen as an underscore, and is listed once though both roles use it.
  const Case cases[] = {
      {"keys live", kAnthropicDeepseek, {"MODEL_KEY_ANTHROPIC", "MODEL_KEY_DEEPSEEK"}, {}, ""},
      {"cleared key", R"({"models":{"butler":{"provider":"anthropic","id":"c"},"task":{"provider":"workers-ai","id":"m"}}})",
       {"MODEL_KEY_ANTHROPIC"}, {NewSecretEdit("MODEL_KEY_ANTHROPIC", "clear", "")},
       "MODEL_KEY_MISSING: 缺少模型 key：MODEL_KEY_ANTHROPIC"},
      {"two missing in sorted order", kAnthropicDeepseek, {}, {NewSecretEdit("MODEL_KEY_DEEPSEEK", "keep", "")},
       "MODEL_KEY_MISSING: 缺少模型 key：MODEL_KEY_ANTHROPIC、MODEL_KEY_DEEPSEEK"},
      {"replaced key", kAnthropicDeepseek, {"MODEL_KEY_DEEPSEEK"}, {NewSecretEdit("MODEL_KEY_ANTHROPIC", "replace", "sk")}, ""},
      {"keyless roles", R"({"models":{"butler":{"provider":"workers-ai","id":"m"},"task":{"provider":"workers-ai","id":"m"}}})", {}, {}, ""},
      {"custom provider key", R"("{\"models\":{\"butler\":{\"provider\":\"my-llm\"},\"task\":{\"provider\":\"my-llm\"}}}")", {}, {},
       "MODEL_KEY_MISSING: 缺少模型 key：MODEL_KEY_MY_LLM"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(CheckModelKeys(c.doc, c.live, c.edits)), c.want) << c.name;
  }
  // An unreadable models section gives the reader's error as it is, not a coded error.
  auto st = CheckModelKeys(R"({"models":[]})", {}, {});
  ASSERT_FALSE(st);
  // A null result from As means that no CodedError is behind the failure, which is why this call
  // does not go through Outcome.
  EXPECT_EQ(As<domain::CodedError>(st.error()), nullptr);
}

}  // namespace
}  // namespace plumtide::config
