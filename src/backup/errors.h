// The coded errors of the backup module: the administration interface's codes (botadmin/errors.h),
// which the archive checks give too, and the restore journal's. Texts are plain data; every
// function here is pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "botadmin/errors.h"
#include "domain/error.h"

namespace plumtide::backup {

using botadmin::hasCode;
using botadmin::Invalid;
using botadmin::kCodeInvalid;
using botadmin::kCodeMaintenanceBusy;
using botadmin::kCodeMaintenanceRequired;
using botadmin::kCodeObjectTooLarge;
using botadmin::kCodeUnauthorized;
using botadmin::kCodeUnavailable;

inline constexpr std::string_view kCodeRestorePending = "RESTORE_PENDING";

// RESTORE_PENDING: the restore journal holds an unfinished restore, which must be retried or
// abandoned before anything else changes the bot's data or its release.
inline Error RestorePending() {
  return domain::NewCodedError(std::string(kCodeRestorePending),
                               "an earlier restore is unfinished; retry it before starting another");
}

// The message of a coded error anywhere in err's chain, else the error's whole text.
std::string MessageOf(const Error& err);

}  // namespace plumtide::backup
