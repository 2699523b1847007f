// The pieces of the Worker operations that work on documents alone, tested on their own: the
// reduced settings and the fingerprint of a live snapshot, the live bindings read back from the
// reduced settings, the metadata of a version upload and of a script upload with its Durable
// Object migrations, the module parts, and the channel-event decoder over observability events.
// Pure functions, safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cloudflare/client.h"
#include "cloudflare/records.h"
#include "domain/records.h"
#include "release/manifest.h"
#include "release/validate.h"

namespace plumtide::cloudflare {

// --- Small helpers shared by the operations ---------------------------------------------------

std::string trimSpace(std::string_view s);  // without leading and trailing white space
json::Value jsonText(std::string_view s);
json::Value jsonTextList(const std::vector<std::string>& list);
json::Value bindingObject(std::string_view type, std::string_view name);  // {"type", "name"}
Error notSent(std::string message);  // the coded error "NOT_SENT"
// The list member `key` of an object: none when absent or null, an error when not a list.
Expected<const json::Value*> listMember(const json::Value& obj, std::string_view key);

// --- Snapshot ---------------------------------------------------------------------------------

struct ReducedSettings {
  std::string ConfigJSON;    // canonical; empty when the configuration binding holds nothing
  std::string SettingsJSON;  // canonical, secret values removed, bindings in a fixed order
  std::vector<std::string> SecretNames;  // sorted, distinct
  std::string ReleaseVersion;            // the "workers/tag" annotation when it is a text
};
Expected<ReducedSettings> reduceSettings(std::string_view settings);

struct FingerprintVersion {
  std::string VersionID;
  double Percentage = 0;
};
// SHA-256 (64 lower-case hexadecimal digits) of the canonical fingerprint input.
Expected<std::string> snapshotFingerprint(std::string_view reduced_settings,
                                          std::string_view deployment_id,
                                          const std::vector<FingerprintVersion>& active,
                                          const std::vector<std::string>& secret_names,
                                          std::string_view latest_version_id);

// One live binding as the reduced settings hold it.
struct BaseBinding {
  std::string Name, Type, ClassName, BucketName, Text;
  json::Value Raw;
};
Expected<std::map<std::string, BaseBinding>> decodeBaseBindings(std::string_view reduced_settings);

// result.deployments of a deployment list; result.items (ids and annotations) of a version list.
Status decodeDeploymentList(const json::Value& result, std::vector<DeploymentState>& out);
Status decodeVersionItems(const json::Value& result, std::vector<std::string>& ids,
                          std::vector<json::Value>& annotations);

// ECMAScript's shortest form of a number that reads back to the same double (100, 33.5).
std::string shortestNumber(double d);

// --- Uploads ----------------------------------------------------------------------------------

inline constexpr std::string_view kPublishMessagePrefix = "PlumTide Bot publish ";
inline constexpr std::string_view kActivateMessagePrefix = "PlumTide Bot activate ";
inline constexpr std::string_view kDefaultScriptMessage = "PlumTide Bot script upload";

// The metadata of a version upload (members in upload order).
Expected<json::Value> buildVersionMetadata(const release::Manifest& manifest,
                                           const domain::Snapshot& snapshot,
                                           const domain::PublishPlan& plan,
                                           const PreservePolicy& preserve);

// "application/javascript+module" for .js and .mjs, "application/wasm" for .wasm, else
// "application/octet-stream" (the extension of the last path segment, in lower case).
std::string moduleContentType(std::string_view path);
// The "metadata" part, then one part per module in byte order of the paths.
std::vector<Part> uploadParts(std::string metadata_json, const release::ModuleMap& modules);

// The migration object of a script upload, none when nothing is pending, or
// "MIGRATION_HISTORY_MISMATCH" when the base tag is not in the history.
Expected<std::optional<json::Value>> scriptMigrations(
    const std::vector<release::Migration>& migrations, std::string_view base_tag);

// The metadata of a script upload, or the first failed check ("NOT_SENT", or the mismatch).
Expected<json::Value> buildScriptMetadata(const domain::Target& target,
                                          const release::ModuleMap& modules,
                                          std::string_view manifest_json,
                                          const ScriptUploadPlan& plan);

// --- Channel events ---------------------------------------------------------------------------

inline constexpr size_t kMaxChannelPayloadDepth = 32;

// The log-line object found in a raw JSON value (the object, a JSON text holding it, or nested
// under "message"), or none. Nesting deeper than kMaxChannelPayloadDepth is not an event.
std::optional<json::Value> decodeChannelPayload(std::string_view raw, size_t depth = 0);
// One observability event as evidence, or none when it holds no accepted channel event.
std::optional<domain::Evidence> parseChannelEvent(const json::Value& event);
// The query body for the Worker over [from_ms, to_ms].
json::Value observabilityQuery(std::string_view worker, int64_t from_ms, int64_t to_ms);
// APIError 403, 404, 405 and 501 become ObservabilityUnavailableError.
Error classifyObservabilityError(const Error& err);

}  // namespace plumtide::cloudflare
