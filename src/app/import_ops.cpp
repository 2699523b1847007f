// The service object's import operations: the lifecycle's preview of a live Worker turned into
// the page's record, and the page's answers turned into the confirmation. Secret values typed by
// the user are hidden in every error text that goes back to the page.
#include <fmt/format.h>

#include "app/config_ops.h"
#include "app/errors.h"
#include "app/service.h"
#include "deployment/import.h"
#include "domain/error.h"

namespace plumtide::app {

namespace {

constexpr std::string_view kAdminToken = "ADMIN_TOKEN";
constexpr std::string_view kDeploysRelease = "导入会将云端服务部署到客户端版本 {}";
constexpr std::string_view kPlaintextCode = "PLAINTEXT_SECRET_DETECTED";

// The administration token is never shown to the page.
std::vector<std::string> Shown(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    if (n != kAdminToken) out.push_back(n);
  }
  return out;
}

ImportPreviewDTO PreviewDTO(const deployment::ImportPreview& p, const domain::Target& target,
                            const std::string& embedded_version) {
  ImportPreviewDTO dto;
  dto.accountId = target.AccountID;
  dto.workerName = target.ScriptName;
  dto.releaseVersion = p.ReleaseVersion;
  dto.legacy = p.Legacy;
  dto.configPresent = p.ConfigPresent;
  dto.ownerConfigured = p.OwnerConfigured;
  dto.modelsConfigured = p.ModelsConfigured;
  dto.activeChannel = p.ActiveChannel;
  dto.secretNames = Shown(p.SecretNames);
  dto.preserveSecretNames = Shown(p.PreserveSecretNames);
  for (const deployment::SecretMigration& m : p.PlaintextSecrets) {
    dto.plaintextSecrets.push_back(PlaintextSecretDTO{m.Path, m.SecretName, m.Reference});
  }
  dto.requiredInputs = p.RequiredInputs;
  dto.warnings = p.Warnings;
  dto.fingerprint = p.BaseFingerprint;
  if (!embedded_version.empty()) dto.warnings.push_back(fmt::format(fmt::runtime(kDeploysRelease), embedded_version));
  return dto;
}

}  // namespace

Expected<ImportPreviewDTO> Service::InspectImport() {
  const Context ctx = Background();
  auto target = ManagedTarget(ctx);
  if (!target) return std::unexpected(target.error());
  if (!deps_.lifecycle) return std::unexpected(ErrServiceUnavailable());
  deployment::ImportInspection out = deps_.lifecycle->InspectImport(ctx, *target);
  if (out.Err && domain::CodeOf(out.Err) != kPlaintextCode) return std::unexpected(RedactError(out.Err));
  return PreviewDTO(out.Preview, *target, deps_.release ? deps_.release->Version() : std::string());
}

Outcome<ResultDTO> Service::ConfirmImport(const ImportInputDTO& input) {
  RemoteWork work(this, "导入");
  const Context& ctx = work.ctx();
  if (auto pkg = ReleasePackage(); !pkg) return std::unexpected(pkg.error());
  auto target = ManagedTarget(ctx);
  if (!target) return std::unexpected(target.error());
  if (!deps_.lifecycle) return std::unexpected(ErrServiceUnavailable());
  if (auto st = RefuseWhileRestorePending(&*target); !st) return std::unexpected(st.error());
  auto butler = OptionalModelInput(input.butlerModel);
  if (!butler) return std::unexpected(RedactError(butler.error()));
  auto task = OptionalModelInput(input.taskModel);
  if (!task) return std::unexpected(RedactError(task.error()));

  deployment::ImportConfirmation confirmation;
  std::vector<std::string> values;
  for (const ImportSecretDTO& s : input.secrets.value_or(std::vector<ImportSecretDTO>{})) {
    confirmation.SecretValues[s.name] = s.value;
    if (!s.value.empty()) values.push_back(s.value);
  }
  confirmation.BaseFingerprint = input.baseFingerprint.value_or("");
  confirmation.TelegramUserIDs = input.telegramUserIds;
  confirmation.ButlerModel = *butler;
  confirmation.TaskModel = *task;

  ResultOrError out = deps_.lifecycle->ConfirmImport(ctx, *target, confirmation);
  Error err = out.Err ? RedactError(out.Err, values) : Error();
  ReportFeature("import", out.Res.State, err);
  ResultDTO dto = SummaryFromResult(out.Res, target->ScriptName);
  if (!err) return dto;
  return Outcome<ResultDTO>::Both(std::move(dto), std::move(err));
}

}  // namespace plumtide::app
