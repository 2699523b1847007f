#include "deployment/operation.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/context.h"
#include "base/encoding.h"
#include "base/redact.h"
#include "base/text.h"
#include "cloudflare/client.h"
#include "domain/error.h"
#include "domain/records.h"

namespace plumtide::deployment {

Expected<std::string> newOperationID() {
  // RandomBytes aborts when the system source fails, so there is no error to report here.
  return "op-" + encoding::HexEncode(encoding::RandomBytes(16));
}

std::string pendingSecretKey(std::string_view operation_id, std::string_view secret_name) {
  return fmt::format("deployment.op.{}.{}", operation_id, secret_name);
}

std::string redact(std::string_view text, const std::vector<std::string>& values) {
  return text::Redact(text, values, {.placeholder = "[REDACTED]", .min_length = 8});
}

Error codedError(std::string code, std::string message) {
  return domain::NewCodedError(std::move(code), std::move(message));
}

Error sanitizeError(const Error& err, const std::vector<std::string>& values) {
  if (!err) return Error();
  if (Is(err, kErrCanceled)) return kErrCanceled;
  if (Is(err, kErrDeadlineExceeded)) return kErrDeadlineExceeded;
  if (const auto* coded = domain::FindCoded(err)) {
    return codedError(coded->Code, redact(coded->ShownMessage(), values));
  }
  std::string text = redact(err.Text(), values);
  // Cloudflare's answer (its message hidden the same way) stays findable, so that a caller can
  // still tell a request that got no answer from one that was refused.
  if (const auto* api = As<cloudflare::APIError>(err)) {
    return WithCause(std::move(text),
                     cloudflare::NewAPIError(api->Status, api->Code, redact(api->Message, values), api->RetryAfter));
  }
  return NewError(std::move(text));
}

std::string errorEvidence(const Error& err) {
  if (!err) return "";
  if (const auto* coded = domain::FindCoded(err); coded && !coded->Code.empty()) {
    return "code=" + coded->Code;
  }
  if (const auto* api = As<cloudflare::APIError>(err)) {
    return fmt::format("http={} code={}", api->Status, api->Code);
  }
  if (Is(err, kErrCanceled)) return "cancelled";
  if (Is(err, kErrDeadlineExceeded)) return "timeout";
  return "error";
}

std::string errCode(const Error& err) { return domain::CodeOf(err); }

bool isCode(const Error& err, std::string_view code) { return errCode(err) == code; }
bool isNotSent(const Error& err) { return isCode(err, "NOT_SENT"); }
bool isLatestNotBase(const Error& err) { return isCode(err, "LATEST_NOT_BASE"); }

}  // namespace plumtide::deployment
