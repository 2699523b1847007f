/*
 * Drives the iLink client through its two calls, fetching a QR code and polling that code's
 * status, against an emulator served over https with a test CA. Apart from the normal path, the
 * tests pin down which answers count as failures and with what text and code, which base URLs are
 * refused before a request is made, how the identifier is escaped, and what a cancelled poll
 * returns. The emulator's request log shows what was really sent.
 */
#include "wechat/client.h"

#include <gtest/gtest.h>

#include "support/wechatemu/wechat_emu.h"

namespace plumtide::wechat {
namespace {

using plumtide::testing::WeChatEmulator;

class WeChatClientTest : public ::testing::Test {
 protected:
  Client ClientAt(const std::string& base) {
    // Copied into the trust test below, because the returned client goes on using that function
    // after this one has ended.
    const std::string domain = ilink.Host();
    return Client(base, http::ClientOptions{.timeout = std::chrono::seconds(30), .ca_pem = ca.pem()},
                  [domain](std::string_view url) { return IsTrustedBaseURLFor(url, domain); });
  }
  // Must stand before `ilink`, which is built from it; members are built in the order they are
  // declared.
  testsupport::TestCA ca;
  WeChatEmulator ilink{ca};
};

TEST_F(WeChatClientTest, FetchesACodeAndPollsItsStatus) {
  ilink.ScriptCodes({{"scaned"}});
  Client c = ClientAt(ilink.Origin() + "/");
  auto code = c.GetBotQRCode(Background());
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(code->QRCode, "qr-1");
  EXPECT_EQ(code->ImageContent, WeChatEmulator::ImageFor(1));
  auto status = c.GetQRStatus(Background(), code->QRCode);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->State, "scaned");
  // `Raw` gives access to the answer's own JSON, including fields such as `ret` that were already
  // checked for success.
  EXPECT_EQ(status->Raw.Find("ret")->text(), "0");
  auto log = ilink.Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/ilink/bot/get_bot_qrcode");
  // The two requests differ here: fetching a code carries no client version, polling its status
  // sends "1".
  EXPECT_EQ(log[0].clientVersion, "");
  EXPECT_EQ(log[1].qrcode, "qr-1");
  EXPECT_EQ(log[1].clientVersion, "1");
}

TEST_F(WeChatClientTest, FailedAnswersBecomeErrors) {
  // A code that isn't zero makes an `APIError`, with `errcode` going before `ret`: 40001 and 1
  // together give 40001. Its text is `errmsg`, or a fixed name when that is missing. Answers that
  // can't be understood give a plain error without a code. 9223372036854775808 is 2^63, one more
  // than an int64 can hold.
  struct Case {
    std::string name;
    WeChatEmulator::Reply reply;
    std::string wantText;
    // 0 can't mark "none", because a 500 without a body is an `APIError` whose code is 0.
    int64_t wantCode = -1;  // -1: not an APIError
  } cases[] = {
      {"500 without body", {500, ""}, "wechat: WECHAT_ILINK_HTTP_500", 0},
      {"503 with errmsg and ret", {503, R"({"ret":-2,"errmsg":"busy"})"}, "wechat: busy", -2},
      {"ret 1 without errmsg", {200, R"({"ret":1})"}, "wechat: WECHAT_ILINK_API_ERROR", 1},
      {"errcode before ret", {200, R"({"errcode":40001,"ret":1,"errmsg":"denied"})"}, "wechat: denied", 40001},
      {"empty 200", {200, ""}, "wechat: iLink response is invalid"},
      {"not JSON", {200, "<html>"}, "wechat: iLink response is invalid"},
      {"unknown status", {200, R"({"ret":0,"status":"unknown"})"}, "wechat: iLink response is invalid"},
      {"missing status", {200, R"({"ret":0})"}, "wechat: iLink response is invalid"},
      // Only the integer 0 is success; a code that is no integer in range is no answer.
      {"fractional ret", {200, R"({"ret":0.5,"status":"wait"})"}, "wechat: iLink response is invalid"},
      {"huge errcode", {200, R"({"errcode":1e300,"status":"wait"})"}, "wechat: iLink response is invalid"},
      {"text ret", {200, R"({"ret":"0","status":"wait"})"}, "wechat: iLink response is invalid"},
      {"ret over int64", {200, R"({"ret":9223372036854775808,"status":"wait"})"}, "wechat: iLink response is invalid"},
      {"redirect", {302, "", "https://example.invalid/elsewhere"}, "wechat: redirects are not allowed"},
      {"3xx without location", {304, ""}, "wechat: redirects are not allowed"},
      {"over 1 MiB", {200, R"({"ret":0,"x":")" + std::string(1 << 20, 'a') + R"("})"},
       "wechat: iLink response is invalid"},
  };
  // One client serves all the cases, so a failed answer must leave it fit for the next request.
  Client c = ClientAt(ilink.Origin());
  for (const Case& k : cases) {
    ilink.ScriptReply("/ilink/bot/get_qrcode_status", k.reply);
    // Taken afresh for each case, since the log keeps growing; exactly one more request also rules
    // out a silent retry.
    const size_t before = ilink.Requests().size();
    auto status = c.GetQRStatus(Background(), "qr-x");
    ASSERT_FALSE(status) << k.name;
    EXPECT_EQ(status.error().Text(), k.wantText) << k.name;
    const auto* e = As<APIError>(status.error());
    if (k.wantCode == -1) {
      EXPECT_EQ(e, nullptr) << k.name;
    } else {
      ASSERT_NE(e, nullptr) << k.name;
      EXPECT_EQ(e->Code, k.wantCode) << k.name;
      EXPECT_EQ(e->HTTPStatus, k.reply.status) << k.name;
    }
    EXPECT_EQ(ilink.Requests().size(), before + 1) << k.name << ": a redirect is never followed";
  }
  // Success code and identifier are there but no image content, and a code without it is refused
  // as a whole.
  ilink.ScriptReply("/ilink/bot/get_bot_qrcode", {200, R"({"ret":0,"qrcode":"q"})"});
  EXPECT_TRUE(Is(c.GetBotQRCode(Background()).error(), kErrInvalidResponse));
}

TEST_F(WeChatClientTest, UntrustedOriginsAreNeverAsked) {
  // Each base is one step away from the trusted origin: plain http even on port 443, another port,
  // a user name before the host, and a longer host name that merely ends in the trusted one.
  for (const std::string& base : {"http://" + ilink.Host() + ":443", "https://" + ilink.Host() + ":8443",
                                  "https://user@" + ilink.Host(), "https://x" + ilink.Host()}) {
    auto code = ClientAt(base).GetBotQRCode(Background());
    ASSERT_FALSE(code) << base;
    EXPECT_TRUE(Is(code.error(), kErrUntrustedOrigin)) << base;
  }
  // The default trust test knows only the build's domain.
  auto code = Client(ilink.Origin()).GetBotQRCode(Background());
  EXPECT_TRUE(Is(code.error(), kErrUntrustedOrigin));
  // Has to come before the next line, which does send a request.
  EXPECT_TRUE(ilink.Requests().empty());
  // Port 443 is the default for https, so naming it leaves the origin the same and it stays
  // trusted.
  EXPECT_TRUE(ClientAt(ilink.Origin() + ":443").GetBotQRCode(Background()));
}

TEST_F(WeChatClientTest, QRCodeIdentifierIsQueryEscaped) {
  // Escaping works on bytes: "é" is two bytes in UTF-8 and becomes `%C3%A9`, while a blank becomes
  // "+".
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  ilink.ScriptReply("/ilink/bot/get_qrcode_status", {200, R"({"ret":0,"status":"wait"})"});
  ASSERT_TRUE(ClientAt(ilink.Origin()).GetQRStatus(Background(), "a b&c=d"));
  // The emulator logs the decoded value, so this checks the round trip; an unescaped "&" would
  // have ended the parameter after "a b".
  EXPECT_EQ(ilink.Requests().back().qrcode, "a b&c=d");
}

TEST_F(WeChatClientTest, CancellingAPollInFlightGivesTheContextError) {
  ilink.ScriptCodes({{"wait"}});
  Client c = ClientAt(ilink.Origin());
  auto code = c.GetBotQRCode(Background());
  ASSERT_TRUE(code);
  ilink.Hold();
  CancelableContext cc = WithCancel(Background());
  // Waits until the emulator has seen the poll, so that the cancel hits a request under way and
  // not one that is turned down before sending.
  std::thread canceller([&] {
    while (ilink.StatusPolls() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cc.cancel();
  });
  auto status = c.GetQRStatus(cc.ctx, code->QRCode);
  // Joined before the assertions: `ASSERT_FALSE` leaves the function on failure, and destroying a
  // thread that is still joinable ends the whole program.
  canceller.join();
  ilink.Release();
  ASSERT_FALSE(status);
  EXPECT_TRUE(Is(status.error(), kErrCanceled)) << status.error().Text();
}

}  // namespace
}  // namespace plumtide::wechat
