#include "auth/errors.h"

#include "platform/credentials.h"

namespace plumtide::auth {

std::string AuthError::ShownMessage() const {
  if (!Message.empty()) return Message;
  return Err ? Err.Text() : std::string();
}

std::span<const plumtide::Error> AuthError::Causes() const {
  if (!Err) return {};
  return std::span<const plumtide::Error>(&Err, 1);
}

plumtide::Error NewAuthError(std::string code, std::string message, plumtide::Error wrapped) {
  return plumtide::Error::Make<AuthError>(std::move(code), std::move(message), std::move(wrapped));
}

plumtide::Error CredentialStoreError(const plumtide::Error& err) {
  if (Is(err, platform::ErrCredentialStoreUnavailable)) {
    return NewAuthError(std::string(kCodeStoreUnavailable), "the system credential store is unavailable", err);
  }
  if (Is(err, platform::ErrCredentialNotFound)) {
    return NewAuthError(std::string(kCodeNotConnected), std::string(kMsgNotConnected));
  }
  return NewAuthError(std::string(kCodeStoreFailure), "cannot access the system credential store", err);
}

}  // namespace plumtide::auth
