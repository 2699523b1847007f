#include "base/redact.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"

namespace plumtide::text {

namespace {

std::string Unquoted(std::string quoted) {
  if (quoted.size() >= 2) return quoted.substr(1, quoted.size() - 2);
  return quoted;
}

class RedactedError final : public ErrorNode {
 public:
  RedactedError(Error err, std::vector<std::string> values, RedactOptions options)
      : err_{std::move(err)}, values_(std::move(values)), options_(std::move(options)) {}
  std::string Text() const override { return Redact(err_[0].Text(), values_, options_); }
  std::span<const Error> Causes() const override { return err_; }

 private:
  Error err_[1];
  std::vector<std::string> values_;
  RedactOptions options_;
};

}  // namespace

std::vector<std::string> SecretForms(std::string_view value) {
  std::vector<std::string> forms{std::string(value)};
  std::string json_form;
  json::AppendQuoted(json_form, value);
  for (std::string form : {Unquoted(Quote(value)), Unquoted(std::move(json_form))}) {
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  }
  return forms;
}

std::string Redact(std::string_view text, const std::vector<std::string>& values, const RedactOptions& options) {
  std::vector<std::string> forms;
  for (const std::string& v : values) {
    if (v.size() < options.min_length || TrimSpace(v).empty()) continue;
    for (std::string& f : SecretForms(v)) forms.push_back(std::move(f));
  }
  std::stable_sort(forms.begin(), forms.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const std::string& f : forms) out = ReplaceAll(out, f, options.placeholder);
  return options.patterns ? options.patterns(std::move(out)) : out;
}

Error Redacted(Error err, std::vector<std::string> values, RedactOptions options) {
  if (!err) return err;
  return Error::Make<RedactedError>(std::move(err), std::move(values), std::move(options));
}

}  // namespace plumtide::text
