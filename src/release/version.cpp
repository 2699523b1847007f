#include "release/version.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"

namespace plumtide::release {
namespace {

constexpr size_t kMaxCoreParts = 8;
constexpr size_t kMaxNumberDigits = 15;

struct ParsedVersion {
  std::vector<uint64_t> core;
  bool has_prerelease = false;
  std::vector<std::string> prerelease;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// 1 to 15 ASCII digits: the value; otherwise nothing.
std::optional<uint64_t> NumericSegment(std::string_view s) {
  if (s.empty() || s.size() > kMaxNumberDigits) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<ParsedVersion> ParseVersion(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  text = text::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  if (size_t plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);

  ParsedVersion v;
  std::string_view core = text;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    std::string_view pre = text.substr(dash + 1);
    if (!pre.empty()) {
      v.has_prerelease = true;
      for (std::string& id : text::Split(pre, '.')) {
        if (!IsIdentifier(id)) return std::nullopt;
        v.prerelease.push_back(std::move(id));
      }
    }
  }
  if (core.empty()) return std::nullopt;
  std::vector<std::string> parts = text::Split(core, '.');
  if (parts.size() > kMaxCoreParts) return std::nullopt;
  for (const std::string& part : parts) {
    std::optional<uint64_t> n = NumericSegment(part);
    if (!n) return std::nullopt;
    v.core.push_back(*n);
  }
  return v;
}

int Sign(auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); }

int CompareIdentifiers(std::string_view a, std::string_view b) {
  std::optional<uint64_t> na = NumericSegment(a);
  std::optional<uint64_t> nb = NumericSegment(b);
  if (na && nb) return Sign(*na, *nb);
  if (na) return -1;
  if (nb) return 1;
  return Sign(a.compare(b), 0);
}

}  // namespace

VersionOrder CompareVersions(std::string_view a, std::string_view b) {
  std::optional<ParsedVersion> va = ParseVersion(a);
  std::optional<ParsedVersion> vb = ParseVersion(b);
  if (!va || !vb) return {0, false};

  size_t n = std::max(va->core.size(), vb->core.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = i < va->core.size() ? va->core[i] : 0;
    uint64_t y = i < vb->core.size() ? vb->core[i] : 0;
    if (int c = Sign(x, y)) return {c, true};
  }
  if (!va->has_prerelease && !vb->has_prerelease) return {0, true};
  if (!va->has_prerelease) return {1, true};
  if (!vb->has_prerelease) return {-1, true};

  const auto& pa = va->prerelease;
  const auto& pb = vb->prerelease;
  for (size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    if (int c = CompareIdentifiers(pa[i], pb[i])) return {c, true};
  }
  return {Sign(pa.size(), pb.size()), true};
}

}  // namespace plumtide::release
