// The answer envelope and the failure record.
#include <fmt/format.h>

#include "cloudflare/internal.h"

namespace plumtide::cloudflare {

std::string APIError::Text() const {
  if (Status > 0 && Code > 0 && !Message.empty()) {
    return fmt::format("cloudflare: HTTP {} (code {}): {}", Status, Code, Message);
  }
  if (Status > 0 && !Message.empty()) return fmt::format("cloudflare: HTTP {}: {}", Status, Message);
  if (!Message.empty()) return "cloudflare: " + Message;
  return "cloudflare: request failed";
}

Error NewAPIError(int status, int code, std::string message, std::chrono::nanoseconds retry_after) {
  return Error::Make<APIError>(status, code, std::move(message), retry_after);
}

namespace {

struct Envelope {
  bool success = false;
  int code = 0;
  std::string message;
  std::optional<json::Value> result;
  std::optional<json::Value> result_info;
};

// Members are matched without regard to case; a member of the wrong type fails the whole read.
Expected<Envelope> ReadEnvelope(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc || !doc->is_object()) return Fail("not an envelope");
  Envelope env;
  if (Status s = json::ReadField(*doc, "success", env.success); !s) return Fail(s.error());
  if (const json::Value* errors = doc->FindFold("errors"); errors && !errors->is_null()) {
    if (!errors->is_array()) return Fail("errors is not a list");
    std::vector<std::string> messages;
    for (const json::Member& m : errors->members()) {
      if (m.value.is_null()) continue;
      if (!m.value.is_object()) return Fail("error is not an object");
      int code = 0;
      std::string message;
      if (Status s = json::ReadField(m.value, "code", code); !s) return Fail(s.error());
      if (Status s = json::ReadField(m.value, "message", message); !s) return Fail(s.error());
      if (env.code == 0 && code != 0) env.code = code;
      if (!message.empty()) messages.push_back(std::move(message));
    }
    for (size_t i = 0; i < messages.size(); ++i) {
      if (i) env.message += "; ";
      env.message += messages[i];
    }
  }
  if (const json::Value* r = doc->FindFold("result")) env.result = *r;
  if (const json::Value* r = doc->FindFold("result_info")) env.result_info = *r;
  return env;
}

}  // namespace

Expected<Response> parseResponse(const http::Response& answer,
                                 const std::function<std::string(std::string_view)>& hide) {
  auto retry_after = parseRetryAfter(answer.headers);
  if (answer.body_too_large) {
    return Fail(NewAPIError(answer.status, 0, "response body too large", retry_after));
  }
  auto env = ReadEnvelope(answer.body);
  if (!env) return Fail(NewAPIError(answer.status, 0, "non-JSON response", retry_after));
  if (answer.status >= 200 && answer.status <= 299 && env->success) {
    Response r;
    r.StatusCode = answer.status;
    r.Header = answer.headers;
    r.Result = std::move(env->result);
    r.ResultInfo = std::move(env->result_info);
    return r;
  }
  std::string message = env->message;
  if (message.empty()) message = std::string(statusText(answer.status));
  if (message.empty()) message = "request failed";
  return Fail(NewAPIError(answer.status, env->code, hide(message), retry_after));
}

Error bodyReadFailure(int status, std::string_view cause, std::chrono::nanoseconds retry_after,
                      const std::function<std::string(std::string_view)>& hide) {
  // The cut comes after the prefix, so the message stays within its limit.
  return Error::Make<APIError>(status, 0, truncateMessage("cannot read response body: " + hide(cause)), retry_after,
                               /*body_cut=*/true);
}

Status decodeResult(const Response& response, const ResultDecoder& out) {
  if (!out || !response.Result || response.Result->is_null()) return Ok();
  if (Status s = out(*response.Result); !s) {
    return Fail(NewAPIError(response.StatusCode, 0, "invalid result JSON"));
  }
  return Ok();
}

ResultDecoder IntoValue(json::Value& out) {
  return [&out](const json::Value& result) {
    out = result;
    return Ok();
  };
}

}  // namespace plumtide::cloudflare
