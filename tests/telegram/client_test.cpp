/*
 * Runs the Telegram client's `GetMe` and `DeleteWebhook` against an emulator that logs requests
 * and can be given scripted replies. The tests look at both ends: the value or error the caller
 * gets, and the requests that reached the emulator, so "nothing was sent" is checked from the
 * server's side. Malformed tokens and a cancelled context must be stopped before sending, while
 * bad answers must come back as `APIError` with the token cut out of the text.
 */
#include "telegram/client.h"

#include <gtest/gtest.h>

#include "support/telegramemu/telegram_emu.h"

namespace plumtide::telegram {
namespace {

using plumtide::testing::TelegramEmulator;

// The colon is the one character here that query escaping changes, so the escaped form used
// further down differs from this only by `%3A`.
constexpr char kToken[] = "123456789:AAbbCCddEEffGGhhIIjjKKll_-MMnn";

class TelegramClientTest : public ::testing::Test {
 protected:
  // The added "/" makes the client cope with a base URL that ends in a slash: the logged paths
  // must still begin with a single one, as in "/bot123456789:.../getMe".
  Client ClientFor(const std::string& token) { return Client(token, {.base_url = api.BaseURL() + "/"}); }
  TelegramEmulator api;
};

TEST_F(TelegramClientTest, GetMeAndDeleteWebhookOfAKnownBot) {
  api.AddBot(kToken, "plumtide_test_bot");
  Client c = ClientFor(kToken);
  auto me = c.GetMe(Background());
  ASSERT_TRUE(me) << me.error().Text();
  EXPECT_EQ(me->Username, "plumtide_test_bot");
  // The digits in the token are 123456789, so this id can't have been derived from the token; it
  // has to come from the answer.
  EXPECT_EQ(me->ID, 7000000001);
  EXPECT_TRUE(me->IsBot);
  ASSERT_TRUE(c.DeleteWebhook(Background()));
  EXPECT_FALSE(api.HasWebhook(kToken));
  auto log = api.Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, std::string("/bot") + kToken + "/getMe");
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].path, std::string("/bot") + kToken + "/deleteWebhook");
  EXPECT_EQ(log[1].body, "{}");
  EXPECT_EQ(log[1].contentType, "application/json");
}

// Tokens that never reach a URL: nothing is sent for any of them.
TEST_F(TelegramClientTest, RefusesEmptyAndMalformedTokensWithoutSending) {
  struct Case {
    std::string token;
    const Error* want;
  } cases[] = {
      {"", &kErrEmptyToken},
      {"abc:AAbbCCddEEffGGhhIIjjKKll", &kErrMalformedToken},         // letters before ":"
      {":AAbbCCddEEffGGhhIIjjKKll", &kErrMalformedToken},            // no bot id
      {"123456789AAbbCCddEEffGGhhIIjjKKll", &kErrMalformedToken},    // no ":"
      {"123456789:short", &kErrMalformedToken},                      // under 20
      {"123456789:" + std::string(201, 'a'), &kErrMalformedToken},   // over 200
      {"123456789:AAbbCCddEEffGGhhIIjj/../x", &kErrMalformedToken},  // a path
      {"123456789:AAbbCCddEEffGGhhIIjjKK?x=1", &kErrMalformedToken}, // a query
      {"123456789:AAbbCCddEEffGGhhIIjjKK ll", &kErrMalformedToken},  // a blank
  };
  for (const Case& c : cases) {
    auto me = ClientFor(c.token).GetMe(Background());
    ASSERT_FALSE(me) << c.token;
    EXPECT_TRUE(Is(me.error(), *c.want)) << c.token << ": " << me.error().Text();
    // Searching for an empty string finds it at position 0 in any text, so the check for a leaked
    // token makes sense only for a non-empty one.
    if (!c.token.empty()) {
      EXPECT_EQ(me.error().Text().find(c.token), std::string::npos);
    }
  }
  // The lower bound from its accepted side: one digit, a colon and exactly 20 characters pass the
  // format check. The request goes out, and since no bot was added the emulator answers 401.
  EXPECT_TRUE(ClientFor("1:" + std::string(20, 'a')).GetMe(Background()).error().Text().find("401") !=
              std::string::npos);
  EXPECT_EQ(api.Requests().size(), 1u);  // only the well-formed one
}

TEST_F(TelegramClientTest, AnswersBecomeErrorsWithRedactedTexts) {
  // A `std::string` is needed because the replies below join it to raw literals with `+`, which
  // doesn't work between two character arrays.
  const std::string token = kToken;
  const std::string query_escaped = "123456789%3AAAbbCCddEEffGGhhIIjjKKll_-MMnn";
  const std::string big_prefix = R"({"ok":true,"description":")";
  const std::string big_suffix = R"("})";
  // Builds a valid answer of exactly `total` bytes. Prefix and suffix take 26 + 2 bytes, so
  // 1048576 gives 1048548 times 'x'. A `total` below 28 would wrap around in the unsigned
  // subtraction.
  auto padded = [&](size_t total) {
    return big_prefix + std::string(total - big_prefix.size() - big_suffix.size(), 'x') + big_suffix;
  };
  // Success needs both a good HTTP status and `ok` true: a 200 with `ok` false fails, and so does
  // a 500 with `ok` true. The error text takes the answer's description where there is one and
  // "request failed" otherwise.
  struct Case {
    std::string name;
    TelegramEmulator::Reply reply;
    std::string wantError;  // empty: success
  } cases[] = {
      {"ok false on 200", {200, R"({"ok":false,"description":"Unauthorized"})"},
       "telegram: getMe failed (HTTP 200): Unauthorized"},
      {"401 without JSON", {401, "<html>nope</html>"}, "telegram: getMe failed (HTTP 401): request failed"},
      {"500 with ok true", {500, R"({"ok":true,"result":{}})"}, "telegram: getMe failed (HTTP 500): request failed"},
      {"echoed token", {400, R"({"ok":false,"description":"bad bot )" + token + R"("})"},
       "telegram: getMe failed (HTTP 400): bad bot <redacted>"},
      {"echoed query-escaped token", {400, R"({"ok":false,"description":"token=)" + query_escaped + R"("})"},
       "telegram: getMe failed (HTTP 400): token=<redacted>"},
      {"ok true without result", {200, R"({"ok":true})"}, ""},
      {"result null", {200, R"({"ok":true,"result":null})"}, ""},
      {"result a string", {200, R"({"ok":true,"result":"me"})"},
       "telegram: getMe failed (HTTP 200): response result is invalid"},
      {"exactly 1 MiB", {200, padded(1 << 20)}, ""},
      {"one byte over 1 MiB", {200, padded((1 << 20) + 1)},
       "telegram: getMe failed (HTTP 200): response is too large"},
  };
  for (const Case& c : cases) {
    // No bot is added in this test, so what `GetMe` returns depends on the scripted reply alone.
    api.Script(c.reply);
    auto me = ClientFor(token).GetMe(Background());
    if (c.wantError.empty()) {
      ASSERT_TRUE(me) << c.name << ": " << me.error().Text();
      // A missing or null result counts as success and leaves a default `User`, so a caller can't
      // take success as proof that a username was received.
      EXPECT_EQ(*me, User{}) << c.name;
    } else {
      ASSERT_FALSE(me) << c.name;
      EXPECT_EQ(me.error().Text(), c.wantError) << c.name;
      // Answers the client itself turns down, such as an oversized body or a result of the wrong
      // type, are `APIError` too and keep the HTTP status they came with, here 200.
      const auto* e = As<APIError>(me.error());
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(e->Method, "getMe");
      EXPECT_EQ(e->Status, c.reply.status);
    }
  }
}

TEST_F(TelegramClientTest, CancelledContextSendsNothing) {
  CancelableContext cc = WithCancel(Background());
  // Cancelled before the call, so the client has to notice it before it sends; the empty request
  // log below shows that it did.
  cc.cancel();
  auto me = ClientFor(kToken).GetMe(cc.ctx);
  ASSERT_FALSE(me);
  EXPECT_TRUE(Is(me.error(), kErrCanceled));
  EXPECT_TRUE(api.Requests().empty());
}

TEST(TelegramClient, TransportFailureAndTextFormsHideTheToken) {
  // A port nobody listens on: the transport's text may name the URL.
  Client c(kToken, {.base_url = "http://127.0.0.1:9"});
  auto me = c.GetMe(Background());
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().Text().starts_with("telegram: getMe request failed: ")) << me.error().Text();
  EXPECT_EQ(me.error().Text().find(kToken), std::string::npos);
  EXPECT_EQ(c.Text(), R"(telegram.Client{token="<redacted>" baseUrl="http://127.0.0.1:9"})");
  EXPECT_EQ(fmt::format("{}", c), c.Text());
  // An empty token is printed as empty and not as "<redacted>", so the text still tells a missing
  // token from one that is set.
  EXPECT_EQ(Client("").Text(), R"(telegram.Client{token="" baseUrl="https://api.telegram.org"})");
}

}  // namespace
}  // namespace plumtide::telegram
