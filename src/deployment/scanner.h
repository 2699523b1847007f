// The plain-text credential scan of an imported configuration document: MCP server request
// headers that hold credentials become migrations into new Worker secrets; every other
// credential-like value becomes a warning for the user. Pure functions over their arguments;
// safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "release/manifest.h"

namespace plumtide::deployment {

// One plain-text value that moves into a secret.
// JSON: {"path":..,"secretName":..,"reference":..}.
struct SecretMigration {
  std::string Path;        // JSON Pointer of the value inside the configuration document
  std::string SecretName;  // the secret that will hold the value
  std::string Reference;   // "env:" followed by SecretName
  bool operator==(const SecretMigration&) const = default;
};

struct PlaintextScan {
  std::vector<SecretMigration> Migrations;  // in the order found
  std::vector<std::string> Warnings;        // each distinct text once, in the order found
  // JSON Pointers of the text values the warnings are about (left in place, not migrated), each
  // once, in the order found: a warned field, the "url" of a server whose URL has user
  // information or a credential in its query, every text of a server's "args", and a credential
  // header that no reference may rewrite. Two values under one warning text both come here.
  std::vector<std::string> WarnedPointers;
};

// An empty document, or one that is not a JSON object, gives nothing.
PlaintextScan scanPlaintextSecrets(std::string_view config_json,
                                   const std::vector<std::string>& secret_names,
                                   const release::ResourceTemplate& tmpl);

// Every text value of the document that the scan marks as a credential: the migrations' paths,
// then the warned pointers. What a journal record must not hold in the clear.
std::vector<std::string> credentialPointers(std::string_view config_json);

// The names of the release template that a new secret must not take.
std::vector<std::string> reservedTemplateNames(const release::ResourceTemplate& tmpl);

// The tests on names and values the scan uses.
bool isCredentialKey(std::string_view name);
bool sensitiveHeader(std::string_view name);
bool looksLikeSecretValue(std::string_view value);
bool isEnvReference(std::string_view value);
std::string normalizeSecretName(std::string_view text);
std::string jsonPointer(const std::vector<std::string>& segments);

}  // namespace plumtide::deployment
