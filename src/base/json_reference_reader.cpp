#include "base/json.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "base/json_detail.h"
#include "base/text.h"

namespace plumtide::json {

// ---- UTF-8 ----------------------------------------------------------------------------------

namespace {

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
    size_t len = text::RuneWidth(s, i);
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

namespace {

namespace bj = boost::json;
using Access = detail::ValueAccess;

// Builds the value model from the tokenizer's events. Every value is made in its final place on
// one stack of members (`slots_`): an object's member at its key, an array's element when it
// starts. When a container closes, its members are moved once from the stack into the
// container's own list, allocated at its final size.
class ReferenceBuilder {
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
  bj::basic_parser<ReferenceBuilder> parser(opts);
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

Expected<Value> detail::ParseReference(std::string_view text, const ParseOptions& options) {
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

}  // namespace plumtide::json
