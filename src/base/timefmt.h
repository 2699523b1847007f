// RFC 3339 times. Formatting is always in UTC with "Z"; parsing accepts any offset. Pure
// functions, safe from any thread, independent of the locale and the TZ setting.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace plumtide::timefmt {

using SysTime = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05Z": whole seconds (fraction dropped).
std::string FormatRFC3339(SysTime t);
// Up to nine fraction digits, trailing zeros (and a bare ".") dropped.
std::string FormatRFC3339Nano(SysTime t);
// Accepts "Z" or "+hh:mm"/"-hh:mm" and an optional fraction of 1-9 digits.
Expected<SysTime> ParseRFC3339(std::string_view s);

}  // namespace plumtide::timefmt
