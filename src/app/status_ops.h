// The status and diagnostics-export operations of the page (the model probe has its own file,
// probe_ops.cpp): the adapter that serves the service's StatusService from the diagnostics
// service, and the page record of a status item. Stateless; safe from any number of page calls.
#pragma once

#include <memory>
#include <vector>

#include "app/dto.h"
#include "app/interfaces.h"
#include "diagnostics/summary.h"

namespace plumtide::diagnostics {
class DiagnosticsService;
}

namespace plumtide::app {

std::shared_ptr<StatusService> NewDiagnosticsStatusService(std::shared_ptr<const diagnostics::DiagnosticsService> service);

StatusItemDTO StatusItemDTOFrom(const diagnostics::StatusItem& item);
std::vector<StatusItemDTO> StatusItemDTOs(const std::vector<diagnostics::StatusItem>& items);

}  // namespace plumtide::app
