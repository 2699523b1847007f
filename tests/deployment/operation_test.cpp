#include "deployment/operation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "auth/errors.h"
#include "auth/oauth.h"
#include "base/context.h"
#include "cloudflare/client.h"
#include "deployment/journal.h"
#include "domain/error.h"
#include "domain/records.h"
#include "support/failing_random.h"

namespace plumtide::deployment {
namespace {

TEST(OperationID, FormAndUniqueness) {
  auto a = newOperationID();
  auto b = newOperationID();
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(RE2::FullMatch(*a, "op-[0-9a-f]{32}")) << *a;
  EXPECT_TRUE(ValidOperationID(*a));
  EXPECT_NE(*a, *b);
  EXPECT_EQ(pendingSecretKey("op-1", "MODEL_KEY_X"), "deployment.op.op-1.MODEL_KEY_X");
}

// A failing random source is an error of the caller, never the end of the process.
TEST(OperationID, AFailingRandomSourceIsReported) {
  testsupport::FailingRandomSource failing;
  auto id = newOperationID();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Text(), "deployment: generate operation id: encoding: the system random source failed");
  auto verifier = auth::NewVerifier();
  ASSERT_FALSE(verifier.has_value());
  EXPECT_EQ(domain::CodeOf(verifier.error()), "AUTH_OAUTH_EXCHANGE_FAILED");
  EXPECT_THAT(verifier.error().Text(), ::testing::HasSubstr("cannot generate PKCE material"));
  auto state = auth::NewState();
  ASSERT_FALSE(state.has_value());
  EXPECT_THAT(state.error().Text(), ::testing::HasSubstr("cannot generate the login state"));
}

TEST(Redact, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> values;
    std::string want;
  } cases[] = {
      {"key 1234567 in text", {"1234567"}, "key 1234567 in text"},
      {"key 12345678 and 12345678", {"12345678"}, "key [REDACTED] and [REDACTED]"},
      // Longest first, so a value containing another is hidden whole.
      {"abcdefgh-ijkl", {"abcdefgh", "abcdefgh-ijkl"}, "[REDACTED]"},
      // Bytes, not characters: six Chinese characters are 18 bytes.
      {"值：密钥密钥密钥", {"密钥密钥密钥"}, "值：[REDACTED]"},
      {"nothing here", {}, "nothing here"},
      // The %q and JSON forms of a value are hidden as well; the byte limit is the value's own.
      {R"(bad key "abc\"defgh" in {"k":"abc\"defgh"})", {R"(abc"defgh)"},
       R"(bad key "[REDACTED]" in {"k":"[REDACTED]"})"},
      {R"({"k":"\u003ctoken12345\u003e"})", {"<token12345>"}, R"({"k":"[REDACTED]"})"},
      {R"(x "ab\"cdef")", {R"(ab"cdef)"}, R"(x "ab\"cdef")"},
      {"", {"12345678"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text, c.values), c.want) << c.text;
}

TEST(SanitizeError, Table) {
  const std::vector<std::string> values = {"secret-value-1"};
  Error coded = domain::NewCodedError("CONFIG_CONFLICT", "changed secret-value-1");
  Error reauth = auth::NewAuthError(std::string(auth::kCodeReauthRequired), "sign in again");
  Error store = auth::NewAuthError(std::string(auth::kCodeStoreFailure), "",
                                   NewError("keychain said secret-value-1"));
  struct Case {
    const char* name;
    Error err;
    std::string want_text;
    std::string want_code;
    const Error* want_same;
  } cases[] = {
      {"none", Error(), "", "", nullptr},
      {"cancel wrapped", Wrap("deployment: upload secret-value-1", kErrCanceled), "context canceled",
       "", &kErrCanceled},
      {"deadline joined", Join({NewError("x"), kErrDeadlineExceeded}), "context deadline exceeded",
       "", &kErrDeadlineExceeded},
      {"coded wrapped", Wrap("internal detail", coded), "CONFIG_CONFLICT: changed [REDACTED]",
       "CONFIG_CONFLICT", nullptr},
      // The sign-in's own coded kind keeps its code through the token source's wrap.
      {"sign-in wrapped", Wrap("cloudflare: read API token", reauth),
       "AUTH_REAUTH_REQUIRED: sign in again", "AUTH_REAUTH_REQUIRED", nullptr},
      {"sign-in joined, shown cause redacted", Join({NewError("x"), Wrap("y", store)}),
       "CREDENTIAL_STORE_FAILURE: keychain said [REDACTED]", "CREDENTIAL_STORE_FAILURE", nullptr},
      {"plain", Wrap("outer secret-value-1", NewError("inner")), "outer [REDACTED]: inner", "",
       nullptr},
  };
  // A Cloudflare call without an answer keeps its (hidden) API error in the chain.
  Error reset = sanitizeError(Wrap("deployment: activate", cloudflare::NewAPIError(0, 0, "POST: reset secret-value-1")), values);
  EXPECT_EQ(reset.Text(), "deployment: activate: cloudflare: POST: reset [REDACTED]");
  const auto* api = As<cloudflare::APIError>(reset);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 0);
  EXPECT_EQ(api->Message, "POST: reset [REDACTED]");
  for (const auto& c : cases) {
    Error got = sanitizeError(c.err, values);
    EXPECT_EQ(got.Text(), c.want_text) << c.name;
    EXPECT_EQ(errCode(got), c.want_code) << c.name;
    if (c.want_same) {
      EXPECT_TRUE(got.SameAs(*c.want_same)) << c.name;
    } else if (c.err) {
      EXPECT_TRUE(got.Causes().empty()) << c.name;
    }
  }
}

TEST(ErrorEvidence, Table) {
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {Error(), ""},
      {Wrap("x", domain::NewCodedError("NOT_SENT", "not sent")), "code=NOT_SENT"},
      {Wrap("x", kErrCanceled), "cancelled"},
      {Wrap("x", kErrDeadlineExceeded), "timeout"},
      {NewError("boom"), "error"},
      {Wrap("cloudflare: upload", cloudflare::NewAPIError(403, 10000, "Forbidden")),
       "http=403 code=10000"},
      // A coded error wins over the API error it travels with.
      {Join({cloudflare::NewAPIError(500, 0, "x"), domain::NewCodedError("NOT_SENT", "")}),
       "code=NOT_SENT"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorEvidence(c.err), c.want) << c.err.Text();
  EXPECT_TRUE(isNotSent(domain::NewCodedError("NOT_SENT", "")));
  EXPECT_TRUE(isLatestNotBase(Wrap("w", domain::NewCodedError("LATEST_NOT_BASE", "m"))));
  EXPECT_FALSE(isCode(NewError("NOT_SENT"), "NOT_SENT"));
  EXPECT_EQ(errorEvidence(Wrap("cloudflare: read API token",
                               auth::NewAuthError(std::string(auth::kCodeReauthRequired), "m"))),
            "code=AUTH_REAUTH_REQUIRED");
}

}  // namespace
}  // namespace plumtide::deployment
