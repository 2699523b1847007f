#include "base/log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "base/text.h"

namespace plumtide::log {
namespace {

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  if (!text::ValidUTF8(s)) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7F) return true;
  }
  // Non-ASCII text is quoted only when it holds a character that Quote escapes (a backslash
  // alone, as in ASCII text, does not count).
  for (unsigned char c : s) {
    if (c >= 0x80) {
      size_t backslashes = static_cast<size_t>(std::count(s.begin(), s.end(), '\\'));
      return text::Quote(s).size() != s.size() + 2 + backslashes;
    }
  }
  return false;
}

void AppendText(std::string& out, std::string_view s, bool quote = true) {
  if (quote && NeedsQuoting(s)) {
    out += text::Quote(s);
  } else {
    out += s;
  }
}

// quote=false writes keys and texts as they are (MemorySink::Dump, so that a test's "never
// contains" check sees the raw bytes).
void AppendAttrs(std::string& out, const Attrs& attrs, const std::string& prefix, bool quote = true) {
  for (const Attr& a : attrs) {
    std::string key = prefix.empty() ? a.key : prefix + "." + a.key;
    if (const auto* group = std::get_if<Attrs>(&a.value)) {
      AppendAttrs(out, *group, key, quote);
      continue;
    }
    if (!out.empty()) out += ' ';
    AppendText(out, key, quote);
    out += '=';
    if (const auto* s = std::get_if<std::string>(&a.value)) {
      AppendText(out, *s, quote);
    } else if (const auto* n = std::get_if<int64_t>(&a.value)) {
      out += std::to_string(*n);
    } else {
      out += std::get<bool>(a.value) ? "true" : "false";
    }
  }
}

std::tm LocalTime(std::chrono::system_clock::time_point t, long& gmtoff) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  gmtoff = tm.tm_gmtoff;
  return tm;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

std::string FormatAttrs(const Attrs& attrs) {
  std::string out;
  AppendAttrs(out, attrs, "");
  return out;
}

std::string FormatRecord(const Record& r) {
  long gmtoff = 0;
  auto t = std::chrono::floor<std::chrono::milliseconds>(r.time);
  std::tm tm = LocalTime(std::chrono::floor<std::chrono::seconds>(t), gmtoff);
  if (r.plain) {
    return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, r.message);
  }
  auto ms = (t.time_since_epoch() % std::chrono::seconds(1)).count();
  if (ms < 0) ms += 1000;
  std::string zone = "Z";
  if (gmtoff != 0) {
    long m = (gmtoff < 0 ? -gmtoff : gmtoff) / 60;
    zone = fmt::format("{}{:02d}:{:02d}", gmtoff < 0 ? '-' : '+', m / 60, m % 60);
  }
  std::string out = fmt::format("time={:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}{} level={} msg=",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                tm.tm_sec, ms, zone, LevelName(r.level));
  AppendText(out, r.message);
  std::string attrs = FormatAttrs(r.attrs);
  if (!attrs.empty()) {
    out += ' ';
    out += attrs;
  }
  return out;
}

Sink StderrSink() {
  return [](const Record& r) {
    std::string line = FormatRecord(r);
    line += '\n';
    // One write per line so that lines of several threads never interleave.
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
}

Logger::Logger() : Logger(StderrSink()) {}

Logger::Logger(Sink sink, Level min_level) : sink_(std::move(sink)), min_level_(min_level) {}

void Logger::Log(Level level, std::string_view message, Attrs attrs) const {
  if (!Enabled(level) || !sink_) return;
  sink_(Record{std::chrono::system_clock::now(), level, std::string(message), std::move(attrs), false});
}

void Logger::Plain(std::string_view line) const {
  if (!sink_) return;
  sink_(Record{std::chrono::system_clock::now(), Level::kInfo, std::string(line), {}, true});
}

Sink MemorySink::sink() {
  return [this](const Record& r) {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  };
}

std::vector<Record> MemorySink::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::string MemorySink::Dump() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const Record& r : records_) {
    if (!r.plain) {
      out += LevelName(r.level);
      out += ' ';
    }
    out += r.message;
    std::string attrs;
    AppendAttrs(attrs, r.attrs, "", false);
    if (!attrs.empty()) {
      out += ' ';
      out += attrs;
    }
    out += '\n';
  }
  return out;
}

}  // namespace plumtide::log
