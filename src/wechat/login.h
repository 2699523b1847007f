// The QR-code login loop: up to three QR codes, each polled every two seconds until it is
// scanned and confirmed or expires, with every step reported through a callback. One login is
// one call; it runs on the caller's thread, which also runs the callback, and it ends early
// (reporting "cancelled") when its context ends.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "wechat/client.h"
#include "wechat/credentials.h"

namespace plumtide::wechat {

// One progress report of a login.
struct LoginStatus {
  std::string OperationID;  // the login's own id
  std::string State;        // "wait", "scaned", "expired", "confirmed" or "cancelled"
  std::string QRContent;
  std::string Message;
};

using StatusCallback = std::function<void(const LoginStatus&)>;
using SleepFunc = std::function<Status(const Context& ctx, std::chrono::milliseconds d)>;
using LoginFunc = std::function<Expected<Credentials>(const Context& ctx, StatusCallback status)>;

inline constexpr std::chrono::milliseconds kPollInterval{2000};
inline constexpr int kMaxQRCodes = 3;

// The loop over `client`; `trust` tests the base URL of confirmed credentials.
Expected<Credentials> LoginWith(const Context& ctx, const LoginClient& client, const SleepFunc& sleep,
                                const StatusCallback& status, const TrustFunc& trust);

// Where the login goes: the build's endpoint and domain unless set (tests point both at a
// loopback service and trust its test certificate authority).
struct LoginOptions {
  std::string endpoint;
  std::string domain;
  std::string ca_pem;
};

// A login over a client of `options`, the real sleep and the trust test for its domain.
LoginFunc NewLogin(LoginOptions options = {});

// One login at the build's endpoint.
Expected<Credentials> Login(const Context& ctx, const StatusCallback& status);

}  // namespace plumtide::wechat
