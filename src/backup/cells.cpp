// The cell encoding of table rows: JSON strings, null, safe plain integers and the tagged forms
// "$int", "$real" and "$blob".
#include <re2/re2.h>

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdint>

#include "backup/checks.h"
#include "backup/json_text.h"
#include "base/encoding.h"
#include "base/json_view.h"
#include "base/text.h"

namespace plumtide::backup {

namespace {

constexpr int64_t kMaxSafeInteger = (int64_t{1} << 53) - 1;

// ^-?(?:0|[1-9][0-9]*)$
bool MatchesInteger(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  if (s.front() == '0') return s.size() == 1;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<int64_t> ToInt64(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// A decimal floating-point text in the form the bot takes back ("inf" and "nan" are not);
// values too large or too small for a double are accepted.
bool ValidReal(std::string_view s) {
  static const RE2 re(R"(^[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?$)");
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

constexpr std::string_view kPlain = "?";
constexpr std::string_view kAsInteger = "CAST(? AS INTEGER)";
constexpr std::string_view kAsReal = "CAST(? AS REAL)";

void Set(BoundValue& out, BoundValue::Type type, std::string_view data, std::string_view placeholder) {
  out.type = type;
  out.data.assign(data);
  out.placeholder = placeholder;
}

// What the cell rules read of a value, alike for the value model and the flat-tape view: the
// members of an object as the reader keeps them (a repeated name once, its last value).
size_t MemberCount(const json::Value& v) { return v.size(); }
size_t MemberCount(const json::View& v) {
  size_t n = 0;
  v.ForEachMember([&](std::string_view, const json::View&) { ++n; });
  return n;
}
template <class F>
void WithOnlyMember(const json::Value& v, F&& f) {
  f(std::string_view(v.members()[0].key), v.members()[0].value);
}
template <class F>
void WithOnlyMember(const json::View& v, F&& f) {
  v.ForEachMember([&](std::string_view key, const json::View& value) { f(key, value); });
}
std::string CompactText(const json::Value& v) { return json::WriteCompact(v); }
std::string CompactText(const json::View& v) { return json::WriteCompact(v.ToValue()); }

template <class V>
Status Tagged(const V& v, BoundValue& out) {
  if (MemberCount(v) != 1) return Fail("encoded value must have exactly one tag");
  Status result = Ok();
  WithOnlyMember(v, [&](std::string_view key, const V& value) {
    if (!value.is_string()) {
      result = Fail(fmt::format("{} must be a string", key));
      return;
    }
    const std::string_view t = value.text();
    if (key == "$int") {
      if (!MatchesInteger(t)) {
        result = Fail(fmt::format("invalid $int {}", text::Quote(t)));
      } else if (std::optional<int64_t> n = ToInt64(t); !n) {
        result = Fail(fmt::format("invalid $int {}: outside the int64 range", text::Quote(t)));
      } else {
        Set(out, BoundValue::Type::kInteger, t, kAsInteger);
        out.integer = *n;
      }
    } else if (key == "$blob") {
      auto bytes = encoding::Base64Decode(t);
      if (!bytes) {
        result = Fail(fmt::format("invalid $blob: {}", bytes.error().Text()));
      } else {
        out.type = BoundValue::Type::kBlob;
        out.data = std::move(*bytes);
        out.placeholder = kPlain;
      }
    } else if (key == "$real") {
      if (!ValidReal(t)) {
        result = Fail(fmt::format("invalid $real {}", text::Quote(t)));
      } else {
        Set(out, BoundValue::Type::kText, t, kAsReal);
      }
    } else {
      result = Fail(fmt::format("unknown value tag {}", key));
    }
  });
  return result;
}

template <class V>
Status CellInto(const V& v, BoundValue& out) {
  switch (v.kind()) {
    case json::Kind::kString:
      Set(out, BoundValue::Type::kText, v.text(), kPlain);
      return Ok();
    case json::Kind::kNull:
      Set(out, BoundValue::Type::kNull, {}, kPlain);
      return Ok();
    case json::Kind::kBool:
      return Fail("boolean values are not supported");
    case json::Kind::kObject:
      return Tagged(v, out);
    case json::Kind::kArray:
      return Fail(fmt::format("plain numbers must be integers, got {}", CompactText(v)));
    case json::Kind::kNumber:
      break;
  }
  const std::string_view literal = v.text();
  if (!MatchesInteger(literal)) return Fail(fmt::format("plain numbers must be integers, got {}", literal));
  std::optional<int64_t> n = ToInt64(literal);
  if (!n) return Fail(fmt::format("plain integer {} is outside the int64 range; encode it as $int", literal));
  if (*n > kMaxSafeInteger || *n < -kMaxSafeInteger) {
    return Fail(fmt::format("plain integer {} is outside the JavaScript safe range; encode it as $int", literal));
  }
  Set(out, BoundValue::Type::kInteger, literal, kAsInteger);
  out.integer = *n;
  return Ok();
}

}  // namespace

Expected<BoundValue> archiveValue(const json::Value& v) {
  BoundValue out;
  if (Status s = CellInto(v, out); !s) return Fail(s.error());
  return out;
}

Status archiveValueInto(const json::View& v, BoundValue& out) { return CellInto(v, out); }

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


bool isJSONText(std::string_view text) {
  return IsJSONGrammar(text, json::ParseOptions{}.max_depth);
}

Expected<json::Value> decodeRowLine(std::string_view line) {
  auto v = json::Parse(line);
  if (!v) return Fail(v.error());
  if (v->is_null()) return json::Value::Object();
  if (Status s = json::RequireObject(*v, "row"); !s) return Fail(s.error());
  return std::move(*v);
}

}  // namespace plumtide::backup
