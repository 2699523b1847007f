// Helpers shared by the parts of the JSON module (value model, reader, numbers, writers).
// Internal to src/base: not for use elsewhere. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json.h"

namespace plumtide::json {
class View;
}

namespace plumtide::json::detail {

class Tape;

// Members of an object sorted by name, repeats reduced to their last value.
void SortMembers(const Value& obj, std::vector<const Member*>& sorted);

// Whether a name comes twice among an object's `n` member names, `next()` giving each in turn
// (called exactly n times). Up to 16 names, a name is compared only with the earlier ones of its
// length (lengths told apart modulo 64, which only lets a few more comparisons through); past
// that, through a hashed set.
template <class Next>
bool RepeatsAName(size_t n, Next&& next) {
  if (n < 2) return false;
  if (n <= 16) {
    std::array<std::string_view, 16> names;
    uint64_t lengths = 0;
    for (size_t k = 0; k < n; ++k) {
      names[k] = next();
      const uint64_t bit = uint64_t{1} << (names[k].size() & 63);
      if (lengths & bit) {
        for (size_t b = 0; b < k; ++b) {
          if (names[b] == names[k]) return true;
        }
      }
      lengths |= bit;
    }
    return false;
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    if (!seen.insert(next()).second) return true;
  }
  return false;
}

// The reader over Boost.JSON's tokenizer that the module began with. It decides every text that
// the tape refuses (see json_tape.h) and gives the errors.
Expected<Value> ParseReference(std::string_view text, const ParseOptions& options);

// The reader fills values in place; only it touches a value's fields directly.
struct ValueAccess {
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

// The canonical text of a value read into a json::Document, written at o from its tape: the
// bytes that WriteCanonical writes for its ToValue(), in at most CanonicalViewRoom bytes from o.
// nullptr, with `error` set as WriteCanonical sets it, at a number that does not fit a double.
size_t CanonicalViewRoom(const View& v);
char* WriteCanonicalView(const View& v, char* o, Error& error);

// The tape under a view, for the module's writers.
struct ViewAccess {
  static const Tape& TapeOf(const View& v);
  static uint32_t Index(const View& v);
};

// JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool ValidNumberLiteral(std::string_view s);

}  // namespace plumtide::json::detail
