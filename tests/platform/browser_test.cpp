/*
 * Checks which addresses a browser opener lets through to the function that really opens them.
 * Recorder stands in for that function: it notes each address and gives back a preset outcome, so
 * a test sees both the result and whether the call happened. RunTable drives one opener through a
 * list of addresses, and the remaining tests call Open directly.
 */
#include "platform/browser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/text.h"

namespace plumtide::platform {
namespace {

struct Recorder {
  std::vector<std::string> opened;
  Error answer;
  // The function holds a pointer to this Recorder, so the Recorder must stay in place and outlive
  // the opener. The address is noted before the answer is chosen, so a call that fails is recorded
  // too.
  OpenURLFunc Func() {
    return [this](std::string_view url) -> Status {
      opened.emplace_back(url);
      if (answer) return Fail(answer);
      return Ok();
    };
  }
};

struct Case {
  std::string address;
  bool opened;
};

void RunTable(const char* what, BrowserOpener& opener, Recorder& recorder, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(text::Quote(c.address));
    // The rows share one recorder; without the clear, an address accepted earlier would make a
    // later refusal look as if it had been opened.
    recorder.opened.clear();
    auto got = opener.Open(c.address);
    if (c.opened) {
      EXPECT_TRUE(got) << ErrorOf(got).Text();
      EXPECT_EQ(recorder.opened, std::vector<std::string>{c.address});
    } else {
      // ASSERT leaves RunTable at once, because error() below needs a failed result; the rows
      // after it are then not run.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), std::string("platform: refusing to open disallowed ") + what + " URL " +
                                        text::Quote(c.address));
      EXPECT_TRUE(recorder.opened.empty()) << "a refused address reached the open function";
    }
  }
}

const std::string kAuthorize =
    "https://dash.cloudflare.com/oauth2/auth?response_type=code&client_id=abc&redirect_uri="
    "http%3A%2F%2F127.0.0.1%3A8756%2Fcallback&state=s1&code_challenge=ch&code_challenge_method=S256";

TEST(BrowserOpener, SignInOpenerAllowsOnlyTheAuthorizeEndpoint) {
  Recorder recorder;
  auto opener = NewSystemBrowserOpener(recorder.Func());
  // The match is on exact text: an upper-case scheme, a leading space or the address inside
  // another site's query is refused. A right beginning is not enough either, since a space, line
  // break or NUL later on also refuses. The NUL row gives its length, or the string would end at
  // the NUL.
  RunTable("browser", *opener, recorder,
           {
               {kAuthorize, true},
               {"https://dash.cloudflare.com/oauth2/auth", true},
               {"http://dash.cloudflare.com/oauth2/auth?state=s1", false},
               {"https://user:pw@dash.cloudflare.com/oauth2/auth?state=s1", false},
               {"https://@dash.cloudflare.com/oauth2/auth", false},
               {"https://evil.example/oauth2/auth?state=s1", false},
               {"https://dash.cloudflare.com.evil.example/oauth2/auth", false},
               {"https://dash.cloudflare.com/oauth2/token", false},
               {"https://evil.example/?next=https://dash.cloudflare.com/oauth2/auth", false},
               {" https://dash.cloudflare.com/oauth2/auth", false},
               {"HTTPS://dash.cloudflare.com/oauth2/auth", false},
               {"https://dash.cloudflare.com/oauth2/auth\n", false},
               {"https://dash.cloudflare.com/oauth2/auth?a=1\r\nb", false},
               {std::string("https://dash.cloudflare.com/oauth2/auth\0x", 42), false},
               {"https://dash.cloudflare.com/oauth2/auth?a=b c", false},
               {"file:///etc/passwd", false},
               {"", false},
           });
}

TEST(BrowserOpener, ConsentOpenerAllowsAnyHTTPSPage) {
  Recorder recorder;
  auto opener = NewMcpOAuthBrowserOpener(recorder.Func());
  RunTable("consent", *opener, recorder,
           {
               {"https://mcp.example.com/authorize?client_id=x&state=y", true},
               {"https://127.0.0.1:8443/consent", true},
               {"https://[::1]/consent", true},
               {"HTTPS://mcp.example.com/", true},
               {"http://mcp.example.com/authorize", false},
               {"https:///authorize", false},
               {"https:/authorize", false},
               {"https://mcp.example.com/a\nb", false},
               {"https://u@mcp.example.com/", false},
               {"javascript:alert(1)", false},
               {"mailto:someone@example.com", false},
               {"/relative/path", false},
               {"", false},
           });
}

TEST(BrowserOpener, OpenFunctionOutcomeIsGivenUnchanged) {
  Recorder recorder;
  recorder.answer = NewError("shell: no browser");
  auto opener = NewMcpOAuthBrowserOpener(recorder.Func());
  auto got = opener->Open("https://mcp.example.com/");
  ASSERT_FALSE(got);
  // SameAs asks for the very error the open function gave, so wrapping it with more text would
  // fail here.
  EXPECT_TRUE(got.error().SameAs(recorder.answer));
}

TEST(BrowserOpener, SignInPrefixFollowsTheBuildSetting) {
  Recorder recorder;
  auto opener = NewSystemBrowserOpener(recorder.Func(), "https://oauth.test/oauth2/auth");
  EXPECT_TRUE(opener->Open("https://oauth.test/oauth2/auth?state=1"));
  // A prefix passed in replaces the built-in one instead of adding to it, so the address accepted
  // by default is now refused.
  EXPECT_FALSE(opener->Open(kAuthorize));
  EXPECT_EQ(recorder.opened.size(), 1u);
}

}  // namespace
}  // namespace plumtide::platform
