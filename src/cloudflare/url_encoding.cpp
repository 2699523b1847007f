// Percent-encoding for paths and queries, and its decoding, as the request core uses them.
#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "cloudflare/internal.h"

namespace plumtide::cloudflare {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Expected<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return Fail(fmt::format("invalid URL escape {}", text::Quote(text.substr(i))));
    int hi = HexValue(text[i + 1]);
    int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return Fail(fmt::format("invalid URL escape {}", text::Quote(text.substr(i, 3))));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string encodeQuery(const Query& query) {
  std::string out;
  for (const auto& [name, values] : query) {
    for (const std::string& v : values) {
      if (!out.empty()) out += '&';
      out += encoding::PercentEscape(name, "", true) + "=" + encoding::PercentEscape(v, "", true);
    }
  }
  return out;
}

}  // namespace plumtide::cloudflare
