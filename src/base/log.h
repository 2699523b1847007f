// The structured logger: levels, key-value attributes and groups. A Logger is safe for
// concurrent use and each line is written whole; a MemorySink may be read while loggers write to
// it. Only the desktop service logs; records that hold secrets supply their own attribute form
// (a LogValue() of their own), never their secret values.
#pragma once

#include <chrono>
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

// "key=value" text of attributes separated by blanks, a group's members as "group.key=value"
// (an empty group writes nothing); keys and texts are quoted (Go %q) when empty or when they hold
// a blank, '"', '=', a non-printable character or invalid UTF-8.
std::string FormatAttrs(const Attrs& attrs);

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  Attrs attrs;
  bool plain = false;  // a Plain() line: message only, no level or attributes
};

// "time=<RFC 3339, local, milliseconds> level=INFO msg=<text> key=value ...", or for a plain
// record "2006/01/02 15:04:05 <text>" in local time. No final newline.
std::string FormatRecord(const Record& record);

using Sink = std::function<void(const Record&)>;

// Writes each record as one FormatRecord line to stderr.
Sink StderrSink();

class Logger {
 public:
  // Writes to stderr from the info level up.
  Logger();
  explicit Logger(Sink sink, Level min_level = Level::kInfo);

  bool Enabled(Level level) const { return level >= min_level_; }
  void Log(Level level, std::string_view message, Attrs attrs = {}) const;
  void Debug(std::string_view m, Attrs a = {}) const { Log(Level::kDebug, m, std::move(a)); }
  void Info(std::string_view m, Attrs a = {}) const { Log(Level::kInfo, m, std::move(a)); }
  void Warn(std::string_view m, Attrs a = {}) const { Log(Level::kWarn, m, std::move(a)); }
  void Error(std::string_view m, Attrs a = {}) const { Log(Level::kError, m, std::move(a)); }
  // A plain line without level or attributes (start-up notes such as "telemetry state: ..."),
  // written whatever the minimum level.
  void Plain(std::string_view line) const;

 private:
  Sink sink_;
  Level min_level_;
};

// Collects records for tests. The sink() it hands out refers to this object: keep it alive
// while loggers use it.
class MemorySink {
 public:
  Sink sink();
  std::vector<Record> records() const;
  // Every record as one line (level, message, attributes with their raw texts; no time), for
  // "never contains" checks.
  std::string Dump() const;

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace plumtide::log
