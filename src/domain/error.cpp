#include "domain/error.h"

namespace plumtide::domain {

std::string CodedError::Text() const {
  if (Message.empty()) return Code;
  return Code + ": " + Message;
}

Error NewCodedError(std::string code, std::string message) {
  return Error::Make<CodedError>(std::move(code), std::move(message));
}

}  // namespace plumtide::domain
