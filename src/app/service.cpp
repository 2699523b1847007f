#include "app/service.h"

#include <algorithm>

#include "app/config_ops.h"
#include "app/helpers.h"
#include "deployment/journal.h"
#include "domain/error.h"
#include "modelcatalog/modelcatalog.h"
#include "base/text.h"

namespace plumtide::app {

Error Coded(std::string_view code, std::string_view message) {
  return domain::NewCodedError(std::string(code), std::string(message));
}

namespace {

std::mutex& HooksMu() {
  static std::mutex mu;
  return mu;
}
ShellHooks& Hooks() {
  static ShellHooks hooks;
  return hooks;
}

template <class T>
void EmitEvent(const char* name, const T& payload) {
  auto hooks = GetShellHooks();
  if (!hooks.emit) return;
  if (auto text = ToJSON(payload)) hooks.emit(name, *text);
}

}  // namespace

void SetShellHooks(ShellHooks hooks) {
  std::lock_guard lock(HooksMu());
  Hooks() = std::move(hooks);
}

ShellHooks GetShellHooks() {
  std::lock_guard lock(HooksMu());
  return Hooks();
}

Service::Service(ServiceDeps deps) : deps_(std::move(deps)) {
  if (!deps_.openPath) {
    deps_.openPath = [](const std::string& path) -> plumtide::Status {
      auto hooks = GetShellHooks();
      if (!hooks.openPath) return Unavailable();
      return hooks.openPath(path);
    };
  }
  if (!deps_.checkClientUpdates) {
    deps_.checkClientUpdates = [] {
      if (auto hooks = GetShellHooks(); hooks.checkClientUpdates) hooks.checkClientUpdates();
    };
  }
  if (!deps_.applyTheme) {
    deps_.applyTheme = [](const std::string& appearance) {
      if (auto hooks = GetShellHooks(); hooks.applyTheme) hooks.applyTheme(appearance);
    };
  }
  if (!deps_.emitLogin) deps_.emitLogin = [](const LoginStatusDTO& s) { EmitEvent("login-status", s); };
  if (!deps_.emitCloudflare) {
    deps_.emitCloudflare = [](const CloudflareLoginDTO& s) { EmitEvent("cloudflare-login", s); };
  }
  if (!deps_.newOpID) deps_.newOpID = RandomOperationID;
  if (!deps_.now) deps_.now = [] { return std::chrono::system_clock::now(); };
  if (!deps_.logger) deps_.logger = std::make_shared<log::Logger>();
}

std::shared_ptr<Service> NewService(ServiceDeps deps) { return std::make_shared<Service>(std::move(deps)); }

// --- guards ------------------------------------------------------------------------------------

Error Service::NoAuth() const {
  return deps_.credentials ? ErrServiceUnavailable() : ErrCredentialStoreUnavailable();
}

Expected<std::string> Service::ConnectedAccount(const Context& ctx) {
  if (!deps_.auth) return std::unexpected(NoAuth());
  ConnectionStatus st = deps_.auth->Status(ctx);
  if (st.Err && st.Conn.State != "connected") return std::unexpected(RedactError(st.Err));
  if (st.Conn.State == "connected" && !st.Conn.AccountID.empty()) return st.Conn.AccountID;
  return std::unexpected(ErrAuthRequired());
}

Expected<domain::Target> Service::ManagedTarget(const Context& ctx) {
  auto account = ConnectedAccount(ctx);
  if (!account) return std::unexpected(account.error());
  if (!deps_.store) return Unavailable();
  auto target = deps_.store->Load();
  if (!target) return std::unexpected(RedactError(target.error()));
  if (!target->has_value()) return std::unexpected(ErrTargetNotSelected());
  if ((*target)->AccountID != *account) return std::unexpected(ErrTargetAccountMismatch());
  return **target;
}

Expected<release::Package> Service::ReleasePackage() {
  if (!deps_.release) return std::unexpected(ErrReleaseNotBundled());
  auto pkg = deps_.release->Package();
  if (!pkg) return std::unexpected(ReleaseError(pkg.error()));
  return pkg;
}

plumtide::Status Service::TakeBackupBusy() {
  std::lock_guard lock(backupMu_);
  if (backupBusy_) return std::unexpected(ErrMaintenanceBusy());
  backupBusy_ = true;
  return Ok();
}

void Service::ReleaseBackupBusy() {
  {
    std::lock_guard lock(backupMu_);
    backupBusy_ = false;
  }
  backupIdle_.notify_all();
}

Service::BusyScope::~BusyScope() { service_->ReleaseBackupBusy(); }

Service::RemoteWork::RemoteWork(Service* service, std::string_view name) : service_(service), name_(name) {
  std::lock_guard lock(service_->workMu_);
  service_->working_.push_back(name_);
}

Service::RemoteWork::~RemoteWork() {
  {
    std::lock_guard lock(service_->workMu_);
    auto at = std::find(service_->working_.begin(), service_->working_.end(), name_);
    if (at != service_->working_.end()) service_->working_.erase(at);
  }
  service_->workEnded_.notify_all();
}

std::string Service::RunningWork() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(workMu_);
    for (const std::string& name : working_) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : "、") + name;
  return joined;
}

bool Service::StopWork(std::chrono::milliseconds limit) {
  const std::string running = RunningWork();
  stopping_.stop(limit);
  if (!running.empty()) deps_.logger->Warn("app: stop work at close", {log::Attr::Str("work", running)});
  // What was sent is answered within the limit; the journal writes after it take a moment more.
  const auto deadline = std::chrono::steady_clock::now() + limit + std::chrono::seconds(5);
  std::unique_lock lock(workMu_);
  const bool ended = workEnded_.wait_until(lock, deadline, [&] { return working_.empty(); });
  lock.unlock();
  if (!ended) {
    deps_.logger->Warn("app: work still running at close", {log::Attr::Str("work", RunningWork())});
  } else if (!running.empty()) {
    deps_.logger->Info("app: work stopped at close", {log::Attr::Str("work", running)});
  }
  return ended;
}

ResultDTO Service::SummaryFromResult(const domain::Result& result, const std::string& worker_name) {
  ResultDTO dto;
  dto.operationId = result.OperationID;
  dto.deploymentId = result.DeploymentID;
  dto.versionId = result.VersionID;
  dto.state = result.State;
  dto.workerName = worker_name;
  if (result.OperationID.empty() || !deps_.journal) return dto;
  // The journal's details; a record that does not load leaves the result as it is.
  auto record = deps_.journal->Load(result.OperationID);
  if (!record) return dto;
  dto.workerName = record->Target.ScriptName;
  dto.releaseVersion = record->ReleaseVersion;
  dto.publicBaseUrl = record->PublicBaseURL;
  dto.activeChannel = record->ActiveChannel;
  dto.steps = StepDTOs(record->Steps);
  return dto;
}

// --- this object's own operations ----------------------------------------------------------------

std::string Service::Name() const { return std::string(kProductName); }

std::string Service::Theme() {
  if (!deps_.theme) return "system";
  ThemeReading reading = deps_.theme->Theme();
  return reading.error ? "system" : reading.theme;
}

plumtide::Status Service::SetTheme(const std::string& appearance) {
  if (appearance != "dark" && appearance != "light" && appearance != "system") {
    return std::unexpected(ErrInvalidTheme());
  }
  if (deps_.theme) {
    if (auto st = deps_.theme->SetTheme(appearance); !st) {
      deps_.logger->Error("app: save appearance", {log::Attr::Str("error", st.error().Text())});
      return std::unexpected(ErrThemeSaveFailed());
    }
  }
  deps_.applyTheme(appearance);
  return Ok();
}

plumtide::Status Service::CheckClientUpdates() {
  deps_.checkClientUpdates();
  return Ok();
}

// --- telemetry -----------------------------------------------------------------------------------

bool Service::TelemetryEnabled() { return deps_.telemetrySettings && deps_.telemetrySettings->Enabled(); }

plumtide::Status Service::SetTelemetryEnabled(bool on) {
  if (!deps_.telemetrySettings) return Unavailable();
  if (auto st = deps_.telemetrySettings->SetTelemetryEnabled(on); !st) {
    deps_.logger->Error("app: save telemetry preference", {log::Attr::Str("error", st.error().Text())});
    return std::unexpected(ErrTelemetrySaveFailed());
  }
  if (on && deps_.telemetry) deps_.telemetry->Ping();
  return Ok();
}

// --- sign-in, boot state, target selection: signin.cpp ------------------------------------------

// --- install, import, upgrade, pending operations -------------------------------------------------

// Install, PendingOperations, ResumeOperation and AbandonOperation: lifecycle_ops.cpp.
// InspectImport and ConfirmImport: import_ops.cpp.

// UpgradeAvailable, Upgrade and UpgradeProgress: upgrade_ops.cpp.

// --- configuration (GetConfig, PreviewConfig and PublishConfig: config_service.cpp) ---------------

Expected<CachedConfigDTO> Service::CachedConfig() {
  auto t = ManagedTarget(Background());
  if (!t) return std::unexpected(t.error());
  CachedConfigDTO out;
  if (deps_.cache) {
    ConfigDTO config;
    if (auto hit = deps_.cache->LoadConfig(*t); hit && Read(hit->data, config)) {
      out.data = std::move(config);
      out.savedAt = FormatTime(hit->saved_at);
    }
  }
  return out;
}

Expected<CachedStatusDTO> Service::CachedStatus() {
  auto t = ManagedTarget(Background());
  if (!t) return std::unexpected(t.error());
  CachedStatusDTO out;
  if (deps_.cache) {
    if (auto hit = deps_.cache->LoadStatus(*t); hit && hit->data.is_array()) {
      std::vector<StatusItemDTO> items;
      for (const json::Member& m : hit->data.members()) {
        StatusItemDTO item;
        // A cache entry that does not read back is as good as absent.
        if (!Read(m.value, item)) return out;
        items.push_back(std::move(item));
      }
      out.data = std::move(items);
      out.savedAt = FormatTime(hit->saved_at);
    }
  }
  return out;
}

// --- chat entries ------------------------------------------------------------------------------------

// StartWeChatLogin, CancelWeChatLogin, ConnectTelegram and SelectEntry: entries_ops.cpp.

// --- MCP servers --------------------------------------------------------------------------------------

// McpCatalog, AddMcpServer, UpdateMcpServer, RemoveMcpServer, ProbeMcp, McpStatus and
// StartMcpOAuth: mcp_service.cpp.

// --- status, diagnostics, models ------------------------------------------------------------------------

// Status, ExportDiagnostics and ProbeModel: status_ops.cpp.

Expected<ModelCatalogDTO> Service::ModelCatalog() {
  ModelCatalogDTO out;
  out.providers.emplace();
  for (const modelcatalog::Provider& p : modelcatalog::Builtin()) {
    ModelProviderDTO provider{.id = p.ID, .name = p.Name, .keyless = p.Keyless};
    provider.models.emplace();
    for (const modelcatalog::Model& m : p.Models) provider.models->push_back({m.ID, m.Name, m.Input});
    out.providers->push_back(std::move(provider));
  }
  return out;
}

}  // namespace plumtide::app
