// Small helpers of the window shell: tracing, GLib errors, background colours.
#include "shell/gtk_shell.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"

namespace plumtide::shell {

namespace {

const auto kProcessStart = std::chrono::steady_clock::now();

bool ParseColor(std::string_view text, GdkRGBA* out) {
  std::string s(text::TrimSpace(text));
  return gdk_rgba_parse(out, s.c_str());
}

}  // namespace

bool Tracing() {
  static const bool on = std::getenv("PLUMTIDE_SHELL_TRACE") != nullptr;
  return on;
}
void Trace(std::string_view event, std::string_view detail) {
  if (!Tracing()) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kProcessStart);
  std::fprintf(stderr, "shell: %.*s %lld %.*s\n", static_cast<int>(event.size()), event.data(),
               static_cast<long long>(ms.count()), static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
}

Error GErr(std::string_view what, GError* err) {
  std::string text = fmt::format("{}: {}", what, err ? err->message : "unknown error");
  if (err) g_error_free(err);
  return NewError(text);
}

bool PickBackground(std::string_view colours, bool dark, GdkRGBA* out) {
  std::string_view s = text::TrimSpace(colours);
  constexpr std::string_view kFn = "light-dark(";
  if (text::HasPrefix(s, kFn) && text::HasSuffix(s, ")")) {
    std::string_view inner = s.substr(kFn.size(), s.size() - kFn.size() - 1);
    size_t comma = inner.find(',');
    if (comma == std::string_view::npos) return false;
    return ParseColor(dark ? inner.substr(comma + 1) : inner.substr(0, comma), out);
  }
  return ParseColor(s, out);
}

}  // namespace plumtide::shell
