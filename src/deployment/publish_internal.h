// What the files of the publish service share (publish.cpp: preview and apply; recovery.cpp:
// resume and abandon; custody.cpp: the kept secret and configuration values). Internal to the
// service; pure helpers, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "deployment/operation.h"
#include "deployment/publish.h"
#include "domain/records.h"
#include "platform/credentials.h"

namespace plumtide::deployment::publish_detail {

// The journalled steps of a publish.
inline constexpr size_t kStage = 0;
inline constexpr size_t kActivate = 1;
inline constexpr size_t kVerify = 2;


inline bool IsReplace(const domain::SecretEdit& edit) { return edit.Operation == "replace"; }

inline bool Unavailable(const Error& err) { return Is(err, platform::ErrCredentialStoreUnavailable); }

// The non-empty values of the edits, in order: what errors of this operation must hide.
inline std::vector<std::string> ValuesOf(const std::vector<domain::SecretEdit>& edits) {
  std::vector<std::string> values;
  for (const auto& e : edits) {
    if (!e.Value().empty()) values.push_back(e.Value());
  }
  return values;
}

// The credential key of a held configuration value.
inline std::string HeldKey(const std::string& operation_id, std::string_view pointer) {
  return pendingSecretKey(operation_id, "config" + std::string(pointer));
}

// Refuses, with "SECRET_TOO_LARGE", a value that the keychain could not keep, before anything is
// kept.
Error CheckPendingSizes(const std::vector<domain::SecretEdit>& edits);

}  // namespace plumtide::deployment::publish_detail
