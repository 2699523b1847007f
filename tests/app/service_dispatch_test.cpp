// The call boundary: every operation by name with positional JSON arguments.
#include <gtest/gtest.h>

#include <set>

#include "app/dispatch.h"
#include "app/errors.h"
#include "modelcatalog/modelcatalog.h"
#include "service_fakes.h"

namespace plumtide::app {
namespace {

// An embedded release that loaded (the empty package stands in for the signed one).
class LoadedRelease final : public ReleaseSource {
 public:
  const release::Manifest& Manifest() override { return pkg.Manifest(); }
  Expected<release::Package> Package() override { return pkg; }
  std::string Version() override { return "0.1.8"; }
  release::Package pkg;
};

// Well-formed arguments of every operation.
const std::map<std::string, std::string>& GoodArgs() {
  static const std::map<std::string, std::string> args = {
      {"Name", "[]"},
      {"Theme", "[]"},
      {"SetTheme", R"(["dark"])"},
      {"CheckClientUpdates", "[]"},
      {"TelemetryEnabled", "[]"},
      {"SetTelemetryEnabled", "[true]"},
      {"StartCloudflareLogin", "[]"},
      {"ConfirmCloudflareAccount", R"(["acc"])"},
      {"CancelCloudflareLogin", R"(["login-1"])"},
      {"CloudflareStatus", "[]"},
      {"BootState", "[]"},
      {"DisconnectCloudflare", "[]"},
      {"ListWorkers", "[]"},
      {"SelectDeployment", R"(["bot"])"},
      {"Install",
       R"([{"accountId":"a","workerName":"bot","bucketName":"b","telegramUserIds":[1],)"
       R"("butlerModel":{"provider":"p","id":"m"},"taskModel":{"provider":"p","id":"m"},"activeChannel":"telegram"}])"},
      {"InspectImport", "[]"},
      {"ConfirmImport", R"([{"baseFingerprint":"f","secrets":[{"name":"K","value":"v"}]}])"},
      {"UpgradeAvailable", "[]"},
      {"UpgradeProgress", "[]"},
      {"Upgrade", "[]"},
      {"PendingOperations", "[]"},
      {"ResumeOperation", R"(["op"])"},
      {"AbandonOperation", R"(["op"])"},
      {"GetConfig", "[]"},
      {"CachedConfig", "[]"},
      {"CachedStatus", "[]"},
      {"PreviewConfig", R"([{"ownerUserIds":[1]}])"},
      {"PublishConfig", R"([{"secrets":[{"name":"K","operation":"clear"}]}])"},
      {"StartWeChatLogin", "[]"},
      {"CancelWeChatLogin", R"(["op"])"},
      {"ConnectTelegram", R"(["123:abc"])"},
      {"SelectEntry", R"(["wechat"])"},
      {"McpCatalog", "[]"},
      {"AddMcpServer", R"([{"catalogId":"github","name":"gh","values":{"token":"t"}}])"},
      {"UpdateMcpServer", R"(["gh",{"name":"gh","url":"https://m"},[{"name":"MCP_GH","operation":"keep"}]])"},
      {"RemoveMcpServer", R"(["gh"])"},
      {"ProbeMcp", R"(["gh"])"},
      {"McpStatus", "[]"},
      {"StartMcpOAuth", R"(["gh"])"},
      {"Status", "[]"},
      {"ExportDiagnostics", "[]"},
      {"ProbeModel", R"(["openai","gpt","sk-1","openai-completions","http://api.example/v1"])"},
      {"ModelCatalog", "[]"},
      {"BackupSettings", "[]"},
      {"SaveBackupSettings", R"([{"dir":"/b","auto":true,"intervalHours":6,"keep":5}])"},
      {"ChooseBackupDir", "[]"},
      {"OpenBackupFolder", "[]"},
      {"ListBackups", "[]"},
      {"ExportData", "[]"},
      {"ChooseBackup", "[]"},
      {"ChooseBackupAt", R"(["/b/x.zip"])"},
      {"RestoreData", "[]"},
      {"PendingRestore", "[]"},
      {"RetryRestore", "[false]"},
      {"AbandonPendingRestore", "[]"},
  };
  return args;
}

TEST(ServiceDispatch, EveryOperationAnswersAResultOrServiceUnavailable) {
  ServiceDeps deps;
  deps.release = std::make_shared<LoadedRelease>();
  deps.applyTheme = [](const std::string&) {};
  Service s(std::move(deps));

  ASSERT_EQ(OperationNames().size(), 55u);
  ASSERT_EQ(GoodArgs().size(), 55u);
  std::set<std::string> answered;
  for (const std::string& method : OperationNames()) {
    std::string name = method.substr(std::string("Service.").size());
    ASSERT_TRUE(GoodArgs().contains(name)) << name;
    CallResult r = Dispatch(s, method, GoodArgs().at(name));
    if (r.ok) {
      EXPECT_TRUE(json::Parse(r.result)) << name << ": " << r.result;
      answered.insert(name);
    } else if (name == "ProbeModel") {
      // Needs nothing wired: the probe itself refuses plain http to another machine.
      EXPECT_EQ(r.error, "MODEL_PROBE_FAILED: app: model probe failed: base URL must use https:// (http:// only on localhost or 127.0.0.1)");
    } else if (name == "CancelWeChatLogin") {
      // No guard: a login that never started is not found.
      EXPECT_EQ(r.error, "LOGIN_NOT_FOUND: 登录操作不存在或已结束");
    } else {
      // Not even a keychain is wired: what needs the sign-in names the keychain.
      EXPECT_TRUE(r.error == "SERVICE_UNAVAILABLE: 应用服务未完成初始化" ||
                  r.error == "CREDENTIAL_STORE_UNAVAILABLE: 系统钥匙串不可用，未改用明文保存")
          << name << ": " << r.error;
    }
  }
  // What works with nothing wired.
  for (const char* name : {"Name", "Theme", "SetTheme", "CheckClientUpdates", "TelemetryEnabled",
                           "CloudflareStatus", "BootState", "ModelCatalog"}) {
    EXPECT_TRUE(answered.contains(name)) << name;
  }
  EXPECT_EQ(Dispatch(s, "Service.Name", "[]").result, R"("PlumTide Bot")");
  EXPECT_EQ(Dispatch(s, "Service.SetTheme", R"(["dark"])").result, "null");
  EXPECT_EQ(Dispatch(s, "Service.TelemetryEnabled", "[]").result, "false");
  EXPECT_EQ(Dispatch(s, "Service.CloudflareStatus", "[]").result, R"({"state":"unavailable"})");
  EXPECT_EQ(Dispatch(s, "Service.BootState", "[]").result,
            R"({"connection":{"state":"unavailable"},"targetSelected":false,"targetMismatch":false,)"
            R"("targetName":"","pending":[]})");
}

TEST(ServiceDispatch, ModelCatalogListsEveryProviderInOrder) {
  modelcatalog::Install({{"workers-ai", "Workers AI", true, {{"m1", "Model 1", "openai-completions", "https://x", {"text", "image"}}}},
                         {"openai", "OpenAI", false, {}}});
  Service s{ServiceDeps{}};
  EXPECT_EQ(Dispatch(s, "Service.ModelCatalog", "[]").result,
            R"({"providers":[{"id":"workers-ai","name":"Workers AI","keyless":true,"models":[{"id":"m1",)"
            R"("name":"Model 1","input":["text","image"]}]},{"id":"openai","name":"OpenAI","models":[]}]})");
}

TEST(ServiceDispatch, ReleaseGuardComesFirstWhereTheOperationRunsIt) {
  Service s{ServiceDeps{}};  // no release at all
  for (const char* name : {"Install", "ConfirmImport", "Upgrade", "ResumeOperation", "PublishConfig",
                           "StartWeChatLogin", "ConnectTelegram", "SelectEntry"}) {
    CallResult r = Dispatch(s, std::string("Service.") + name, GoodArgs().at(name));
    EXPECT_EQ(r.error, "RELEASE_NOT_BUNDLED: 此客户端未内置 Worker 发布包") << name;
  }
}

TEST(ServiceDispatch, MalformedCallsAreInvalidRequests) {
  Service s{ServiceDeps{}};
  struct Case {
    const char* method;
    const char* args;
    const char* detail;
  };
  const Case cases[] = {
      {"Service.Nope", "[]", "未知的操作 \"Service.Nope\""},
      {"Name", "[]", "未知的操作 \"Name\""},
      {"service.Name", "[]", "未知的操作"},
      {"Service.Name", "{}", "参数必须是 JSON 数组"},
      {"Service.Name", "[1", "参数必须是 JSON 数组"},
      {"Service.Name", "[1]", "Service.Name 需要 0 个参数，收到 1 个"},
      {"Service.SetTheme", "[]", "Service.SetTheme 需要 1 个参数，收到 0 个"},
      {"Service.SetTheme", "[1]", "第 1 个参数应为文本"},
      {"Service.SetTheme", "[null]", "第 1 个参数应为文本"},
      {"Service.SetTelemetryEnabled", R"(["true"])", "第 1 个参数应为 true 或 false"},
      {"Service.RetryRestore", "[0]", "第 1 个参数应为 true 或 false"},
      {"Service.Install", R"(["x"])", "第 1 个参数应为对象"},
      {"Service.Install", R"([{"telegramUserIds":[1.5]}])", "第 1 个参数无效"},
      {"Service.SaveBackupSettings", R"([{"keep":"five"}])", "第 1 个参数无效"},
      {"Service.ProbeModel", R"(["a","b","c","d"])", "Service.ProbeModel 需要 5 个参数，收到 4 个"},
      {"Service.ProbeModel", R"(["a","b","c","d",5])", "第 5 个参数应为文本"},
      {"Service.UpdateMcpServer", R"(["gh",{},{"name":"x"}])", "第 3 个参数应为列表"},
      {"Service.UpdateMcpServer", R"(["gh",{},["x"]])", "第 3 个参数的元素应为对象"},
  };
  for (const Case& c : cases) {
    CallResult r = Dispatch(s, c.method, c.args);
    EXPECT_FALSE(r.ok) << c.method << " " << c.args;
    EXPECT_EQ(LeadingCode(r.error), "INVALID_REQUEST") << r.error;
    EXPECT_NE(r.error.find(c.detail), std::string::npos) << r.error;
  }
}

}  // namespace
}  // namespace plumtide::app
