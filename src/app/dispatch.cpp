#include "app/dispatch.h"

#include <functional>
#include <map>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/errors.h"
#include "base/text.h"

namespace plumtide::app {

namespace {

using Args = std::vector<json::Value>;

struct Invalid {
  std::string message;
};

CallResult InvalidRequest(std::string_view message) {
  return CallResult{.ok = false, .error = Coded("INVALID_REQUEST", message).Text()};
}

// --- arguments --------------------------------------------------------------------------------

Expected<std::string> TextArg(const Args& args, size_t i) {
  if (!args[i].is_string()) return Fail(fmt::format("第 {} 个参数应为文本", i + 1));
  return args[i].text();
}

Expected<bool> FlagArg(const Args& args, size_t i) {
  if (!args[i].is_bool()) return Fail(fmt::format("第 {} 个参数应为 true 或 false", i + 1));
  return args[i].bool_value();
}

template <class T>
Expected<T> RecordArg(const Args& args, size_t i) {
  if (!args[i].is_object()) return Fail(fmt::format("第 {} 个参数应为对象", i + 1));
  T out;
  if (auto st = Read(args[i], out); !st) {
    return Fail(fmt::format("第 {} 个参数无效：{}", i + 1, st.error().Text()));
  }
  return out;
}

template <class T>
Expected<std::vector<T>> RecordListArg(const Args& args, size_t i) {
  if (args[i].is_null()) return std::vector<T>{};
  if (!args[i].is_array()) return Fail(fmt::format("第 {} 个参数应为列表", i + 1));
  std::vector<T> out;
  for (const json::Member& m : args[i].members()) {
    T rec;
    if (!m.value.is_object()) return Fail(fmt::format("第 {} 个参数的元素应为对象", i + 1));
    if (auto st = Read(m.value, rec); !st) {
      return Fail(fmt::format("第 {} 个参数无效：{}", i + 1, st.error().Text()));
    }
    out.push_back(std::move(rec));
  }
  return out;
}

// --- results ------------------------------------------------------------------------------------

template <class T>
CallResult Encode(const T& value) {
  auto text = ToJSON(value);
  if (!text) return CallResult{.ok = false, .error = RedactError(text.error()).Text()};
  return CallResult{.ok = true, .result = std::move(*text)};
}

CallResult Answer(const std::string& v) { return Encode(v); }
CallResult Answer(bool v) { return Encode(v); }
CallResult Answer(const plumtide::Status& st) {
  if (!st) return CallResult{.ok = false, .error = st.error().Text()};
  return CallResult{.ok = true, .result = "null"};
}
template <class T>
CallResult Answer(const Expected<T>& r) {
  if (!r) return CallResult{.ok = false, .error = r.error().Text()};
  return Encode(*r);
}
template <class T>
CallResult Answer(const Outcome<T>& o) {
  if (!o.err) {
    if (!o.record) return CallResult{.ok = true, .result = "null"};
    return Encode(*o.record);
  }
  Error err = o.err;
  if constexpr (std::is_same_v<T, ResultDTO>) {
    if (o.record && o.record->state == "unknown") err = UnknownOutcome(std::move(err));
  }
  CallResult out{.ok = false, .error = err.Text()};
  if (o.record) {
    if (auto text = ToJSON(*o.record)) out.record = std::move(*text);
  }
  return out;
}

// --- the operation table --------------------------------------------------------------------------

struct Operation {
  size_t argc;
  std::function<CallResult(Service&, const Args&)> run;
};

// Binds an operation whose arguments are decoded by `decode...`; a decode failure is the
// call's INVALID_REQUEST.
template <class F, class... D>
Operation Op(F f, D... decode) {
  return Operation{sizeof...(D), [f, decode...](Service& s, const Args& args) -> CallResult {
    return [&]<size_t... I>(std::index_sequence<I...>) -> CallResult {
      [[maybe_unused]] auto decoded = std::make_tuple(decode(args, I)...);
      Error bad;
      ((!std::get<I>(decoded) && !bad ? (bad = std::get<I>(decoded).error(), 0) : 0), ...);
      if (bad) return InvalidRequest(bad.Text());
      return Answer(f(s, *std::get<I>(decoded)...));
    }(std::index_sequence_for<D...>{});
  }};
}

const std::map<std::string, Operation, std::less<>>& Table() {
  static const auto* table = new std::map<std::string, Operation, std::less<>>{
      {"Name", Op([](Service& s) { return s.Name(); })},
      {"Theme", Op([](Service& s) { return s.Theme(); })},
      {"SetTheme", Op([](Service& s, const std::string& a) { return s.SetTheme(a); }, TextArg)},
      {"CheckClientUpdates", Op([](Service& s) { return s.CheckClientUpdates(); })},
      {"TelemetryEnabled", Op([](Service& s) { return s.TelemetryEnabled(); })},
      {"SetTelemetryEnabled", Op([](Service& s, bool on) { return s.SetTelemetryEnabled(on); }, FlagArg)},
      {"StartCloudflareLogin", Op([](Service& s) { return s.StartCloudflareLogin(); })},
      {"ConfirmCloudflareAccount",
       Op([](Service& s, const std::string& id) { return s.ConfirmCloudflareAccount(id); }, TextArg)},
      {"CancelCloudflareLogin",
       Op([](Service& s, const std::string& id) { return s.CancelCloudflareLogin(id); }, TextArg)},
      {"CloudflareStatus", Op([](Service& s) { return s.CloudflareStatus(); })},
      {"BootState", Op([](Service& s) { return s.BootState(); })},
      {"DisconnectCloudflare", Op([](Service& s) { return s.DisconnectCloudflare(); })},
      {"ListWorkers", Op([](Service& s) { return s.ListWorkers(); })},
      {"SelectDeployment",
       Op([](Service& s, const std::string& name) { return s.SelectDeployment(name); }, TextArg)},
      {"Install",
       Op([](Service& s, const InstallInputDTO& in) { return s.Install(in); }, RecordArg<InstallInputDTO>)},
      {"InspectImport", Op([](Service& s) { return s.InspectImport(); })},
      {"ConfirmImport",
       Op([](Service& s, const ImportInputDTO& in) { return s.ConfirmImport(in); }, RecordArg<ImportInputDTO>)},
      {"UpgradeAvailable", Op([](Service& s) { return s.UpgradeAvailable(); })},
      {"Upgrade", Op([](Service& s) { return s.Upgrade(); })},
      {"UpgradeProgress", Op([](Service& s) { return s.UpgradeProgress(); })},
      {"PendingOperations", Op([](Service& s) { return s.PendingOperations(); })},
      {"ResumeOperation",
       Op([](Service& s, const std::string& id) { return s.ResumeOperation(id); }, TextArg)},
      {"AbandonOperation",
       Op([](Service& s, const std::string& id) { return s.AbandonOperation(id); }, TextArg)},
      {"GetConfig", Op([](Service& s) { return s.GetConfig(); })},
      {"CachedConfig", Op([](Service& s) { return s.CachedConfig(); })},
      {"CachedStatus", Op([](Service& s) { return s.CachedStatus(); })},
      {"PreviewConfig",
       Op([](Service& s, const ConfigEditDTO& e) { return s.PreviewConfig(e); }, RecordArg<ConfigEditDTO>)},
      {"PublishConfig",
       Op([](Service& s, const ConfigEditDTO& e) { return s.PublishConfig(e); }, RecordArg<ConfigEditDTO>)},
      {"StartWeChatLogin", Op([](Service& s) { return s.StartWeChatLogin(); })},
      {"CancelWeChatLogin",
       Op([](Service& s, const std::string& id) { return s.CancelWeChatLogin(id); }, TextArg)},
      {"ConnectTelegram",
       Op([](Service& s, const std::string& token) { return s.ConnectTelegram(token); }, TextArg)},
      {"SelectEntry", Op([](Service& s, const std::string& ch) { return s.SelectEntry(ch); }, TextArg)},
      {"McpCatalog", Op([](Service& s) { return s.McpCatalog(); })},
      {"AddMcpServer",
       Op([](Service& s, const McpAddInput& in) { return s.AddMcpServer(in); }, RecordArg<McpAddInput>)},
      {"UpdateMcpServer",
       Op([](Service& s, const std::string& name, const json::Value& entry,
             const std::vector<SecretEditDTO>& secrets) { return s.UpdateMcpServer(name, entry, secrets); },
          TextArg, [](const Args& args, size_t i) -> Expected<json::Value> { return args[i]; },
          RecordListArg<SecretEditDTO>)},
      {"RemoveMcpServer",
       Op([](Service& s, const std::string& name) { return s.RemoveMcpServer(name); }, TextArg)},
      {"ProbeMcp", Op([](Service& s, const std::string& name) { return s.ProbeMcp(name); }, TextArg)},
      {"McpStatus", Op([](Service& s) { return s.McpStatus(); })},
      {"StartMcpOAuth",
       Op([](Service& s, const std::string& name) { return s.StartMcpOAuth(name); }, TextArg)},
      {"Status", Op([](Service& s) { return s.Status(); })},
      {"ExportDiagnostics", Op([](Service& s) { return s.ExportDiagnostics(); })},
      {"ProbeModel",
       Op([](Service& s, const std::string& provider, const std::string& model, const std::string& key,
             const std::string& api,
             const std::string& base) { return s.ProbeModel(provider, model, key, api, base); },
          TextArg, TextArg, TextArg, TextArg, TextArg)},
      {"ModelCatalog", Op([](Service& s) { return s.ModelCatalog(); })},
      {"BackupSettings", Op([](Service& s) { return s.BackupSettings(); })},
      {"SaveBackupSettings",
       Op([](Service& s, const BackupSettingsEditDTO& e) { return s.SaveBackupSettings(e); },
          RecordArg<BackupSettingsEditDTO>)},
      {"ChooseBackupDir", Op([](Service& s) { return s.ChooseBackupDir(); })},
      {"OpenBackupFolder", Op([](Service& s) { return s.OpenBackupFolder(); })},
      {"ListBackups", Op([](Service& s) { return s.ListBackups(); })},
      {"ExportData", Op([](Service& s) { return s.ExportData(); })},
      {"ChooseBackup", Op([](Service& s) { return s.ChooseBackup(); })},
      {"ChooseBackupAt",
       Op([](Service& s, const std::string& path) { return s.ChooseBackupAt(path); }, TextArg)},
      {"RestoreData", Op([](Service& s) { return s.RestoreData(); })},
      {"PendingRestore", Op([](Service& s) { return s.PendingRestore(); })},
      {"RetryRestore", Op([](Service& s, bool snap) { return s.RetryRestore(snap); }, FlagArg)},
      {"AbandonPendingRestore", Op([](Service& s) { return s.AbandonPendingRestore(); })},
  };
  return *table;
}

}  // namespace

CallResult Dispatch(Service& service, std::string_view method, std::string_view args_json) {
  constexpr std::string_view kPrefix = "Service.";
  const auto& table = Table();
  auto it = text::HasPrefix(method, kPrefix) ? table.find(method.substr(kPrefix.size())) : table.end();
  if (it == table.end()) return InvalidRequest(fmt::format("未知的操作 {}", text::Quote(method)));
  Args args;
  if (!text::TrimSpace(args_json).empty()) {
    auto parsed = json::Parse(args_json);
    if (!parsed || !parsed->is_array()) return InvalidRequest("参数必须是 JSON 数组");
    for (json::Member& m : parsed->members()) args.push_back(std::move(m.value));
  }
  const Operation& op = it->second;
  if (args.size() != op.argc) {
    return InvalidRequest(fmt::format("{} 需要 {} 个参数，收到 {} 个", method, op.argc, args.size()));
  }
  return op.run(service, args);
}

const std::vector<std::string>& OperationNames() {
  static const auto* names = [] {
    auto* out = new std::vector<std::string>;
    for (const auto& [name, _] : Table()) out->push_back("Service." + name);
    return out;
  }();
  return *names;
}

}  // namespace plumtide::app
