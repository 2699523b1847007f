#include "backup/admin_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "backup/admin_endpoint.h"
#include "backup/errors.h"
#include "backup/json_text.h"
#include "backup/row_json.h"
#include "base/encoding.h"
#include "base/json_view.h"
#include "base/text.h"
#include "http/url.h"

namespace plumtide::backup {

namespace {

// Ends the reading of an error body once kErrorBodyLimit bytes are in.
const Error kErrBodyEnough = NewError("backup: error body read");

// Ends the reading of a success body past kAnswerBodyLimit bytes.
const Error kErrAnswerTooLarge = NewError("backup: answer too large");

constexpr std::string_view kPagePath = "/admin/backup/page";

// Collects the answer: the whole body of a success (up to kAnswerBodyLimit bytes), at most
// kErrorBodyLimit bytes otherwise.
struct Collected {
  int status = 0;
  std::string body;
};

http::ResponseSink CollectInto(Collected& c, bool keep_success_body) {
  http::ResponseSink sink;
  sink.on_head = [&c, keep_success_body](int status, const http::Headers& headers) -> Status {
    c.status = status;
    // An answer that states a length past the limit is refused before its body is read.
    if (keep_success_body && status >= 200 && status <= 299) {
      const std::string length = headers.Get("Content-Length");
      uint64_t stated = 0;
      auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), stated);
      if (!length.empty() && ec == std::errc() && end == length.data() + length.size() && stated > kAnswerBodyLimit) {
        return Fail(kErrAnswerTooLarge);
      }
    }
    return Ok();
  };
  sink.on_data = [&c, keep_success_body](std::string_view chunk) -> Status {
    if (c.status >= 200 && c.status <= 299) {
      if (!keep_success_body) return Ok();
      if (c.body.size() + chunk.size() > kAnswerBodyLimit) return Fail(kErrAnswerTooLarge);
      c.body.append(chunk);
      return Ok();
    }
    return AdminClient::keepErrorBody(c.body, chunk);
  };
  return sink;
}

std::string EncodeTableRequest(const TableSchema& table, const std::optional<std::string>& cursor) {
  json::Writer w;
  w.BeginObject().Key("table");
  WriteTableSchema(w, table);
  w.Key("cursor");
  if (cursor) {
    w.String(*cursor);
  } else {
    w.Null();
  }
  w.EndObject();
  return *w.Finish();
}

std::string EncodeSchemaRequest(const std::vector<TableSchema>& tables,
                                const std::vector<std::string>& indexes) {
  json::Writer w;
  w.BeginObject().Key("schema");
  WriteDBSchema(w, DBSchema{tables, indexes});
  w.EndObject();
  return *w.Finish();
}

AdminClient::Query DOQuery(std::string_view kind, std::string_view id) {
  AdminClient::Query q{{"do", std::string(kind)}};
  if (!id.empty()) q.emplace_back("id", std::string(id));
  return q;
}

}  // namespace

std::string EncodeQuery(AdminClient::Query query) {
  std::stable_sort(query.begin(), query.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += encoding::PercentEscape(k, "", true) + "=" + encoding::PercentEscape(v, "", true);
  }
  return out;
}

AdminClient::AdminClient(std::string base_url, std::string token, std::string op_id,
                         const http::Client* client)
    : base_url_(std::move(base_url)), token_(std::move(token)), op_id_(std::move(op_id)),
      http_(AdminEndpoint::HTTPClient(client, kAdminTimeout)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

std::string AdminClient::redact(std::string_view text) const {
  if (token_.empty() || text.find(token_) == std::string_view::npos) return std::string(text);
  return text::ReplaceAll(text, token_, "<redacted>");
}

Expected<http::Request> AdminClient::newRequest(std::string method, std::string_view path,
                                                const Query& query) const {
  auto endpoint = AdminEndpoint::Parse(base_url_);
  if (!endpoint) return Fail(Wrap("backup: build admin request", endpoint.error()));
  http::Request req;
  req.method = std::move(method);
  req.url = endpoint->URL(path);
  if (!query.empty()) req.url += "?" + EncodeQuery(query);
  req.headers.Add("Authorization", "Bearer " + token_);
  req.headers.Add("X-Backup-Op", op_id_);
  return req;
}

Error AdminClient::sendError(const Context& ctx, const Error& err) const {
  if (Error e = ctx.Err()) return e;
  return WithCause("backup: admin request: " + redact(err.Text()), err);
}

Status AdminClient::keepErrorBody(std::string& body, std::string_view chunk) {
  body.append(chunk.substr(0, kErrorBodyLimit - std::min(body.size(), kErrorBodyLimit)));
  if (body.size() >= kErrorBodyLimit) return Fail(kErrBodyEnough);
  return Ok();
}

bool AdminClient::errorBodyEnough(const Error& err) { return Is(err, kErrBodyEnough); }

Status AdminClient::outcome(const Context& ctx, const Expected<http::Response>& r, int status,
                            std::string_view error_body) const {
  if (!r && !(status != 0 && errorBodyEnough(r.error()))) return Fail(sendError(ctx, r.error()));
  if (status == 0 && r) status = r->status;  // an answer without a body
  if (status < 200 || status > 299) return Fail(statusError(status, error_body));
  return Ok();
}

Error AdminClient::statusError(int status, std::string_view body) const {
  std::string code;
  std::string message;
  if (auto v = json::Parse(body); v && v->is_object()) {
    if (!json::ReadField(*v, "code", code)) code.clear();
    if (!json::ReadField(*v, "message", message)) message.clear();
  }
  if (code.empty()) {
    switch (status) {
      case 401: code = kCodeUnauthorized; break;
      case 404: code = kCodeUnavailable; break;
      case 409: code = kCodeMaintenanceRequired; break;
      case 413: code = kCodeObjectTooLarge; break;
      default: code = kCodeInvalid; break;
    }
  }
  if (message.empty()) message = fmt::format("admin request returned HTTP {}", status);
  return domain::NewCodedError(std::move(code), redact(message));
}

Status AdminClient::exchange(const Context& ctx, std::string method, std::string_view path, const Query& query,
                             const std::optional<std::string>& body, std::string* answer, bool repeatable) const {
  auto req = newRequest(std::move(method), path, query);
  if (!req) return Fail(req.error());
  req->repeatable = repeatable;
  if (body) {
    req->body = *body;
    req->headers.Add("Content-Type", "application/json");
  } else if (req->method != "GET") {
    req->body = std::string();  // an empty body, without a content type
  }
  Collected got;
  req->sink = CollectInto(got, answer != nullptr);
  auto r = http_.Do(ctx, std::move(*req));
  if (!r && Is(r.error(), kErrAnswerTooLarge)) {
    return Fail(Invalid(fmt::format("{} response is larger than {} bytes", path, kAnswerBodyLimit)));
  }
  if (Status st = outcome(ctx, r, got.status, got.body); !st) return st;
  if (answer) *answer = std::move(got.body);
  return Ok();
}

Status AdminClient::call(const Context& ctx, std::string method, std::string_view path,
                         const Query& query, const std::optional<std::string>& body,
                         json::Value* answer) const {
  std::string text;
  if (Status st = exchange(ctx, std::move(method), path, query, body, answer ? &text : nullptr); !st) return st;
  if (!answer) return Ok();
  auto v = json::Parse(text);
  if (!v) return Fail(Invalid(fmt::format("decode {} response: {}", path, v.error().Text())));
  *answer = std::move(*v);
  return Ok();
}

namespace {

template <class T>
Expected<T> Decoded(std::string_view path, const json::Value& v, Status (*read)(const json::Value&, T&)) {
  T out;
  if (Status s = read(v, out); !s) {
    return Fail(Invalid(fmt::format("decode {} response: {}", path, s.error().Text())));
  }
  return out;
}

}  // namespace

Expected<Info> AdminClient::Info(const Context& ctx) const {
  static constexpr std::string_view kPath = "/admin/backup/info";
  json::Value v;
  if (Status s = call(ctx, "GET", kPath, {}, std::nullopt, &v); !s) return Fail(s.error());
  return Decoded<backup::Info>(kPath, v, ReadInfo);
}

Expected<DBSchema> AdminClient::Schema(const Context& ctx, std::string_view kind,
                                       std::string_view id) const {
  static constexpr std::string_view kPath = "/admin/backup/schema";
  json::Value v;
  if (Status s = call(ctx, "GET", kPath, DOQuery(kind, id), std::nullopt, &v); !s) return Fail(s.error());
  return Decoded<DBSchema>(kPath, v, ReadDBSchema);
}

Expected<PageResult> AdminClient::Page(const Context& ctx, std::string_view kind, std::string_view id,
                                       const TableSchema& table,
                                       const std::optional<std::string>& cursor) const {
  auto text = PageText(ctx, kind, id, table, cursor);
  if (!text) return Fail(text.error());
  return DecodePage(*text);
}

Expected<std::string> AdminClient::PageText(const Context& ctx, std::string_view kind, std::string_view id,
                                            const TableSchema& table,
                                            const std::optional<std::string>& cursor) const {
  std::string text;
  // A page is read by POST (its question is a body) and changes nothing: it may go out on the
  // connection the last page came back on.
  if (Status s = exchange(ctx, "POST", kPagePath, DOQuery(kind, id), EncodeTableRequest(table, cursor), &text,
                          /*repeatable=*/true);
      !s) {
    return Fail(s.error());
  }
  return text;
}

namespace {

// Whether a member's name, as its quoted text, is `want` without regard to ASCII letter case.
bool NameIs(std::string_view quoted, std::string_view want) {
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return text::EqualFoldASCII(inner, want);
  auto name = json::Parse(quoted);
  return name && name->is_string() && text::EqualFoldASCII(name->text(), want);
}

}  // namespace

Expected<PageResult> AdminClient::DecodePage(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail(Invalid(fmt::format("decode {} response: {}", kPagePath, why)));
  };
  // The page is split by the grammar alone and each row read by itself, so that no value is made
  // for the page as a whole: what a page costs is its text, one row's reading and the rows it
  // gives, which are counted against kPageRowsMemory. Of a repeated member the last counts, as
  // the JSON reader keeps it.
  std::optional<std::string_view> rows, next;
  size_t failed_at = 0;
  const bool object = ForEachMemberText(
      text, json::ParseOptions{}.max_depth,
      [&](std::string_view name, std::string_view value) {
        if (NameIs(name, "rows")) rows = value;
        if (NameIs(name, "next")) next = value;
        return true;
      },
      &failed_at);
  if (!object) {
    if (failed_at == text.size() && IsJSONGrammar(text, json::ParseOptions{}.max_depth)) return bad("want an object");
    return bad(fmt::format("json: invalid JSON at offset {}", failed_at));
  }
  PageResult page;
  if (rows && *rows != "null") {
    if (rows->front() != '[') return bad("field rows: want a list");
    json::Document doc;
    size_t held = 0;  // bytes the rows' strings hold beyond themselves
    Status decoded = Ok();
    ForEachElementText(*rows, [&](std::string_view row) {
      std::string out;
      if (doc.Read(row)) {
        out.reserve(row.size());
        AppendCompact(out, doc.root());
      } else {
        auto v = json::Parse(row);
        if (!v) {
          decoded = bad(v.error().Text());
          return false;
        }
        out = json::WriteCompact(*v);
      }
      out.shrink_to_fit();
      if (row.size() > (1u << 20)) doc.Trim();
      if (out.capacity() > std::string().capacity()) held += out.capacity() + 1;
      // The list of rows, with room to grow to twice its length.
      if (held + 2 * (page.rows.size() + 1) * sizeof(std::string) > kPageRowsMemory) {
        decoded = bad(fmt::format("the rows take more than {} bytes of memory", kPageRowsMemory));
        return false;
      }
      page.rows.push_back(std::move(out));
      return true;
    });
    if (!decoded) return Fail(decoded.error());
  }
  if (next && *next != "null") {
    if (next->front() != '"') return bad("field next: want a string");
    auto v = json::Parse(*next);
    if (!v) return bad(v.error().Text());
    page.next = v->text();
  }
  return page;
}

NextGuess GuessPageNext(std::string_view text) {
  // From the end: `"next":null}` or `"next":"..."}` with a string of neither quotes nor
  // escapes, the name in any letter case, after the object's `{` or a `,`.
  size_t end = text.size();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto back = [&](size_t at) {
    while (at > 0 && space(text[at - 1])) --at;
    return at;
  };
  end = back(end);
  if (end == 0 || text[end - 1] != '}') return {};
  end = back(end - 1);
  NextGuess guess{true, std::nullopt};
  constexpr std::string_view kNull = "null";
  if (end >= kNull.size() && text.substr(end - kNull.size(), kNull.size()) == kNull) {
    end -= kNull.size();
  } else {
    if (end == 0 || text[end - 1] != '"') return {};
    const size_t close = end - 1;
    const size_t open = close == 0 ? std::string_view::npos : text.find_last_of("\"\\", close - 1);
    if (open == std::string_view::npos || text[open] != '"') return {};
    guess.next = std::string(text.substr(open + 1, close - open - 1));
    end = open;
  }
  end = back(end);
  if (end == 0 || text[end - 1] != ':') return {};
  end = back(end - 1);
  constexpr std::string_view kName = "\"next\"";
  if (end < kName.size() || !text::EqualFoldASCII(text.substr(end - kName.size(), kName.size()), kName)) return {};
  end = back(end - kName.size());
  if (end == 0 || (text[end - 1] != ',' && text[end - 1] != '{')) return {};
  if (guess.next && guess.next->empty()) guess.next.reset();
  return guess;
}

Status AdminClient::RestoreBegin(const Context& ctx, std::string_view kind, std::string_view id,
                                 const std::vector<TableSchema>& tables,
                                 const std::vector<std::string>& indexes) const {
  return call(ctx, "POST", "/admin/restore/begin", DOQuery(kind, id),
              EncodeSchemaRequest(tables, indexes), nullptr);
}

Status AdminClient::RestorePage(const Context& ctx, std::string_view kind, std::string_view id,
                                const TableSchema& table, std::span<const std::string> rows) const {
  json::Writer w;
  w.BeginObject().Key("table");
  WriteTableSchema(w, table);
  w.EndObject();
  std::string body = *w.Finish();
  body.pop_back();  // the closing brace; the rows follow as they are
  size_t total = body.size() + 16;
  for (const std::string& r : rows) total += r.size() + 1;
  body.reserve(total);
  body += ",\"rows\":[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) body += ',';
    body += rows[i];
  }
  body += "]}";
  return call(ctx, "POST", "/admin/restore/page", DOQuery(kind, id), body, nullptr);
}

Status AdminClient::RestoreCommit(const Context& ctx, std::string_view kind, std::string_view id,
                                  const std::vector<TableSchema>& tables,
                                  const std::vector<std::string>& indexes) const {
  return call(ctx, "POST", "/admin/restore/commit", DOQuery(kind, id),
              EncodeSchemaRequest(tables, indexes), nullptr);
}

Status AdminClient::RestoreReset(const Context& ctx, std::string_view kind, std::string_view id) const {
  return call(ctx, "POST", "/admin/restore/reset", DOQuery(kind, id), std::nullopt, nullptr);
}

Expected<std::vector<ObjectInfo>> AdminClient::ListObjects(const Context& ctx) const {
  std::vector<ObjectInfo> all;
  Status listed = ListObjectPages(ctx, [&](std::vector<ObjectInfo> objects) {
    all.insert(all.end(), std::make_move_iterator(objects.begin()), std::make_move_iterator(objects.end()));
    return Ok();
  });
  if (!listed) return Fail(listed.error());
  return all;
}

Status AdminClient::ListObjectPages(const Context& ctx, const ObjectPageFunc& page) const {
  static constexpr std::string_view kPath = "/admin/r2/list";
  std::set<std::string> seen;
  std::string cursor;
  for (;;) {
    Query q;
    if (!cursor.empty()) q.emplace_back("cursor", cursor);
    json::Value v;
    if (Status s = call(ctx, "GET", kPath, q, std::nullopt, &v); !s) return Fail(s.error());
    auto bad = [&](const std::string& why) {
      return Fail(Invalid(fmt::format("decode {} response: {}", kPath, why)));
    };
    if (!v.is_object()) return bad("want an object");
    std::vector<ObjectInfo> objects;
    if (const json::Value* list = v.FindFold("objects"); list && !list->is_null()) {
      if (!list->is_array()) return bad("field objects: want a list");
      for (const json::Member& m : list->members()) {
        ObjectInfo o;
        if (Status s = ReadObjectInfo(m.value, o); !s) return bad(s.error().Text());
        objects.push_back(std::move(o));
      }
    }
    std::string next;
    if (const json::Value* n = v.FindFold("next"); n && !n->is_null()) {
      if (!n->is_string()) return bad("field next: want a string");
      next = n->text();
    }
    if (Status s = page(std::move(objects)); !s) return s;
    if (next.empty()) return Ok();
    if (!seen.insert(next).second) {
      return Fail(Invalid(fmt::format("artifact list cursor did not advance: {}", text::Quote(next))));
    }
    cursor = std::move(next);
  }
}

Status AdminClient::PutObject(const Context& ctx, std::string_view key, int64_t size,
                              std::string_view content_type, ByteStream& body) const {
  if (size < 0) return Fail(fmt::format("backup: object {} has a negative size", text::Quote(key)));
  auto req = newRequest("PUT", "/admin/r2/object", {{"key", std::string(key)}});
  if (!req) return Fail(req.error());
  if (!content_type.empty()) req->headers.Add("Content-Type", std::string(content_type));
  int64_t sent = 0;
  if (size == 0) {
    req->body = std::string();
  } else {
    req->stream.length = size;
    req->stream.read = [&body, &sent, size](char* buffer, size_t n) -> Expected<size_t> {
      size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size - sent));
      if (want == 0) return size_t{0};
      auto got = body.Read(buffer, want);
      if (!got) return Fail(got.error());
      if (*got == 0) {
        return Fail(fmt::format("backup: object stream ended after {} of {} bytes", sent, size));
      }
      sent += static_cast<int64_t>(*got);
      return *got;
    };
  }
  Collected got;
  req->sink = CollectInto(got, false);
  auto r = http_.Do(ctx, std::move(*req));
  return outcome(ctx, r, got.status, got.body);
}

Status AdminClient::DeleteObject(const Context& ctx, std::string_view key) const {
  return call(ctx, "DELETE", "/admin/r2/object", {{"key", std::string(key)}}, std::nullopt, nullptr);
}

Status AdminClient::Acquire(const Context& ctx, std::string_view op) const {
  json::Writer w;
  w.BeginObject().Key("op").String(op).Key("opId").String(op_id_).EndObject();
  return call(ctx, "POST", "/admin/maintenance/acquire", {}, *w.Finish(), nullptr);
}

Status AdminClient::Release(const Context& ctx) const {
  return call(ctx, "POST", "/admin/maintenance/release", {}, std::nullopt, nullptr);
}

}  // namespace plumtide::backup
