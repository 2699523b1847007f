// The Cloudflare name checks the target store uses. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/error.h"
#include "domain/records.h"

namespace plumtide::app {

Status ValidateAccountID(std::string_view id);
Status ValidateWorkerName(std::string_view name);

}  // namespace plumtide::app
