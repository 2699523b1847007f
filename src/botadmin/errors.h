// The codes of the bot's administration interface: those it answers with, and BACKUP_INVALID for
// an answer that cannot be read. Texts are plain data; every function here is pure and safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/error.h"

namespace plumtide::botadmin {

inline constexpr std::string_view kCodeInvalid = "BACKUP_INVALID";
inline constexpr std::string_view kCodeObjectTooLarge = "BACKUP_OBJECT_TOO_LARGE";
inline constexpr std::string_view kCodeUnauthorized = "ADMIN_UNAUTHORIZED";
inline constexpr std::string_view kCodeUnavailable = "ADMIN_UNAVAILABLE";
inline constexpr std::string_view kCodeMaintenanceRequired = "MAINTENANCE_REQUIRED";
inline constexpr std::string_view kCodeMaintenanceBusy = "MAINTENANCE_BUSY";

// BACKUP_INVALID with the message.
inline Error Invalid(std::string message) {
  return domain::NewCodedError(std::string(kCodeInvalid), std::move(message));
}

// Whether the first coded error in err's chain has this code.
bool hasCode(const Error& err, std::string_view code);

}  // namespace plumtide::botadmin
