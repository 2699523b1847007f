// Helpers shared by the parts of the JSON module (value model, reader, numbers, writers).
// Internal to src/base: not for use elsewhere. Pure functions, safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "base/json.h"

namespace plumtide::json::detail {

// Members of an object sorted by name, repeats reduced to their last value.
void SortMembers(const Value& obj, std::vector<const Member*>& sorted);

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

// JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool ValidNumberLiteral(std::string_view s);

}  // namespace plumtide::json::detail
