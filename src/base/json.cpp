#include "base/json.h"

#include "base/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

namespace plumtide::json {

// ---- Value ----------------------------------------------------------------------------------

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

Value Value::Number(std::string literal) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(literal);
  return v;
}

Value Value::Int(int64_t n) { return Number(std::to_string(n)); }
Value Value::Uint(uint64_t n) { return Number(std::to_string(n)); }

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array() {
  Value v;
  v.kind_ = Kind::kArray;
  return v;
}

Value Value::Object() {
  Value v;
  v.kind_ = Kind::kObject;
  return v;
}

size_t Value::size() const { return members_.size(); }

const Value& Value::operator[](size_t i) const { return members_[i].value; }

Value& Value::Push(Value v) {
  members_.push_back(Member{std::string(), std::move(v)});
  return members_.back().value;
}

const Value* Value::Find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

namespace {
bool EqualFold(std::string_view a, std::string_view b) { return text::EqualFoldASCII(a, b); }
}  // namespace

const Value* Value::FindFold(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key.size() == key.size() && EqualFold(it->key, key)) return &it->value;
  }
  return nullptr;
}

Value& Value::Set(std::string key, Value v) {
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  members_.push_back(Member{std::move(key), std::move(v)});
  return members_.back().value;
}

bool Value::Erase(std::string_view key) {
  auto before = members_.size();
  std::erase_if(members_, [&](const Member& m) { return m.key == key; });
  return members_.size() != before;
}

namespace {

// Members of an object sorted by name, repeats reduced to their last value. Members sit in one
// vector, so comparing addresses keeps equal names in their original order.
void SortMembers(const Value& obj, std::vector<const Member*>& sorted) {
  sorted.clear();
  sorted.reserve(obj.members().size());
  for (const Member& m : obj.members()) sorted.push_back(&m);
  auto less = [](const Member* a, const Member* b) {
    int c = a->key.compare(b->key);
    return c < 0 || (c == 0 && a < b);
  };
  if (!std::is_sorted(sorted.begin(), sorted.end(), less)) {
    std::sort(sorted.begin(), sorted.end(), less);
  }
  // Keep the last of each run of equal names.
  size_t out = 0;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i + 1 < sorted.size() && sorted[i + 1]->key == sorted[i]->key) continue;
    sorted[out++] = sorted[i];
  }
  sorted.resize(out);
}

std::vector<const Member*> SortedMembers(const Value& obj) {
  std::vector<const Member*> sorted;
  SortMembers(obj, sorted);
  return sorted;
}

}  // namespace

bool Equal(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.bool_value() == b.bool_value();
    case Kind::kNumber:
    case Kind::kString:
      return a.text() == b.text();
    case Kind::kArray:
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!Equal(a[i], b[i])) return false;
      }
      return true;
    case Kind::kObject: {
      auto x = SortedMembers(a), y = SortedMembers(b);
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (x[i]->key != y[i]->key || !Equal(x[i]->value, y[i]->value)) return false;
      }
      return true;
    }
  }
  return false;
}

// ---- UTF-8 ----------------------------------------------------------------------------------

namespace {

size_t Utf8SeqLen(std::string_view s, size_t i) { return text::RuneWidth(s, i); }

bool AllASCII(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t high = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    high |= word;
  }
  for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080ULL) == 0;
}

// Every byte that starts no valid sequence becomes U+FFFD.
std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = Utf8SeqLen(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace

// ---- Reading --------------------------------------------------------------------------------

// The reader fills values in place; only it touches a value's fields directly.
struct detail::ValueAccess {
  static void Scalar(Value& v, Kind kind) { v.kind_ = kind; }
  static void Bool(Value& v, bool b) {
    v.kind_ = Kind::kBool;
    v.bool_ = b;
  }
  static std::string& Text(Value& v, Kind kind) {
    v.kind_ = kind;
    return v.text_;
  }
  static void MarkFitsDouble(Value& v) { v.fits_double_ = true; }
};

namespace {

namespace bj = boost::json;
using Access = detail::ValueAccess;

// Builds the value model from the tokenizer's events. Every value is made in its final place on
// one stack of members (`slots_`): an object's member at its key, an array's element when it
// starts. When a container closes, its members are moved once from the stack into the
// container's own list, allocated at its final size.
class Builder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Value result;

  bool on_document_begin(bj::error_code&) {
    slots_.clear();
    open_.clear();
    slots_.emplace_back();  // the root
    return true;
  }
  bool on_document_end(bj::error_code&) {
    result = std::move(slots_.front().value);
    return true;
  }

  bool on_array_begin(bj::error_code&) {
    Slot();
    open_.push_back(Open{slots_.size() - 1, true});
    return true;
  }
  bool on_array_end(std::size_t n, bj::error_code&) {
    Value& v = Close(Kind::kArray);
    auto first = slots_.end() - static_cast<ptrdiff_t>(n);
    auto& members = v.members();
    members.reserve(n);
    std::move(first, slots_.end(), std::back_inserter(members));
    slots_.erase(first, slots_.end());
    return true;
  }
  bool on_object_begin(bj::error_code&) {
    Slot();
    open_.push_back(Open{slots_.size() - 1, false});
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code&) {
    Value& v = Close(Kind::kObject);
    auto first = slots_.end() - static_cast<ptrdiff_t>(n);
    auto& members = v.members();
    members.reserve(n);
    if (!HasRepeatedName(first, n)) {
      std::move(first, slots_.end(), std::back_inserter(members));
    } else {
      // A repeated name keeps its last value, placed last.
      std::unordered_map<std::string_view, size_t> last;
      last.reserve(n);
      size_t i = 0;
      for (auto it = first; it != slots_.end(); ++it, ++i) last[it->key] = i;
      i = 0;
      for (auto it = first; it != slots_.end(); ++it, ++i) {
        if (last[it->key] == i) members.push_back(std::move(*it));
      }
    }
    slots_.erase(first, slots_.end());
    return true;
  }

  bool on_string_part(std::string_view s, std::size_t, bj::error_code&) {
    buf_.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, bj::error_code&) {
    TakeText(Access::Text(Slot(), Kind::kString), s);
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, bj::error_code&) {
    buf_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, bj::error_code&) {
    slots_.emplace_back();
    TakeText(slots_.back().key, s);
    return true;
  }
  bool on_number_part(std::string_view s, bj::error_code&) {
    num_.append(s);
    return true;
  }
  bool on_int64(int64_t, std::string_view s, bj::error_code&) { return OnNumber(s, true); }
  bool on_uint64(uint64_t, std::string_view s, bj::error_code&) { return OnNumber(s, true); }
  // Finite doubles are checked exactly when written, since the tokenizer's conversion is not
  // always exact; only integers are known to fit here.
  bool on_double(double, std::string_view s, bj::error_code&) { return OnNumber(s, false); }
  bool on_bool(bool b, bj::error_code&) {
    Access::Bool(Slot(), b);
    return true;
  }
  bool on_null(bj::error_code&) {
    Access::Scalar(Slot(), Kind::kNull);
    return true;
  }
  bool on_comment_part(std::string_view, bj::error_code&) { return true; }
  bool on_comment(std::string_view, bj::error_code&) { return true; }

 private:
  struct Open {
    size_t slot;  // index of the container's own member in slots_
    bool is_array;
  };

  // Where the next value goes: a new element of an open array, else the member whose key was
  // just read (or the root).
  Value& Slot() {
    if (!open_.empty() && open_.back().is_array) slots_.emplace_back();
    return slots_.back().value;
  }

  Value& Close(Kind kind) {
    size_t slot = open_.back().slot;
    open_.pop_back();
    Value& v = slots_[slot].value;
    Access::Scalar(v, kind);
    return v;
  }

  static bool HasRepeatedName(std::vector<Member>::iterator first, size_t n) {
    if (n < 2) return false;
    if (n <= 16) {
      for (size_t i = 1; i < n; ++i) {
        for (size_t j = 0; j < i; ++j) {
          if (first[i].key == first[j].key) return true;
        }
      }
      return false;
    }
    std::unordered_set<std::string_view> seen;
    seen.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      if (!seen.insert(first[i].key).second) return true;
    }
    return false;
  }

  // The text of a string or key: the parts gathered so far and the last one; invalid UTF-8
  // becomes U+FFFD.
  void TakeText(std::string& out, std::string_view last) {
    if (buf_.empty()) {
      if (AllASCII(last)) {
        out.append(last.data(), last.size());  // `out` is empty: cheaper than assign
      } else {
        out = ReplaceInvalidUTF8(last);
      }
      return;
    }
    buf_.append(last);
    if (AllASCII(buf_)) {
      out.swap(buf_);
    } else {
      out = ReplaceInvalidUTF8(buf_);
    }
    buf_.clear();
  }

  bool OnNumber(std::string_view s, bool fits) {
    Value& v = Slot();
    std::string& text = Access::Text(v, Kind::kNumber);
    if (num_.empty()) {
      text.append(s.data(), s.size());
    } else {
      num_.append(s);
      text.swap(num_);
      num_.clear();
    }
    if (fits) Access::MarkFitsDouble(v);
    return true;
  }

  std::vector<Member> slots_;
  std::vector<Open> open_;
  std::string buf_;
  std::string num_;
};

struct ParseOutcome {
  Value value;
  size_t consumed = 0;
  Error err;
};

Error SyntaxError(const bj::error_code& ec, size_t offset, size_t max_depth) {
  if (ec == bj::error::incomplete) return NewError("unexpected end of JSON input");
  if (ec == bj::error::too_deep) {
    return NewError(fmt::format("json: nesting deeper than {} levels", max_depth));
  }
  return NewError(fmt::format("json: invalid JSON at offset {}: {}", offset, ec.message()));
}

ParseOutcome ParseOne(std::string_view text, const ParseOptions& options) {
  bj::parse_options opts;
  opts.max_depth = options.max_depth;
  opts.allow_invalid_utf8 = true;
  bj::basic_parser<Builder> parser(opts);
  bj::error_code ec;
  ParseOutcome out;
  out.consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (ec && ec != bj::error::extra_data) {
    out.err = SyntaxError(ec, out.consumed, options.max_depth);
    return out;
  }
  out.value = std::move(parser.handler().result);
  return out;
}

bool OnlySpace(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "boolean";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

Expected<Value> Parse(std::string_view text, const ParseOptions& options) {
  ParseOutcome first = ParseOne(text, options);
  if (first.err) return Fail(first.err);
  std::string_view rest = text.substr(first.consumed);
  if (OnlySpace(rest)) return std::move(first.value);
  // A second value: read it to say what it is.
  ParseOutcome second = ParseOne(rest, options);
  if (second.err) {
    if (second.err.Text().starts_with("json: invalid JSON at offset ")) {
      // Report the offset in the whole input.
      return Fail(SyntaxError(boost::json::error::syntax, first.consumed + second.consumed,
                              options.max_depth));
    }
    return Fail(second.err);
  }
  Kind k = second.value.kind();
  if (k == Kind::kObject || k == Kind::kNull) return Fail(kErrTrailingValue);
  return Fail(fmt::format("json: cannot read a trailing {} value", KindName(k)));
}

// ---- Numbers --------------------------------------------------------------------------------

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Checks JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool ValidNumberLiteral(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  if (s[i] == '0') {
    ++i;
  } else if (IsDigit(s[i])) {
    while (i < n && IsDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(s[i])) return false;
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !IsDigit(s[i])) return false;
    while (i < n && IsDigit(s[i])) ++i;
  }
  return i == n;
}

bool WholeLiteral(std::string_view s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (i >= s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<double> LiteralToDouble(std::string_view literal) {
  if (!ValidNumberLiteral(literal)) return std::nullopt;
  double d = 0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Out of range is either overflow (refused) or underflow (a value of zero).
    size_t i = literal[0] == '-' ? 1 : 0;
    long long int_digits = 0, lead_zeros_frac = 0;
    bool seen_nonzero = false, in_frac = false;
    long long exp = 0;
    for (; i < literal.size(); ++i) {
      char c = literal[i];
      if (c == '.') {
        in_frac = true;
      } else if (c == 'e' || c == 'E') {
        auto e = std::string_view(literal).substr(i + 1);
        if (!e.empty() && e[0] == '+') e.remove_prefix(1);
        long long v = 0;
        auto r = std::from_chars(e.data(), e.data() + e.size(), v);
        if (r.ec == std::errc::result_out_of_range) v = (e[0] == '-') ? -(1LL << 40) : (1LL << 40);
        exp = v;
        break;
      } else if (!in_frac) {
        if (c != '0' || seen_nonzero) {
          seen_nonzero = true;
          ++int_digits;
        }
      } else if (!seen_nonzero) {
        if (c == '0') {
          ++lead_zeros_frac;
        } else {
          seen_nonzero = true;
        }
      }
    }
    long long magnitude = int_digits > 0 ? int_digits + exp : exp - lead_zeros_frac;
    if (magnitude > 0) return std::nullopt;  // overflow
    return literal[0] == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc() || ptr != literal.data() + literal.size()) return std::nullopt;
  return d;
}

bool NumberFitsDouble(std::string_view literal) { return LiteralToDouble(literal).has_value(); }

std::optional<int64_t> LiteralToInt64(std::string_view literal) {
  if (!WholeLiteral(literal)) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (ec != std::errc() || ptr != literal.data() + literal.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> IntegerValueToInt64(std::string_view literal) {
  if (!ValidNumberLiteral(literal)) return std::nullopt;
  size_t i = 0;
  const bool negative = literal[0] == '-';
  if (negative) ++i;
  // The digits before and after the point as one mantissa; its scale comes from the fraction's
  // length and the exponent.
  std::string digits;
  int64_t scale = 0;
  for (; i < literal.size() && IsDigit(literal[i]); ++i) digits += literal[i];
  if (i < literal.size() && literal[i] == '.') {
    for (++i; i < literal.size() && IsDigit(literal[i]); ++i) {
      digits += literal[i];
      --scale;
    }
  }
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (literal[i] == '+' || literal[i] == '-') exp_negative = literal[i++] == '-';
    int64_t exp = 0;
    for (; i < literal.size(); ++i) {
      if (exp < 100000) exp = exp * 10 + (literal[i] - '0');  // far past any int64
    }
    scale += exp_negative ? -exp : exp;
  }
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty()) return 0;
  while (digits.back() == '0') {
    digits.pop_back();
    ++scale;
  }
  if (scale < 0) return std::nullopt;                                      // a fraction remains
  if (static_cast<int64_t>(digits.size()) + scale > 19) return std::nullopt;  // past int64
  digits.append(static_cast<size_t>(scale), '0');
  if (negative) digits.insert(0, "-");
  return LiteralToInt64(digits);
}

std::optional<uint64_t> LiteralToUint64(std::string_view literal) {
  if (!WholeLiteral(literal) || literal[0] == '-') return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (ec != std::errc() || ptr != literal.data() + literal.size()) return std::nullopt;
  return v;
}

// ---- Writing --------------------------------------------------------------------------------

namespace {

// Bytes that a quoted string cannot copy as they are: controls, the quote and backslash, the
// HTML-sensitive characters and every byte of a multi-byte sequence (checked one by one).
constexpr std::array<bool, 256> kNeedsCare = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}();

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  auto flush = [&](size_t i) {
    if (i > start) out.append(s.data() + start, i - start);
  };
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kNeedsCare[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = Utf8SeqLen(s, i);
      if (len == 0) {
        flush(i);
        out += "\\ufffd";
        start = ++i;
        continue;
      }
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
           static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        flush(i);
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        start = i;
        continue;
      }
      i += len;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The other controls and < > &.
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    start = ++i;
  }
  flush(n);
  out.push_back('"');
}

std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

namespace {

void WritePlain(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: out += "null"; break;
    case Kind::kBool: out += v.bool_value() ? "true" : "false"; break;
    case Kind::kNumber: out += v.text(); break;
    case Kind::kString: AppendQuoted(out, v.text()); break;
    case Kind::kArray:
      out.push_back('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(',');
        WritePlain(out, v[i]);
      }
      out.push_back(']');
      break;
    case Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : v.members()) {
        if (!first) out.push_back(',');
        first = false;
        AppendQuoted(out, m.key);
        out.push_back(':');
        WritePlain(out, m.value);
      }
      out.push_back('}');
      break;
    }
  }
}

void WriteIndentedTo(std::string& out, const Value& v, int depth) {
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (v.kind()) {
    case Kind::kArray:
      if (v.size() == 0) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(',');
        newline(depth + 1);
        WriteIndentedTo(out, v[i], depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    case Kind::kObject: {
      if (v.members().empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const Member& m : v.members()) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        AppendQuoted(out, m.key);
        out += ": ";
        WriteIndentedTo(out, m.value, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
    default:
      WritePlain(out, v);
  }
}

// `scratch` holds one sorted member list per open object level, reused across objects.
Error WriteCanonicalTo(std::string& out, const Value& v,
                       std::deque<std::vector<const Member*>>& scratch, size_t depth) {
  switch (v.kind()) {
    case Kind::kNumber:
      if (!v.fits_double_known() && !NumberFitsDouble(v.text())) {
        return NewError(fmt::format("invalid JSON number {}", Quoted(v.text())));
      }
      out += v.text();
      return Error();
    case Kind::kArray:
      out.push_back('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(',');
        if (Error e = WriteCanonicalTo(out, v[i], scratch, depth)) return e;
      }
      out.push_back(']');
      return Error();
    case Kind::kObject: {
      if (scratch.size() <= depth) scratch.resize(depth + 1);
      SortMembers(v, scratch[depth]);
      out.push_back('{');
      const auto& sorted = scratch[depth];
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (i) out.push_back(',');
        AppendQuoted(out, sorted[i]->key);
        out.push_back(':');
        if (Error e = WriteCanonicalTo(out, sorted[i]->value, scratch, depth + 1)) return e;
      }
      out.push_back('}');
      return Error();
    }
    default:
      WritePlain(out, v);
      return Error();
  }
}

}  // namespace

std::string WriteCompact(const Value& v) {
  std::string out;
  out.reserve(256);
  WritePlain(out, v);
  return out;
}

std::string WriteIndented(const Value& v) {
  std::string out;
  WriteIndentedTo(out, v, 0);
  out.push_back('\n');
  return out;
}

Expected<std::string> WriteCanonical(const Value& v, size_t size_hint) {
  std::string out;
  out.reserve(size_hint + size_hint / 8);  // escaping can make the text longer
  std::deque<std::vector<const Member*>> scratch;
  if (Error e = WriteCanonicalTo(out, v, scratch, 0)) return Fail(e);
  return out;
}

// ---- Writer ---------------------------------------------------------------------------------

void Writer::Newline() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (indent_) Newline();
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  stack_.push_back(Level{true});
  return *this;
}

Writer& Writer::EndObject() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ && !empty) Newline();
  out_.push_back('}');
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back(Level{false});
  return *this;
}

Writer& Writer::EndArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ && !empty) Newline();
  out_.push_back(']');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t n) {
  BeforeValue();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::Uint(uint64_t n) {
  BeforeValue();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Number(std::string_view literal) {
  BeforeValue();
  if (!ValidNumberLiteral(literal) && !error_) {
    error_ = NewError(fmt::format("json: invalid number literal {}", Quoted(literal)));
  }
  out_ += literal;
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  auto parsed = Parse(json);
  if (!parsed) {
    if (!error_) error_ = Wrap("json: invalid raw member", parsed.error());
    BeforeValue();
    out_ += "null";
    return *this;
  }
  return Value(*parsed);
}

Writer& Writer::Value(const json::Value& v) {
  BeforeValue();
  if (indent_) {
    WriteIndentedTo(out_, v, static_cast<int>(stack_.size()));
  } else {
    WritePlain(out_, v);
  }
  return *this;
}

Writer& Writer::StringList(const std::vector<std::string>& list) {
  BeginArray();
  for (const auto& s : list) String(s);
  return EndArray();
}

Writer& Writer::OptionalStringList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return Null();
  return StringList(*list);
}

Writer& Writer::StringMap(const std::map<std::string, std::string>& map) {
  BeginObject();
  for (const auto& [k, v] : map) Key(k).String(v);
  return EndObject();
}

Expected<std::string> Writer::Finish() {
  if (error_) return Fail(error_);
  std::string out = out_;
  if (indent_) out.push_back('\n');
  return out;
}

// ---- Reading records ------------------------------------------------------------------------

namespace {

Error TypeError(std::string_view name, std::string_view want, const Value& got) {
  return NewError(fmt::format("json: member {}: expected {}, got {}", Quoted(name), want,
                              KindName(got.kind())));
}

}  // namespace

Status RequireObject(const Value& v, std::string_view what) {
  if (v.is_object()) return Ok();
  return Fail(fmt::format("json: cannot read {} into {}", KindName(v.kind()), what));
}

Status ReadField(const Value& obj, std::string_view name, std::string& out) {
  const Value* v = obj.FindFold(name);
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(TypeError(name, "a string", *v));
  out = v->text();
  return Ok();
}

Status ReadField(const Value& obj, std::string_view name, bool& out) {
  const Value* v = obj.FindFold(name);
  if (!v || v->is_null()) return Ok();
  if (!v->is_bool()) return Fail(TypeError(name, "a boolean", *v));
  out = v->bool_value();
  return Ok();
}

Status ReadField(const Value& obj, std::string_view name, int64_t& out) {
  const Value* v = obj.FindFold(name);
  if (!v || v->is_null()) return Ok();
  if (!v->is_number()) return Fail(TypeError(name, "an integer", *v));
  auto n = LiteralToInt64(v->text());
  if (!n) {
    return Fail(fmt::format("json: member {}: {} is not a whole number in range", Quoted(name),
                            v->text()));
  }
  out = *n;
  return Ok();
}

Status ReadIntegerValue(const Value& obj, std::string_view name, int64_t& out) {
  const Value* v = obj.FindFold(name);
  if (!v || v->is_null()) return Ok();
  if (!v->is_number()) return Fail(TypeError(name, "an integer", *v));
  auto n = IntegerValueToInt64(v->text());
  if (!n) {
    return Fail(fmt::format("json: member {}: {} is not a whole number in range", Quoted(name),
                            v->text()));
  }
  out = *n;
  return Ok();
}

Status ReadField(const Value& obj, std::string_view name, int& out) {
  int64_t wide = out;
  if (auto st = ReadField(obj, name, wide); !st) return st;
  if (wide < INT32_MIN || wide > INT32_MAX) {
    return Fail(fmt::format("json: member {}: {} is out of range", Quoted(name), wide));
  }
  out = static_cast<int>(wide);
  return Ok();
}

Status ReadField(const Value& obj, std::string_view name, uint64_t& out) {
  const Value* v = obj.FindFold(name);
  if (!v || v->is_null()) return Ok();
  if (!v->is_number()) return Fail(TypeError(name, "an integer", *v));
  auto n = LiteralToUint64(v->text());
  if (!n) {
    return Fail(fmt::format("json: member {}: {} is not a whole number in range", Quoted(name),
                            v->text()));
  }
  out = *n;
  return Ok();
}

namespace {
Status ReadStringArray(const Value& v, std::string_view name, std::vector<std::string>& out) {
  if (!v.is_array()) return Fail(TypeError(name, "an array", v));
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const Member& m : v.members()) {
    if (!m.value.is_string()) return Fail(TypeError(name, "an array of strings", m.value));
    items.push_back(m.value.text());
  }
  out = std::move(items);
  return Ok();
}
}  // namespace

Status ReadField(const Value& obj, std::string_view name, std::vector<std::string>& out) {
  const Value* v = obj.FindFold(name);
  if (!v || v->is_null()) return Ok();
  return ReadStringArray(*v, name, out);
}

Status ReadField(const Value& obj, std::string_view name,
                 std::optional<std::vector<std::string>>& out) {
  const Value* v = obj.FindFold(name);
  if (!v) return Ok();
  if (v->is_null()) {
    out.reset();
    return Ok();
  }
  std::vector<std::string> items;
  if (auto st = ReadStringArray(*v, name, items); !st) return st;
  out = std::move(items);
  return Ok();
}

Status ReadField(const Value& obj, std::string_view name, std::map<std::string, std::string>& out) {
  const Value* v = obj.FindFold(name);
  if (!v || v->is_null()) return Ok();
  if (!v->is_object()) return Fail(TypeError(name, "an object", *v));
  std::map<std::string, std::string> m;
  for (const Member& member : v->members()) {
    if (!member.value.is_string()) return Fail(TypeError(name, "an object of strings", member.value));
    m[member.key] = member.value.text();
  }
  out = std::move(m);
  return Ok();
}

Status ReadField(const Value& obj, std::string_view name, Value& out) {
  const Value* v = obj.FindFold(name);
  if (!v) return Ok();
  out = *v;
  return Ok();
}

Status ReadRawField(const Value& obj, std::string_view name, std::string& out) {
  const Value* v = obj.FindFold(name);
  if (!v) return Ok();
  out = WriteCompact(*v);
  return Ok();
}

Status RejectUnknownMembers(const Value& obj, std::span<const std::string_view> known) {
  for (const Member& m : obj.members()) {
    bool found = std::any_of(known.begin(), known.end(),
                             [&](std::string_view k) { return EqualFold(k, m.key); });
    if (!found) return Fail(fmt::format("json: unknown field {}", Quoted(m.key)));
  }
  return Ok();
}

}  // namespace plumtide::json
