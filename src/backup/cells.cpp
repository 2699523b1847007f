// The cell encoding of table rows: JSON strings, null, safe plain integers and the tagged forms
// "$int", "$real" and "$blob".
#include <re2/re2.h>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>

#include "backup/checks.h"
#include "base/encoding.h"
#include "base/text.h"

namespace plumtide::backup {

namespace {

constexpr int64_t kMaxSafeInteger = (int64_t{1} << 53) - 1;

const RE2& IntegerPattern() {
  static const RE2 re(R"(^-?(?:0|[1-9][0-9]*)$)");
  return re;
}

bool MatchesInteger(std::string_view s) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), IntegerPattern());
}

std::optional<int64_t> ToInt64(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// A decimal floating-point text; too large or too small values are accepted, NaN is not.
bool ValidReal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return false;
  double d = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (end != digits.data() + digits.size()) return false;
  if (ec == std::errc::result_out_of_range) return true;
  return ec == std::errc() && !std::isnan(d);
}

Expected<BoundValue> Tagged(const json::Value& v) {
  if (v.size() != 1) return Fail("encoded value must have exactly one tag");
  const json::Member& m = v.members()[0];
  if (!m.value.is_string()) return Fail(fmt::format("{} must be a string", m.key));
  const std::string& t = m.value.text();
  if (m.key == "$int") {
    if (!MatchesInteger(t)) return Fail(fmt::format("invalid $int {}", text::Quote(t)));
    if (!ToInt64(t)) return Fail(fmt::format("invalid $int {}: outside the int64 range", text::Quote(t)));
    return BoundValue{BoundValue::Type::kText, t, "CAST(? AS INTEGER)"};
  }
  if (m.key == "$blob") {
    auto bytes = encoding::Base64Decode(t);
    if (!bytes) return Fail(fmt::format("invalid $blob: {}", bytes.error().Text()));
    return BoundValue{BoundValue::Type::kBlob, std::move(*bytes), "?"};
  }
  if (m.key == "$real") {
    if (!ValidReal(t)) return Fail(fmt::format("invalid $real {}", text::Quote(t)));
    return BoundValue{BoundValue::Type::kText, t, "CAST(? AS REAL)"};
  }
  return Fail(fmt::format("unknown value tag {}", m.key));
}

}  // namespace

Expected<BoundValue> archiveValue(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kString:
      return BoundValue{BoundValue::Type::kText, v.text(), "?"};
    case json::Kind::kNull:
      return BoundValue{};
    case json::Kind::kBool:
      return Fail("boolean values are not supported");
    case json::Kind::kObject:
      return Tagged(v);
    case json::Kind::kArray:
      return Fail(fmt::format("plain numbers must be integers, got {}", json::WriteCompact(v)));
    case json::Kind::kNumber:
      break;
  }
  const std::string& literal = v.text();
  if (!MatchesInteger(literal)) return Fail(fmt::format("plain numbers must be integers, got {}", literal));
  std::optional<int64_t> n = ToInt64(literal);
  if (!n) return Fail(fmt::format("plain integer {} is outside the int64 range; encode it as $int", literal));
  if (*n > kMaxSafeInteger || *n < -kMaxSafeInteger) {
    return Fail(fmt::format("plain integer {} is outside the JavaScript safe range; encode it as $int", literal));
  }
  return BoundValue{BoundValue::Type::kText, literal, "CAST(? AS INTEGER)"};
}

Expected<BoundValue> archiveValue(std::string_view raw) {
  std::string_view s = text::TrimSpace(raw);
  if (s.empty()) return Fail("empty value");
  if (s.front() == 'n' && s != "null") return Fail(fmt::format("unsupported value {}", s));
  auto v = json::Parse(s);
  if (!v) {
    if (s.front() != '"' && s.front() != '{' && s.front() != 't' && s.front() != 'f') {
      return Fail(fmt::format("plain numbers must be integers, got {}", s));
    }
    return Fail(v.error());
  }
  if (v->is_number() && !MatchesInteger(s)) return Fail(fmt::format("plain numbers must be integers, got {}", s));
  return archiveValue(*v);
}

Expected<json::Value> decodeRowLine(std::string_view line) {
  auto v = json::Parse(line);
  if (!v) return Fail(v.error());
  if (v->is_null()) return json::Value::Object();
  if (Status s = json::RequireObject(*v, "row"); !s) return Fail(s.error());
  return std::move(*v);
}

}  // namespace plumtide::backup
