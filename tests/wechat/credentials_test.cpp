/*
 * Checks which output forms of a credentials value carry its token, and which base URLs pass the
 * trust check. The first test sends one fixed value through each form and compares exact strings,
 * so a change in member order, quoting or redaction fails it. The second runs a table of URLs
 * against a fixed domain, then checks the build's own endpoint.
 */
#include "wechat/credentials.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/json.h"
#include "wechat/client.h"

namespace plumtide::wechat {
namespace {

TEST(WeChatCredentials, OnlyTheSecretFormCarriesTheToken) {
  Credentials c{.Token = "tok<&>secret-value", .BaseURL = "https://ilinkai.weixin.qq.com", .AccountID = "bot@im",
                .UserID = "u<1>"};
  auto secret = c.SecretJSON();
  ASSERT_TRUE(secret);
  auto parsed = json::Parse(*secret);
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  for (const auto& m : parsed->members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "baseUrl", "accountId", "userId"}));
  EXPECT_EQ(parsed->Find("token")->text(), c.Token);

  EXPECT_EQ(c.MarshalJSON(),
            R"({"token":"<redacted>","baseUrl":"https://ilinkai.weixin.qq.com","accountId":"bot@im","userId":"u<1>"})");
  EXPECT_EQ(c.Text(),
            R"(Credentials{token="<redacted>" baseUrl="https://ilinkai.weixin.qq.com" accountId="bot@im" userId="u<1>"})");
  std::ostringstream os;
  os << c;
  EXPECT_EQ(os.str(), c.Text());
  EXPECT_EQ(fmt::format("{}", c), c.Text());
  EXPECT_EQ(log::FormatAttrs({log::Attr::Group("creds", c.LogValue())}),
            "creds.token=<redacted> creds.baseUrl=https://ilinkai.weixin.qq.com creds.accountId=bot@im "
            "creds.userId=u<1>");
  // Searching for the tail of the token, not all of it, catches a leak even in a form that escapes
  // the leading <&> characters.
  for (const std::string& form : {c.MarshalJSON(), c.Text(), os.str(), log::FormatAttrs(c.LogValue())}) {
    EXPECT_EQ(form.find("secret-value"), std::string::npos) << form;
  }
  // An empty token stays empty instead of turning into the redaction mark, so the output still
  // shows that none is set.
  EXPECT_EQ(Credentials{}.MarshalJSON(), R"({"token":"","baseUrl":"","accountId":"","userId":""})");
}

TEST(WeChatTrust, BaseURLMustBeHttpsUnderTheRegisteredDomain) {
  struct Case {
    std::string url;
    bool trusted;
  } cases[] = {
      {"https://ilinkai.weixin.qq.com", true},
      {"https://weixin.qq.com", true},
      {"https://ILINKAI.Weixin.QQ.com/some/path", true},
      {"HTTPS://ilinkai.weixin.qq.com", true},
      {"https://ilinkai.weixin.qq.com:443", true},
      {"https://ilinkai.weixin.qq.com.", true},
      {"http://ilinkai.weixin.qq.com", false},
      {"https://ilinkai.weixin.qq.com?x=1", false},
      {"https://ilinkai.weixin.qq.com/#frag", false},
      {"https://user@ilinkai.weixin.qq.com", false},
      {"https://user:pw@ilinkai.weixin.qq.com", false},
      {"https://ilinkai.weixin.qq.com:8443", false},
      {"https://ilinkai.weixin.qq.com:", false},
      {"https://evilweixin.qq.com", false},
      {"https://weixin.qq.com.evil.example", false},
      {"https://qq.com", false},
      {"https://evil.example%2F.weixin.qq.com", false},
      {"https://evil.example%2f.weixin.qq.com/path", false},
      {"https://%69linkai.weixin.qq.com", false},
      {"ilinkai.weixin.qq.com", false},
      {"", false},
      {"https://", false},
  };
  // The domain must match on a dot boundary: evilweixin.qq.com ends in the same letters but is
  // refused.
  for (const Case& c : cases) EXPECT_EQ(IsTrustedBaseURLFor(c.url, "weixin.qq.com"), c.trusted) << c.url;
  // An empty domain must match nothing, although a plain suffix comparison with "" succeeds for
  // every host.
  EXPECT_FALSE(IsTrustedBaseURLFor("https://weixin.qq.com", ""));
  // The build's endpoint passes its own trust test.
  EXPECT_TRUE(IsTrustedBaseURL(BuildEndpoint())) << BuildEndpoint();
}

}  // namespace
}  // namespace plumtide::wechat
