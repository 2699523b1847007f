// Names inside a backup archive: the entry of each table and object, and the checks that keep
// table names and Durable Object ids from escaping their place in an entry name or a request.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace plumtide::backup {

inline constexpr int kMaxObjectIndex = 999999;
inline constexpr std::string_view kManifestEntry = "manifest.json";
inline constexpr std::string_view kKVTable = "__kv";
// The bot's own table for its maintenance lease, never part of its exported schema.
inline constexpr std::string_view kLeaseTable = "plumtide_maintenance_lease";
// The longest bucket object key the bot takes, in bytes.
inline constexpr size_t kMaxObjectKeyBytes = 1024;

// "do/butler/<table>.jsonl", "do/channel/<table>.jsonl", "do/<kind>/<id>/<table>.jsonl".
std::string TableEntry(std::string_view kind, std::string_view id, std::string_view table);
// "r2/%06d".
std::string ObjectEntry(int index);
// ObjectEntry for 1..kMaxObjectIndex, else BACKUP_INVALID "artifact index %d is outside 1..%d".
Expected<std::string> checkedObjectEntry(int index);

// True when the table name may be used: not empty, no "/", "\", NUL or "..".
bool ValidTableName(std::string_view name);
// An instance id holding no "/", no control character and not "..".
bool ValidDOId(std::string_view id);

}  // namespace plumtide::backup
