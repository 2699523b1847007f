/*
 * Drives the browser sign-in from end to end against the emulators. BeginLogin opens a loopback
 * listener and gives an address that names its port, FollowAuthorization plays the browser, Wait
 * yields the accounts or the attempt's error, and Complete stores the chosen account. The tests
 * disturb one step at a time: the callback request, the ports, the waiting or the token answer.
 * They use the real ports 8756 to 8758, so two of them running at once on one machine would upset
 * each other. HeldPort both occupies a port and proves that an attempt has released it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <thread>

#include "auth/callback.h"
#include "auth/errors.h"
#include "auth/fixture.h"
#include "base/text.h"

namespace plumtide::auth {
namespace {

using testing::Fixture;

// A plain TCP socket bound (and listening) on 127.0.0.1:port; -1 when the port is taken.
class HeldPort {
 public:
  // Takes the port for the object's lifetime. Failure is reported through held() and not thrown,
  // so a test has to check it before relying on the port.
  explicit HeldPort(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;  // as the callback listener: TIME_WAIT leftovers do not count, a listener does
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Both calls must succeed: a socket that is bound but not listening would not stand in for
    // another program's listener. If socket() itself failed, fd_ is -1 already, bind fails on it
    // and the object ends up not held.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd_, 1) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  // Gives the port back at the end of the scope, which the tests that take the same port again
  // depend on.
  ~HeldPort() {
    if (fd_ >= 0) close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Returns the value as it stands in the address, still percent-encoded, or an empty string when
// the name is absent. The first "name=" wins even inside a longer name, so do not ask for a name
// that is the tail of an earlier parameter's.
std::string Param(const std::string& url, const std::string& name) {
  size_t at = url.find(name + "=");
  if (at == std::string::npos) return {};
  size_t start = at + name.size() + 1;
  // For the last parameter find gives npos, and npos - start is still far larger than what is
  // left, so substr takes the rest of the string. That is the case for state, which ends the
  // authorization address.
  return url.substr(start, url.find('&', start) - start);
}

int PortOf(const std::string& auth_url) {
  std::string redirect = Param(auth_url, "redirect_uri");  // http%3A%2F%2F127.0.0.1%3A8756%2Fcallback
  return std::stoi(redirect.substr(std::string("http%3A%2F%2F127.0.0.1%3A").size(), 4));
}

// Numbers accounts from 1 and writes the number as 32 hex digits: the first ID is 31 zeros and a
// 1, and "Account 53" has an ID ending in 35. Later tests spell out the first ID by hand, so the
// format must not change alone.
void AddAccounts(Fixture& f, int n) {
  for (int i = 0; i < n; ++i) f.cf.AddAccount(fmt::format("{:032x}", i + 1), fmt::format("Account {}", i + 1));
}

// Follows one successful attempt through to the vault, checking after each step what has been
// stored and how many token requests were made.
TEST(LoginTest, BrowserSignInStoresTheChosenAccount) {
  Fixture f;
  AddAccounts(f, 53);  // more than one page of the listing
  auto session = f.Service()->BeginLogin(Background());
  ASSERT_TRUE(session) << session.error().Text();
  std::string url = (*session)->AuthURL();
  // With no port taken, the attempt gets the first of the three candidates. BusyPorts covers the
  // other two.
  EXPECT_EQ(PortOf(url), 8756);

  oauthemu::Visit visit = oauthemu::FollowAuthorization(url);
  EXPECT_EQ(visit.authorize_status, 302);
  EXPECT_EQ(visit.callback_status, 200);
  EXPECT_EQ(visit.callback_body, kCallbackPage);

  auto result = (*session)->Wait(Background());
  ASSERT_TRUE(result) << result.error().Text();
  // All 53 accounts must arrive, in order: index 52 is the last one added, so a listing that
  // stopped after its first page would fail here.
  ASSERT_EQ(result->Accounts.size(), 53u);
  EXPECT_EQ(result->Accounts[52].Name, "Account 53");
  EXPECT_EQ(f.oauth.TokenRequests("authorization_code"), 1);
  EXPECT_EQ(f.Vault(), "");  // nothing stored before the choice

  // An ID outside the listing is refused without using up the attempt: the vault stays empty, and
  // the Complete below succeeds on the same session.
  auto wrong = (*session)->Complete(Background(), "ffffffffffffffffffffffffffffffff");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "AUTH_NO_ACCOUNT: the selected account is not in this authorization");
  EXPECT_EQ(f.Vault(), "");

  ASSERT_TRUE((*session)->Complete(Background(), result->Accounts[1].ID));
  auto st = f.Service()->Status(Background());
  EXPECT_EQ(st.Conn.State, "connected");
  EXPECT_EQ(st.Conn.AccountID, result->Accounts[1].ID);
  EXPECT_EQ(st.Conn.AccountName, "Account 2");
  // The emulator must know exactly one live refresh token, and the stored document must contain
  // that very token. A stale one in the vault would make the next refresh fail.
  auto live = f.oauth.LiveRefreshTokens();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_NE(f.Vault().find(*live.begin()), std::string::npos);
  EXPECT_EQ(*f.Service()->Token(Background()), f.cf.token());  // from memory: no refresh
  EXPECT_EQ(f.oauth.TokenRequests("refresh_token"), 0);

  // The port is free again for the next attempt.
  HeldPort again(8756);
  EXPECT_TRUE(again.held());
}

// Sends requests that must not count as the browser's answer, then completes the same attempt
// normally. If one of them ended it, the genuine callback at the end could not succeed.
TEST(LoginTest, ForgedCallbacksDoNotEndTheAttempt) {
  Fixture f;
  AddAccounts(f, 1);
  auto session = f.Service()->BeginLogin(Background());
  ASSERT_TRUE(session) << session.error().Text();
  std::string url = (*session)->AuthURL();
  std::string state = Param(url, "state");
  httplib::Client local("127.0.0.1", PortOf(url));
  // The paths are already encoded. Without this the client could encode them again and change the
  // text and length that the cases are built on.
  local.set_url_encode(false);
  struct Forged {
    const char* name;
    std::string method;
    std::string path;
    int status;
  };
  // Same length as the real state and different in the last character alone: a final 'A' becomes
  // 'B', anything else becomes 'A'. A comparison that looked at a prefix or at the length would
  // let it through.
  std::string other_state = state.substr(0, state.size() - 1) + (state.back() == 'A' ? "B" : "A");
  const std::string big(60 * 1024, 'x');  // past the request line httplib reads by itself
  // The rows with the real state show that the state is not enough: a POST still gets 405 and
  // another path 404. In the last row the code alone is kMaxCallbackRequestLine characters, so
  // with the path and state around it the line is sure to exceed the limit and gets 414. The long
  // rows expect the same statuses as their short counterparts.
  for (const Forged& c : {Forged{"wrong state", "GET", "/callback?code=evil&state=" + other_state, 400},
                          Forged{"missing state", "GET", "/callback?code=evil", 400},
                          Forged{"error with wrong state", "GET", "/callback?error=access_denied&state=x", 400},
                          Forged{"error without state", "GET", "/callback?error=access_denied", 400},
                          Forged{"POST", "POST", "/callback?code=evil&state=" + state, 405},
                          Forged{"other path", "GET", "/other?code=evil&state=" + state, 404},
                          Forged{"oversized code, wrong state", "GET", "/callback?code=" + big + "&state=" + other_state, 400},
                          Forged{"long POST", "POST", "/callback?code=" + big + "&state=" + state, 405},
                          Forged{"long other path", "GET", "/other?code=" + big + "&state=" + state, 404},
                          Forged{"request line past the limit", "GET",
                                 "/callback?code=" + std::string(kMaxCallbackRequestLine, 'x') + "&state=" + state, 414}}) {
    SCOPED_TRACE(c.name);
    auto res = c.method == "GET" ? local.Get(c.path) : local.Post(c.path, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 405) {
      EXPECT_EQ(res->body, "method not allowed");
    }
    // The 400 page has to tell the user that the callback does not belong to this sign-in.
    if (c.status == 400) {
      EXPECT_NE(res->body.find("不属于"), std::string::npos);
    }
  }
  // Still waiting: the real browser finishes the sign-in.
  oauthemu::Visit visit = oauthemu::FollowAuthorization(url);
  EXPECT_EQ(visit.callback_status, 200);
  auto result = (*session)->Wait(Background());
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->Accounts.size(), 1u);
  // One exchange in total, the browser's own: no code=evil request reached the token endpoint.
  EXPECT_EQ(f.oauth.TokenRequests("authorization_code"), 1);
}

// The callback address that the authorisation page redirects to, as a path on the listener.
std::string CallbackTarget(const std::string& auth_url) {
  // Looks for the first slash after "://", so the address splits into the origin, which the client
  // connects to, and the path with its query.
  size_t slash = auth_url.find('/', auth_url.find("://") + 3);
  httplib::Client page(auth_url.substr(0, slash));
  page.set_url_encode(false);
  auto res = page.Get(auth_url.substr(slash));
  // httplib does not follow redirects unless told to, so the 302 is visible here and the callback
  // is not yet visited. Any other answer yields an empty string.
  if (!res || res->status != 302) return {};
  std::string location = res->get_header_value("Location");
  // Drops the scheme, host and port; the caller sends the rest to the listener itself, with more
  // parameters added.
  return location.substr(location.find("/callback"));
}

// Callbacks longer than the request line httplib reads by itself, carrying the attempt's state:
// each is answered at once and ends the attempt by what it carries.
TEST(LoginTest, LongCallbacksWithTheState) {
  const std::string big(60 * 1024, 'x');
  // One long callback and its outcome. target builds the path from the attempt's state and
  // authorization address, because neither exists before BeginLogin has run.
  struct Case {
    const char* name;
    std::function<std::string(const std::string& state, const std::string& auth_url)> target;
    int status;
    std::string text;  // the attempt's error; empty: it succeeds
    int exchanges;
  };
  // The first two rows sit on either side of the code limit. 61440 characters are refused with 400
  // before any exchange, while a code of exactly kMaxCallbackCode goes to the token endpoint,
  // which rejects it as unknown; extra makes that request long without touching the code. A
  // refusal needs no exchange, and its description is shortened by text::Capped before it enters
  // the error.
  const std::vector<Case> cases = {
      {"oversized code", [&](const std::string& state, const std::string&) {
         return "/callback?code=" + big + "&state=" + state;
       },
       400, "AUTH_OAUTH_EXCHANGE_FAILED: the authorization response carried a code longer than 4096 bytes", 0},
      {"code at the limit", [&](const std::string& state, const std::string&) {
         return "/callback?code=" + std::string(kMaxCallbackCode, 'c') + "&state=" + state + "&extra=" + big;
       },
       200, "AUTH_OAUTH_EXCHANGE_FAILED: Cloudflare refused the authorization code: invalid_grant (unknown or used code)", 1},
      {"refusal with a long description", [&](const std::string& state, const std::string&) {
         return "/callback?error=access_denied&error_description=" + big + "&state=" + state;
       },
       200, "AUTH_OAUTH_DENIED: authorization was not granted: access_denied " + text::Capped(big), 0},
      {"the real code among long parameters", [&](const std::string&, const std::string& auth_url) {
         return CallbackTarget(auth_url) + "&extra=" + big;
       },
       200, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each row, as the callback ends the attempt and the exchange count has to
    // start from zero.
    Fixture f;
    AddAccounts(f, 1);
    auto session = f.Service()->BeginLogin(Background());
    ASSERT_TRUE(session) << session.error().Text();
    std::string url = (*session)->AuthURL();
    httplib::Client local("127.0.0.1", PortOf(url));
    local.set_url_encode(false);
    auto res = local.Get(c.target(Param(url, "state"), url));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // The browser sees the same page for every row, even with status 400. What went wrong is
    // reported through Wait.
    EXPECT_EQ(res->body, kCallbackPage);
    CancelableContext limited = WithTimeout(Background(), std::chrono::seconds(20));  // a hang fails
    auto result = (*session)->Wait(limited.ctx);
    if (c.text.empty()) {
      ASSERT_TRUE(result) << result.error().Text();
      EXPECT_EQ(result->Accounts.size(), 1u);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Text(), c.text);
    }
    EXPECT_EQ(f.oauth.TokenRequests("authorization_code"), c.exchanges);
  }
}

// Takes the candidate ports away one after another: the attempt moves from 8756 to 8757 and then
// 8758, and fails once all three are held.
TEST(LoginTest, BusyPorts) {
  Fixture f;
  {
    // Lives in its own block so that 8756 is released before all three ports are taken below.
    HeldPort first(8756);
    ASSERT_TRUE(first.held());
    auto session = f.Service()->BeginLogin(Background());
    ASSERT_TRUE(session) << session.error().Text();
    EXPECT_EQ(PortOf((*session)->AuthURL()), 8757);
    // A listener of a running attempt is not shared either: the next attempt takes the next port.
    auto next = f.Service()->BeginLogin(Background());
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(PortOf((*next)->AuthURL()), 8758);
    (*next)->Cancel();
    (*session)->Cancel();
  }
  HeldPort a(8756), b(8757), c(8758);
  // Also shows that both Cancel calls above gave back 8757 and 8758; otherwise the busy case would
  // not be set up as intended.
  ASSERT_TRUE(a.held() && b.held() && c.held());
  auto session = f.Service()->BeginLogin(Background());
  ASSERT_FALSE(session);
  EXPECT_EQ(domain::CodeOf(session.error()), "AUTH_OAUTH_PORT_BUSY");
  // Compares the beginning, since the full text goes on after this message. The underlying cause
  // is checked separately and must name port 8758.
  EXPECT_TRUE(session.error().Text().starts_with(
      "AUTH_OAUTH_PORT_BUSY: every login callback port is in use; close the program holding it and retry"));
  EXPECT_NE(session.error().Causes()[0].Text().find("8758"), std::string::npos);
}

// The next attempt can take the first port as soon as Cancel has returned: the cancelled
// attempt's listener is closed by then, whatever the machine's load.
TEST(LoginTest, ACancelReturnsOnceItsPortIsFree) {
  Fixture f;
  // Repeats because a listener that closes slightly too late could pass a single round by luck.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto session = f.Service()->BeginLogin(Background());
    ASSERT_TRUE(session) << session.error().Text();
    // A port left over from the round before would push this attempt to 8757. Stopping here keeps
    // the HeldPort check below on the right port.
    ASSERT_EQ(PortOf((*session)->AuthURL()), 8756);
    (*session)->Cancel();
    HeldPort freed(8756);
    ASSERT_TRUE(freed.held());
  }
}

TEST(LoginTest, CancelEndsTheAttempt) {
  // Three ways to end an attempt early: the waiter's own deadline, a cancel before any callback,
  // and a cancel while the code is being exchanged. All must give the same error and free the
  // port.
  enum class When { kWaitTimesOut, kCancelWhileWaiting, kCancelWhileExchanging };
  for (When when : {When::kWaitTimesOut, When::kCancelWhileWaiting, When::kCancelWhileExchanging}) {
    SCOPED_TRACE(static_cast<int>(when));
    Fixture f;
    AddAccounts(f, 1);
    auto session = f.Service()->BeginLogin(Background());
    ASSERT_TRUE(session) << session.error().Text();
    // The actor thread copies this pointer, so the session stays alive while that thread still has
    // to call Cancel.
    std::shared_ptr<LoginSession> s = *session;
    std::thread actor;
    Context wait_ctx = Background();
    // Used in the first case alone, but declared out here because it has to outlive the Wait that
    // runs after the switch.
    CancelableContext limited = WithTimeout(Background(), std::chrono::milliseconds(150));
    switch (when) {
      case When::kWaitTimesOut:
        wait_ctx = limited.ctx;
        break;
      case When::kCancelWhileWaiting:
        actor = std::thread([s] {
          // Gives the main thread time to enter Wait, so the cancel meets a waiter. The result
          // must be the same if it comes first.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          s->Cancel();
        });
        break;
      case When::kCancelWhileExchanging:
        // Answered long after any loaded machine has made the exchange and seen the cancel.
        f.oauth.SetTokenDelay(std::chrono::seconds(30));
        // The browser gets a thread of its own so that this one can watch the request count.
        // Cancel is called once the emulator has seen the token request, which places it inside
        // the delayed exchange. The browser must be joined before its std::thread is destroyed, or
        // the program terminates.
        actor = std::thread([s, &f] {
          std::thread browser([url = s->AuthURL()] { oauthemu::FollowAuthorization(url); });
          while (f.oauth.TokenRequests("authorization_code") == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          s->Cancel();
          browser.join();
        });
        break;
    }
    auto start = std::chrono::steady_clock::now();
    auto result = s->Wait(wait_ctx);
    // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable calls std::terminate.
    if (actor.joinable()) actor.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(domain::CodeOf(result.error()), "AUTH_OAUTH_TIMEOUT") << result.error().Text();
    EXPECT_TRUE(result.error().Text().starts_with("AUTH_OAUTH_TIMEOUT: the browser did not finish authorizing in time"));
    // The bound is half of the 30-second token delay, so passing means the exchange was cut short
    // and not waited out. It leaves a slow machine plenty of room over the 100 to 150 ms timers.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    HeldPort freed(8756);
    EXPECT_TRUE(freed.held());
    // An attempt that has ended holds no authorization to complete, even for an ID that exists in
    // the emulator.
    EXPECT_EQ(domain::CodeOf(s->Complete(Background(), "00000000000000000000000000000001").error()), "AUTH_NOT_CONNECTED");
    s->Cancel();  // a second cancel does nothing
  }
}

// Covers failures after the browser has done its part: a refusal, a bad token answer, or no usable
// account. Each must reach Wait with its exact text and leave the vault empty.
TEST(LoginTest, FailuresOfTheBrowserStep) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    std::string text;
  };
  // The first text ends in a space because the description that follows the error code is empty.
  // The last two rows share the code AUTH_NO_ACCOUNT but differ in text, keeping an empty listing
  // apart from one that could not be read.
  const std::vector<Case> cases = {
      {"refused without description", [](Fixture& f) { f.oauth.SetDeny("access_denied"); },
       "AUTH_OAUTH_DENIED: authorization was not granted: access_denied "},
      {"refused with description", [](Fixture& f) { f.oauth.SetDeny("access_denied", "user said no"); },
       "AUTH_OAUTH_DENIED: authorization was not granted: access_denied user said no"},
      {"code refused", [](Fixture& f) { f.oauth.FailToken({400, R"({"error":"invalid_grant"})"}); },
       "AUTH_OAUTH_EXCHANGE_FAILED: Cloudflare refused the authorization code: invalid_grant"},
      {"no refresh token", [](Fixture& f) { f.oauth.OmitRefreshToken(); },
       "AUTH_OAUTH_EXCHANGE_FAILED: Cloudflare returned no refresh token; the OAuth client is missing the "
       "refresh_token grant or offline_access scope"},
      {"no account", [](Fixture&) {}, "AUTH_NO_ACCOUNT: this Cloudflare user has no account to deploy into"},
      {"account listing fails",
       [](Fixture& f) {
         AddAccounts(f, 1);
         f.cf.AddFault("GET", "/accounts", cfemu::Fault::Status(403, {{9109, "denied"}}), -1);
       },
       "AUTH_NO_ACCOUNT: could not read the Cloudflare accounts for this authorization"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Must run before FollowAuthorization, since the callback sets off the exchange and the
    // account listing that these settings affect.
    c.setup(f);
    auto session = f.Service()->BeginLogin(Background());
    ASSERT_TRUE(session) << session.error().Text();
    oauthemu::Visit visit = oauthemu::FollowAuthorization((*session)->AuthURL());
    EXPECT_EQ(visit.callback_status, 200);  // the same page whatever the outcome
    auto result = (*session)->Wait(Background());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), c.text);
    // A failed attempt cannot be completed afterwards, whichever step failed.
    EXPECT_EQ(domain::CodeOf((*session)->Complete(Background(), "00000000000000000000000000000001").error()),
              "AUTH_NOT_CONNECTED");
    EXPECT_EQ(f.Vault(), "");
  }
}

}  // namespace
}  // namespace plumtide::auth
