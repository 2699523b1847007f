// The page's model probe: one probe from this machine, its result as a status item, the key
// kept out of every error text.
#include "app/probe.h"
#include "app/service.h"
#include "app/status_ops.h"
#include "diagnostics/summary.h"

namespace plumtide::app {

Expected<StatusItemDTO> Service::ProbeModel(const std::string& provider_id, const std::string& model_id,
                                            const std::string& key, const std::string& api_kind,
                                            const std::string& base_url) {
  ProbeInput input{.provider = provider_id, .model = model_id, .key = key, .api = api_kind, .baseUrl = base_url};
  input.accountId = [this]() -> std::string {
    if (!deps_.auth) return {};
    ConnectionStatus status = deps_.auth->Status(Background());
    return status.Conn.State == "connected" ? status.Conn.AccountID : std::string();
  };
  auto evidence = app::ProbeModel(Background(), input, deps_.probe);
  if (!evidence) return std::unexpected(RedactError(evidence.error(), {key}));
  auto items = diagnostics::Summarize({"model"}, {*evidence}, "", deps_.now());
  if (items.empty()) return std::unexpected(ErrServiceUnavailable());
  return StatusItemDTOFrom(items.front());
}

}  // namespace plumtide::app
