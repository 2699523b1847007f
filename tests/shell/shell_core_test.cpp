// The window shell's parts that need no window system: page files, the bridge script and the
// updater's feed check.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "http/transport.h"
#include "support/cfemu/emulator.h"
#include "shell/bridge_script.h"
#include "shell/page_files.h"
#include "shell/updater.h"

namespace plumtide::shell {
namespace {

TEST(PageFiles, RequestPathsToFiles) {
  base::MemoryFileTree tree({{"index.html", "<html>"},
                             {"assets/app-1.js", "js"},
                             {"assets/style.css", "css"},
                             {"assets/font.woff2", "w"},
                             {"docs/index.html", "docs"}});
  struct Case {
    const char* path;
    const char* body;  // nullptr: not found
    const char* type;
  };
  const Case cases[] = {
      {"/", "<html>", "text/html; charset=utf-8"},
      {"", "<html>", "text/html; charset=utf-8"},
      {"/index.html", "<html>", "text/html; charset=utf-8"},
      {"/?x=1#y", "<html>", "text/html; charset=utf-8"},
      {"/assets/app-1.js", "js", "text/javascript; charset=utf-8"},
      {"/assets/style.css", "css", "text/css; charset=utf-8"},
      {"/assets/font.woff2", "w", "font/woff2"},
      {"/docs/", "docs", "text/html; charset=utf-8"},
      {"/docs", "docs", "text/html; charset=utf-8"},
      {"/missing.js", nullptr, ""},
      {"/assets/../index.html", nullptr, ""},
      {"/assets/%2e%2e/index.html", nullptr, ""},
      {"/./index.html", nullptr, ""},
      {"/assets\\..\\index.html", nullptr, ""},
  };
  for (const Case& c : cases) {
    auto file = FindPageFile(tree, c.path);
    if (!c.body) {
      EXPECT_FALSE(file) << c.path;
      continue;
    }
    ASSERT_TRUE(file) << c.path;
    EXPECT_EQ(file->body, c.body) << c.path;
    EXPECT_EQ(file->content_type, c.type) << c.path;
  }
  const std::string csp(kPageCSP);
  for (const char* part : {"default-src 'self'", "script-src 'self';", "object-src 'none'", "frame-src 'none'",
                           "base-uri 'none'", "frame-ancestors 'none'"}) {
    EXPECT_NE(csp.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
}

TEST(PageFiles, PolicyAllowsThePagesInlineScriptsByHash) {
  const std::string base(kPageCSP);
  const std::string go = "'sha256-bMJjpehY8EHYTEPyRlK8345NPB2b9eh4N0kqsRPiDq4='";  // "\n  go();\n"
  const std::string a = "'sha256-ypeBEsobvcr6wjGzmiPcTaeG7/gUfE5yuYB3ha/uSLs='";   // "a"
  struct Case {
    const char* html;
    std::string scripts;  // what follows "script-src 'self'"
  };
  const Case cases[] = {
      {"<html><body></body></html>", ""},
      {R"(<script type="module" crossorigin src="/assets/index-1.js"></script>)", ""},
      {"<head><script>\n  go();\n</script><script type=\"module\" src=\"/x.js\"></script></head>", " " + go},
      {"<SCRIPT>\n  go();\n</SCRIPT>", " " + go},
      {"<script>a</script><p>text</p><script>\n  go();\n</script>", " " + a + " " + go},
      // Not script elements, or one that never ends: nothing allowed.
      {"<scripts>a</scripts><noscript>a</noscript>", ""},
      {"<script>a", ""},
  };
  for (const Case& c : cases) {
    std::string expected = base;
    expected.insert(expected.find("script-src 'self'") + 17, c.scripts);
    EXPECT_EQ(PageCSPFor(c.html), expected) << c.html;
  }
}

TEST(BridgeScript, DefinesTheAgreedObjectAndCarriesTheToken) {
  std::string script = BridgeScript("tok\"en");
  EXPECT_NE(script.find("\"plumtideBridge\""), std::string::npos);
  EXPECT_NE(script.find("messageHandlers.tideshell"), std::string::npos);
  EXPECT_NE(script.find(R"(const token = "tok\"en";)"), std::string::npos);
  EXPECT_EQ(script.find('@'), std::string::npos);
  // An event's payload and name reach the page as JSON, never as code.
  EXPECT_EQ(EventScript("t", "login-status", R"({"state":"\u003c/script\u003e"})"),
            R"(window.__tideshellEvent && window.__tideshellEvent("t", "login-status", {"state":"\u003c/script\u003e"});)");
  EXPECT_EQ(EventScript("t", "x\");alert(1);//", ""),
            R"(window.__tideshellEvent && window.__tideshellEvent("t", "x\");alert(1);//", null);)");
}

struct KeyPair {
  std::string public_b64;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};

  KeyPair() {
    EVP_PKEY* k = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                   EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &k);
    key.reset(k);
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(k, raw, &len);
    public_b64 = encoding::Base64Encode(std::string_view(reinterpret_cast<char*>(raw), len));
  }
  std::string Sign(std::string_view msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get());
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    return encoding::Base64Encode(std::string_view(reinterpret_cast<char*>(sig), len));
  }
  std::string Feed(std::string_view payload, std::string signature = "") const {
    if (signature.empty()) signature = Sign(payload);
    return fmt::format(R"({{"payload":{},"signature":{}}})", json::Quoted(payload), json::Quoted(signature));
  }
};

TEST(Updater, VerifiesTheFeedBeforeReadingIt) {
  KeyPair signer, other;
  ASSERT_EQ(signer.public_b64.size(), 44u);
  const std::string newer = R"({"version":"0.1.9","notes":"修复","url":"https://example.com/dl"})";
  const std::string same = R"({"version":"0.1.8","notes":"","url":""})";

  auto info = VerifyFeed(signer.Feed(newer), signer.public_b64, "0.1.8");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_TRUE(info->newer);
  EXPECT_EQ(info->version, "0.1.9");
  EXPECT_EQ(info->url, "https://example.com/dl");
  auto current = VerifyFeed(signer.Feed(same), signer.public_b64, "0.1.8");
  ASSERT_TRUE(current);
  EXPECT_FALSE(current->newer);
  EXPECT_FALSE(VerifyFeed(signer.Feed(newer), signer.public_b64, "0.2.0")->newer);

  struct Bad {
    std::string feed, key, want;
  };
  std::string tampered = signer.Feed(newer);
  tampered.replace(tampered.find("0.1.9"), 5, "9.9.9");
  const Bad bad[] = {
      {signer.Feed(newer), other.public_b64, "signature is invalid"},
      {tampered, signer.public_b64, "signature is invalid"},
      {signer.Feed(newer, "AAAA"), signer.public_b64, "signature is invalid"},
      {signer.Feed(newer), "", "no update key"},
      {signer.Feed(newer), std::string(44, '!'), "not a valid Ed25519 key"},
      {"[]", signer.public_b64, "not a JSON object"},
      {R"({"payload":""})", signer.public_b64, "no payload or signature"},
      {signer.Feed(R"({"version":"next"})"), signer.public_b64, "is not a version"},
      {signer.Feed("[1]"), signer.public_b64, "payload is not a JSON object"},
  };
  for (const Bad& b : bad) {
    auto r = VerifyFeed(b.feed, b.key, "0.1.8");
    ASSERT_FALSE(r) << b.want;
    EXPECT_NE(r.error().Text().find(b.want), std::string::npos) << r.error().Text();
  }
}

TEST(Updater, FetchesTheFeedAtItsPath) {
  KeyPair signer;
  std::string asked;
  auto fetch = [&](const std::string& url) -> Expected<std::string> {
    asked = url;
    return signer.Feed(R"({"version":"0.1.8","notes":"","url":""})");
  };
  ASSERT_TRUE(CheckForUpdate(fetch, "https://updates.example/", signer.public_b64, "0.1.8"));
  EXPECT_EQ(asked, "https://updates.example/bot/update-darwin-arm64.json");
  auto failing = [](const std::string&) -> Expected<std::string> { return Fail("HTTP 503"); };
  auto r = CheckForUpdate(failing, "https://updates.example", signer.public_b64, "0.1.8");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "updater: fetch the update feed: HTTP 503");
}

TEST(Updater, FetchFeedKeepsItsLimits) {
  // A loopback update host (the emulator answers under its API prefix); only the feed is asked.
  cfemu::Emulator host;
  const std::string feed_url = host.BaseURL() + "/feed";
  using cfemu::Fault;
  struct Case {
    const char* name;
    Fault answer;
    const char* want_body;   // nullptr: an error
    const char* want_error;  // part of its text
  };
  const Case cases[] = {
      {"the feed", Fault::Body(200, R"({"payload":"p"})"), R"({"payload":"p"})", nullptr},
      {"exactly the size limit", Fault::Body(200, std::string(kFeedSizeLimit, 'x')), "", nullptr},
      {"over the size limit", Fault::Body(200, std::string(kFeedSizeLimit + 1, 'x')), nullptr,
       "updater: the update feed is too large"},
      {"a redirect", Fault::Redirect(302, "/elsewhere"), nullptr, "updater: the update host answered HTTP 302"},
      {"a refusal", Fault::Body(503, "down"), nullptr, "updater: the update host answered HTTP 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.AddFault("GET", "/feed", c.answer);
    auto r = FetchFeed(feed_url);
    if (c.want_body) {
      ASSERT_TRUE(r) << r.error().Text();
      if (*c.want_body) EXPECT_EQ(*r, c.want_body);
      else EXPECT_EQ(r->size(), kFeedSizeLimit);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want_error);
    }
  }
  for (const auto& logged : host.Log()) EXPECT_EQ(logged.path, "/feed") << "a redirect was followed";

  // Nobody listening: the transport's failure, named as the updater's.
  std::string closed;
  {
    cfemu::Emulator gone;
    closed = gone.BaseURL() + "/feed";
  }
  auto r = FetchFeed(closed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("updater: GET http://127.0.0.1:", 0), 0u) << r.error().Text();
}

TEST(Updater, FetchFeedGoesThroughTheProgramsProxySelection) {
  cfemu::Emulator host;
  host.AddFault("GET", "/feed", cfemu::Fault::Body(200, "feed"));
  std::mutex mu;
  std::vector<std::string> asked;
  http::DefaultTransport().SetProxyFunc([&](const http::URLParts& url) -> std::optional<std::string> {
    std::lock_guard lock(mu);
    asked.push_back(url.Origin());
    return std::nullopt;
  });
  auto r = FetchFeed(host.BaseURL() + "/feed");
  http::DefaultTransport().SetProxyFunc(nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "feed");
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, std::vector<std::string>{host.Origin()});
}

}  // namespace
}  // namespace plumtide::shell
