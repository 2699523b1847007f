// Checks of a configuration change before it is merged (its secret edits, configuration
// references and plain variables against the release template and the live state) and the
// model-key test after it. Pure functions over their arguments, safe from any thread. Every
// failure is a coded error (domain::CodedError).
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/error.h"
#include "domain/records.h"
#include "modelcatalog/modelcatalog.h"

namespace plumtide::config {

// True for a name of fixedSecretNames or one matching a templateSecretPatterns entry.
bool secretNameAllowed(std::string_view name);

// INVALID_SECRET_EDIT unless every edit names a secret once, a secret the template declares,
// that is live or that a reference of the change introduces, with an operation that fits.
Status validateSecretEdits(std::span<const std::string> live_secret_names,
                           std::span<const domain::SecretEdit> edits,
                           std::span<const std::string> introduced_names);

// INVALID_SECRET_EDIT unless every reference rewrites an MCP header value to "env:" and a fresh
// MCP_ secret that a "replace" edit of the same change carries.
Status validateReferences(std::span<const std::string> live_secret_names,
                          std::span<const domain::ConfigReference> references,
                          std::span<const domain::SecretEdit> edits);

// INVALID_VAR unless every variable is one the template declares and its live binding, if any,
// is plain text. `settings` is the live settings document (it may be empty).
Status validateVars(const std::map<std::string, std::string>& vars, std::string_view settings);

// MODEL_KEY_MISSING ("缺少模型 key：" and the names) unless every provider of the two roles that
// needs a key has its secret once the edits are applied to the live names. A models section
// that cannot be read gives ParseModels' error unchanged.
Status CheckModelKeys(std::string_view document, std::span<const std::string> live_secret_names,
                      std::span<const domain::SecretEdit> edits);
// The same for model settings already read.
Status CheckModelKeys(const modelcatalog::ModelsDoc& models,
                      std::span<const std::string> live_secret_names,
                      std::span<const domain::SecretEdit> edits);

}  // namespace plumtide::config
