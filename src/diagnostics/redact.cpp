#include "diagnostics/redact.h"

#include <algorithm>
#include <memory>

#include <re2/re2.h>

#include "base/redact.h"

namespace plumtide::diagnostics {

namespace {

struct Pattern {
  std::unique_ptr<RE2> re;
  std::string rewrite;
};

// Byte-wise (Latin-1) matching: every pattern is ASCII, so a multi-byte character is simply a
// run of non-word value characters, and text that is not valid UTF-8 is still cleaned.
std::unique_ptr<RE2> Compile(std::string_view pattern, bool fold_case) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_case_sensitive(!fold_case);
  options.set_log_errors(false);
  return std::make_unique<RE2>(pattern, options);
}

// White space is [\t\n\f\r ] (RE2's \s); a value character is anything but white space , ; " '.
const std::vector<Pattern>& Patterns() {
  static const std::vector<Pattern> patterns = [] {
    std::vector<Pattern> p;
    p.push_back({Compile(R"((authorization\s*:\s*)(?:[a-z][a-z0-9_-]*\s+)?[^\s,;"']+)", true), R"(\1[REDACTED])"});
    p.push_back({Compile(R"(((?:x-api-key|x-goog-api-key)\s*:\s*)[^\s,;"']+)", true), R"(\1[REDACTED])"});
    p.push_back({Compile(R"(([?&][a-z0-9_-]*(?:token|key|secret)=)[^&\s#]+)", true), R"(\1[REDACTED])"});
    p.push_back({Compile(R"(\bbearer\s+[a-z0-9._~+/=-]+)", true), "Bearer [REDACTED]"});
    p.push_back({Compile(R"(\bbot[0-9]+(?::|%3a)[a-z0-9_%.-]+)", true), "bot[REDACTED]:[REDACTED]"});
    p.push_back({Compile(R"(\b(?:sk|pk)-[A-Za-z0-9_-]{8,}\b)", false), "[REDACTED]"});
    return p;
  }();
  return patterns;
}

}  // namespace

void Redactor::Add(std::string_view value) {
  if (value.empty() || std::find(known_.begin(), known_.end(), value) != known_.end()) return;
  known_.emplace_back(value);
}

std::string Redactor::Redact(std::string_view text) const {
  return text::Redact(text, known_,
                      {.placeholder = std::string(kRedacted), .patterns = [](std::string t) { return RedactPatterns(t); }});
}

std::string RedactPatterns(std::string_view text) {
  std::string out(text);
  if (out.empty()) return out;
  for (const Pattern& p : Patterns()) RE2::GlobalReplace(&out, *p.re, p.rewrite);
  return out;
}

}  // namespace plumtide::diagnostics
