// The redactor of the diagnostics report and of the model probe's errors: known secret values,
// then token-like text (authorization and API-key headers, key-like query parameters, bearer
// tokens, Telegram bot tokens, vendor API keys) become "[REDACTED]". A Redactor is filled and
// used by one caller; the compiled patterns behind it are shared and safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plumtide::diagnostics {

inline constexpr std::string_view kRedacted = "[REDACTED]";

class Redactor {
 public:
  // Adds one known value; empty values and values already held are ignored.
  void Add(std::string_view value);
  // The text with every known value (text::Redact: longest first, also quoted or JSON-escaped,
  // never a blank one) and then every token-like text replaced.
  std::string Redact(std::string_view text) const;

 private:
  std::vector<std::string> known_;  // in the order added
};

// The fixed patterns alone (an absent or empty redactor).
std::string RedactPatterns(std::string_view text);

}  // namespace plumtide::diagnostics
