#include "backup/admin_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "backup/errors.h"
#include "backup/row_json.h"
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

Expected<PageResult> AdminClient::DecodePage(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail(Invalid(fmt::format("decode {} response: {}", kPagePath, why)));
  };
  PageResult page;
  // A page is read through the flat-tape reader, each row written out from it; a text that
  // reader leaves to the full one is read by that.
  json::Document doc;
  if (doc.Read(text)) {
    const json::View v = doc.root();
    if (!v.is_object()) return bad("want an object");
    std::optional<json::View> rows, next;
    v.ForEachMember([&](std::string_view name, const json::View& value) {
      if (text::EqualFoldASCII(name, "rows")) rows = value;
      if (text::EqualFoldASCII(name, "next")) next = value;
    });
    if (rows && !rows->is_null()) {
      if (!rows->is_array()) return bad("field rows: want a list");
      page.rows.reserve(rows->size());
      rows->ForEachElement([&](const json::View& row) {
        std::string& out = page.rows.emplace_back();
        AppendCompact(out, row);
      });
    }
    if (next && !next->is_null()) {
      if (!next->is_string()) return bad("field next: want a string");
      page.next = std::string(next->text());
    }
    return page;
  }
  auto v = json::Parse(text);
  if (!v) return Fail(decodeError(kPagePath, v.error()));
  if (!v->is_object()) return bad("want an object");
  if (const json::Value* rows = v->FindFold("rows"); rows && !rows->is_null()) {
    if (!rows->is_array()) return bad("field rows: want a list");
    page.rows.reserve(rows->size());
    for (const json::Member& m : rows->members()) page.rows.push_back(json::WriteCompact(m.value));
  }
  if (const json::Value* next = v->FindFold("next"); next && !next->is_null()) {
    if (!next->is_string()) return bad("field next: want a string");
    page.next = next->text();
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
