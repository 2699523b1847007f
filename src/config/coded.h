// Coded errors of this module (internal). Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/error.h"

namespace plumtide::config {

inline Error CodedFailure(std::string_view code, std::string message) {
  return domain::NewCodedError(std::string(code), std::move(message));
}

}  // namespace plumtide::config
