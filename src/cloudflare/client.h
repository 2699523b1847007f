// The Cloudflare API v4 client: bearer-authenticated requests to the account and user routes,
// the answer envelope, GET-only retries with their waits, error texts that never show the token,
// and page-wise lists. One Client is shared by every thread for the life of the process; every
// method may be called concurrently (the only mutable state, the redaction list, has its lock).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cloudflare/records.h"
#include "domain/records.h"
#include "http/client.h"
#include "release/validate.h"

namespace plumtide::cloudflare {

// Fixed errors; callers compare them by identity anywhere in a chain.
inline const Error ErrResourceNotFound = NewError("cloudflare: resource not found");
inline const Error ErrResourceAlreadyExists = NewError("cloudflare: resource already exists");
inline const Error ErrObservabilityUnavailable =
    NewError("cloudflare: Workers Observability telemetry is unavailable");
inline const Error ErrRedirectMethod = NewError("cloudflare: refusing to follow redirect");
inline const Error ErrRedirectCrossOrigin = NewError("cloudflare: refusing cross-origin redirect");
inline const Error ErrRedirectOutsidePrefix =
    NewError("cloudflare: refusing redirect outside the API prefix");
inline const Error ErrTooManyRedirects = NewError("cloudflare: too many redirects");

// The public API origin and prefix; the only base URL outside tests.
inline constexpr std::string_view kAPIBaseURL = "https://api.cloudflare.com/client/v4";
// The most an answer's body may hold; a longer one fails "response body too large".
inline constexpr size_t kMaxResponseBody = 8 * 1024 * 1024;
// The levels the script settings answer wraps around a JSON binding's value (the envelope, its
// result, the bindings list, the binding), which count against the reader's nesting limit.
inline constexpr size_t kSettingsBindingDepth = 4;

// A failed call: find it with As<APIError>(err).
class APIError final : public ErrorNode {
 public:
  APIError(int status, int code, std::string message, std::chrono::nanoseconds retry_after = {},
           bool body_cut = false)
      : Status(status), Code(code), Message(std::move(message)), RetryAfter(retry_after), BodyCut(body_cut) {}
  std::string Text() const override;

  int Status;        // HTTP status; 0 when no answer arrived
  int Code;          // first non-zero envelope error code; 0 when none
  std::string Message;  // secrets hidden, at most 300 characters
  std::chrono::nanoseconds RetryAfter;  // the answer's Retry-After delay; 0 when absent
  bool BodyCut = false;  // the head arrived, the connection broke while the body was read
};

Error NewAPIError(int status, int code, std::string message,
                  std::chrono::nanoseconds retry_after = {});

// Gives the access token for one call.
using TokenSource = std::function<Expected<std::string>(const Context& ctx)>;
// Waits for d, or less when ctx ends first (then its error).
using SleepFunc = std::function<Status(const Context& ctx, std::chrono::nanoseconds d)>;
// Query parameters: each name with its values, encoded in name order.
using Query = std::map<std::string, std::vector<std::string>>;
// Fills the caller's record from the envelope's `result`; an error means it does not fit.
using ResultDecoder = std::function<Status(const json::Value& result)>;

// One part of a multipart/form-data body.
struct Part {
  std::string Name;         // required
  std::string FileName;     // may be empty
  std::string ContentType;  // may be empty
  std::string Data;
};

struct Account {
  std::string id;
  std::string name;
};

struct ScriptSummary {
  std::string id;
  std::string modified_on;
  std::string migration_tag;
};

// A successful answer (internal to the client and its resource operations).
struct Response {
  int StatusCode = 0;
  http::Headers Header;
  std::optional<json::Value> Result;      // the envelope's `result`, when present
  std::optional<json::Value> ResultInfo;  // the envelope's `result_info`, when present
};

Status defaultSleep(const Context& ctx, std::chrono::nanoseconds d);

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Status GetJSON(const Context& ctx, std::string_view path, const Query& query,
                 const ResultDecoder& out) const;
  // Also gives the raw `result_info` text ("" when absent).
  Expected<std::string> GetJSONWithResultInfo(const Context& ctx, std::string_view path,
                                              const Query& query, const ResultDecoder& out) const;
  // body: none (nothing sent, no content type) or a JSON value sent compact.
  Status SendJSON(const Context& ctx, std::string_view method, std::string_view path,
                  const json::Value* body, const ResultDecoder& out) const;
  Status SendJSONQuery(const Context& ctx, std::string_view method, std::string_view path,
                       const Query& query, const json::Value* body, const ResultDecoder& out) const;
  Status SendMultipart(const Context& ctx, std::string_view method, std::string_view path,
                       std::span<const Part> parts, const ResultDecoder& out) const;
  Status SendMultipartQuery(const Context& ctx, std::string_view method, std::string_view path,
                            const Query& query, std::span<const Part> parts,
                            const ResultDecoder& out) const;

  // Adds a text that error messages must never show (ignored when empty or already there).
  void RegisterRedacted(std::string value);

  Expected<std::vector<Account>> ListAccounts(const Context& ctx) const;
  Expected<std::vector<ScriptSummary>> ListScripts(const Context& ctx,
                                                   std::string_view account_id) const;

  // --- Worker and bucket resources (resources.cpp) ---------------------------------------
  Expected<std::string> WorkersSubdomain(const Context& ctx, std::string_view account_id) const;
  Status EnableWorkersDev(const Context& ctx, const domain::Target& target) const;
  Expected<std::vector<R2Bucket>> ListR2Buckets(const Context& ctx,
                                                std::string_view account_id) const;
  Expected<R2Bucket> GetR2Bucket(const Context& ctx, std::string_view account_id,
                                 std::string_view bucket) const;
  Status CreateR2Bucket(const Context& ctx, std::string_view account_id,
                        std::string_view bucket) const;
  Status DeleteR2Bucket(const Context& ctx, std::string_view account_id,
                        std::string_view bucket) const;
  Status DeleteScript(const Context& ctx, const domain::Target& target) const;
  Expected<std::vector<std::string>> GetSchedules(const Context& ctx,
                                                  const domain::Target& target) const;
  Status PutSchedules(const Context& ctx, const domain::Target& target,
                      const std::vector<std::string>& crons) const;
  Expected<std::vector<std::string>> ListSecretNames(const Context& ctx,
                                                     const domain::Target& target) const;

  // --- Live snapshot (snapshot.cpp) -------------------------------------------------------
  Expected<domain::Snapshot> ReadSnapshot(const Context& ctx, const domain::Target& target) const;

  // --- Versions and deployments (versions.cpp) --------------------------------------------
  // "NOT_SENT", "LATEST_NOT_BASE" and "UNSUPPORTED_BINDING" mean nothing was uploaded.
  Expected<std::string> CreateVersion(const Context& ctx, const domain::Snapshot& snapshot,
                                      std::string_view manifest_json,
                                      const release::ModuleMap& modules,
                                      const domain::PublishPlan& plan,
                                      const PreservePolicy& preserve) const;
  Expected<domain::Result> ActivateVersion(const Context& ctx, const domain::Target& target,
                                           std::string_view version_id) const;
  Expected<DeploymentState> CurrentDeployment(const Context& ctx,
                                              const domain::Target& target) const;
  Expected<VersionMatch> FindVersionByOperation(const Context& ctx, const domain::Target& target,
                                                std::string_view operation_id) const;

  // --- Script upload (scripts.cpp) --------------------------------------------------------
  Expected<ScriptResult> UploadScript(const Context& ctx, const domain::Target& target,
                                      std::string_view manifest_json,
                                      const release::ModuleMap& modules,
                                      const ScriptUploadPlan& plan) const;

  // --- Channel events (observability.cpp) -------------------------------------------------
  // Oldest first; a window of zero or less is 6 hours, at most 7 days.
  Expected<std::vector<domain::Evidence>> QueryChannelEvents(
      const Context& ctx, const domain::Target& target, std::chrono::nanoseconds window) const;
  Status EnableObservability(const Context& ctx, const domain::Target& target) const;

  // --- The request core, for the resource operations of this module ---------------------
  struct Body {
    std::string data;
    std::string content_type;
  };
  // One call: checks, token, up to three attempts for GET (one for every other method).
  Expected<Response> doRequest(const Context& ctx, std::string_view method, std::string_view path,
                               const Query* query, const Body* body) const;
  // The text with every registered value and the token hidden (longest first), then cut.
  std::string redact(std::string_view text, std::string_view token) const;
  // GETs every page of a list and hands each item to `item` in order.
  Status listPages(const Context& ctx, std::string_view path,
                   const std::function<Status(const json::Value& item)>& item) const;

  const std::string& userAgent() const { return user_agent_; }
  const http::Client& httpClient() const { return http_; }

 private:
  friend std::shared_ptr<Client> newClient(TokenSource, std::string_view, std::string_view,
                                           const http::Client*, SleepFunc);
  Client() = default;
  std::string buildURL(std::string_view path, const Query* query) const;

  TokenSource token_;
  std::string base_url_;  // without a trailing "/"
  http::Client http_;
  SleepFunc sleep_;
  std::string user_agent_;
  mutable std::shared_mutex redacted_mu_;
  std::vector<std::string> redacted_;
};

// The client of the public API; version "" gives the User-Agent "PlumTideBot/0.1.0".
std::shared_ptr<Client> New(TokenSource token, std::string_view version);
// The same with a given base URL (tests point it at an emulator), HTTP client (copied; a time
// limit of 60 s when it has none) and wait operation (defaultSleep when empty). A base URL that
// does not parse stops the program: it is a built-in constant.
std::shared_ptr<Client> newClient(TokenSource token, std::string_view version,
                                  std::string_view base_url, const http::Client* http,
                                  SleepFunc sleep);

// Decodes `result` into a JSON value (the whole result, copied).
ResultDecoder IntoValue(json::Value& out);

}  // namespace plumtide::cloudflare
