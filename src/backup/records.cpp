/*
 * Turns the backup's records into JSON and back. EncodeManifest writes the whole manifest, going
 * through WriteDBSchema for each durable object's tables; ReadManifest takes the same path in
 * reverse, through ReadList, ReadDOManifest and ReadDBSchema. The object readers first require a
 * JSON object and then run their field reads through All, which stops at the first failure. A
 * record may therefore be partly filled after an error and is to be used only on success.
 */
#include "backup/records.h"

#include <fmt/format.h>

#include "backup/errors.h"

namespace plumtide::backup {

using json::Value;

// A coded error gives its message alone, without whatever else its full text may hold; any other
// error gives its text.
std::string MessageOf(const Error& err) {
  if (const auto* c = As<domain::CodedError>(err)) return c->Message;
  return err.Text();
}

namespace {

// Reads the list member `name` (absent or null: unchanged) with `one` for each element.
template <class T, class F>
Status ReadList(const Value& obj, std::string_view name, std::vector<T>& out, F one) {
  const Value* list = obj.FindFold(name);
  if (!list || list->is_null()) return Ok();
  if (!list->is_array()) {
    return Fail(fmt::format("json: field {}: want a list, got {}", name, json::KindName(list->kind())));
  }
  // The elements gather in a local list, so a bad one leaves out as it was. An empty list in the
  // document does replace out, unlike an absent one.
  std::vector<T> items;
  items.reserve(list->size());
  for (const json::Member& m : list->members()) {
    T item;
    // Each level adds its field name, so an error deep in a schema's tables reads as a path from
    // the outer list inwards.
    if (Status s = one(m.value, item); !s) return Fail(Wrap(fmt::format("json: field {}", name), s.error()));
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return Ok();
}

// Runs every read in order and stops at the first failure.
template <class... Reads>
Status All(Reads&&... reads) {
  // The comma fold below runs the reads from left to right. Once result holds a failure the
  // remaining reads are skipped, so with three reads and the second failing, the third never runs
  // and the second's error is returned. Fields set by earlier reads keep their new values.
  Status result = Ok();
  ((result ? (void)(result = reads()) : (void)0), ...);
  return result;
}

Status ReadRowCounts(const Value& obj, std::map<std::string, int64_t>& out) {
  const Value* rows = obj.FindFold("rows");
  if (!rows || rows->is_null()) return Ok();
  if (Status s = json::RequireObject(*rows, "rows"); !s) return s;
  // Filled apart and moved into out at the end, so a bad count leaves out unchanged.
  std::map<std::string, int64_t> counts;
  for (const json::Member& m : rows->members()) {
    std::optional<int64_t> n;
    // n stays empty both for a value that is not a number, such as "12" in quotes, and for a
    // number that does not convert to int64, so both end in the same error.
    if (m.value.is_number()) n = json::LiteralToInt64(m.value.text());
    if (!n) return Fail(fmt::format("json: field rows.{}: want a whole number", m.key));
    // If a table name occurs twice among the members, the later count wins.
    counts[m.key] = *n;
  }
  out = std::move(counts);
  return Ok();
}

}  // namespace

void WriteTableSchema(json::Writer& w, const TableSchema& t) {
  w.BeginObject().Key("name").String(t.name).Key("create").String(t.create);
  w.Key("withoutRowid").Bool(t.withoutRowid).EndObject();
}

void WriteDBSchema(json::Writer& w, const DBSchema& s) {
  w.BeginObject().Key("tables").BeginArray();
  for (const TableSchema& t : s.tables) WriteTableSchema(w, t);
  w.EndArray().Key("indexes").StringList(s.indexes).EndObject();
}

Expected<std::string> EncodeManifest(const Manifest& m) {
  json::Writer w(true);
  w.BeginObject();
  w.Key("format").Int(m.format);
  w.Key("exportedAt").String(m.exportedAt);
  w.Key("release").String(m.release);
  w.Key("versionId").String(m.versionId);
  w.Key("workerName").String(m.workerName);
  w.Key("durableObjects").BeginArray();
  for (const DOManifest& d : m.durableObjects) {
    // The kind is stored under "do"; ReadDOManifest reads it back by that key, so the two must
    // change together.
    w.BeginObject().Key("do").String(d.kind).Key("id").String(d.id);
    w.Key("schema");
    WriteDBSchema(w, d.schema);
    w.Key("rows").BeginObject();
    // The rows are a std::map, so the tables come out sorted by name and equal counts are written
    // in the same order.
    for (const auto& [table, count] : d.rows) w.Key(table).Int(count);
    w.EndObject().EndObject();
  }
  w.EndArray();
  w.Key("r2").BeginObject().Key("objects").BeginArray();
  for (const R2Item& o : m.r2.objects) {
    w.BeginObject().Key("key").String(o.key).Key("entry").String(o.entry);
    w.Key("size").Int(o.size).Key("contentType").String(o.contentType).EndObject();
  }
  w.EndArray().Key("bytes").Int(m.r2.bytes).Key("oversized").StringList(m.r2.oversized);
  w.EndObject().EndObject();
  // Errors met while writing are not looked at along the way; the caller learns of them from the
  // result of Finish.
  return w.Finish();
}

Status ReadTableSchema(const Value& v, TableSchema& out) {
  if (Status s = json::RequireObject(v, "table schema"); !s) return s;
  return All([&] { return json::ReadField(v, "name", out.name); },
             [&] { return json::ReadField(v, "create", out.create); },
             [&] { return json::ReadField(v, "withoutRowid", out.withoutRowid); });
}

Status ReadDBSchema(const Value& v, DBSchema& out) {
  if (Status s = json::RequireObject(v, "schema"); !s) return s;
  // ReadTableSchema is handed over as the element reader, so one malformed table fails the whole
  // schema and leaves out.tables unchanged.
  return All([&] { return ReadList(v, "tables", out.tables, ReadTableSchema); },
             [&] { return json::ReadField(v, "indexes", out.indexes); });
}

Status ReadObjectInfo(const Value& v, ObjectInfo& out) {
  if (Status s = json::RequireObject(v, "object"); !s) return s;
  return All([&] { return json::ReadField(v, "key", out.key); },
             [&] { return json::ReadField(v, "size", out.size); },
             [&] { return json::ReadField(v, "contentType", out.contentType); });
}

namespace {

Status ReadDOManifest(const Value& v, DOManifest& out) {
  if (Status s = json::RequireObject(v, "durable object"); !s) return s;
  return All([&] { return json::ReadField(v, "do", out.kind); },
             [&] { return json::ReadField(v, "id", out.id); },
             [&] {
               const Value* schema = v.FindFold("schema");
               // An absent or null schema is accepted and leaves out.schema as the caller passed
               // it; a schema of another type is an error from ReadDBSchema.
               if (!schema || schema->is_null()) return Ok();
               return ReadDBSchema(*schema, out.schema);
             },
             [&] { return ReadRowCounts(v, out.rows); });
}

Status ReadR2Item(const Value& v, R2Item& out) {
  if (Status s = json::RequireObject(v, "object"); !s) return s;
  return All([&] { return json::ReadField(v, "key", out.key); },
             [&] { return json::ReadField(v, "entry", out.entry); },
             [&] { return json::ReadField(v, "size", out.size); },
             [&] { return json::ReadField(v, "contentType", out.contentType); });
}

}  // namespace

Status ReadManifest(const Value& v, Manifest& out) {
  if (Status s = json::RequireObject(v, "manifest"); !s) return s;
  // The format number is only stored here, not compared with a supported one.
  return All([&] { return json::ReadField(v, "format", out.format); },
             [&] { return json::ReadField(v, "exportedAt", out.exportedAt); },
             [&] { return json::ReadField(v, "release", out.release); },
             [&] { return json::ReadField(v, "versionId", out.versionId); },
             [&] { return json::ReadField(v, "workerName", out.workerName); },
             [&] { return ReadList(v, "durableObjects", out.durableObjects, ReadDOManifest); },
             [&] {
               const Value* r2 = v.FindFold("r2");
               // As with the schema, a manifest without "r2" is accepted and out.r2 keeps its
               // values.
               if (!r2 || r2->is_null()) return Ok();
               if (Status s = json::RequireObject(*r2, "r2"); !s) return s;
               // The inner All gives its first error to the outer one as a single read.
               return All([&] { return ReadList(*r2, "objects", out.r2.objects, ReadR2Item); },
                          [&] { return json::ReadField(*r2, "bytes", out.r2.bytes); },
                          [&] { return json::ReadField(*r2, "oversized", out.r2.oversized); });
             });
}

}  // namespace plumtide::backup
