// Hiding secret values in texts, the one rule every module uses. A value can reach a text as it
// is, quoted with %q or escaped inside a JSON string; each of these forms is replaced by a
// placeholder. Callers choose the placeholder, the shortest value worth hiding and any patterns
// of their own; a value that is blank after trimming never hides anything (it would replace
// every blank of the text). Pure functions and immutable errors, safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace plumtide::text {

struct RedactOptions {
  std::string placeholder = "<redacted>";
  // Values of fewer bytes stay in place.
  size_t min_length = 1;
  // Applied to the text after the values are hidden (token-like patterns of the caller's own).
  std::function<std::string(std::string)> patterns;
};

// The forms of `value` that a text may hold: the value itself, then its %q and JSON string
// escapes without their surrounding quotes, each only when it differs from the ones before.
std::vector<std::string> SecretForms(std::string_view value);

// `text` with every form of every value to hide replaced by the placeholder, longest form first
// (forms of equal length in the order of the values, then of their forms), then the patterns.
std::string Redact(std::string_view text, const std::vector<std::string>& values, const RedactOptions& options = {});

// An error whose text is Redact of err's text; unwrapping gives err, so the errors inside (coded
// ones included) are still found. No error stays no error.
Error Redacted(Error err, std::vector<std::string> values, RedactOptions options = {});

}  // namespace plumtide::text
