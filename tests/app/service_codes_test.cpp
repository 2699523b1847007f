// Every answer of the service object that reaches the page, with the program's own wiring over
// the emulated outside world: every operation with wrong arguments, then with every failure the
// emulators can inject, answers either a result or a failure whose code the page has a sentence
// for, and no failure names a file of this machine's data folder. An operation left unfinished is
// listed under the words of what the user did.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "app/dispatch.h"
#include "app/errors.h"
#include "appdata_fixture.h"
#include "base/json.h"
#include "kept_sinks.h"
#include "startup.h"
#include "support/bridgehost/emulated_world.h"
#include "support/keychain/memory_keychain.h"

namespace plumtide::app {
namespace {

const std::string kAccount = "c0de" + std::string(28, '0');
const std::string kWorker = "plumtide-bot";
const std::string kKnownToken = "123456:" + std::string(35, 'A');
const std::string kUnknownToken = "654321:" + std::string(35, 'B');

// The codes the page has a sentence for, read from the page's own table.
const std::set<std::string>& PageCodes() {
  static const std::set<std::string> codes = [] {
    std::ifstream in(PLUMTIDE_PAGE_ERRORS_TS);
    std::stringstream text;
    text << in.rdbuf();
    std::set<std::string> out;
    const std::string s = text.str();
    const std::regex row(R"re(\["([A-Z][A-Z0-9_]{2,})", ")re");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), row); it != std::sregex_iterator(); ++it) {
      out.insert((*it)[1].str());
    }
    return out;
  }();
  return codes;
}

json::Value JSON(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value::Object();
}

class ServiceCodes : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", root_.c_str(), 1), 0);
    ASSERT_EQ(PageCodes().count("NETWORK_UNAVAILABLE"), 1u) << "the page's table of codes did not read";
  }
  void TearDown() override {
    app_.reset();
    world_.reset();
    unsetenv("XDG_CONFIG_HOME");
    TempDirTest::TearDown();
  }

  // The program's wiring over a fresh emulated world, with or without a keychain; signed in to
  // an account whose installed bot is the selected deployment.
  void Start(bool with_keychain = true) {
    world_ = std::make_unique<bridgehost::EmulatedWorld>();
    startup::Settings settings;
    settings.production_marker = "";
    if (with_keychain) settings.keychain = keychain_;
    settings.logger = std::make_shared<log::Logger>(KeptSink().sink(), log::Level::kDebug);
    world_->Configure(settings);
    auto built = startup::Build(settings, nullptr);
    ASSERT_TRUE(built) << built.error().Text();
    app_ = std::make_unique<startup::Application>(std::move(*built));
    world_->Attach(*app_, keychain_);
    Control("account", R"({"id":")" + kAccount + R"(","name":"Ada"})");
    Control("telegram", R"({"token":")" + kKnownToken + R"("})");
    Deploy();
    if (with_keychain) SignIn();
  }
  void Deploy() {
    Control("deploy", R"({"account":")" + kAccount + R"(","script":")" + kWorker +
                          R"(","config":{"schemaVersion":1,"owner":{"telegramUserIds":[11]},)"
                          R"("models":{"butler":{"provider":"anthropic","id":"claude-sonnet-4-5"},)"
                          R"("task":{"provider":"anthropic","id":"claude-sonnet-4-5"}},"mcpServers":[]},)"
                          R"("secrets":{"MODEL_KEY_ANTHROPIC":"sk-ant-installed-0000000000"},)"
                          R"("vars":{"ACTIVE_CHANNEL":"telegram"}})");
  }
  void SignIn(int lifetime = 3600) {
    Control("signin", R"({"account":")" + kAccount + R"(","name":"Ada","lifetime":)" + std::to_string(lifetime) + "}");
    Control("select", R"({"account":")" + kAccount + R"(","script":")" + kWorker + R"("})");
  }
  void Control(const std::string& action, const std::string& body) {
    auto answer = world_->Control(action, JSON(body));
    ASSERT_TRUE(answer) << action << ": " << answer.error().Text();
  }

  CallResult Call(const std::string& name, const std::string& args) {
    return Dispatch(*app_->service, "Service." + name, args);
  }

  // A failure must carry a code the page knows, and no path of this machine's data folder.
  void ExpectCoded(const std::string& what, const CallResult& r) {
    if (r.ok) return;
    const std::string code(LeadingCode(r.error));
    EXPECT_FALSE(code.empty()) << what << " answered without a code: " << r.error;
    EXPECT_TRUE(PageCodes().contains(code) || code.starts_with("WECHAT_ILINK_"))
        << what << " answered a code the page has no sentence for: " << r.error;
    EXPECT_EQ(r.error.find(dir_.string()), std::string::npos) << what << " names a file of this machine: " << r.error;
  }

  // Arguments of every operation that a page of this world would send.
  std::map<std::string, std::string> GoodArgs() const {
    const std::string backups = (root_ / "backups").string();
    return {
        {"Name", "[]"},
        {"Theme", "[]"},
        {"SetTheme", R"(["dark"])"},
        {"CheckClientUpdates", "[]"},
        {"TelemetryEnabled", "[]"},
        {"SetTelemetryEnabled", "[false]"},
        {"StartCloudflareLogin", "[]"},
        {"ConfirmCloudflareAccount", R"([")" + kAccount + R"("])"},
        {"CancelCloudflareLogin", R"(["login-0"])"},
        {"CloudflareStatus", "[]"},
        {"BootState", "[]"},
        {"DisconnectCloudflare", "[]"},
        {"ListWorkers", "[]"},
        {"SelectDeployment", R"([")" + kWorker + R"("])"},
        {"Install", R"([{"accountId":"","workerName":"codes-new","bucketName":"codes-new-files","telegramUserIds":[1],)"
                    R"("butlerModel":{"provider":"workers-ai","id":"@cf/google/gemma-4-26b-a4b-it"},)"
                    R"("taskModel":{"provider":"workers-ai","id":"@cf/google/gemma-4-26b-a4b-it"},"activeChannel":"telegram"}])"},
        {"InspectImport", "[]"},
        {"ConfirmImport", "[{}]"},
        {"UpgradeAvailable", "[]"},
        {"UpgradeProgress", "[]"},
        {"Upgrade", "[]"},
        {"PendingOperations", "[]"},
        {"ResumeOperation", R"(["op-)" + std::string(32, 'a') + R"("])"},
        {"AbandonOperation", R"(["op-)" + std::string(32, 'a') + R"("])"},
        {"GetConfig", "[]"},
        {"CachedConfig", "[]"},
        {"CachedStatus", "[]"},
        {"PreviewConfig", R"([{"ownerUserIds":[11,12]}])"},
        {"PublishConfig", R"([{"ownerUserIds":[11,12]}])"},
        {"StartWeChatLogin", "[]"},
        {"CancelWeChatLogin", R"(["login-0"])"},
        {"ConnectTelegram", R"([")" + kKnownToken + R"("])"},
        {"SelectEntry", R"(["wechat"])"},
        {"McpCatalog", "[]"},
        {"AddMcpServer", R"([{"catalogId":"","name":"docs","custom":{"url":"https://127.0.0.1:9/mcp","oauth":false}}])"},
        {"UpdateMcpServer", R"(["docs",{"name":"docs","url":"https://127.0.0.1:9/mcp"},[]])"},
        {"RemoveMcpServer", R"(["docs"])"},
        {"ProbeMcp", R"(["docs"])"},
        {"McpStatus", "[]"},
        {"StartMcpOAuth", R"(["docs"])"},
        {"Status", "[]"},
        {"ExportDiagnostics", "[]"},
        {"ProbeModel", R"(["mine","m1","sk-typed-0000000000","openai-completions","http://127.0.0.1:9/v1"])"},
        {"ModelCatalog", "[]"},
        {"BackupSettings", "[]"},
        {"SaveBackupSettings", R"([{"dir":")" + backups + R"(","auto":false,"intervalHours":24,"keep":5}])"},
        {"ChooseBackupDir", "[]"},
        {"OpenBackupFolder", "[]"},
        {"ListBackups", "[]"},
        {"ExportData", "[]"},
        {"ChooseBackup", "[]"},
        {"ChooseBackupAt", R"([")" + backups + R"(/plumtide-bot-20261217-000000.zip"])"},
        {"RestoreData", "[]"},
        {"PendingRestore", "[]"},
        {"RetryRestore", "[false]"},
        {"AbandonPendingRestore", "[]"},
    };
  }

  // Every operation but the sign-out with the good arguments, all at once as the page's calls
  // arrive; gives each operation's answer.
  std::map<std::string, CallResult> CallEveryOperation() {
    std::map<std::string, std::future<CallResult>> running;
    for (const auto& [name, args] : GoodArgs()) {
      if (name == "DisconnectCloudflare") continue;
      running.emplace(name, std::async(std::launch::async, [this, name, args] { return Call(name, args); }));
    }
    std::map<std::string, CallResult> out;
    for (auto& [name, answer] : running) out.emplace(name, answer.get());
    return out;
  }

  std::shared_ptr<plumtide::testing::MemoryKeychain> keychain_ = std::make_shared<plumtide::testing::MemoryKeychain>();
  std::unique_ptr<bridgehost::EmulatedWorld> world_;
  std::unique_ptr<startup::Application> app_;
};

TEST_F(ServiceCodes, GoodArgumentsNameEveryOperation) {
  Start();
  std::set<std::string> named;
  for (const auto& [name, args] : GoodArgs()) named.insert("Service." + name);
  EXPECT_EQ(named, std::set<std::string>(OperationNames().begin(), OperationNames().end()));
}

TEST_F(ServiceCodes, WrongArgumentsAreCodedAnswers) {
  Start();
  const std::string unknown_op = "op-" + std::string(32, 'f');
  struct Case {
    std::string name, args, code;
  };
  const std::vector<Case> cases = {
      {"SetTheme", R"(["Dark"])", "INVALID_REQUEST"},
      {"SetTheme", "[]", "INVALID_REQUEST"},
      {"SetTelemetryEnabled", R"(["yes"])", "INVALID_REQUEST"},
      {"ConfirmCloudflareAccount", R"(["nope"])", "CLOUDFLARE_LOGIN_NOT_FOUND"},
      {"CancelCloudflareLogin", R"(["login-nope"])", "CLOUDFLARE_LOGIN_NOT_FOUND"},
      {"SelectDeployment", R"(["Not A Worker!"])", "INVALID_REQUEST"},
      {"Install", R"([{"workerName":"Bad Name","bucketName":"b","activeChannel":"telegram"}])", ""},
      {"Install", R"([{"workerName":"codes-x","bucketName":"codes-x","activeChannel":"sms"}])", ""},
      {"ConfirmImport", R"([{"baseFingerprint":"stale"}])", ""},
      {"ResumeOperation", R"([")" + unknown_op + R"("])", "OPERATION_NOT_FOUND"},
      {"ResumeOperation", R"(["../../etc/passwd"])", "OPERATION_NOT_FOUND"},
      {"ResumeOperation", R"([""])", "OPERATION_NOT_FOUND"},
      {"AbandonOperation", R"([")" + unknown_op + R"("])", "OPERATION_NOT_FOUND"},
      {"AbandonOperation", R"(["op-1"])", "OPERATION_NOT_FOUND"},
      {"PreviewConfig", R"([{"baseFingerprint":"stale"}])", "CONFIG_CONFLICT"},
      {"PreviewConfig", R"([{"secrets":[{"name":"MODEL_KEY_X","operation":"bogus"}]}])", ""},
      {"PreviewConfig", R"([{"butlerModel":{"provider":"nope","id":"x"}}])", ""},
      {"PublishConfig", R"([{"baseFingerprint":"stale","ownerUserIds":[1]}])", "CONFIG_CONFLICT"},
      {"PublishConfig", R"([{"mcpServers":5}])", ""},
      {"CancelWeChatLogin", R"(["login-nope"])", "LOGIN_NOT_FOUND"},
      {"ConnectTelegram", R"(["12345:short"])", "TELEGRAM_TOKEN_INVALID"},
      {"ConnectTelegram", R"(["  "])", "TELEGRAM_TOKEN_INVALID"},
      {"ConnectTelegram", R"([")" + kUnknownToken + R"("])", "TELEGRAM_TOKEN_REJECTED"},
      {"SelectEntry", R"(["sms"])", "INVALID_ENTRY_CHANNEL"},
      {"AddMcpServer", R"([{"catalogId":"no-such-entry","name":"x"}])", ""},
      {"AddMcpServer", R"([{"catalogId":"","name":"Bad Name","custom":{"url":"https://127.0.0.1:9/mcp"}}])", ""},
      {"AddMcpServer", R"([{"catalogId":"","name":"plain","custom":{"url":"http://127.0.0.1:9/mcp"}}])", ""},
      {"UpdateMcpServer", R"(["nope",{"name":"nope"},[]])", ""},
      {"RemoveMcpServer", R"(["nope"])", ""},
      {"ProbeMcp", R"(["nope"])", ""},
      {"StartMcpOAuth", R"(["nope"])", ""},
      {"ProbeModel", R"(["","","","",""])", ""},
      {"ProbeModel", R"(["mine","m1","sk-typed-0000000000","openai-completions","http://example.invalid/v1"])", ""},
      {"SaveBackupSettings", R"([{"dir":"relative/dir","auto":true,"intervalHours":7,"keep":3}])", "BACKUP_SETTINGS_INVALID"},
      {"ChooseBackupAt", R"(["/etc/passwd"])", "BACKUP_INVALID"},
      {"ChooseBackupAt", R"([""])", "BACKUP_INVALID"},
      {"RestoreData", "[]", "BACKUP_INVALID"},
      {"RetryRestore", "[true]", ""},
      {"AbandonPendingRestore", "[]", ""},
  };
  for (const Case& c : cases) {
    CallResult r = Call(c.name, c.args);
    const std::string what = c.name + " " + c.args;
    EXPECT_FALSE(r.ok && !c.code.empty()) << what << " answered " << r.result;
    ExpectCoded(what, r);
    if (!c.code.empty() && !r.ok) {
      EXPECT_EQ(LeadingCode(r.error), c.code) << what << ": " << r.error;
    }
  }
}

TEST_F(ServiceCodes, EveryInjectedFailureIsACodedAnswer) {
  Start();
  struct Fault {
    std::string what, body;
  };
  const std::vector<Fault> faults = {
      {"a refusal", R"({"status":400,"code":10021,"message":"the request is not valid"})"},
      {"a missing resource", R"({"status":404,"code":10007,"message":"workers.api.error.script_not_found"})"},
      {"missing permission", R"({"status":403,"code":10000,"message":"Authentication error"})"},
      {"too many requests", R"({"status":429,"code":971,"message":"Please wait and consider throttling"})"},
      {"a server failure", R"({"status":500,"code":10013,"message":"internal"})"},
      {"an answer that is no JSON", R"({"kind":"body","message":"<html>gateway</html>"})"},
      {"a reset connection", R"({"kind":"reset"})"},
      {"a closed connection", R"({"kind":"close"})"},
      {"an answer cut off in its body", R"({"kind":"cut"})"},
      {"a change whose answer is lost", R"({"kind":"applyThenReset"})"},
  };
  for (const Fault& f : faults) {
    json::Value body = JSON(f.body);
    body.Set("path", json::Value::String("*"));
    body.Set("times", json::Value::Int(-1));
    ASSERT_TRUE(world_->Control("fault", body));
    for (const auto& [name, r] : CallEveryOperation()) ExpectCoded(name + " with " + f.what, r);
    ASSERT_TRUE(world_->Control("clearfaults", json::Value::Object()));
    Deploy();
  }

  // The keychain: gone, then refusing writes as a locked one does.
  keychain_->SetUnavailable(true);
  for (const auto& [name, r] : CallEveryOperation()) ExpectCoded(name + " with no keychain", r);
  keychain_->SetUnavailable(false);
  keychain_->Fail(plumtide::testing::MemoryKeychain::Op::kSet, NewError("keychain: the collection is locked"));
  for (const auto& [name, r] : CallEveryOperation()) ExpectCoded(name + " with a locked keychain", r);
  keychain_->ClearFaults();

  // The sign-in: Cloudflare refuses to refresh it.
  SignIn(/*lifetime=*/0);
  Control("refuse", "{}");
  for (const auto& [name, r] : CallEveryOperation()) ExpectCoded(name + " with a refused sign-in", r);
  ExpectCoded("DisconnectCloudflare", Call("DisconnectCloudflare", "[]"));
  for (const auto& [name, r] : CallEveryOperation()) ExpectCoded(name + " signed out", r);
}

// The failures a newcomer meets most, each with the code whose sentence says what happened.
TEST_F(ServiceCodes, NamedFailuresHaveTheirOwnCodes) {
  Start();
  const std::string scripts = "/accounts/" + kAccount + "/workers/scripts";
  const std::string deployments = scripts + "/" + kWorker + "/deployments";
  auto fault = [&](const std::string& method, const std::string& path, const std::string& rest) {
    Control("fault", R"({"method":")" + method + R"(","path":")" + path + R"(",)" + rest + "}");
  };
  auto code = [](const CallResult& r) { return std::string(LeadingCode(r.error)); };

  // Cloudflare's own answers, and an answer cut off after its head (as lost as one never sent).
  fault("GET", scripts, R"("status":404,"code":10007,"message":"workers.api.error.script_not_found","times":-1)");
  EXPECT_EQ(code(Call("ListWorkers", "[]")), "CLOUDFLARE_NOT_FOUND");
  Control("clearfaults", "{}");
  fault("GET", scripts, R"("kind":"body","message":"<html>bad gateway</html>","times":-1)");
  CallResult html = Call("ListWorkers", "[]");
  EXPECT_EQ(code(html), "CLOUDFLARE_UNAVAILABLE") << html.error;
  EXPECT_NE(html.error.find("non-JSON response"), std::string::npos) << html.error;
  Control("clearfaults", "{}");
  fault("GET", scripts, R"("kind":"cut","times":-1)");
  CallResult cut = Call("ListWorkers", "[]");
  EXPECT_EQ(code(cut), "NETWORK_UNAVAILABLE") << cut.error;
  Control("clearfaults", "{}");

  // A publish while the keychain refuses to keep its pending value.
  keychain_->Fail(plumtide::testing::MemoryKeychain::Op::kSet, NewError("keychain: the collection is locked"));
  CallResult locked = Call("PublishConfig", R"([{"secrets":[{"name":"MODEL_KEY_ANTHROPIC","operation":"replace","value":"sk-ant-new-000000000000"}]}])");
  EXPECT_EQ(code(locked), "CREDENTIAL_STORE_FAILURE") << locked.error;
  EXPECT_EQ(locked.error.find("sk-ant-new"), std::string::npos) << locked.error;
  keychain_->ClearFaults();

  // A publish whose activation took effect but whose answer was lost: not known, so 继续 checks
  // it; and while its version is live it cannot be abandoned.
  fault("POST", deployments, R"("kind":"applyThenReset")");
  CallResult lost = Call("PublishConfig", R"([{"ownerUserIds":[11,12]}])");
  ASSERT_FALSE(lost.ok);
  EXPECT_EQ(code(lost), "OUTCOME_UNKNOWN") << lost.error;
  EXPECT_NE(lost.error.find("NETWORK_UNAVAILABLE"), std::string::npos) << lost.error;
  ASSERT_TRUE(lost.record.has_value());
  auto record = JSON(*lost.record);
  ASSERT_NE(record.Find("operationId"), nullptr);
  EXPECT_EQ(record.Find("state")->text(), "unknown");
  for (const json::Member& step : record.Find("steps")->members()) {
    EXPECT_EQ(step.value.Find("message")->text().find("请恢复"), std::string::npos) << step.value.Find("message")->text();
  }
  const std::string op = record.Find("operationId")->text();
  CallResult abandon = Call("AbandonOperation", R"([")" + op + R"("])");
  EXPECT_EQ(code(abandon), "ABANDON_REFUSED") << abandon.error;
  EXPECT_NE(abandon.error.find("cannot abandon while a staged version is active or pending"), std::string::npos);
  CallResult resumed = Call("ResumeOperation", R"([")" + op + R"("])");
  EXPECT_TRUE(resumed.ok) << resumed.error;
}

// Each publish the page starts is listed, while its outcome is open, by what the user did; one
// that names nothing of its own (an owners edit) is left for the page to name by its kind.
TEST_F(ServiceCodes, UnfinishedPublishesAreNamedByWhatTheUserDid) {
  Start();
  const std::string deployments = "/accounts/" + kAccount + "/workers/scripts/" + kWorker + "/deployments";
  struct Case {
    std::string name, args, label;
  };
  const std::vector<Case> cases = {
      {"AddMcpServer", GoodArgs().at("AddMcpServer"), "添加服务 docs"},
      {"UpdateMcpServer", GoodArgs().at("UpdateMcpServer"), "修改服务 docs"},
      {"RemoveMcpServer", GoodArgs().at("RemoveMcpServer"), "删除服务 docs"},
      {"PublishConfig", R"([{"butlerModel":{"provider":"workers-ai","id":"@cf/google/gemma-4-26b-a4b-it"}}])", "修改模型设置"},
      {"PublishConfig", GoodArgs().at("PublishConfig"), ""},
      {"ConnectTelegram", GoodArgs().at("ConnectTelegram"), "连接 Telegram"},
      {"SelectEntry", R"(["wechat"])", "切换消息入口为微信"},
      {"SelectEntry", R"(["telegram"])", "切换消息入口为 Telegram"},
  };
  for (const Case& c : cases) {
    const std::string what = c.name + " " + c.args;
    Control("fault", R"({"method":"POST","path":")" + deployments + R"(","kind":"applyThenReset"})");
    CallResult lost = Call(c.name, c.args);
    ASSERT_FALSE(lost.ok) << what;
    ASSERT_TRUE(lost.record.has_value()) << what << ": " << lost.error;
    const std::string op = JSON(*lost.record).Find("operationId")->text();
    CallResult pending = Call("PendingOperations", "[]");
    ASSERT_TRUE(pending.ok) << pending.error;
    const json::Value list = JSON(pending.result);
    const json::Value* row = nullptr;
    for (const json::Member& m : list.members()) {
      if (m.value.Find("operationId")->text() == op) row = &m.value;
    }
    ASSERT_NE(row, nullptr) << what << " is not listed: " << pending.result;
    const json::Value* label = row->Find("label");
    EXPECT_EQ(label ? label->text() : std::string(), c.label) << what << ": " << pending.result;
    // Settled before the next case, which starts from what is live.
    CallResult resumed = Call("ResumeOperation", R"([")" + op + R"("])");
    ASSERT_TRUE(resumed.ok) << what << ": " << resumed.error;
  }
}

TEST_F(ServiceCodes, WithoutAKeychainTheKeychainIsNamed) {
  Start(/*with_keychain=*/false);
  for (const char* name : {"StartCloudflareLogin", "ListWorkers", "GetConfig", "DisconnectCloudflare"}) {
    CallResult r = Call(name, "[]");
    EXPECT_EQ(LeadingCode(r.error), "CREDENTIAL_STORE_UNAVAILABLE") << name << ": " << r.error;
  }
  for (const auto& [name, r] : CallEveryOperation()) ExpectCoded(name + " without a keychain", r);
}

}  // namespace
}  // namespace plumtide::app
