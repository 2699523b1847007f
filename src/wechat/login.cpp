/*
 * Runs the QR-code login as two nested loops: the outer one fetches a code, the inner one sleeps
 * and polls until that code is confirmed or expires. Confirmed answers pass through
 * ReadCredentials before anything is returned. NewLogin binds the loop to a real Client and uses
 * one trust test for both the endpoint and the base URL the service sends back.
 */
#include "wechat/login.h"

#include "base/encoding.h"

namespace plumtide::wechat {

namespace {

std::string Member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Find(key);
  return v && v->is_string() ? v->text() : std::string();
}

Expected<Credentials> ReadCredentials(const json::Value& raw, const TrustFunc& trust) {
  Credentials c{Member(raw, "bot_token"), Member(raw, "baseurl"), Member(raw, "ilink_bot_id"),
                Member(raw, "ilink_user_id")};
  if (c.Token.empty() || c.BaseURL.empty() || c.AccountID.empty() || c.UserID.empty()) {
    return Fail(kErrMissingCredentials);
  }
  // The base URL comes from the service's answer, so it must pass the trust test before the
  // credentials are handed out.
  if (!trust || !trust(c.BaseURL)) return Fail(kErrUntrustedOrigin);
  return c;
}

}  // namespace

Expected<Credentials> LoginWith(const Context& ctx, const LoginClient& client, const SleepFunc& sleep,
                                const StatusCallback& status, const TrustFunc& trust) {
  // One id covers the whole login, including codes fetched after an expiry.
  const std::string id = encoding::RandomHex(16);
  auto report = [&](std::string state, std::string qr, std::string message) {
    if (status) status(LoginStatus{id, std::move(state), std::move(qr), std::move(message)});
  };
  auto cancelled = [&](const std::string& qr) -> std::unexpected<Error> {
    report("cancelled", qr, "登录已取消");
    return Fail(ctx.Err());
  };
  for (int n = 0; n < kMaxQRCodes; ++n) {
    if (ctx.Done()) return cancelled("");
    auto code = client.GetBotQRCode(ctx);
    if (!code) {
      // A fetch that fails because the context ended is reported as cancelled, not as a request
      // error.
      if (ctx.Done()) return cancelled("");
      return std::unexpected(code.error());
    }
    const std::string& qr = code->ImageContent;
    report("wait", qr, "请使用微信扫描二维码");
    std::string last = "wait";
    for (bool next_code = false; !next_code;) {
      if (!sleep(ctx, kPollInterval) || ctx.Done()) return cancelled(qr);
      auto st = client.GetQRStatus(ctx, code->QRCode);
      // Checked before st's error for the same reason, and it also discards an answer that arrived
      // after the end.
      if (ctx.Done()) return cancelled(qr);
      if (!st) return std::unexpected(st.error());
      if (st->State == "wait") {
        // The first "wait" was reported with the code, so polling repeats it only after a
        // "scaned": polls of wait, scaned, wait report just the last two.
        if (last != "wait") report("wait", qr, "等待扫码");
        last = "wait";
      } else if (st->State == "scaned") {
        report("scaned", qr, "已扫码，请在手机上确认");
        last = "scaned";
      } else if (st->State == "expired") {
        report("expired", qr, "二维码已过期，正在刷新");
        next_code = true;
      } else {  // confirmed
        auto creds = ReadCredentials(st->Raw, trust);
        if (!creds) return creds;
        // Last chance to cancel: past this point the login is reported as confirmed.
        if (ctx.Done()) return cancelled(qr);
        report("confirmed", qr, "已确认登录");
        return creds;
      }
    }
  }
  // Reached when the last of the kMaxQRCodes codes has expired too.
  return Fail(kErrQRExpired);
}

LoginFunc NewLogin(LoginOptions options) {
  std::string endpoint = options.endpoint.empty() ? std::string(BuildEndpoint()) : options.endpoint;
  std::string domain = options.domain.empty() ? std::string(BuildDomain()) : options.domain;
  TrustFunc trust = [domain](std::string_view url) { return IsTrustedBaseURLFor(url, domain); };
  std::optional<http::ClientOptions> http;
  if (!options.ca_pem.empty()) {
    http = http::ClientOptions{.timeout = std::chrono::seconds(30), .ca_pem = options.ca_pem};
  }
  // Shared, because a LoginFunc can be copied and its copies then use the same client.
  auto client = std::make_shared<const Client>(std::move(endpoint), std::move(http), trust);
  return [client, trust](const Context& ctx, StatusCallback status) {
    SleepFunc sleep = [](const Context& c, std::chrono::milliseconds d) { return SleepFor(c, d); };
    return LoginWith(ctx, *client, sleep, status, trust);
  };
}

Expected<Credentials> Login(const Context& ctx, const StatusCallback& status) {
  // Built on the first call and reused by later ones; C++ makes this initialization thread-safe.
  static const LoginFunc login = NewLogin();
  return login(ctx, status);
}

}  // namespace plumtide::wechat
