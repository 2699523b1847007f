// The cell encoding of table rows: JSON strings, null, safe plain integers and the tagged forms
// "$int", "$real" and "$blob".
#include <re2/re2.h>

#include <fmt/format.h>

#include <cctype>
#include <charconv>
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

// A decimal floating-point text in the form the bot takes back ("inf" and "nan" are not);
// values too large or too small for a double are accepted.
bool ValidReal(std::string_view s) {
  static const RE2 re(R"(^[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?$)");
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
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

namespace {

// A cursor over a text that is checked against the JSON grammar and nothing more.
class GrammarCursor {
 public:
  GrammarCursor(std::string_view text, size_t max_depth) : s_(text), max_depth_(max_depth) {}

  bool Text() {
    Space();
    if (!Value(0)) return false;
    Space();
    return at_ == s_.size();
  }

 private:
  bool Value(size_t depth) {
    if (at_ == s_.size()) return false;
    switch (s_[at_]) {
      case '{': return Container(depth, '}', true);
      case '[': return Container(depth, ']', false);
      case '"': return String();
      case 't': return Word("true");
      case 'f': return Word("false");
      case 'n': return Word("null");
      default: return Number();
    }
  }
  // An object (members "name": value) or an array, its opening character at the cursor.
  bool Container(size_t depth, char close, bool members) {
    if (depth + 1 > max_depth_) return false;
    ++at_;
    Space();
    if (Take(close)) return true;
    for (;;) {
      if (members) {
        if (!String()) return false;
        Space();
        if (!Take(':')) return false;
        Space();
      }
      if (!Value(depth + 1)) return false;
      Space();
      if (Take(close)) return true;
      if (!Take(',')) return false;
      Space();
    }
  }
  // Any escape of the grammar passes, a lone surrogate's "\uD83D" too: RFC 8259 admits it.
  bool String() {
    if (!Take('"')) return false;
    while (at_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (at_ == s_.size()) return false;
      const char e = s_[at_++];
      if (e == 'u') {
        for (int i = 0; i < 4; ++i) {
          if (at_ == s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[at_++]))) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  bool Number() {
    Take('-');
    if (Take('0')) {
    } else if (!Digits()) {
      return false;
    }
    if (Take('.') && !Digits()) return false;
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (!Digits()) return false;
    }
    return true;
  }
  bool Digits() {
    const size_t from = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    return at_ > from;
  }
  bool Word(std::string_view w) {
    if (s_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  bool Take(char c) {
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void Space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }

  std::string_view s_;
  size_t max_depth_;
  size_t at_ = 0;
};

}  // namespace

bool isJSONText(std::string_view text) {
  return GrammarCursor(text, json::ParseOptions{}.max_depth).Text();
}

Expected<json::Value> decodeRowLine(std::string_view line) {
  auto v = json::Parse(line);
  if (!v) return Fail(v.error());
  if (v->is_null()) return json::Value::Object();
  if (Status s = json::RequireObject(*v, "row"); !s) return Fail(s.error());
  return std::move(*v);
}

}  // namespace plumtide::backup
