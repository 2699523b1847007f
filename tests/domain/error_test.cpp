/*
 * Checks that an error carrying a code can be found by its type through wraps and joins, while
 * identity remains a separate question. The text of such an error is its code, followed by a colon
 * and the message if there is one.
 */
#include "domain/error.h"

#include <gtest/gtest.h>

namespace plumtide::domain {
namespace {

const Error kErrConflict = NewCodedError("CONFIG_CONFLICT", "the live configuration changed");

TEST(CodedError, Text) {
  EXPECT_EQ(NewCodedError("CONFIG_CONFLICT").Text(), "CONFIG_CONFLICT");
  EXPECT_EQ(NewCodedError("CONFIG_CONFLICT", "").Text(), "CONFIG_CONFLICT");
  EXPECT_EQ(kErrConflict.Text(), "CONFIG_CONFLICT: the live configuration changed");
  EXPECT_EQ(NewCodedError("MAINTENANCE_BUSY", "另一个备份正在进行").Text(), "MAINTENANCE_BUSY: 另一个备份正在进行");
}

TEST(CodedError, FoundThroughWrapsAndJoins) {
  // The coded error sits second in the joins, and the last chain puts one join inside another, so
  // the search must go beyond the first branch and descend again.
  const Error chains[] = {
      kErrConflict,
      Wrap("deployment: publish", kErrConflict),
      Wrap("a", Wrap("b", Wrap("c", kErrConflict))),
      Join({NewError("first"), kErrConflict}),
      Wrap("outer", Join({NewError("x"), Wrap("inner", Join({NewError("y"), kErrConflict}))})),
  };
  for (const Error& err : chains) {
    const CodedError* found = As<CodedError>(err);
    ASSERT_NE(found, nullptr) << err.Text();
    CodedError copy = *found;  // the searcher's own record
    EXPECT_EQ(copy.Code, "CONFIG_CONFLICT");
    EXPECT_EQ(copy.Message, "the live configuration changed");
    EXPECT_TRUE(Is(err, kErrConflict));
  }
  // Text that merely looks coded does not count, and an empty error yields null instead of
  // failing.
  EXPECT_EQ(As<CodedError>(Wrap("a", NewError("CONFIG_CONFLICT: looks coded"))), nullptr);
  EXPECT_EQ(As<CodedError>(Error()), nullptr);
  // Same code and message, another error: found by type, not equal by identity.
  Error other = NewCodedError("CONFIG_CONFLICT", "the live configuration changed");
  EXPECT_FALSE(Is(other, kErrConflict));
  EXPECT_EQ(As<CodedError>(other)->Code, "CONFIG_CONFLICT");
}

}  // namespace
}  // namespace plumtide::domain
