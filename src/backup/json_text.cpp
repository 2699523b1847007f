#include "backup/json_text.h"

#include <bit>
#include <cctype>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace plumtide::backup {

namespace {

// Past the bytes of a string's text that the grammar has no rule for: all but the quote, the
// backslash and the controls, sixteen at a time where the processor can.
const char* SkipStringBytes(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i controls = _mm_set1_epi8(0x1f);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i care = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                      _mm_cmpeq_epi8(_mm_max_epu8(x, controls), controls));
    if (const int mask = _mm_movemask_epi8(care)) return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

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

  // Of a container that passed Text(), or is a part of a text that did: its parts in order,
  // f(name, value) for an object's members (the name as its quoted text), f(value) for an array's
  // elements, until an f that gives false.
  template <class F>
  void ForEachPart(bool members, F&& f) {
    at_ = 0;
    Space();
    ++at_;  // the opening character
    Space();
    while (at_ < s_.size() && s_[at_] != '}' && s_[at_] != ']') {
      std::string_view name;
      if (members) {
        const size_t from = at_;
        SkipString();
        name = s_.substr(from, at_ - from);
        Space();
        ++at_;  // ':'
        Space();
      }
      const size_t from = at_;
      SkipValue();
      const std::string_view value = s_.substr(from, at_ - from);
      bool go;
      if constexpr (std::is_invocable_r_v<bool, F, std::string_view, std::string_view>) {
        go = f(name, value);
      } else {
        go = f(value);
      }
      if (!go) return;
      Space();
      if (at_ < s_.size() && s_[at_] == ',') ++at_;
      Space();
    }
  }
  // Where Text() stopped.
  size_t at() const { return at_; }
  // Where set, Text() keeps here the members of a top-level object as it checks them, each one's
  // name (as its quoted text) and value, up to kKeptMembers of them; past that it keeps none and
  // sets too_many_members, and ForEachPart reads them again.
  static constexpr size_t kKeptMembers = 64;
  std::vector<std::pair<std::string_view, std::string_view>>* kept_members = nullptr;
  bool too_many_members = false;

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
    const bool keep = depth == 0 && members && kept_members;
    for (;;) {
      const size_t name_from = at_;
      size_t name_to = at_;
      if (members) {
        if (!String()) return false;
        name_to = at_;
        Space();
        if (!Take(':')) return false;
        Space();
      }
      const size_t value_from = at_;
      if (!Value(depth + 1)) return false;
      if (keep && !too_many_members) {
        if (kept_members->size() == kKeptMembers) {
          too_many_members = true;
          kept_members->clear();
        } else {
          kept_members->emplace_back(s_.substr(name_from, name_to - name_from),
                                     s_.substr(value_from, at_ - value_from));
        }
      }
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
      at_ = static_cast<size_t>(SkipStringBytes(s_.data() + at_, s_.data() + s_.size()) - s_.data());
      if (at_ == s_.size()) return false;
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
  // Of a text that passed the grammar, where nothing is checked again: past the string, or the
  // value, at the cursor.
  void SkipString() {
    ++at_;  // the opening quote
    for (;;) {
      at_ = static_cast<size_t>(SkipStringBytes(s_.data() + at_, s_.data() + s_.size()) - s_.data());
      if (s_[at_++] == '"') return;
      ++at_;  // the escaped character; a \u escape's digits pass as plain bytes
    }
  }
  void SkipValue() {
    const char c = s_[at_];
    if (c == '"') return SkipString();
    if (c != '{' && c != '[') {
      while (at_ < s_.size() && std::string_view(",]} \t\n\r").find(s_[at_]) == std::string_view::npos) ++at_;
      return;
    }
    size_t depth = 0;
    for (;;) {
      const char d = s_[at_];
      if (d == '"') {
        SkipString();
        continue;
      }
      ++at_;
      if (d == '{' || d == '[') {
        ++depth;
      } else if ((d == '}' || d == ']') && --depth == 0) {
        return;
      }
    }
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

bool IsJSONGrammar(std::string_view text, size_t max_depth) { return GrammarCursor(text, max_depth).Text(); }

bool ForEachMemberText(std::string_view text, size_t max_depth,
                       const std::function<bool(std::string_view, std::string_view)>& f, size_t* failed_at) {
  // The members are kept as the text is checked, so that a page of a few members is read once;
  // what is kept is bounded whatever the text holds.
  std::vector<std::pair<std::string_view, std::string_view>> members;
  GrammarCursor cursor(text, max_depth);
  cursor.kept_members = &members;
  if (!cursor.Text()) {
    if (failed_at) *failed_at = cursor.at();
    return false;
  }
  size_t first = 0;
  while (text[first] == ' ' || text[first] == '\t' || text[first] == '\n' || text[first] == '\r') ++first;
  if (text[first] != '{') {
    if (failed_at) *failed_at = text.size();
    return false;
  }
  if (cursor.too_many_members) {
    cursor.ForEachPart(true, f);
    return true;
  }
  for (const auto& [name, value] : members) {
    if (!f(name, value)) break;
  }
  return true;
}

void ForEachElementText(std::string_view array, const std::function<bool(std::string_view)>& f) {
  // A part of a checked text nests one level less deep than the text did.
  GrammarCursor cursor(array, static_cast<size_t>(-1));
  cursor.ForEachPart(false, f);
}

}  // namespace plumtide::backup
