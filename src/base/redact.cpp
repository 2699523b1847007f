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

std::string HideSecrets(std::string_view text, const std::vector<std::string>& values,
                        std::string_view mark) {
  std::vector<std::string> forms;
  for (const std::string& v : values) {
    if (v.empty()) continue;
    for (std::string& f : SecretForms(v)) forms.push_back(std::move(f));
  }
  std::stable_sort(forms.begin(), forms.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const std::string& f : forms) out = ReplaceAll(out, f, std::string(mark));
  return out;
}

}  // namespace plumtide::text
