#include "backup/admin_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "backup/errors.h"
#include "backup/json_text.h"
#include "backup/row_json.h"
#include "base/encoding.h"
#include "base/json_view.h"
#include "base/text.h"

namespace plumtide::backup {

namespace {

constexpr std::string_view kPagePath = "/admin/backup/page";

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

Expected<DBSchema> AdminClient::Schema(const Context& ctx, std::string_view kind,
                                       std::string_view id) const {
  static constexpr std::string_view kPath = "/admin/backup/schema";
  json::Value v;
  if (Status s = call(ctx, "GET", kPath, DOQuery(kind, id), std::nullopt, &v); !s) return Fail(s.error());
  return decoded<DBSchema>(kPath, v, ReadDBSchema);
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
        AppendCompact(out, row, doc.root());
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
  EmptyAnswers empty;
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
    const bool brought_nothing = objects.empty();
    if (Status s = page(std::move(objects)); !s) return s;
    if (next.empty()) return Ok();
    if (!seen.insert(next).second) {
      return Fail(Invalid(fmt::format("artifact list cursor did not advance: {}", text::Quote(next))));
    }
    if (empty.Over(brought_nothing)) {
      return Fail(Invalid(fmt::format("artifact list cursor went on for {} pages without objects", kEmptyAnswersLimit)));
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
  // A put of the same bytes under the same key, sent twice, leaves what one left, so the objects
  // go one after another on one connection, as a plain upload tool sends them: a new connection,
  // and its TLS handshake, for each made the bot spend a tenth more on a restore's objects.
  req->repeatable = true;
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
  return send(ctx, std::move(*req));
}

Status AdminClient::DeleteObject(const Context& ctx, std::string_view key) const {
  return call(ctx, "DELETE", "/admin/r2/object", {{"key", std::string(key)}}, std::nullopt, nullptr);
}

Status AdminClient::Acquire(const Context& ctx, std::string_view op) const {
  json::Writer w;
  w.BeginObject().Key("op").String(op).Key("opId").String(opID()).EndObject();
  return call(ctx, "POST", "/admin/maintenance/acquire", {}, *w.Finish(), nullptr);
}

Status AdminClient::Release(const Context& ctx) const {
  return call(ctx, "POST", "/admin/maintenance/release", {}, std::nullopt, nullptr);
}

}  // namespace plumtide::backup
