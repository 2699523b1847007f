// The program-wide coded error: an upper-case code ("CONFIG_CONFLICT") and a message for the
// user, its text "CODE: message" (the code alone when the message is empty). It travels inside
// plumtide::Error like any payload and is found through any number of wraps and joins with
// As<CodedError>(err). Immutable once made; safe to share between threads.
#pragma once

#include <string>

#include "base/error.h"

namespace plumtide::domain {

class CodedError final : public ErrorNode {
 public:
  CodedError(std::string code, std::string message)
      : Code(std::move(code)), Message(std::move(message)) {}

  std::string Text() const override;

  std::string Code;
  std::string Message;
};

// A coded error as an Error. Keep fixed ones as `inline const Error kErrX = NewCodedError(..)`:
// they compare by identity with Is() and by code through As<CodedError>().
Error NewCodedError(std::string code, std::string message = {});

}  // namespace plumtide::domain
