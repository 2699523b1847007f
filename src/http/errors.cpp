#include "http/errors.h"

namespace plumtide::http {

FailureKind KindOf(const Error& err) {
  if (const auto* t = As<TransportError>(err)) return t->kind();
  return FailureKind::kOther;
}

}  // namespace plumtide::http
