// Hiding secret values in texts. A value can reach a text as it is, quoted with %q or escaped
// inside a JSON string; each of these forms is replaced by a mark. Pure functions, safe from
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plumtide::text {

// The forms of `value` that a text may hold: the value itself, then its %q and JSON string
// escapes without their surrounding quotes, each only when it differs from the ones before.
std::vector<std::string> SecretForms(std::string_view value);

// `text` with every form of every non-empty value replaced by `mark`, longest form first
// (forms of equal length in the order of the values, then of their forms).
std::string HideSecrets(std::string_view text, const std::vector<std::string>& values,
                        std::string_view mark);

}  // namespace plumtide::text
