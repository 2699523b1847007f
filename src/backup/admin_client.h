// The client of the bot's administration interface for backup, restore, the maintenance lease and
// the bucket objects: bearer-authenticated JSON calls, object bodies streamed both ways, answers
// turned into coded errors with the token hidden, no redirect followed. An AdminClient is
// immutable; every method may be called from several threads at once (an export and its lease
// heartbeat share one).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/records.h"
#include "backup/stream.h"
#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace plumtide::backup {

// The time limit per exchange of a client built without an HTTP client of its own.
inline constexpr std::chrono::seconds kAdminTimeout{300};
// Bytes of an object's body its stream takes ahead of its reader: a body up to this size arrives
// whole whether or not it is being read, a longer one waits in the pipe for its reader.
inline constexpr int64_t kObjectPipeBytes = 1 << 20;
// An object's transfer in which nothing moves for this long (its reader's own time not counted)
// has stalled, whatever is left of the exchange's time limit.
inline constexpr std::chrono::seconds kObjectIdleTimeout{60};
// Bytes of an error answer read for its code and message.
inline constexpr size_t kErrorBodyLimit = 8192;
// Bytes of a success answer held for decoding: a page of rows (the bot stops a page after a few
// MiB) plus one row of the largest size an archive takes, with room for its framing.
inline constexpr size_t kAnswerBodyLimit = 128 << 20;
// Memory the rows of one decoded page may take (each row's string and what it holds): past it the
// page is refused. The rows of a genuine page take about its text's size; a page of many tiny rows
// would cost a string each, many times its text.
inline constexpr size_t kPageRowsMemory = kAnswerBodyLimit;

struct PageResult {
  std::vector<std::string> rows;      // each row's compact JSON text
  std::optional<std::string> next;    // none at the end
};

// The cursor a page's text names in its last member, read from the end of the text alone: for
// the texts the bot writes, what DecodePage gives as `next` (known, an empty `next` at the end of
// a table); not known when the text ends in any other shape. A guess to ask ahead with, which
// the decoded page must confirm: it never replaces DecodePage.
struct NextGuess {
  bool known = false;
  std::optional<std::string> next;
};
NextGuess GuessPageNext(std::string_view text);

class AdminClient {
 public:
  // Trailing "/" characters of base_url are cut. Without an HTTP client, one with kAdminTimeout
  // is made; a given one is copied (sharing its transport) with redirects never followed. The
  // base URL is checked when a request is built: https, a host, no user information.
  AdminClient(std::string base_url, std::string token, std::string op_id,
              const http::Client* client = nullptr);

  const std::string& baseURL() const { return base_url_; }
  const std::string& opID() const { return op_id_; }
  const http::Client& httpClient() const { return http_; }

  Expected<backup::Info> Info(const Context& ctx) const;
  Expected<DBSchema> Schema(const Context& ctx, std::string_view kind, std::string_view id) const;
  Expected<PageResult> Page(const Context& ctx, std::string_view kind, std::string_view id,
                            const TableSchema& table, const std::optional<std::string>& cursor) const;
  // Page in its two halves: the answer's text as it came, and what that text means.
  Expected<std::string> PageText(const Context& ctx, std::string_view kind, std::string_view id,
                                 const TableSchema& table, const std::optional<std::string>& cursor) const;
  static Expected<PageResult> DecodePage(std::string_view text);
  Status RestoreBegin(const Context& ctx, std::string_view kind, std::string_view id,
                      const std::vector<TableSchema>& tables, const std::vector<std::string>& indexes) const;
  // rows: each a JSON text, sent as it is.
  Status RestorePage(const Context& ctx, std::string_view kind, std::string_view id,
                     const TableSchema& table, std::span<const std::string> rows) const;
  Status RestoreCommit(const Context& ctx, std::string_view kind, std::string_view id,
                       const std::vector<TableSchema>& tables, const std::vector<std::string>& indexes) const;
  Status RestoreReset(const Context& ctx, std::string_view kind, std::string_view id) const;
  // Every object of the bucket, page after page.
  Expected<std::vector<ObjectInfo>> ListObjects(const Context& ctx) const;
  // The same pages handed to `page` one at a time, as they arrive; its error ends the listing.
  using ObjectPageFunc = std::function<Status(std::vector<ObjectInfo> objects)>;
  Status ListObjectPages(const Context& ctx, const ObjectPageFunc& page) const;
  // The object's bytes as they arrive; the caller closes the stream (or drops it).
  Expected<std::unique_ptr<ByteStream>> GetObject(const Context& ctx, std::string_view key) const;
  // Sends exactly `size` bytes read from `body` (none, and the stream untouched, for 0).
  Status PutObject(const Context& ctx, std::string_view key, int64_t size,
                   std::string_view content_type, ByteStream& body) const;
  Status DeleteObject(const Context& ctx, std::string_view key) const;
  // op: "export" or "restore"; the lease is keyed by this client's operation id.
  Status Acquire(const Context& ctx, std::string_view op) const;
  Status Release(const Context& ctx) const;

  // The text with every occurrence of the token replaced by "<redacted>".
  std::string redact(std::string_view text) const;

  // Internal helpers shared with the object stream: one way to build a request and one way to
  // read what its answer means.
  using Query = std::vector<std::pair<std::string, std::string>>;
  Expected<http::Request> newRequest(std::string method, std::string_view path, const Query& query) const;
  Error sendError(const Context& ctx, const Error& err) const;
  Error statusError(int status, std::string_view body) const;
  // Keeps up to kErrorBodyLimit bytes of a failed answer's body; past that, an error that ends
  // the transfer and that errorBodyEnough recognises.
  static Status keepErrorBody(std::string& body, std::string_view chunk);
  static bool errorBodyEnough(const Error& err);
  // What a finished exchange means: the transfer's failure (none when only the error body was
  // cut short), else statusError for a status outside 2xx.
  Status outcome(const Context& ctx, const Expected<http::Response>& r, int status,
                 std::string_view error_body) const;

 private:
  // answer: the body of a success, kept up to kAnswerBodyLimit bytes (null: not kept).
  // repeatable: a request that only reads (http::Request::repeatable).
  Status exchange(const Context& ctx, std::string method, std::string_view path, const Query& query,
                  const std::optional<std::string>& body, std::string* answer, bool repeatable = false) const;
  Status call(const Context& ctx, std::string method, std::string_view path, const Query& query,
              const std::optional<std::string>& body, json::Value* answer) const;

  std::string base_url_;
  std::string token_;
  std::string op_id_;
  http::Client http_;
};

inline AdminClient NewAdminClient(std::string base_url, std::string token, std::string op_id,
                                  const http::Client* client = nullptr) {
  return AdminClient(std::move(base_url), std::move(token), std::move(op_id), client);
}

// Go-style form encoding of the pairs, in sorted key order ("do" before "id").
std::string EncodeQuery(AdminClient::Query query);

}  // namespace plumtide::backup
