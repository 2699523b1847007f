// The bot's configuration document (the PLUMTIDE_CONFIG binding): validation against the JSON
// Schema built into the program, and the fixed name lists that the change checks use. The
// schema is compiled once, on first use, and then shared read-only; Validate may be called from
// any number of threads at once.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_spliced.h"
#include "config/jsonschema.h"

namespace plumtide::config {

inline const Error kErrConfigNotJSON = NewError("config: document is not valid JSON");
inline const Error kErrConfigSchemaMismatch =
    NewError("config: document does not match deployment configuration schema version 1");

// The identifier the embedded schema declares and is registered under.
inline constexpr std::string_view kSchemaID =
    "https://plumtide.example/contracts/deployment-config.schema.json";

// A document that does not satisfy the schema. Its text is kErrConfigSchemaMismatch's, then
// " at " and the locations joined with ", " unless that joined text is empty (the root alone);
// Is(err, kErrConfigSchemaMismatch) holds for it.
class SchemaValidationError final : public ErrorNode {
 public:
  explicit SchemaValidationError(std::vector<std::string> locations)
      : Locations(std::move(locations)), cause_{kErrConfigSchemaMismatch} {}
  std::string Text() const override;
  std::span<const Error> Causes() const override { return {cause_.data(), cause_.size()}; }

  // Sorted JSON Pointers of the failing places; "" is the document's root.
  std::vector<std::string> Locations;

 private:
  std::array<Error, 1> cause_;
};

// Checks a configuration document. A JSON string holding the document is read through once.
// Errors: kErrConfigNotJSON, a SchemaValidationError, or the schema's own compile failure.
Status Validate(std::string_view document);
// Validate's checks for a document already read (no JSON string is read through here).
Status ValidateValue(const json::Value& document);
Status ValidateValue(const json::Spliced& document);

// The compiled embedded schema (made on first use; a failure is kept and returned every time).
Expected<std::shared_ptr<const jsonschema::Schema>> CompiledSchema();

// Fixed names of the release template.
inline constexpr std::array<std::string_view, 15> reservedNames = {
    "PLUMTIDE_CONFIG", "CF_VERSION_METADATA", "PUBLIC_BASE_URL",  "ACTIVE_CHANNEL",
    "BUTLER",          "TASK",                "BOT",              "CHANNELS",
    "MCP_AUTH",        "ARTIFACTS",           "AI",               "TELEGRAM_BOT_TOKEN",
    "TELEGRAM_WEBHOOK_SECRET", "WECHAT_CREDENTIALS", "ADMIN_TOKEN"};
inline constexpr std::array<std::string_view, 2> allowedPlainVars = {"ACTIVE_CHANNEL",
                                                                     "PUBLIC_BASE_URL"};
inline constexpr std::array<std::string_view, 4> fixedSecretNames = {
    "TELEGRAM_BOT_TOKEN", "TELEGRAM_WEBHOOK_SECRET", "WECHAT_CREDENTIALS", "ADMIN_TOKEN"};
inline constexpr std::array<std::string_view, 2> templateSecretPatterns = {
    "^MODEL_KEY_[A-Z0-9_]{1,64}$", "^MCP_[A-Z0-9_]{1,64}$"};
inline constexpr std::string_view migratedSecretPattern = "^MCP_[A-Z0-9_]+$";
inline constexpr std::string_view headerReferencePath = "^/mcpServers/[0-9]+/headers/[^/]+$";
inline constexpr std::string_view modelKeyPrefix = "^MODEL_KEY_";

// Pattern tests against the lists above (each pattern compiled once).
bool MatchesTemplateSecretPattern(std::string_view name);
bool MatchesMigratedSecretPattern(std::string_view name);
bool MatchesHeaderReferencePath(std::string_view path);
bool HasModelKeyPrefix(std::string_view name);

}  // namespace plumtide::config
