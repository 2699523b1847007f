// Release version order: a numeric core of one to eight parts (missing parts count as zero), an
// optional pre-release ordered as in semantic versioning, build metadata ignored. Pure
// functions, safe from any thread.
#pragma once

#include <string_view>

namespace plumtide::release {

struct VersionOrder {
  int order = 0;            // -1: a before b, 0: same precedence, +1: a after b
  bool comparable = false;  // false (order 0) when either text is not a version
};

VersionOrder CompareVersions(std::string_view a, std::string_view b);

}  // namespace plumtide::release
