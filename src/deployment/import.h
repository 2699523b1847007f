// The records of adopting a Worker that this program did not install in its current form: what
// the inspection found and what the user confirms. Plain values; the confirmation holds secret
// values and has no text, log or JSON form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "deployment/scanner.h"
#include "domain/records.h"

namespace plumtide::deployment {

struct ImportPreview {
  domain::Target Target;
  std::string ReleaseVersion;  // empty when unknown
  int64_t ActiveVersionCount = 0;
  std::string BaseFingerprint;
  bool Legacy = false;
  bool ConfigPresent = false;
  bool OwnerConfigured = false;
  bool ModelsConfigured = false;
  std::string ActiveChannel;
  std::vector<std::string> SecretNames;
  std::vector<std::string> PreserveSecretNames;
  std::vector<SecretMigration> PlaintextSecrets;
  std::vector<std::string> RequiredInputs;  // "owner", "models", "migratedSecrets"
  std::vector<std::string> Warnings;
};

// The preview with the error that ended the inspection: "PLAINTEXT_SECRET_DETECTED" comes with
// the full preview, every other error with an empty one.
struct ImportInspection {
  ImportPreview Preview;
  Error Err;
};

struct ImportConfirmation {
  std::string BaseFingerprint;                         // empty: the one the inspection reads
  std::optional<std::vector<int64_t>> TelegramUserIDs; // absent: unchanged
  std::optional<std::string> ButlerModel;              // raw JSON of a role model
  std::optional<std::string> TaskModel;
  std::map<std::string, std::string> SecretValues;     // secret name -> value
};

}  // namespace plumtide::deployment
