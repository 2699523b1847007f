// The release manifest: the records of manifest.json with their exact JSON keys, the strict
// decoder the verifier applies to the signed bytes, and the writer the release build uses.
// Records are plain values; the functions are pure and safe to call from any thread (the field
// tables and the key set are built once, on first use, in a thread-safe way).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace plumtide::release {

// Members are named as in the JSON record (keys in field tables in manifest.cpp). Lists that must
// tell absent (JSON null or missing) from empty are optional; every other list reads absent as
// empty.

struct FileEntry {
  std::string Path;    // relative to the package's module folder
  std::string SHA256;  // 64 hexadecimal digits
  int64_t Size = 0;
};

struct Compatibility {
  std::string Date;  // YYYY-MM-DD
  std::optional<std::vector<std::string>> Flags;
};

struct DOBinding {
  std::string Name;
  std::string ClassName;
};

struct R2Binding {
  std::string Name;
  std::string ParameterKey;
};

struct AIBinding {
  std::string Name;
};

struct BindingRef {
  std::string Name;
};

struct ObservabilityLogs {
  bool InvocationLogs = false;
};

struct Observability {
  bool Enabled = false;
  double HeadSamplingRate = 0;
  ObservabilityLogs Logs;
};

struct ConfigBinding {
  std::string Name;
  std::string Type;
  int SchemaVersion = 0;
};

struct VarBinding {
  std::string Name;
  std::string ParameterKey;
};

struct Migration {
  std::string Tag;
  std::optional<std::vector<std::string>> NewSQLiteClasses;  // left out of the JSON when empty
};

struct InstallParameter {
  std::string Key;
  std::string Source;
};

struct Upgrade {
  std::string MinFromVersion;
  std::optional<std::vector<std::string>> IrreversibleMigrations;
};

struct ResourceTemplate {
  int SchemaVersion = 0;
  std::string Entrypoint;
  release::Compatibility Compatibility;
  std::vector<DOBinding> DurableObjects;
  std::vector<R2Binding> R2Buckets;
  std::vector<AIBinding> AIBindings;
  BindingRef VersionMetadata;
  std::optional<release::Observability> Observability;
  release::ConfigBinding ConfigBinding;
  std::vector<std::string> SecretNamePatterns;  // regular expressions (RE2)
  std::vector<std::string> SecretNames;
  std::vector<std::string> PlainVars;
  std::vector<std::string> Crons;
  std::vector<VarBinding> Vars;
  std::vector<Migration> Migrations;
  std::vector<InstallParameter> InstallParams;
};

struct Manifest {
  int ManifestVersion = 0;
  std::string KeyID;
  std::string Version;
  std::string Entrypoint;
  std::vector<FileEntry> Files;
  int64_t CompressedSize = 0;
  int ConfigSchemaVersion = 0;
  release::Compatibility Compatibility;
  release::ResourceTemplate ResourceTemplate;
  std::vector<Migration> Migrations;
  release::Upgrade Upgrade;
};

// Every JSON key of every record of the manifest tree, built from the records' field tables.
const std::set<std::string, std::less<>>& AllowedManifestKeys();

// The key scan: exact (case-sensitive) keys from AllowedManifestKeys, no key repeated within
// one object, balanced brackets. Trailing documents are scanned too.
Status ValidateJSONKeys(std::string_view bytes);

// Strict decoding: the key scan, a reader that refuses members the record lacks (JSON null reads
// as absent, integers must be whole literals in range), then nothing but white space after the
// document. The value checks are ValidateManifest (validate.h); VerifyPackage runs both.
Expected<Manifest> DecodeManifestStrict(std::string_view bytes);

// The manifest as written into a release: compact, keys sorted by bytes.
Expected<std::string> EncodeManifest(const Manifest& manifest);

}  // namespace plumtide::release
