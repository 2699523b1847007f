// Custody of the values a publish must not write to the journal: the new secret values and the
// held configuration values, kept in the credential store under keys of the operation until it
// ends.
#include <fmt/format.h>

#include "base/text.h"
#include "deployment/publish.h"
#include "deployment/publish_internal.h"

namespace plumtide::deployment {
namespace publish_detail {
namespace {

Error TooLarge(const domain::SecretEdit& e) {
  return codedError("SECRET_TOO_LARGE",
                    fmt::format("secret {} 的值为 {} 字节，超过系统钥匙串单项 {} 字节的上限；"
                                "请缩短后重试",
                                text::Quote(e.Name), e.Value().size(), kMaxPendingSecretBytes));
}

}  // namespace

Error CheckPendingSizes(const std::vector<domain::SecretEdit>& edits) {
  for (const auto& e : edits) {
    if (IsReplace(e) && e.Value().size() > kMaxPendingSecretBytes) return TooLarge(e);
  }
  return Error();
}

}  // namespace publish_detail

using namespace publish_detail;

std::pair<std::vector<std::string>, Error> Service::storePendingSecrets(
    const Context& ctx, const std::string& operation_id,
    const std::vector<domain::SecretEdit>& edits) {
  std::vector<std::string> keys;
  if (Error err = CheckPendingSizes(edits)) return {keys, err};
  for (const auto& edit : edits) {
    if (!IsReplace(edit)) continue;
    if (!creds_) return {keys, platform::ErrCredentialStoreUnavailable};
    std::string key = pendingSecretKey(operation_id, edit.Name);
    if (auto st = creds_->Set(ctx, key, edit.Value()); !st) {
      if (Unavailable(st.error())) return {keys, platform::ErrCredentialStoreUnavailable};
      if (Is(st.error(), platform::ErrCredentialValueTooLarge)) {
        return {keys, TooLarge(edit)};
      }
      return {keys, kErrPendingWrite};
    }
    keys.push_back(std::move(key));
  }
  return {keys, Error()};
}

Expected<std::vector<domain::SecretEdit>> Service::editsWithPendingValues(
    const Context& ctx, const OperationRecord& record) {
  std::vector<domain::SecretEdit> edits;
  for (const auto& edit : record.SecretEdits) {
    if (!IsReplace(edit)) {
      edits.push_back(domain::NewSecretEdit(edit.Name, edit.Operation, ""));
      continue;
    }
    if (!creds_) return Fail(platform::ErrCredentialStoreUnavailable);
    auto value = creds_->Get(ctx, pendingSecretKey(record.OperationID, edit.Name));
    if (!value) {
      if (Unavailable(value.error())) return Fail(platform::ErrCredentialStoreUnavailable);
      return Fail(kErrPendingMissing);
    }
    edits.push_back(domain::NewSecretEdit(edit.Name, edit.Operation, *value));
  }
  return edits;
}

std::vector<std::string> Service::pendingValues(const Context& ctx, const OperationRecord& record) {
  std::vector<std::string> values;
  if (!creds_) return values;
  for (const auto& edit : record.SecretEdits) {
    if (!IsReplace(edit)) continue;
    auto value = creds_->Get(ctx, pendingSecretKey(record.OperationID, edit.Name));
    if (value) values.push_back(*value);
  }
  for (const std::string& pointer : record.HeldFields) {
    auto value = creds_->Get(ctx, HeldKey(record.OperationID, pointer));
    if (value) values.push_back(*value);
  }
  return values;
}

Error Service::storeHeldValues(const Context& ctx, const std::string& operation_id,
                               const std::vector<std::pair<std::string, std::string>>& held,
                               std::vector<std::string>* keys) {
  for (const auto& [pointer, value] : held) {
    if (!creds_) return platform::ErrCredentialStoreUnavailable;
    std::string key = HeldKey(operation_id, pointer);
    if (auto st = creds_->Set(ctx, key, value); !st) {
      return Unavailable(st.error()) ? platform::ErrCredentialStoreUnavailable : kErrPendingWrite;
    }
    keys->push_back(std::move(key));
  }
  return Error();
}

Error Service::deleteKeys(const Context& ctx, const std::vector<std::string>& keys) {
  if (!creds_) return Error();
  std::vector<Error> errors;
  for (const auto& key : keys) {
    if (auto st = creds_->Delete(ctx, key); !st) {
      errors.push_back(Unavailable(st.error()) ? platform::ErrCredentialStoreUnavailable
                                               : kErrPendingDelete);
    }
  }
  return Join(std::move(errors));
}

Error Service::cleanupPending(const Context& ctx, OperationRecord& record) {
  if (record.SecretRefs && !record.SecretRefs->empty()) {
    if (Error err = deleteKeys(ctx, *record.SecretRefs)) {
      record.CleanupPending = true;
      Error saved = ErrOf(save(record));
      return Join({sanitizeError(err, {}), sanitizeError(saved, {})});
    }
    // The values are gone: the record stops naming them, so nothing tries again.
    record.SecretRefs = std::vector<std::string>{};
    record.CleanupPending = false;
    return sanitizeError(ErrOf(save(record)), {});
  }
  if (record.CleanupPending) {
    record.CleanupPending = false;
    return sanitizeError(ErrOf(save(record)), {});
  }
  return Error();
}

}  // namespace plumtide::deployment
