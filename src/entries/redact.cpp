#include "entries/redact.h"

#include <algorithm>

#include "base/text.h"

namespace plumtide::entries {

namespace {

class RedactedError final : public ErrorNode {
 public:
  RedactedError(Error err, std::vector<std::string> secrets) : err_(std::move(err)), secrets_(std::move(secrets)) {}
  std::string Text() const override {
    std::string out = err_.Text();
    for (const std::string& s : secrets_) out = text::ReplaceAll(out, s, "<redacted>");
    return out;
  }
  std::span<const Error> Causes() const override { return {&err_, 1}; }

 private:
  Error err_;
  std::vector<std::string> secrets_;
};

}  // namespace

Error Redacted(Error err, std::vector<std::string> secrets) {
  if (!err) return err;
  std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return Error::Make<RedactedError>(std::move(err), std::move(secrets));
}

}  // namespace plumtide::entries
