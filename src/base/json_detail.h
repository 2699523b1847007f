// Helpers shared by the parts of the JSON module (value model, reader, numbers, writers).
// Internal to src/base: not for use elsewhere. Pure functions, safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "base/json.h"

namespace plumtide::json::detail {

// Members of an object sorted by name, repeats reduced to their last value.
void SortMembers(const Value& obj, std::vector<const Member*>& sorted);

// JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool ValidNumberLiteral(std::string_view s);

}  // namespace plumtide::json::detail
