// The records exchanged with the bot's administration interface and the backup archive's
// manifest, with their JSON forms (keys exactly as the bot and the archive spell them; unknown
// members ignored when reading). Plain data: concurrent reads are safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace plumtide::backup {

struct TableSchema {
  std::string name;
  std::string create;  // the table's CREATE statement; empty for the pseudo-table "__kv"
  bool withoutRowid = false;
  bool operator==(const TableSchema&) const = default;
};

struct DBSchema {
  std::vector<TableSchema> tables;
  std::vector<std::string> indexes;  // one SQL statement each
  bool operator==(const DBSchema&) const = default;
};

struct ObjectInfo {
  std::string key;
  int64_t size = 0;
  std::string contentType;
  bool operator==(const ObjectInfo&) const = default;
};

// One Durable Object: its kind ("task", "bot", "channel", "butler") and instance id.
struct DORef {
  std::string kind;  // JSON "do"
  std::string id;
};

struct DOManifest {
  std::string kind;  // JSON "do"
  std::string id;
  DBSchema schema;
  std::map<std::string, int64_t> rows;  // table name -> row count
  bool operator==(const DOManifest&) const = default;
};

struct R2Item {
  std::string key;
  std::string entry;
  int64_t size = 0;
  std::string contentType;
  bool operator==(const R2Item&) const = default;
};

struct R2Manifest {
  std::vector<R2Item> objects;
  int64_t bytes = 0;
  std::vector<std::string> oversized;
  bool operator==(const R2Manifest&) const = default;
};

struct Manifest {
  int format = 1;
  std::string exportedAt;  // RFC 3339, UTC
  std::string release;
  std::string versionId;
  std::string workerName;
  std::vector<DOManifest> durableObjects;
  R2Manifest r2;
  bool operator==(const Manifest&) const = default;
};

// Writers: compact for requests, the manifest indented by two spaces with a final line feed.
void WriteTableSchema(json::Writer& w, const TableSchema& t);
void WriteDBSchema(json::Writer& w, const DBSchema& s);
Expected<std::string> EncodeManifest(const Manifest& m);

// Readers (record rules of the project's JSON module).
Status ReadTableSchema(const json::Value& v, TableSchema& out);
Status ReadDBSchema(const json::Value& v, DBSchema& out);
Status ReadObjectInfo(const json::Value& v, ObjectInfo& out);
Status ReadManifest(const json::Value& v, Manifest& out);

}  // namespace plumtide::backup
