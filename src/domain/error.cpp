/*
 * Gives errors a code that callers can look up: CodeOf searches through FindCoded and yields an
 * empty string when the error holds no CodedError.
 */
#include "domain/error.h"

namespace plumtide::domain {

std::string CodedError::Text() const {
  std::string message = ShownMessage();
  // Without a message the code stands alone, with no trailing colon.
  if (message.empty()) return Code;
  return Code + ": " + message;
}

Error NewCodedError(std::string code, std::string message) {
  return Error::Make<CodedError>(std::move(code), std::move(message));
}

const CodedError* FindCoded(const Error& err) { return As<CodedError>(err); }

std::string CodeOf(const Error& err) {
  const CodedError* coded = FindCoded(err);
  return coded ? coded->Code : std::string();
}

}  // namespace plumtide::domain
