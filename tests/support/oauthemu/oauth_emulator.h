// An emulator of the Cloudflare dashboard's OAuth endpoints on 127.0.0.1 (cpp-httplib, ephemeral
// port): the authorisation page (answered by a redirect to the loopback callback, as if the user
// had agreed or refused), the token endpoint (code exchange with single-use codes bound to the
// client id, redirect address and PKCE challenge; refresh with rotated refresh tokens) and the
// revoke endpoint, with answers overridden or delayed on demand. All methods may be called from
// any thread while requests are served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/browser.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace plumtide::oauthemu {

// An answer of the token endpoint that replaces the normal one.
struct TokenReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class Emulator {
 public:
  struct Options {
    std::string client_id = "0123456789abcdef0123456789abcdef";
    // When set, every access token issued is this text (so that a Cloudflare emulator accepts it).
    std::string access_token;
    int64_t expires_in = 3600;
    // The callback ports whose loopback addresses are registered for the client.
    std::set<int> redirect_ports = {8756, 8757, 8758};
  };

  Emulator() : Emulator(Options{}) {}
  explicit Emulator(Options options);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  std::string Origin() const;  // "http://127.0.0.1:<port>"

  // The authorisation page answers with error=<text> (and error_description) instead of a code.
  void SetDeny(std::string error, std::string description = "");
  // The next `times` token answers (negative: all) are this one instead of the normal one.
  void FailToken(TokenReply reply, int times = 1);
  // The next `times` token answers leave out the refresh token.
  void OmitRefreshToken(int times = 1);
  // Every token answer waits this long first (or until the emulator goes).
  void SetTokenDelay(std::chrono::milliseconds delay);
  // A refresh token the token endpoint accepts (as if issued earlier).
  void AddRefreshToken(const std::string& token);

  // Requests of the token endpoint with this grant type so far.
  int TokenRequests(const std::string& grant_type) const;
  // Tokens sent to the revoke endpoint, in order.
  std::vector<std::string> Revoked() const;
  // Refresh tokens that are still valid.
  std::set<std::string> LiveRefreshTokens() const;
  // Access tokens issued so far, in order.
  std::vector<std::string> IssuedAccessTokens() const;

 private:
  struct Grant {
    std::string client_id;
    std::string redirect_uri;
    std::string challenge;
  };
  void Authorize(const httplib::Request& req, httplib::Response& res);
  void Token(const httplib::Request& req, httplib::Response& res);
  void Revoke(const httplib::Request& req, httplib::Response& res);
  std::string IssueLocked(bool with_refresh);  // the JSON answer of a successful grant

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;  // ends a token delay when the emulator goes
  bool stopping_ = false;
  std::optional<std::pair<std::string, std::string>> deny_;
  std::vector<std::pair<TokenReply, int>> token_faults_;
  int omit_refresh_ = 0;
  std::chrono::milliseconds token_delay_{0};
  std::map<std::string, Grant> codes_;
  std::set<std::string> refresh_tokens_;
  std::map<std::string, int> token_requests_;
  std::vector<std::string> revoked_;
  std::vector<std::string> issued_access_;
  int serial_ = 0;
};

// Follows an authorisation address the way a browser would: GET it, then GET the address of its
// redirect (the loopback callback). Gives the callback's status, or -1 when a step failed.
struct Visit {
  int authorize_status = 0;
  int callback_status = -1;
  std::string callback_body;
};
Visit FollowAuthorization(const std::string& url);

// A sign-in browser opener for tests: every opened address is followed on a thread of its own
// (as a real browser does it after the opener returned). Joins its threads when destroyed.
class FakeBrowser final : public platform::BrowserOpener {
 public:
  ~FakeBrowser() override;
  Status Open(std::string_view url) override;
  // Waits for every visit so far and gives them in order.
  std::vector<Visit> Visits();
  std::vector<std::string> Opened() const;

 private:
  void JoinVisits();

  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<std::string> opened_;
  std::map<size_t, Visit> visits_;
};

}  // namespace plumtide::oauthemu
