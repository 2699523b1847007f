// The structured logger: levels, key-value attributes and groups. A Logger is safe for
// concurrent use; each line is written whole. Only the desktop service logs; records that hold
// secrets supply their own attribute form, never their secret values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plumtide::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
std::string_view LevelName(Level level);  // "DEBUG", "INFO", "WARN", "ERROR"

struct Attr;
using Attrs = std::vector<Attr>;

struct Attr {
  std::string key;
  std::variant<std::string, int64_t, bool, Attrs> value;

  static Attr Str(std::string key, std::string v) { return {std::move(key), std::move(v)}; }
  static Attr Int(std::string key, int64_t v) { return {std::move(key), v}; }
  static Attr Bool(std::string key, bool v) { return {std::move(key), v}; }
  static Attr Group(std::string key, Attrs v) { return {std::move(key), std::move(v)}; }
};

// key=value text of attributes, groups as "group.key=value"; values quoted when they need it.
std::string FormatAttrs(const Attrs& attrs);

struct Record {
  Level level;
  std::string message;
  Attrs attrs;
};

using Sink = std::function<void(const Record&)>;

class Logger {
 public:
  // Writes "time=... level=... msg=... key=value" lines to stderr from `min_level` up.
  Logger();
  explicit Logger(Sink sink, Level min_level = Level::kInfo);

  void Log(Level level, std::string_view message, Attrs attrs = {}) const;
  void Debug(std::string_view m, Attrs a = {}) const { Log(Level::kDebug, m, std::move(a)); }
  void Info(std::string_view m, Attrs a = {}) const { Log(Level::kInfo, m, std::move(a)); }
  void Warn(std::string_view m, Attrs a = {}) const { Log(Level::kWarn, m, std::move(a)); }
  void Error(std::string_view m, Attrs a = {}) const { Log(Level::kError, m, std::move(a)); }
  // A plain line without level or attributes (start-up notes such as "telemetry state: ...").
  void Plain(std::string_view line) const;

 private:
  Sink sink_;
  Level min_level_;
};

// Collects records for tests.
class MemorySink {
 public:
  Sink sink();
  std::vector<Record> records() const;
  std::string Dump() const;  // every record as one text line, for "never contains" checks

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace plumtide::log
