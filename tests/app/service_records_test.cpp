// Golden JSON of the page records: member order, omitted empty members, null versus [].
#include <gtest/gtest.h>

#include "app/dto.h"
#include "app/dispatch.h"

namespace plumtide::app {
namespace {

template <class T>
std::string J(const T& v) {
  auto text = ToJSON(v);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(ServiceRecords, EmptyRecordsKeepRequiredMembersAndDropOptionalOnes) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {J(AccountDTO{}), R"({"id":"","name":""})"},
      {J(ConnectionDTO{}), R"({"state":""})"},
      {J(BootStateDTO{}),
       R"({"connection":{"state":""},"targetSelected":false,"targetMismatch":false,"targetName":"","pending":null})"},
      {J(CloudflareLoginDTO{}), R"({"operationId":"","state":""})"},
      {J(LoginStatusDTO{}), R"({"operationId":"","state":""})"},
      {J(WorkerDTO{}), R"({"name":""})"},
      {J(StepDTO{}), R"({"id":"","state":"","message":""})"},
      {J(ResultDTO{}), R"({"operationId":"","state":""})"},
      {J(OperationDTO{}), R"({"operationId":"","accountId":"","workerName":"","state":"","resumable":false})"},
      {J(EntryResultDTO{}), R"({"channel":"","configured":false})"},
      {J(ModelDTO{}), R"({"provider":"","id":""})"},
      {J(CustomModelDTO{}), R"({"id":""})"},
      {J(CustomProviderDTO{}), R"({"id":"","api":"","baseUrl":"","models":null})"},
      {J(SecretNameDTO{}), R"({"name":"","configured":false})"},
      {J(ConfigDTO{}),
       R"({"accountId":"","workerName":"","fingerprint":"","activeVersionCount":0,"configPresent":false,)"
       R"("ownerUserIds":null,"butlerModel":null,"taskModel":null,"customProviders":null,"mcpServers":null,)"
       R"("secrets":null})"},
      {J(CachedConfigDTO{}), R"({"data":null,"savedAt":""})"},
      {J(CachedStatusDTO{}), R"({"data":null,"savedAt":""})"},
      {J(StatusItemDTO{}), R"({"kind":"","state":"","observedAt":"","detail":""})"},
      {J(ConfigEditDTO{}), R"({})"},
      {J(InstallInputDTO{}),
       R"({"accountId":"","workerName":"","bucketName":"","telegramUserIds":null,)"
       R"("butlerModel":{"provider":"","id":""},"taskModel":{"provider":"","id":""},"activeChannel":""})"},
      {J(ImportInputDTO{}), R"({})"},
      {J(PlaintextSecretDTO{}), R"({"field":"","secretName":"","reference":""})"},
      {J(ImportPreviewDTO{}),
       R"({"accountId":"","workerName":"","legacy":false,"configPresent":false,"ownerConfigured":false,)"
       R"("modelsConfigured":false,"secretNames":null,"preserveSecretNames":null})"},
      {J(UpgradeDTO{}), R"({"available":false})"},
      {J(ModelCatalogDTO{}), R"({"providers":null})"},
      {J(ModelProviderDTO{}), R"({"id":"","name":"","models":null})"},
      {J(ModelEntryDTO{}), R"({"id":"","name":""})"},
      {J(McpCatalogEntryDTO{}),
       R"({"id":"","name":"","category":"","description":"","oauth":false,"fields":[]})"},
      {J(McpFieldDTO{}), R"({"key":"","label":"","help":"","helpUrl":""})"},
      {J(McpAddInput{}), R"({"catalogId":"","name":""})"},
      {J(McpCustomInput{}), R"({"url":"","oauth":false})"},
      {J(McpHeaderInput{}), R"({"name":"","secret":false})"},
      {J(McpAuthDTO{}), R"({"name":"","state":""})"},
      {J(McpProbeDTO{}), R"({"ok":false,"tools":[]})"},
      {J(McpToolDTO{}), R"({"name":"","description":"","mode":""})"},
      {J(BackupSettingsDTO{}),
       R"({"dir":"","auto":false,"intervalHours":24,"keep":5,"lastSuccessAt":"","lastSuccessPath":"",)"
       R"("lastAttemptAt":"","lastErrorCode":"","lastErrorMessage":""})"},
      {J(BackupFileDTO{}), R"({"path":"","name":"","modifiedAt":"","bytes":0})"},
      {J(BackupSummaryDTO{}),
       R"({"path":"","exportedAt":"","release":"","rows":0,"tasks":0,"objects":0,"bytes":0,"oversized":null})"},
      {J(BackupPreviewDTO{}),
       R"({"summary":{"path":"","exportedAt":"","release":"","rows":0,"tasks":0,"objects":0,"bytes":0,)"
       R"("oversized":null},"currentRelease":""})"},
      {J(PendingRestoreDTO{}),
       R"({"operationId":"","backupPath":"","snapshotPath":"","state":"","failureCode":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ServiceRecords, FilledRecordsWriteEveryMemberInOrder) {
  StepDTO step{"verify", "done", "已验证", "probe_ok"};
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {J(ConnectionDTO{"connected", "acc", "Acme <Ltd>"}),
       R"({"state":"connected","accountId":"acc","accountName":"Acme \u003cLtd\u003e"})"},
      {J(BootStateDTO{.connection = {"connected", "a", ""}, .targetSelected = true, .targetName = "bot",
                      .pending = std::vector<OperationDTO>{}}),
       R"({"connection":{"state":"connected","accountId":"a"},"targetSelected":true,"targetMismatch":false,)"
       R"("targetName":"bot","pending":[]})"},
      {J(CloudflareLoginDTO{"login-1", "choose_account", {{"a1", "One"}}, "X"}),
       R"({"operationId":"login-1","state":"choose_account","accounts":[{"id":"a1","name":"One"}],"code":"X"})"},
      {J(LoginStatusDTO{"op", "waiting", "qr", "msg", "C"}),
       R"({"operationId":"op","state":"waiting","qrContent":"qr","message":"msg","code":"C"})"},
      {J(WorkerDTO{"bot", "2026-01-01T00:00:00Z", "v4"}),
       R"({"name":"bot","modifiedOn":"2026-01-01T00:00:00Z","migrationTag":"v4"})"},
      {J(ResultDTO{"op", "dep", "ver", "active", "bot", "0.1.8", "https://b.example", "telegram", {step}, {"w"}}),
       R"({"operationId":"op","deploymentId":"dep","versionId":"ver","state":"active","workerName":"bot",)"
       R"("releaseVersion":"0.1.8","publicBaseUrl":"https://b.example","activeChannel":"telegram",)"
       R"("steps":[{"id":"verify","state":"done","message":"已验证","evidence":"probe_ok"}],"warnings":["w"]})"},
      {J(OperationDTO{"op", "publish", "添加服务 docs", "a", "bot", "unknown", "0.1.8", "wechat", {step}, "t1", "t2", true, true, true}),
       R"({"operationId":"op","kind":"publish","label":"添加服务 docs","accountId":"a","workerName":"bot","state":"unknown",)"
       R"("releaseVersion":"0.1.8","activeChannel":"wechat","steps":[{"id":"verify","state":"done",)"
       R"("message":"已验证","evidence":"probe_ok"}],"createdAt":"t1","updatedAt":"t2","running":true,)"
       R"("resumable":true,"nothingSent":true})"},
      {J(EntryResultDTO{"op", "d", "v", "active", "telegram", true, "warn"}),
       R"({"operationId":"op","deploymentId":"d","versionId":"v","state":"active","channel":"telegram",)"
       R"("configured":true,"warning":"warn"})"},
      {J(ConfigDTO{.accountId = "a",
                   .workerName = "bot",
                   .fingerprint = "f",
                   .releaseVersion = "0.1.8",
                   .activeVersionCount = 1,
                   .configPresent = true,
                   .activeChannel = "telegram",
                   .ownerUserIds = std::vector<int64_t>{9007199254740993},
                   .butlerModel = ModelDTO{"p", "m"},
                   .customProviders = std::vector<CustomProviderDTO>{{"c", "", "openai", "https://x", std::vector<CustomModelDTO>{{"m1", 128000, 0}}}},
                   .mcpServers = *json::Parse(R"([{"name":"x","n":1.50}])"),
                   .secrets = std::vector<SecretNameDTO>{{"K", true}}}),
       R"({"accountId":"a","workerName":"bot","fingerprint":"f","releaseVersion":"0.1.8",)"
       R"("activeVersionCount":1,"configPresent":true,"activeChannel":"telegram",)"
       R"("ownerUserIds":[9007199254740993],"butlerModel":{"provider":"p","id":"m"},"taskModel":null,)"
       R"("customProviders":[{"id":"c","api":"openai","baseUrl":"https://x","models":[{"id":"m1",)"
       R"("contextWindow":128000}]}],"mcpServers":[{"name":"x","n":1.50}],)"
       R"("secrets":[{"name":"K","configured":true}]})"},
      {J(StatusItemDTO{"model", "verified", "local", "t", "probe_ok"}),
       R"({"kind":"model","state":"verified","source":"local","observedAt":"t","detail":"probe_ok"})"},
      {J(CachedStatusDTO{std::vector<StatusItemDTO>{}, "t"}), R"({"data":[],"savedAt":"t"})"},
      {J(ImportPreviewDTO{.accountId = "a", .workerName = "w", .releaseVersion = "0.1.7", .legacy = true,
                          .activeChannel = "telegram",
                          .secretNames = std::vector<std::string>{},
                          .preserveSecretNames = std::vector<std::string>{"A"},
                          .plaintextSecrets = {{"/f", "S", "env:S"}},
                          .requiredInputs = {"owner"},
                          .warnings = {"w"},
                          .fingerprint = "fp"}),
       R"({"accountId":"a","workerName":"w","releaseVersion":"0.1.7","legacy":true,"configPresent":false,)"
       R"("ownerConfigured":false,"modelsConfigured":false,"activeChannel":"telegram","secretNames":[],)"
       R"("preserveSecretNames":["A"],"plaintextSecrets":[{"field":"/f","secretName":"S","reference":"env:S"}],)"
       R"("requiredInputs":["owner"],"warnings":["w"],"fingerprint":"fp"})"},
      {J(UpgradeDTO{true, "0.1.7", "0.1.8", "", {"K"}}),
       R"({"available":true,"currentVersion":"0.1.7","availableVersion":"0.1.8","modelKeysMissing":["K"]})"},
      {J(ModelCatalogDTO{std::vector<ModelProviderDTO>{{"workers-ai", "Workers AI", true,
                                                        std::vector<ModelEntryDTO>{{"m", "M", {"text", "image"}}}}}}),
       R"({"providers":[{"id":"workers-ai","name":"Workers AI","keyless":true,"models":[{"id":"m","name":"M",)"
       R"("input":["text","image"]}]}]})"},
      {J(McpProbeDTO{true, "r", "a", {{"t", "d", "read"}}}),
       R"({"ok":true,"reason":"r","auth":"a","tools":[{"name":"t","description":"d","mode":"read"}]})"},
      {J(BackupPreviewDTO{{"/p", "t", "0.1.8", 3, 1, 2, 4096, std::vector<std::string>{"big"}}, "0.1.8", "P"}),
       R"({"summary":{"path":"/p","exportedAt":"t","release":"0.1.8","rows":3,"tasks":1,"objects":2,)"
       R"("bytes":4096,"oversized":["big"]},"currentRelease":"0.1.8","problem":"P"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ServiceRecords, SecretValuesNeverRender) {
  const std::string secret = "s3cr3t-value-123";
  SecretEditDTO edit{"TELEGRAM_BOT_TOKEN", "replace", secret};
  ImportSecretDTO imp{"OPENAI_API_KEY", secret};
  McpHeaderInput header{"Authorization", secret, true};
  McpAddInput add{"github", "gh", {{"token", secret}}, McpCustomInput{"https://m", false, {header}}};
  ConfigEditDTO cfg{.secrets = std::vector<SecretEditDTO>{edit}};
  ImportInputDTO in{.secrets = std::vector<ImportSecretDTO>{imp}};

  EXPECT_EQ(ToString(edit), R"(SecretEditDTO{name="TELEGRAM_BOT_TOKEN" operation="replace" value=<redacted>})");
  EXPECT_EQ(fmt::format("{}", edit), ToString(edit));
  EXPECT_EQ(fmt::format("{:>80}", edit).find(secret), std::string::npos);
  EXPECT_EQ(ToString(SecretEditDTO{"K", "clear", ""}), R"(SecretEditDTO{name="K" operation="clear"})");
  EXPECT_EQ(ToString(imp), R"(ImportSecretDTO{name="OPENAI_API_KEY" value=<redacted>})");
  EXPECT_EQ(ToString(ImportSecretDTO{"K", ""}), R"(ImportSecretDTO{name="K"})");
  EXPECT_EQ(J(edit), R"({"name":"TELEGRAM_BOT_TOKEN","operation":"replace"})");
  EXPECT_EQ(J(imp), R"({"name":"OPENAI_API_KEY"})");

  EXPECT_EQ(log::FormatAttrs({LogAttr("edit", edit)}).find(secret), std::string::npos);
  EXPECT_NE(log::FormatAttrs({LogAttr("edit", edit)}).find("<redacted>"), std::string::npos);
  EXPECT_EQ(log::FormatAttrs({LogAttr("edit", SecretEditDTO{"K", "keep", ""})}).find("value"), std::string::npos);
  EXPECT_EQ(log::FormatAttrs({LogAttr("secret", imp)}).find(secret), std::string::npos);
  for (const std::string& rendered : {J(cfg), J(in), J(add), J(header)}) {
    EXPECT_EQ(rendered.find(secret), std::string::npos) << rendered;
  }
}

TEST(ServiceRecords, PageInputsReadEveryMemberIncludingSecrets) {
  auto v = json::Parse(R"({"BASEFINGERPRINT":"f","ownerUserIds":[1,9007199254740993],
      "butlerModel":{"provider":"p","id":"m"},"taskModel":null,"customProviders":[{"id":"c","api":"openai",
      "baseUrl":"https://x","models":[{"id":"m","contextWindow":8}]}],"mcpServers":{"any":[1]},
      "secrets":[{"name":"K","operation":"replace","value":"v"}],"unknown":1})");
  ASSERT_TRUE(v);
  ConfigEditDTO edit;
  ASSERT_TRUE(Read(*v, edit));
  EXPECT_EQ(edit.baseFingerprint, "f");
  EXPECT_EQ(edit.ownerUserIds, (std::vector<int64_t>{1, 9007199254740993}));
  EXPECT_EQ(edit.butlerModel->id, "m");
  EXPECT_FALSE(edit.taskModel);
  EXPECT_EQ((*edit.customProviders)[0].models->at(0).contextWindow, 8);
  EXPECT_TRUE(edit.mcpServers->is_object());
  EXPECT_EQ((*edit.secrets)[0].value, "v");

  // An empty owner list is kept apart from an absent one.
  ConfigEditDTO empty;
  ASSERT_TRUE(Read(*json::Parse(R"({"ownerUserIds":[]})"), empty));
  ASSERT_TRUE(empty.ownerUserIds);
  EXPECT_TRUE(empty.ownerUserIds->empty());
  EXPECT_FALSE(empty.secrets);

  const char* bad[] = {
      R"({"ownerUserIds":[1.5]})",       R"({"ownerUserIds":["1"]})",
      R"({"ownerUserIds":[9223372036854775808]})", R"({"butlerModel":"p/m"})",
      R"({"secrets":{"name":"K"}})",     R"({"baseFingerprint":7})",
  };
  for (const char* text : bad) {
    ConfigEditDTO e;
    EXPECT_FALSE(Read(*json::Parse(text), e)) << text;
  }
}

}  // namespace
}  // namespace plumtide::app
