// The catalogue of well-known MCP servers built into the program, and the two rules that turn
// an entry into configuration: building a server element with its secrets, and finding the
// secrets a removed server leaves behind. The catalogue is read once, on first use (or through
// LoadBuiltin at start-up), and never changes; every function may be called from any thread.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "domain/records.h"

namespace plumtide::mcpcatalog {

struct Field {
  std::string Key;         // "key"
  std::string Label;       // "label"
  std::string Help;        // "help"
  std::string HelpURL;     // "helpUrl": the provider's page where the value is made
  std::string Placement;   // "placement": "url" or "header"
  std::string HeaderName;  // "headerName", left out when empty
  std::string Prefix;      // "prefix", left out when empty; put in front of the user's value
};

struct Entry {
  std::string ID;           // "id": lower case with underscores
  std::string Name;         // "name"
  std::string Category;     // "category"
  std::string Description;  // "description"
  std::string URL;          // "url": https, may hold "{field:<key>}" placeholders
  bool OAuth = false;       // "oauth"
  std::vector<Field> Fields;                 // "fields", in order
  std::vector<std::string> AutoApprove;      // "autoApprove", left out when empty
  std::vector<std::string> RequireApproval;  // "requireApproval", left out when empty
};

// Reads a catalogue document ({"schemaVersion":1,"entries":[...]}); other members are ignored.
Expected<std::vector<Entry>> ParseCatalog(std::string_view text);

// Reads the built-in catalogue now. The error reads "mcpcatalog: parse embedded catalog: " and
// the reader's error; the program must not start then (All ends the program in that case).
Status LoadBuiltin();

// Every entry in catalogue order (the same list each call).
const std::vector<Entry>& All();
// The entry whose ID is exactly id, or nullptr.
const Entry* Lookup(std::string_view id);

// "MCP_", the server name upper-cased, "_", the key upper-cased.
std::string SecretName(std::string_view server_name, std::string_view key);

// A server element ready for the configuration's "mcpServers" list and the secret edits that go
// with it. The element holds only "env:" references; the values are in the edits alone.
struct Built {
  json::Value Server;
  std::vector<domain::SecretEdit> Secrets;
};

// Builds the element for server_name (checked by the caller) from entry and the user's values
// (field key to text). Errors are plain texts that may quote the entry's own data, never a value.
Expected<Built> Build(std::string_view server_name, const std::map<std::string, std::string>& values,
                      const Entry& entry);

// The secret names one text of a server element (its URL or a header value) reads, exactly as the
// bot resolves them: a whole text "env:NAME", otherwise every "{env:NAME}" inside it, NAME being
// "MCP_" and 1 to 64 of A-Z, 0-9 and "_". A text that begins with "env:" but is no whole
// reference reads nothing (the bot refuses it). In order of appearance, may repeat.
std::vector<std::string> SecretReferences(std::string_view text);

// The secret names an element reads through SecretReferences of its URL and of every header
// value that is a text. Not sorted, may repeat.
std::vector<std::string> ReferencedSecrets(const json::Value& server);

// The sorted names that removed references and none of remaining does.
std::vector<std::string> Orphaned(const json::Value& removed, std::span<const json::Value> remaining);

// The JSON form with the members above.
void WriteJSON(json::Writer& w, const Entry& entry);

}  // namespace plumtide::mcpcatalog
