// What the backup ops benches share: their large table, what they read of this process from
// /proc and getrusage, and how they stop on a failure. Plain functions; call them from one thread.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/error.h"

namespace bench {

// The large table the benches export: its schema, its index and its row i in the bot's text.
inline constexpr const char* kLargeTable =
    "CREATE TABLE messages (chat INTEGER NOT NULL, role TEXT, text TEXT, at INTEGER)";
inline constexpr const char* kLargeTableIndex = "CREATE INDEX messages_chat ON messages(chat, at)";
inline std::string LargeTableRow(int i) {
  return fmt::format(R"({{"__rowid":{},"chat":{},"role":"{}","text":"message {} of the conversation, a few words long","at":{}}})",
                     i + 1, i % 977, i % 3 ? "user" : "assistant", i, 1760000000000LL + i);
}

[[noreturn]] inline void Die(const std::string& what, const plumtide::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Text().c_str());
  std::exit(1);
}
template <class T>
T Must(plumtide::Expected<T> v, const std::string& what) {
  if (!v) Die(what, v.error());
  return std::move(*v);
}
inline void Must(const plumtide::Status& st, const std::string& what) {
  if (!st) Die(what, st.error());
}

// The peak resident memory of this process in KiB (since the last reset through clear_refs).
inline long PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}
// The load average of the last minute.
inline double Load() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}
// Processor seconds (user and system) of this process (RUSAGE_SELF), of the calling thread
// (RUSAGE_THREAD) or of its waited-for children (RUSAGE_CHILDREN).
inline double CPUSeconds(int who) {
  struct rusage u{};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace bench
