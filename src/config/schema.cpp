/*
 * Compiles the embedded JSON schema and checks configuration documents against it, whether they
 * come as text, as a value tree or as a spliced document. Text enters through Validate, which
 * reads it in place or decodes it into values; all three forms end in ValidateInstance, which
 * fetches the shared schema and turns a mismatch into an error carrying its locations. The
 * matchers at the end work apart from the schema, each on patterns compiled at its first call.
 */
#include "config/schema.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/filetree.h"
#include "base/json_view.h"
#include "base/text.h"
#include "domain/canonical.h"

namespace plumtide::embedded {
const base::FileTree& config_schema();
}

namespace plumtide::config {
namespace {

constexpr std::string_view kSchemaFile = "deployment-config.schema.json";

Expected<std::shared_ptr<const jsonschema::Schema>> MakeSchema() {
  std::optional<std::string_view> text = embedded::config_schema().Read(kSchemaFile);
  if (!text) {
    return Fail(fmt::format("config: parse embedded schema: no file {}", text::Quote(kSchemaFile)));
  }
  auto doc = json::Parse(*text);
  if (!doc) return Fail(WithCause("config: parse embedded schema: " + doc.error().Text(), doc.error()));
  jsonschema::Compiler compiler;
  // The schema is registered under the same ID that Compile is given below, which is how the
  // compiler finds it.
  if (auto st = compiler.AddResource(std::string(kSchemaID), std::move(*doc)); !st) {
    return Fail(WithCause("config: add embedded schema: " + st.error().Text(), st.error()));
  }
  return compiler.Compile(kSchemaID);
}

// Patterns are searched anywhere in the text; their anchors fix the position.
bool Search(const RE2& re, std::string_view s) { return RE2::PartialMatch(s, re); }

}  // namespace

std::string SchemaValidationError::Text() const {
  std::string places;
  for (size_t i = 0; i < Locations.size(); ++i) {
    if (i) places += ", ";
    places += Locations[i];
  }
  // The root alone is the empty text: no dangling " at " then.
  std::string out = kErrConfigSchemaMismatch.Text();
  if (!places.empty()) out += " at " + places;
  return out;
}

// The static runs MakeSchema once, even when threads arrive together, and keeps the outcome: a
// failure is returned to later callers as well, not retried.
Expected<std::shared_ptr<const jsonschema::Schema>> CompiledSchema() {
  static const Expected<std::shared_ptr<const jsonschema::Schema>> compiled = MakeSchema();
  return compiled;
}

namespace {

template <class V>
Status ValidateInstance(const V& document) {
  // A schema that could not be built is passed on as its own error, so only a real mismatch
  // becomes a SchemaValidationError.
  auto schema = CompiledSchema();
  if (!schema) return Fail(schema.error());
  std::optional<jsonschema::Failure> failure = (*schema)->Validate(document);
  if (!failure) return Ok();
  return Fail(Error::Make<SchemaValidationError>(jsonschema::LeafLocations(*failure)));
}

}  // namespace

Status Validate(std::string_view document) {
  if (text::TrimSpace(document).empty()) return Fail(kErrConfigNotJSON);
  // Most documents are checked where they were read, without a value model; the reader's
  // storage is kept for the thread's next document.
  thread_local json::Document read;
  // A string root goes on to the decoding path below, since the document inside it has to be
  // unwrapped first.
  if (read.Read(document) && !read.root().is_string()) {
    // The view reads the storage of `read`, so validation has to finish before Trim.
    Status st = ValidateInstance(read.root());
    read.Trim();
    return st;
  }
  read.Trim();
  auto value = domain::DecodeJSON(document);
  if (!value) return Fail(kErrConfigNotJSON);
  if (value->is_string()) {
    // A configuration kept as a JSON string holding the document: one level is read through.
    if (text::TrimSpace(value->text()).empty()) return Fail(kErrConfigNotJSON);
    auto inner = domain::DecodeJSON(value->text());
    if (!inner) return Fail(kErrConfigNotJSON);
    // A string found inside the string is not opened again; it reaches the schema as a string.
    value = std::move(inner);
  }
  return ValidateValue(*value);
}

Status ValidateValue(const json::Value& document) { return ValidateInstance(document); }
Status ValidateValue(const json::Spliced& document) { return ValidateInstance(document); }

bool MatchesTemplateSecretPattern(std::string_view name) {
  static const RE2 model_key(templateSecretPatterns[0]);
  static const RE2 mcp(templateSecretPatterns[1]);
  return Search(model_key, name) || Search(mcp, name);
}

// Takes the bare name: for the reference "env:ABC", applyReferences cuts four characters and
// passes "ABC".
bool MatchesMigratedSecretPattern(std::string_view name) {
  static const RE2 re(migratedSecretPattern);
  return Search(re, name);
}

bool MatchesHeaderReferencePath(std::string_view path) {
  static const RE2 re(headerReferencePath);
  return Search(re, path);
}

bool HasModelKeyPrefix(std::string_view name) {
  static const RE2 re(modelKeyPrefix);
  return Search(re, name);
}

}  // namespace plumtide::config
