// The model catalogue: the providers and models the bot supports (built into the program), the
// records of the configuration's "models" section, the key secret of each provider and the
// checks of the model choices. Install the catalogue once at start-up (LoadBuiltin, or Install
// for tests) before other threads read it; after that every function here may be called from
// any thread, and an installed catalogue stays valid until the process ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace plumtide::json {
class Spliced;
}

namespace plumtide::modelcatalog {

struct Model {
  std::string ID;       // "id"
  std::string Name;     // "name"
  std::string API;      // "api": openai-completions, openai-responses or anthropic-messages
  std::string BaseURL;  // "baseUrl"
  std::vector<std::string> Input;  // "input", left out when empty: "text", "image"
};

struct Provider {
  std::string ID;
  std::string Name;
  bool Keyless = false;  // "keyless", left out when false
  std::vector<Model> Models;
};

// Reads a catalogue document ({"schemaVersion":1,"providers":[...]}) with the ordinary reader.
Expected<std::vector<Provider>> ParseCatalog(std::string_view text);

// Parses the catalogue built into the program and installs it. The error reads
// "modelcatalog: parse embedded catalog: <reader error>"; the program must not start then.
Status LoadBuiltin();
// Installs the given providers as the catalogue (start-up wiring and tests).
void Install(std::vector<Provider> providers);

// The installed providers in catalogue order (empty before anything is installed).
const std::vector<Provider>& Builtin();
// The installed provider with that id, or nullptr.
const Provider* LookupBuiltin(std::string_view id);
// True only for an installed provider whose keyless flag is set.
bool IsKeyless(std::string_view id);

// "MODEL_KEY_" and the id with "-" as "_", upper-cased: kimi-coding -> MODEL_KEY_KIMI_CODING.
std::string SecretNameFor(std::string_view provider_id);

// The "models" section of the configuration document.
struct RoleRef {
  std::string Provider;  // "provider"
  std::string ID;        // "id"
};

struct CustomModel {
  std::string ID;
  int64_t ContextWindow = 0;  // "contextWindow", left out when 0
  int64_t MaxTokens = 0;      // "maxTokens", left out when 0
};

struct CustomProvider {
  std::string ID;
  std::string Name;  // left out when empty
  std::string API;
  std::string BaseURL;
  std::vector<CustomModel> Models;
};

struct ModelsDoc {
  RoleRef Butler;                               // "butler"
  RoleRef Task;                                 // "task"
  std::vector<CustomProvider> CustomProviders;  // "customProviders", left out when empty
};

// Reads the "models" member of a configuration document. A document stored as a JSON string
// holding the document is read through, at any depth; a missing or null section is empty.
Expected<ModelsDoc> ParseModels(std::string_view document);
// The same for a document already read (an object, or a string holding the document's text).
Expected<ModelsDoc> ReadModels(const json::Value& document);
// The same for a value whose parts are views (see base/json_spliced.h).
Expected<ModelsDoc> ReadModels(const json::Spliced& document);

// Checks the custom providers and the two roles against the catalogue; the first failure wins.
// Strict: a catalogue role must also name a model the catalogue lists.
Status ValidateModels(const ModelsDoc& models, bool strict);

// The key secrets the two roles need (keyless catalogue providers need none), sorted.
std::vector<std::string> RequiredSecretNames(const ModelsDoc& models);

// JSON forms with the members above.
void WriteJSON(json::Writer& w, const Provider& provider);
void WriteJSON(json::Writer& w, const ModelsDoc& models);

}  // namespace plumtide::modelcatalog
