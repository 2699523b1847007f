#include "auth/errors.h"

#include "platform/credentials.h"

namespace plumtide::auth {

std::string AuthError::Text() const {
  if (!Message.empty()) return Code + ": " + Message;
  if (Err) return Code + ": " + Err.Text();
  return Code;
}

std::span<const plumtide::Error> AuthError::Causes() const {
  if (!Err) return {};
  return std::span<const plumtide::Error>(&Err, 1);
}

plumtide::Error NewAuthError(std::string code, std::string message, plumtide::Error wrapped) {
  return plumtide::Error::Make<AuthError>(std::move(code), std::move(message), std::move(wrapped));
}

std::string Code(const plumtide::Error& err) {
  const AuthError* e = As<AuthError>(err);
  return e ? e->Code : std::string();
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
