// The program's JSON: one value model, its reader and the writers.
// Numbers are kept as the literal text they were written in; objects keep their members' order
// (a name repeated in one object keeps its last value, placed last). Values are plain data:
// concurrent reads are safe, writes need the caller's lock. Nothing here depends on the locale.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace plumtide::json {

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

class Value;

struct Member;

namespace detail {
struct ValueAccess;  // the reader's in-place construction
}

class Value {
 public:
  Value() = default;  // null
  static Value Null();
  static Value Bool(bool b);
  // A number from its literal text; the text must be a valid JSON number literal.
  static Value Number(std::string literal);
  static Value Int(int64_t n);
  static Value Uint(uint64_t n);
  static Value String(std::string s);
  static Value Array();
  static Value Object();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  bool bool_value() const { return bool_; }
  // Set by the reader for numbers it knows to fit a double; saves the writer's check.
  bool fits_double_known() const { return fits_double_; }
  void MarkFitsDouble() { fits_double_ = true; }
  // The string of a string, the literal of a number.
  const std::string& text() const { return text_; }

  // Arrays and objects. For arrays every member's key is empty.
  size_t size() const;
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }
  const Value& operator[](size_t i) const;
  Value& Push(Value v);

  // Objects. Find: exact name; FindFold: name without regard to ASCII letter case, last match.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  const Value* FindFold(std::string_view key) const;
  // Replaces the member's value in place, or appends it.
  Value& Set(std::string key, Value v);
  bool Erase(std::string_view key);

 private:
  friend struct detail::ValueAccess;

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  bool fits_double_ = false;
  std::string text_;
  std::vector<Member> members_;
};

struct Member {
  // Constructors of its own, so that a vector of members made to a size (as the reader makes
  // them) constructs each in place instead of clearing its bytes first and then constructing it.
  Member() {}
  Member(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}

  std::string key;
  Value value;
};

// Defined here, where Member is complete (clang instantiates the member vector eagerly).
inline Value Value::Null() { return Value(); }

// Structural equality: numbers by literal text, objects as unordered sets of members.
bool Equal(const Value& a, const Value& b);

inline const Error kErrTrailingValue = NewError("trailing JSON value");

struct ParseOptions {
  size_t max_depth = 1000;
};

// Reads exactly one JSON value. Whitespace may follow; a second value fails (an object or null
// with kErrTrailingValue, anything else with the reader's error). Invalid UTF-8 in strings
// becomes U+FFFD.
Expected<Value> Parse(std::string_view text, const ParseOptions& options = {});

// True when `literal` is a JSON number whose value fits a double (underflow allowed).
bool NumberFitsDouble(std::string_view literal);
// Whole-number literals only (no fraction or exponent), in range.
std::optional<int64_t> LiteralToInt64(std::string_view literal);
std::optional<uint64_t> LiteralToUint64(std::string_view literal);
// Any literal whose value is a whole number in range ("1000", "1e3", "1000.0", "1.5e3"), as that
// integer: how JSON Schema counts an integer.
std::optional<int64_t> IntegerValueToInt64(std::string_view literal);
std::optional<double> LiteralToDouble(std::string_view literal);

// Appends s as a JSON string: HTML-safe escaping, U+2028/U+2029 escaped, invalid UTF-8 -> U+FFFD.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quoted(std::string_view s);

// Writers. Compact: no whitespace, members in their order. Indented: two spaces, final newline.
std::string WriteCompact(const Value& v);
std::string WriteIndented(const Value& v);
// Canonical: members sorted by the bytes of their names (repeats keep the last), no whitespace,
// every number checked with NumberFitsDouble ("invalid JSON number %q" otherwise).
// size_hint reserves the output buffer (the input's size is a good guess).
Expected<std::string> WriteCanonical(const Value& v, size_t size_hint = 256);
// Parse, then WriteCanonical, without building the value: the same text and the same errors.
Expected<std::string> Canonicalize(std::string_view text, const ParseOptions& options = {});

// Streaming writer for records. Values are written in the order of the calls; the indented form
// matches WriteIndented. Raw() copies a JSON text unchanged after checking that it parses.
class Writer {
 public:
  explicit Writer(bool indent = false) : indent_(indent) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t n);
  Writer& Uint(uint64_t n);
  Writer& Bool(bool b);
  Writer& Null();
  Writer& Number(std::string_view literal);
  Writer& Raw(std::string_view json);  // an empty text or one that does not parse sets error()
  Writer& Value(const json::Value& v);
  Writer& StringList(const std::vector<std::string>& list);
  Writer& OptionalStringList(const std::optional<std::vector<std::string>>& list);  // null when absent
  Writer& StringMap(const std::map<std::string, std::string>& map);  // keys in byte order

  // The text so far (a final newline is added by Finish in indented mode).
  Expected<std::string> Finish();
  const Error& error() const { return error_; }

 private:
  void BeforeValue();
  void Newline();

  std::string out_;
  bool indent_;
  struct Level {
    bool is_object;
    bool empty = true;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
  Error error_;
};

// --- Reading records -------------------------------------------------------------------------
// Member names are matched without regard to case, the last matching member wins, unknown
// members are ignored, and integers must be whole literals in range. JSON null leaves the field
// unchanged. The errors name the member.

Status ReadField(const Value& obj, std::string_view name, std::string& out);
Status ReadField(const Value& obj, std::string_view name, bool& out);
Status ReadField(const Value& obj, std::string_view name, int64_t& out);
Status ReadField(const Value& obj, std::string_view name, int& out);
// Like the int64_t reader, but any literal with an integer value is taken (1e3 reads as 1000).
Status ReadIntegerValue(const Value& obj, std::string_view name, int64_t& out);
Status ReadField(const Value& obj, std::string_view name, uint64_t& out);
Status ReadField(const Value& obj, std::string_view name, std::vector<std::string>& out);
Status ReadField(const Value& obj, std::string_view name,
                 std::optional<std::vector<std::string>>& out);
Status ReadField(const Value& obj, std::string_view name, std::map<std::string, std::string>& out);
// Any value, copied.
Status ReadField(const Value& obj, std::string_view name, Value& out);
// Present (also null) -> the compact text of the value; absent -> left unchanged.
Status ReadRawField(const Value& obj, std::string_view name, std::string& out);

// For the strict reader: fails with "json: unknown field %q" for a member not in `known`
// (compared without regard to case).
Status RejectUnknownMembers(const Value& obj, std::span<const std::string_view> known);

// Fails unless v is an object: "json: cannot read <kind> into an object" style text.
Status RequireObject(const Value& v, std::string_view what);
std::string_view KindName(Kind k);

}  // namespace plumtide::json
