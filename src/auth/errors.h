// The coded error of the Cloudflare sign-in ("AUTH_..." and "CREDENTIAL_STORE_..." codes) and
// the fixed errors callers test for. It is a coded error of the program (domain::CodedError), so
// domain::CodeOf finds its code anywhere in a chain, and its text has the form "CODE: message".
// Error values are immutable and may be shared by threads.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/error.h"

namespace plumtide::auth {

class AuthError final : public domain::CodedError {
 public:
  AuthError(std::string code, std::string message, plumtide::Error err)
      : CodedError(std::move(code), std::move(message)), Err{std::move(err)} {}
  // Text: "CODE: message"; without a message "CODE: " and the wrapped error's text; else the code.
  std::string ShownMessage() const override;
  std::span<const plumtide::Error> Causes() const override;

  plumtide::Error Err;
};

plumtide::Error NewAuthError(std::string code, std::string message, plumtide::Error wrapped = {});

// The refresh token was refused by the token endpoint (invalid_grant and its kin).
inline const plumtide::Error ErrRefreshInvalid = NewError("auth: refresh token is no longer valid");

// The sign-in's codes.
inline constexpr std::string_view kCodePortBusy = "AUTH_OAUTH_PORT_BUSY";
inline constexpr std::string_view kCodeExchangeFailed = "AUTH_OAUTH_EXCHANGE_FAILED";
inline constexpr std::string_view kCodeTimeout = "AUTH_OAUTH_TIMEOUT";
inline constexpr std::string_view kCodeDenied = "AUTH_OAUTH_DENIED";
inline constexpr std::string_view kCodeStateMismatch = "AUTH_OAUTH_STATE_MISMATCH";
inline constexpr std::string_view kCodeNotConfigured = "AUTH_OAUTH_NOT_CONFIGURED";
inline constexpr std::string_view kCodeNoAccount = "AUTH_NO_ACCOUNT";
inline constexpr std::string_view kCodeNotConnected = "AUTH_NOT_CONNECTED";
inline constexpr std::string_view kCodeVerifyFailed = "AUTH_VERIFY_FAILED";
inline constexpr std::string_view kCodeReauthRequired = "AUTH_REAUTH_REQUIRED";
inline constexpr std::string_view kCodeStoreUnavailable = "CREDENTIAL_STORE_UNAVAILABLE";
inline constexpr std::string_view kCodeStoreFailure = "CREDENTIAL_STORE_FAILURE";

inline constexpr std::string_view kMsgNotConnected = "no Cloudflare account is connected";
inline constexpr std::string_view kMsgTimeout = "the browser did not finish authorizing in time";

// The credential store's failure as the sign-in reports it: "no keychain" is
// CREDENTIAL_STORE_UNAVAILABLE, "not found" AUTH_NOT_CONNECTED, anything else
// CREDENTIAL_STORE_FAILURE.
plumtide::Error CredentialStoreError(const plumtide::Error& err);

}  // namespace plumtide::auth
