// The program-wide coded error: an upper-case code ("CONFIG_CONFLICT") and a message for the
// user, its text "CODE: message" (the code alone when the message is empty). It travels inside
// plumtide::Error like any payload. Every coded kind of the program derives from CodedError, so
// one lookup (FindCoded, CodeOf) finds any of them through any number of wraps and joins.
// Immutable once made; safe to share between threads.
#pragma once

#include <string>

#include "base/error.h"

namespace plumtide::domain {

class CodedError : public ErrorNode {
 public:
  CodedError(std::string code, std::string message)
      : Code(std::move(code)), Message(std::move(message)) {}

  // "CODE: " and the shown message; the code alone when that is empty.
  std::string Text() const override;
  // What the text shows after the code: the message here; a kind of its own may show more.
  virtual std::string ShownMessage() const { return Message; }

  std::string Code;
  std::string Message;
};

// A coded error as an Error. Keep fixed ones as `inline const Error kErrX = NewCodedError(..)`:
// they compare by identity with Is() and by code through FindCoded().
Error NewCodedError(std::string code, std::string message = {});

// The first coded error of any kind in err's chain (pre-order), or nullptr. Valid while err lives.
const CodedError* FindCoded(const Error& err);
// The code of the first coded error in err's chain, or "".
std::string CodeOf(const Error& err);

}  // namespace plumtide::domain
