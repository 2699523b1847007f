#include "http/errors.h"

namespace plumtide::http {

FailureKind KindOf(const Error& err) {
  if (const auto* t = As<TransportError>(err)) return t->kind();
  return FailureKind::kOther;
}

bool IsNetworkFailure(const Error& err) {
  switch (KindOf(err)) {
    case FailureKind::kNetwork:
    case FailureKind::kEndOfStream:
    case FailureKind::kTimeout:
      return true;
    default:
      return false;
  }
}

}  // namespace plumtide::http
