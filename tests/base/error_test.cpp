#include "base/error.h"

#include <gtest/gtest.h>

namespace plumtide {
namespace {

// A payload error of a module's own.
class StatusError final : public ErrorNode {
 public:
  explicit StatusError(int status) : status(status) {}
  std::string Text() const override { return "status " + std::to_string(status); }
  int status;
};

const Error kErrFixed = NewError("fixed: thing not found");

TEST(Error, TextsOfWrapsAndJoins) {
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().Text(), "");
  EXPECT_EQ(Wrap("cloudflare: read snapshot", NewError("timeout")).Text(), "cloudflare: read snapshot: timeout");
  EXPECT_EQ(WithCause("whole text", kErrFixed).Text(), "whole text");
  EXPECT_EQ(Join({NewError("a"), Error(), NewError("b")}).Text(), "a\nb");
  EXPECT_FALSE(Join({}));
  EXPECT_FALSE(Join({Error(), Error()}));
  EXPECT_EQ(Join({Wrap("x", Join({NewError("1"), NewError("2")}))}).Text(), "x: 1\n2");
}

TEST(Error, IsComparesIdentityThroughWrapsAndJoins) {
  Error deep = Join({NewError("other"), Wrap("outer", Wrap("inner", kErrFixed))});
  EXPECT_TRUE(Is(deep, kErrFixed));
  EXPECT_TRUE(Is(kErrFixed, kErrFixed));
  Error copy = kErrFixed;  // copies keep their identity
  EXPECT_TRUE(Is(copy, kErrFixed));
  EXPECT_FALSE(Is(NewError(kErrFixed.Text()), kErrFixed));  // same text, another error
  EXPECT_FALSE(Is(Error(), kErrFixed));
  EXPECT_FALSE(Is(deep, Error()));
}

TEST(Error, AsFindsPayloadsAnywhere) {
  Error payload = Error::Make<StatusError>(409);
  EXPECT_EQ(payload.Text(), "status 409");
  for (const Error& err : {payload, Wrap("a", payload), Wrap("a", Wrap("b", payload)),
                           Join({NewError("x"), Wrap("y", payload)}),
                           Wrap("z", Join({kErrFixed, Join({NewError("q"), payload})}))}) {
    const StatusError* found = As<StatusError>(err);
    ASSERT_NE(found, nullptr) << err.Text();
    EXPECT_EQ(found->status, 409);
  }
  EXPECT_EQ(As<StatusError>(Wrap("a", kErrFixed)), nullptr);
  EXPECT_EQ(As<StatusError>(Error()), nullptr);

  // The first in a pre-order walk wins.
  Error two = Join({Wrap("w", Error::Make<StatusError>(1)), Error::Make<StatusError>(2)});
  EXPECT_EQ(As<StatusError>(two)->status, 1);
}

TEST(Error, ExpectedHelpers) {
  auto fails = []() -> Expected<int> { return Fail("nope"); };
  auto works = []() -> Status { return Ok(); };
  EXPECT_EQ(fails().error().Text(), "nope");
  EXPECT_EQ(ErrorOf(fails()).Text(), "nope");
  EXPECT_TRUE(works());
  EXPECT_FALSE(ErrorOf(works()));
  Expected<int> wrapped = Fail(Wrap("ctx", kErrFixed));
  EXPECT_TRUE(Is(wrapped.error(), kErrFixed));
}

}  // namespace
}  // namespace plumtide
