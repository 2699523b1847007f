// What the page's upgrade and the resume of an unfinished operation share: the result card of a
// journal record as it stands. Pure; safe from any thread.
#pragma once

#include <string>

#include "app/dto.h"
#include "deployment/journal.h"

namespace plumtide::app {

ResultDTO RecordForm(const deployment::OperationRecord& record, const std::string& worker_name);

}  // namespace plumtide::app
