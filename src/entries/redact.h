// An error whose text hides given secret values: each non-empty value, longest first, reads
// "<redacted>". Unwrapping gives the wrapped error, so coded errors inside are still found.
// Immutable, like every error.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace plumtide::entries {

Error Redacted(Error err, std::vector<std::string> secrets);

}  // namespace plumtide::entries
