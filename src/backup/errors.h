// The coded errors of the backup module: the codes the bot answers with and the one the archive
// checks give. Texts are plain data; every function here is pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/error.h"

namespace plumtide::backup {

inline constexpr std::string_view kCodeInvalid = "BACKUP_INVALID";
inline constexpr std::string_view kCodeObjectTooLarge = "BACKUP_OBJECT_TOO_LARGE";
inline constexpr std::string_view kCodeUnauthorized = "ADMIN_UNAUTHORIZED";
inline constexpr std::string_view kCodeUnavailable = "ADMIN_UNAVAILABLE";
inline constexpr std::string_view kCodeMaintenanceRequired = "MAINTENANCE_REQUIRED";
inline constexpr std::string_view kCodeMaintenanceBusy = "MAINTENANCE_BUSY";
inline constexpr std::string_view kCodeRestorePending = "RESTORE_PENDING";

// BACKUP_INVALID with the message.
inline Error Invalid(std::string message) {
  return domain::NewCodedError(std::string(kCodeInvalid), std::move(message));
}

// RESTORE_PENDING: the restore journal holds an unfinished restore, which must be retried or
// abandoned before anything else changes the bot's data or its release.
inline Error RestorePending() {
  return domain::NewCodedError(std::string(kCodeRestorePending),
                               "an earlier restore is unfinished; retry it before starting another");
}

// Whether the first coded error in err's chain has this code.
bool hasCode(const Error& err, std::string_view code);

// The message of a coded error anywhere in err's chain, else the error's whole text.
std::string MessageOf(const Error& err);

}  // namespace plumtide::backup
