#include "deployment/scanner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "release/fixture.h"

namespace plumtide::deployment {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

release::ResourceTemplate Template() { return release::testing::ValidManifest().ResourceTemplate; }

std::string Servers(const std::string& entries) { return R"({"schemaVersion":1,"mcpServers":[)" + entries + "]}"; }

TEST(ScannerTest, MigrationsAndWarnings) {
  struct Case {
    std::string name;
    std::string config;
    std::vector<std::string> secrets;                 // the Worker's existing secret names
    std::vector<std::pair<std::string, std::string>> migrations;  // (path, secret name)
    std::vector<std::string> warnings;
    std::vector<std::string> warned = {};  // the pointers of the values the warnings are about
  };
  const std::vector<Case> cases = {
      {"bearer header of a named server",
       Servers(R"({"name":"search","url":"https://s.example","headers":{"Authorization":"Bearer abc"}})"), {},
       {{"/mcpServers/0/headers/Authorization", "MCP_SEARCH_AUTHORIZATION"}}, {}},
      {"server without a name",
       Servers(R"({"url":"https://s.example","headers":{"Authorization":"Bearer abc"}})"), {},
       {{"/mcpServers/0/headers/Authorization", "MCP_SERVER_AUTHORIZATION"}}, {}},
      {"name with blanks",
       Servers(R"({"name":"my server","url":"https://s.example","headers":{"X-Api-Key":"k"}})"), {},
       {{"/mcpServers/0/headers/X-Api-Key", "MCP_MY_SERVER_X_API_KEY"}}, {}},
      {"clash with a Worker secret, then within the scan",
       Servers(R"({"name":"search","headers":{"Authorization":"Bearer a"}},)"
               R"({"name":"search","headers":{"authorization":"Bearer b"}})"),
       {"MCP_SEARCH_AUTHORIZATION"},
       {{"/mcpServers/0/headers/Authorization", "MCP_SEARCH_AUTHORIZATION_2"},
        {"/mcpServers/1/headers/authorization", "MCP_SEARCH_AUTHORIZATION_3"}},
       {}},
      {"secret-looking value under a plain header name",
       Servers(R"({"name":"x","headers":{"Auth":"sk-1"}})"), {},
       {{"/mcpServers/0/headers/Auth", "MCP_X_AUTH"}}, {}},
      {"accept header by value only",
       Servers(R"({"name":"a","headers":{"Accept":"application/json","accept":"BEARER x"}})"), {},
       {{"/mcpServers/0/headers/accept", "MCP_A_ACCEPT"}}, {}},
      {"vendor token prefixes",
       Servers(R"({"name":"v","headers":{"A":" ghp_1","B":"xoxb-2","C":"cfut_3","D":"CFAT_4","E":"sk-5","F":"skx"}})"),
       {},
       {{"/mcpServers/0/headers/A", "MCP_V_A"}, {"/mcpServers/0/headers/B", "MCP_V_B"},
        {"/mcpServers/0/headers/C", "MCP_V_C"}, {"/mcpServers/0/headers/D", "MCP_V_D"},
        {"/mcpServers/0/headers/E", "MCP_V_E"}},
       {}},
      {"references and non-texts stay",
       Servers(R"({"name":"a","headers":{"Authorization":"  env:MCP_A_AUTHORIZATION ","X-Token":5}})"), {}, {}, {}},
      {"escaped pointer",
       Servers(R"({"name":"a","headers":{"x/token~1":"v"}})"), {},
       {{"/mcpServers/0/headers/x~1token~01", "MCP_A_X_TOKEN_1"}}, {}},
      {"long base cut before the suffix",
       Servers(R"({"name":")" + std::string(70, 'n') + R"(","headers":{"Authorization":"Bearer a"}})"),
       {"MCP_" + std::string(56, 'N')},
       {{"/mcpServers/0/headers/Authorization", "MCP_" + std::string(56, 'N') + "_2"}}, {}},
      {"credential field outside the headers",
       R"({"models":{"customProviders":[{"apiKey":"sk-abc","baseUrl":"https://x"}]},"note":{"password":"env:X"}})",
       {}, {},
       {"字段 /models/customProviders/0/apiKey 看起来包含凭据，但不在 MCP header 中，未自动迁移；请手动处理并轮换。"},
       {"/models/customProviders/0/apiKey"}},
      {"headers in another place or case only warn",
       Servers(R"({"name":"a","Headers":{"Authorization":"Bearer a"},"env":{"headers":{"X-Key":"sk-1"}}})"), {}, {},
       {"字段 /mcpServers/0/Headers/Authorization 看起来包含凭据，但不在 MCP header 中，未自动迁移；请手动处理并轮换。",
        "字段 /mcpServers/0/env/headers/X-Key 看起来包含凭据，但不在 MCP header 中，未自动迁移；请手动处理并轮换。"},
       {"/mcpServers/0/Headers/Authorization", "/mcpServers/0/env/headers/X-Key"}},
      {"headers outside the server list",
       R"({"mcpServers":{"a":{"headers":{"Authorization":"Bearer a"}}},"headers":{"Cookie":"c"}})", {}, {},
       {"字段 /mcpServers/a/headers/Authorization 看起来包含凭据，但不在 MCP header 中，未自动迁移；请手动处理并轮换。"},
       {"/mcpServers/a/headers/Authorization"}},
      {"user information wins over the query",
       Servers(R"({"name":"u","url":"https://me:pw@h.example/?token=1"})"), {}, {},
       {"MCP 服务器 \"u\" 的 URL 含有用户信息，未自动迁移；请改用 secret 引用并轮换。"}, {"/mcpServers/0/url"}},
      {"credential query parameter by name or value",
       Servers(R"({"name":"q","url":"https://h.example/?api_key=1"},{"name":"r","url":"https://h.example/?x=sk-9"},)"
               R"({"name":"s","url":"https://h.example/?x=1"})"),
       {}, {},
       {"MCP 服务器 \"q\" 的 URL 查询参数含有凭据，未自动迁移；请改用 secret 引用并轮换。",
        "MCP 服务器 \"r\" 的 URL 查询参数含有凭据，未自动迁移；请改用 secret 引用并轮换。"},
       {"/mcpServers/0/url", "/mcpServers/1/url"}},
      {"args warned once per name, empty args not at all",
       Servers(R"({"name":"c","args":["--key","x"]},{"name":"c","args":["y",7]},{"name":"d","args":[]})"), {}, {},
       {"MCP 服务器 \"c\" 的 args 可能包含凭据，未自动迁移；请检查并轮换。"},
       {"/mcpServers/0/args/0", "/mcpServers/0/args/1", "/mcpServers/1/args/0"}},
      // No reference may rewrite a header without a name, so none is offered for it.
      {"credential under an empty header name",
       Servers(R"({"name":"e","headers":{"":"Bearer abc","Authorization":"Bearer def"}})"), {},
       {{"/mcpServers/0/headers/Authorization", "MCP_E_AUTHORIZATION"}},
       {"MCP 服务器 \"e\" 有一个名称为空的 header 含有凭据：secret 引用只能替换有名称的 header，未自动迁移；请为该 "
        "header 填写名称（或删除它）后重新导入，并轮换凭据。"},
       {"/mcpServers/0/headers/"}},
      {"not an object", "[1,2]", {}, {}, {}},
      {"not JSON", "{", {}, {}, {}},
      {"empty", "", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaintextScan got = scanPlaintextSecrets(c.config, c.secrets, Template());
    std::vector<std::pair<std::string, std::string>> migrations;
    for (const SecretMigration& m : got.Migrations) {
      migrations.emplace_back(m.Path, m.SecretName);
      EXPECT_EQ(m.Reference, "env:" + m.SecretName);
    }
    EXPECT_THAT(migrations, ElementsAreArray(c.migrations));
    EXPECT_THAT(got.Warnings, ElementsAreArray(c.warnings));
    EXPECT_THAT(got.WarnedPointers, ElementsAreArray(c.warned));
  }
}

// What a journal record must not hold: the migrations' values and every warned value, each once.
TEST(ScannerTest, CredentialPointersAreTheMigrationsThenTheWarnedValues) {
  const std::string config =
      R"({"models":{"customProviders":[{"apiKey":"sk-abc"}]},"mcpServers":[)"
      R"({"name":"a","url":"https://u:p@h.example","headers":{"Authorization":"Bearer x"},"args":["--t","v"]}]})";
  EXPECT_THAT(credentialPointers(config),
              ElementsAreArray({"/mcpServers/0/headers/Authorization", "/mcpServers/0/url", "/mcpServers/0/args/0",
                                "/mcpServers/0/args/1", "/models/customProviders/0/apiKey"}));
  EXPECT_THAT(credentialPointers(R"({"mcpServers":[{"name":"a","headers":{"Authorization":"env:MCP_A"}}]})"), IsEmpty());
  EXPECT_THAT(credentialPointers("not json"), IsEmpty());
}

TEST(ScannerTest, ReservedNamesComeFromTheTemplate) {
  release::ResourceTemplate t = Template();
  EXPECT_THAT(reservedTemplateNames(t),
              ElementsAreArray({"PLUMTIDE_CONFIG", "CF_VERSION_METADATA", "ADMIN_TOKEN", "TELEGRAM_BOT_TOKEN",
                                "ACTIVE_CHANNEL", "PUBLIC_BASE_URL", "BUTLER", "TASK", "CHANNELS", "ARTIFACTS", "AI",
                                "PUBLIC_BASE_URL"}));
  // A chosen name that is a template name takes the suffix.
  t.SecretNames.push_back("MCP_X_TOKEN");
  PlaintextScan got = scanPlaintextSecrets(Servers(R"({"name":"x","headers":{"token":"t"}})"), {}, t);
  ASSERT_EQ(got.Migrations.size(), 1u);
  EXPECT_EQ(got.Migrations[0].SecretName, "MCP_X_TOKEN_2");
}

TEST(ScannerTest, NameAndValueTests) {
  EXPECT_EQ(normalizeSecretName("  my--server.v2 "), "MY_SERVER_V2");
  EXPECT_EQ(normalizeSecretName("搜索"), "SECRET");
  EXPECT_EQ(jsonPointer({}), "");
  EXPECT_TRUE(isCredentialKey("Access_Key"));
  EXPECT_TRUE(isCredentialKey("OAuthClient"));
  EXPECT_FALSE(isCredentialKey("url"));
  EXPECT_TRUE(sensitiveHeader(" Cookie "));
  EXPECT_FALSE(sensitiveHeader("Accept"));
  EXPECT_FALSE(looksLikeSecretValue("bearer"));
  EXPECT_TRUE(isEnvReference(" env:X"));
  EXPECT_FALSE(isEnvReference("ENV:X"));
}

}  // namespace
}  // namespace plumtide::deployment
