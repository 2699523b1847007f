// JSON Pointers (RFC 6901): the one place where a pointer's segments are escaped and read back.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace plumtide::json {

// A segment with "~" written as "~0" and "/" as "~1".
std::string EscapePointerSegment(std::string_view segment);
// An escaped segment read back in one pass: "~1" is "/", "~0" is "~", anything else is kept.
std::string UnescapePointerSegment(std::string_view segment);
// "/" before each escaped segment; no segments give the empty text.
std::string FormatPointer(const std::vector<std::string>& segments);
// The unescaped segments of a pointer: the empty text has none; otherwise the text after each
// "/" (a pointer that does not start with "/" is read as if it did).
std::vector<std::string> PointerSegments(std::string_view pointer);
// The value a pointer names inside `root` (object members by exact name, list elements by
// decimal index), or nullptr.
Value* ResolvePointer(Value& root, std::string_view pointer);

}  // namespace plumtide::json
