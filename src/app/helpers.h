// Small routines the page operations share. Pure functions (RandomOperationID reads the secure
// random source), safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "app/interfaces.h"
#include "base/error.h"

namespace plumtide::app {

// Trimmed and lower-cased: "telegram" or "wechat", else "".
std::string NormalizeChannel(std::string_view channel);

// "" for the zero time, else RFC 3339 in UTC to whole seconds with "Z".
std::string FormatTime(Time t);

// "login-" and 32 lower-case hexadecimal digits from 16 secure random bytes.
Expected<std::string> RandomOperationID();

// A release package failure as the page's coded error: RELEASE_NOT_BUNDLED, RELEASE_UNTRUSTED
// or RELEASE_UNAVAILABLE.
Error ReleaseError(const Error& err);

}  // namespace plumtide::app
