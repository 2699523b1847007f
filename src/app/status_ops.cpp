#include "app/status_ops.h"

#include "app/service.h"
#include "diagnostics/service.h"

namespace plumtide::app {

namespace {

class DiagnosticsStatus final : public StatusService {
 public:
  explicit DiagnosticsStatus(std::shared_ptr<const diagnostics::DiagnosticsService> service)
      : service_(std::move(service)) {}
  Expected<std::string> ExportDiagnostics(const Context& ctx, const domain::Target& target) override {
    return service_->ExportDiagnostics(ctx, target);
  }
  Expected<diagnostics::DiagnosticsReport> Status(const Context& ctx, const domain::Target& target) override {
    return service_->Status(ctx, target);
  }

 private:
  std::shared_ptr<const diagnostics::DiagnosticsService> service_;
};

}  // namespace

std::shared_ptr<StatusService> NewDiagnosticsStatusService(std::shared_ptr<const diagnostics::DiagnosticsService> service) {
  return std::make_shared<DiagnosticsStatus>(std::move(service));
}

StatusItemDTO StatusItemDTOFrom(const diagnostics::StatusItem& item) {
  return {item.kind, item.state, item.source, item.observedAt, item.detail};
}

std::vector<StatusItemDTO> StatusItemDTOs(const std::vector<diagnostics::StatusItem>& items) {
  std::vector<StatusItemDTO> out;
  out.reserve(items.size());
  for (const diagnostics::StatusItem& item : items) out.push_back(StatusItemDTOFrom(item));
  return out;
}

Expected<std::vector<StatusItemDTO>> Service::Status() {
  auto target = ManagedTarget(Background());
  if (!target) return std::unexpected(target.error());
  if (!deps_.diagnostics) return std::unexpected(ErrServiceUnavailable());
  auto report = deps_.diagnostics->Status(Background(), *target);
  if (!report) return std::unexpected(RedactError(report.error()));
  std::vector<StatusItemDTO> items = StatusItemDTOs(report->items);
  if (deps_.cache) {
    plumtide::Status saved = [&]() -> plumtide::Status {
      auto text = ToJSON(items);
      if (!text) return std::unexpected(text.error());
      auto value = json::Parse(*text);
      if (!value) return std::unexpected(value.error());
      return deps_.cache->SaveStatus(*target, *value, deps_.now());
    }();
    if (!saved) deps_.logger->Error("app: save status snapshot", {log::Attr::Str("error", saved.error().Text())});
  }
  return items;
}

Expected<std::string> Service::ExportDiagnostics() {
  auto target = ManagedTarget(Background());
  if (!target) return std::unexpected(target.error());
  if (!deps_.diagnostics) return std::unexpected(ErrServiceUnavailable());
  auto doc = deps_.diagnostics->ExportDiagnostics(Background(), *target);
  if (!doc) return std::unexpected(RedactError(doc.error()));
  if (deps_.telemetry) deps_.telemetry->Feature("diagnostics");
  return doc;
}

}  // namespace plumtide::app
