/*
 * Compiles JSON Schema documents into graphs of nodes and checks JSON values against them. The
 * compiler stores documents by identifier; compiling one lets Builder turn it into nodes,
 * resolving references inside that document, and then Prepare derives the lookup data that Checker
 * reads. Validation asks Checker for a quick yes or no and runs Evaluator, which builds the tree
 * of failures with both JSON Pointers, only after a refusal. Explaining goes straight to
 * Evaluator. A keyword that Builder does not know is a compile error, so a schema is not applied
 * in part.
 */
#include "config/jsonschema.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json_pointer.h"
#include "base/json_spliced.h"
#include "base/json_view.h"
#include "base/text.h"

namespace plumtide::config::jsonschema {
namespace {

constexpr std::string_view kDraft = "https://json-schema.org/draft/2020-12/schema";

// An exact decimal: value = digits * 10^exponent, digits without leading or trailing zeros
// (empty digits is zero). Exponents are saturated far beyond any double, so a huge exponent
// compares correctly without being expanded.
struct Decimal {
  bool negative = false;
  std::string digits;
  int64_t exponent = 0;

  bool IsZero() const { return digits.empty(); }
  bool IsInteger() const { return IsZero() || exponent >= 0; }
};

// Large enough to dwarf double exponents, yet small enough that the sums of exponent and digit
// count below stay far inside int64_t.
constexpr int64_t kExponentLimit = int64_t{1} << 40;

// Gathers the digits without the point, then trims zeros and moves their count into the exponent.
// For "12.50e1" the mantissa is "1250" with two fraction digits; trimming gives "125" and the
// exponent is 1 - 2 + 1 = 0, so the value is 125. Text that is not wholly a number gives none.
std::optional<Decimal> ParseDecimal(std::string_view lit) {
  Decimal d;
  size_t i = 0;
  if (i < lit.size() && lit[i] == '-') {
    d.negative = true;
    ++i;
  }
  std::string mantissa;
  int64_t frac_digits = 0;
  size_t start = i;
  while (i < lit.size() && lit[i] >= '0' && lit[i] <= '9') mantissa.push_back(lit[i++]);
  if (i == start) return std::nullopt;
  if (i < lit.size() && lit[i] == '.') {
    ++i;
    size_t fs = i;
    while (i < lit.size() && lit[i] >= '0' && lit[i] <= '9') {
      mantissa.push_back(lit[i++]);
      ++frac_digits;
    }
    if (i == fs) return std::nullopt;
  }
  int64_t exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) eneg = lit[i++] == '-';
    size_t es = i;
    while (i < lit.size() && lit[i] >= '0' && lit[i] <= '9') {
      // Stops growing once the limit is reached. The last step can pass it by a factor of ten at
      // most, so it cannot overflow, and the remaining digits are still consumed.
      if (exp < kExponentLimit) exp = exp * 10 + (lit[i] - '0');
      ++i;
    }
    if (i == es) return std::nullopt;
    if (eneg) exp = -exp;
  }
  if (i != lit.size()) return std::nullopt;
  size_t first = mantissa.find_first_not_of('0');
  // "0", "-0" and "0e5" all end as the same value, which makes them equal and lets each count as
  // an integer.
  if (first == std::string::npos) return Decimal{};  // zero, sign dropped
  size_t last = mantissa.find_last_not_of('0');
  d.digits = mantissa.substr(first, last - first + 1);
  d.exponent = exp - frac_digits + static_cast<int64_t>(mantissa.size() - 1 - last);
  return d;
}

// -1, 0 or 1 as a < b, a == b, a > b.
int CompareDecimal(const Decimal& a, const Decimal& b) {
  auto sign = [](const Decimal& d) { return d.IsZero() ? 0 : (d.negative ? -1 : 1); };
  int sa = sign(a), sb = sign(b);
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  // Same sign: compare magnitudes, then flip for negatives.
  int mag;
  // The first digit is not zero, so this sum is the place of the decimal point and decides most
  // comparisons alone: 99 gives 2 and 100 (digits "1", exponent 2) gives 3.
  int64_t ea = a.exponent + static_cast<int64_t>(a.digits.size());
  int64_t eb = b.exponent + static_cast<int64_t>(b.digits.size());
  if (ea != eb) {
    mag = ea < eb ? -1 : 1;
  } else {
    size_t n = std::max(a.digits.size(), b.digits.size());
    mag = 0;
    // The shorter digit string is read as if padded with zeros: 120 is "12" and 123 is "123", so
    // the third step compares '0' with '3' and finds 120 smaller.
    for (size_t k = 0; k < n && mag == 0; ++k) {
      char ca = k < a.digits.size() ? a.digits[k] : '0';
      char cb = k < b.digits.size() ? b.digits[k] : '0';
      if (ca != cb) mag = ca < cb ? -1 : 1;
    }
  }
  return sa < 0 ? -mag : mag;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long,
// counts as one.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool HasMember(const json::Value& v, std::string_view name) { return v.Find(name) != nullptr; }
bool HasMember(const json::View& v, std::string_view name) { return v.Find(name).has_value(); }
bool HasMember(const json::Spliced& v, std::string_view name) { return v.Find(name).has_value(); }

// JSON equality as the draft defines it: numbers by mathematical value, objects regardless of
// member order. `a` is the schema's value, `b` the instance's.
template <class V>
bool JSONEqual(const json::Value& a, const V& b) {
  // Integers and decimals share the number kind, so 1 and 1.0 still reach the numeric comparison.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::kNull:
      return true;
    case json::Kind::kBool:
      return a.bool_value() == b.bool_value();
    case json::Kind::kString:
      return std::string_view(a.text()) == std::string_view(b.text());
    case json::Kind::kNumber: {
      auto da = ParseDecimal(a.text()), db = ParseDecimal(b.text());
      // A literal that cannot be parsed equals nothing, not even the same text.
      return da && db && CompareDecimal(*da, *db) == 0;
    }
    case json::Kind::kArray: {
      // The equal sizes keep a[i] in range in the walk below. After a first mismatch the index
      // stops moving, which does no harm because the result stays false.
      if (a.size() != b.size()) return false;
      size_t i = 0;
      bool equal = true;
      json::ForEachElement(b, [&](const auto& e) { equal = equal && JSONEqual(a[i++], e); });
      return equal;
    }
    case json::Kind::kObject: {
      // Both sides hold each name once: equal counts and every member of `a` matched in `b`.
      size_t n = 0;
      bool equal = true;
      json::ForEachMember(b, [&](std::string_view name, const auto& value) {
        ++n;
        const json::Value* mine = a.Find(name);
        equal = equal && mine && JSONEqual(*mine, value);
      });
      return equal && n == a.size();
    }
  }
  return false;
}

// One bit for each type name, so a list of types fits one byte and 0 is left free to mean no
// restriction. The bit order must match kNames in TypeNames.
enum TypeBit : uint8_t {
  kTypeNull = 1,
  kTypeBoolean = 2,
  kTypeInteger = 4,
  kTypeNumber = 8,
  kTypeString = 16,
  kTypeArray = 32,
  kTypeObject = 64,
};

std::optional<uint8_t> TypeBitOf(std::string_view name) {
  if (name == "null") return kTypeNull;
  if (name == "boolean") return kTypeBoolean;
  if (name == "integer") return kTypeInteger;
  if (name == "number") return kTypeNumber;
  if (name == "string") return kTypeString;
  if (name == "array") return kTypeArray;
  if (name == "object") return kTypeObject;
  return std::nullopt;
}

// Spells a mask for a message: 17, the bits for null and string, gives "null or string".
std::string TypeNames(uint8_t mask) {
  static constexpr std::string_view kNames[] = {"null",   "boolean", "integer", "number",
                                                "string", "array",   "object"};
  std::string out;
  for (int i = 0; i < 7; ++i) {
    if (mask & (1 << i)) {
      if (!out.empty()) out += " or ";
      out += kNames[i];
    }
  }
  return out;
}

// The path to the instance being checked, as a chain on the stack; it is turned into a JSON
// Pointer only when a failure is recorded, so valid documents allocate nothing for it.
struct Path {
  const Path* parent;
  std::string_view key;  // member name, or empty with index set
  size_t index;
  bool is_index;

  std::string Pointer() const {
    std::vector<const Path*> chain;
    // The link without a parent is the root and adds no segment, so the whole instance has the
    // empty pointer.
    for (const Path* p = this; p && p->parent; p = p->parent) chain.push_back(p);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      out += '/';
      if ((*it)->is_index) {
        out += std::to_string((*it)->index);
      } else {
        out += json::EscapePointerSegment((*it)->key);
      }
    }
    return out;
  }
};

// The schema-side path of an evaluation, built into a JSON Pointer only for failures. Each link
// adds "/<step>" and, for a property, "/<name>" (escaped).
struct KeywordPath {
  const KeywordPath* parent;
  std::string_view step;
  std::string_view name;
  bool has_name = false;

  std::string Pointer() const;
};

// A literal of at most 18 digits without fraction or exponent, as an integer.
std::optional<int64_t> SmallInt(std::string_view lit) {
  const char* p = lit.data();
  const char* const end = p + lit.size();
  const bool neg = p != end && *p == '-';
  p += neg;
  if (p == end || end - p > 18) return std::nullopt;
  int64_t n = 0;
  for (; p != end; ++p) {
    // Characters below '0' wrap round to large unsigned values, so the one comparison with 9
    // rejects both sides.
    const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (d > 9) return std::nullopt;
    n = n * 10 + d;
  }
  return neg ? -n : n;
}

}  // namespace

namespace {
// Walks up to the root link, then writes the steps from the root down, for example
// "/properties/port/minimum" for a bound on the member "port".
std::string KeywordPath::Pointer() const {
  std::vector<const KeywordPath*> chain;
  for (const KeywordPath* p = this; p && p->parent; p = p->parent) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out += '/';
    out += (*it)->step;
    if ((*it)->has_name) {
      out += '/';
      out += json::EscapePointerSegment((*it)->name);
    }
  }
  return out;
}
}  // namespace

// One compiled schema or subschema. The Node pointers do not own their targets: the schema's node
// list owns every node, so references may share nodes and form cycles.
struct Schema::Node {
  std::string location;  // JSON Pointer of this schema inside its document
  bool is_bool = false;
  bool bool_value = true;
  uint8_t types = 0;  // 0: any type
  const Node* ref = nullptr;
  // In schema order. A property's position here is also its position in `keys` and its bit in
  // `required_bits`.
  std::vector<std::pair<std::string, const Node*>> properties;
  std::vector<std::string> required;
  const Node* items = nullptr;
  const Node* additional = nullptr;
  std::optional<json::Value> const_value;
  // An empty list differs from an absent one: it is still a keyword, and no value satisfies it.
  std::optional<std::vector<json::Value>> enum_values;
  std::optional<Decimal> minimum, maximum;
  std::optional<int64_t> minimum_int, maximum_int;  // the same bounds when they are small integers
  std::optional<uint64_t> min_items, max_items, min_length, max_length;
  std::unique_ptr<RE2> pattern;

  // Made from the above once compiled, for the check without failures (see Checker): each
  // property's name with its first bytes as a word, and the required names by the bits of the
  // properties they name (those that name none are listed apart).
  struct Key {
    // Views the string inside `properties`, so that list must not change after Prepare has run.
    std::string_view name;
    uint64_t head;  // the first eight bytes (see Head)
    uint64_t tail;  // the last eight bytes of a name of nine to sixteen
    const Node* node;
  };
  std::vector<Key> keys;
  // Bit i stands for properties[i], for the first 64 properties only.
  uint64_t required_bits = 0;
  std::vector<std::string_view> required_elsewhere;
};

Schema::Schema() = default;
// Defined here because destroying the owned nodes needs the complete Node type.
Schema::~Schema() = default;

namespace {

using Node = Schema::Node;

// `small`: the number's value when it is a small whole literal (see SmallInt).
template <class V>
bool TypeMatches(uint8_t types, const V& v, const std::optional<int64_t>& small) {
  switch (v.kind()) {
    case json::Kind::kNull:
      return types & kTypeNull;
    case json::Kind::kBool:
      return types & kTypeBoolean;
    case json::Kind::kString:
      return types & kTypeString;
    case json::Kind::kArray:
      return types & kTypeArray;
    case json::Kind::kObject:
      return types & kTypeObject;
    case json::Kind::kNumber: {
      if (!(types & (kTypeNumber | kTypeInteger))) return false;
      // A small whole literal is both an integer and a number, so either bit accepts it without
      // further parsing.
      if (small) return true;
      // A literal beyond double range cannot be read by the bot: it is no number at all here.
      if (!json::NumberFitsDouble(v.text())) return false;
      if (types & kTypeNumber) return true;
      if (types & kTypeInteger) {
        // Integer is judged by value and not by spelling: 1.0 and 1e2 pass, 1.5 does not.
        auto d = ParseDecimal(v.text());
        return d && d->IsInteger();
      }
      return false;
    }
  }
  return false;
}

// Whether a number lies below the node's minimum and above its maximum: compared as integers
// when the literal and the bounds are small whole numbers, else as exact decimals.
std::pair<bool, bool> OutOfBounds(const Node& node, std::string_view literal, const std::optional<int64_t>& small) {
  // The fast path needs an integer form for every bound that is present. A minimum of 1.5, or one
  // written as 1.0, has none and sends the comparison to exact decimals.
  if (small && (!node.minimum || node.minimum_int) && (!node.maximum || node.maximum_int)) {
    return {node.minimum_int && *small < *node.minimum_int, node.maximum_int && *small > *node.maximum_int};
  }
  auto d = ParseDecimal(literal);
  // A literal that does not parse is reported as within the bounds; the type keyword is the one
  // that can refuse it.
  if (!d) return {false, false};
  return {node.minimum && CompareDecimal(*d, *node.minimum) < 0, node.maximum && CompareDecimal(*d, *node.maximum) > 0};
}

template <class V>
std::string_view InstanceKind(const V& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      return "null";
    case json::Kind::kBool:
      return "boolean";
    case json::Kind::kNumber:
      return "number";
    case json::Kind::kString:
      return "string";
    case json::Kind::kArray:
      return "array";
    case json::Kind::kObject:
      return "object";
  }
  return "value";
}

// Applies all keywords of a node instead of stopping at the first failure, and nests the failures
// of subschemas as causes. The result is a tree whose leaves are the broken keywords.
class Evaluator {
 public:
  // Returns the failure of `node` on `v` (a json::Value or a json::View), if any.
  template <class V>
  std::optional<Failure> Eval(const Node& node, const V& v, const Path& path, const KeywordPath& kw) {
    std::vector<Failure> causes;
    // Both pointers are made here, at the moment of a failure. Nothing is built for keywords that
    // hold.
    auto leaf = [&](std::string_view keyword, std::string message) {
      KeywordPath at{&kw, keyword, {}};
      causes.push_back(Failure{path.Pointer(), at.Pointer(), std::move(message), {}});
    };
    if (node.is_bool) {
      if (node.bool_value) return std::nullopt;
      return Failure{path.Pointer(), kw.Pointer(), "false schema allows nothing", {}};
    }
    // A reference does not replace its neighbours: the keywords beside "$ref" are applied as well,
    // and the target's failure becomes one cause among theirs.
    if (node.ref) {
      KeywordPath ref{&kw, "$ref", {}};
      if (auto f = Eval(*node.ref, v, path, ref)) causes.push_back(std::move(*f));
    }
    std::optional<int64_t> small;
    if (v.is_number()) small = SmallInt(v.text());
    // A wrong type does not end the evaluation. The keywords below test the kind themselves, so a
    // string given for a number is not also reported against "minimum".
    if (node.types && !TypeMatches(node.types, v, small)) {
      leaf("type", fmt::format("expected {}, got {}", TypeNames(node.types),
                               v.is_number() && !json::NumberFitsDouble(v.text())
                                   ? std::string_view("an out-of-range number")
                                   : InstanceKind(v)));
    }
    if (node.const_value && !JSONEqual(*node.const_value, v)) {
      leaf("const", fmt::format("value must be {}", json::WriteCompact(*node.const_value)));
    }
    if (node.enum_values) {
      bool found = std::any_of(node.enum_values->begin(), node.enum_values->end(),
                               [&](const json::Value& e) { return JSONEqual(e, v); });
      if (!found) leaf("enum", "value is not one of the allowed values");
    }
    if (v.is_number() && (node.minimum || node.maximum)) {
      auto [below, above] = OutOfBounds(node, v.text(), small);
      if (below) leaf("minimum", fmt::format("{} is less than the minimum", v.text()));
      if (above) leaf("maximum", fmt::format("{} is greater than the maximum", v.text()));
    }
    if (v.is_string()) {
      if (node.min_length || node.max_length) {
        size_t n = CodePoints(v.text());
        if (node.min_length && n < *node.min_length) {
          leaf("minLength", fmt::format("length {} is less than {}", n, *node.min_length));
        }
        if (node.max_length && n > *node.max_length) {
          leaf("maxLength", fmt::format("length {} is greater than {}", n, *node.max_length));
        }
      }
      // The pattern may match anywhere in the text; only its own anchors tie it to the start or
      // the end.
      if (node.pattern && !RE2::PartialMatch(v.text(), *node.pattern)) {
        leaf("pattern", fmt::format("does not match {}", text::Quote(node.pattern->pattern())));
      }
    }
    if (v.is_array()) {
      if (node.min_items && v.size() < *node.min_items) {
        leaf("minItems", fmt::format("{} items, at least {} needed", v.size(), *node.min_items));
      }
      if (node.max_items && v.size() > *node.max_items) {
        leaf("maxItems", fmt::format("{} items, at most {} allowed", v.size(), *node.max_items));
      }
      if (node.items) {
        size_t i = 0;
        json::ForEachElement(v, [&](const auto& element) {
          // The index advances for each element visited, so a failure in the third one is located
          // under "/2".
          Path child{&path, {}, i++, true};
          KeywordPath items{&kw, "items", {}};
          if (auto f = Eval(*node.items, element, child, items)) causes.push_back(std::move(*f));
        });
      }
    }
    if (v.is_object()) {
      // Presence is enough here: a member holding null satisfies "required", and its value is
      // judged by its own subschema.
      for (const std::string& name : node.required) {
        if (!HasMember(v, name)) leaf("required", fmt::format("missing member {}", text::Quote(name)));
      }
      if (!node.properties.empty() || node.additional) {
        // A repeated name counts once, with its last value, as the reader keeps it.
        json::ForEachMember(v, [&](std::string_view key, const auto& value) {
          Path child{&path, key, 0, false};
          const Node* sub = nullptr;
          KeywordPath sub_kw{&kw, "properties", key, true};
          for (const auto& [name, prop] : node.properties) {
            if (name == key) {
              sub = prop;
              break;
            }
          }
          // Used only for names that "properties" does not list. With "additionalProperties":
          // false, each unlisted member fails as a false schema at its own location.
          if (!sub && node.additional) {
            sub = node.additional;
            sub_kw = KeywordPath{&kw, "additionalProperties", {}};
          }
          // A member that neither keyword covers is accepted without a look at its value.
          if (!sub) return;
          if (auto f = Eval(*sub, value, child, sub_kw)) causes.push_back(std::move(*f));
        });
      }
    }
    // Having no causes is the one sign of success, so each keyword above must record a cause when
    // it fails.
    if (causes.empty()) return std::nullopt;
    return Failure{path.Pointer(), kw.Pointer(), "validation failed", std::move(causes)};
  }
};

// The first bytes of a name (at most eight) as a word, the rest zero: names of one length are
// told apart by it before their bytes are compared.
uint64_t Head(std::string_view s) {
  uint64_t w = 0;
  if (s.size() >= 8) {
    std::memcpy(&w, s.data(), 8);
    return w;
  }
  for (size_t i = 0; i < s.size(); ++i) w |= uint64_t{static_cast<unsigned char>(s[i])} << (8 * i);
  return w;
}

// Overlaps the head for names shorter than sixteen: of ten bytes the head covers 0 to 7 and the
// tail 2 to 9. Other lengths give 0 and are not compared by it.
uint64_t Tail(std::string_view s) {
  uint64_t w = 0;
  if (s.size() > 8 && s.size() <= 16) std::memcpy(&w, s.data() + s.size() - 8, 8);
  return w;
}

// Two words settle names of up to sixteen bytes without touching the stored string; longer ones
// compare what follows the head. The length test is needed because "a" and "a" with a trailing
// zero byte have the same head.
bool SameName(const Schema::Node::Key& k, std::string_view key, uint64_t head) {
  if (k.head != head || k.name.size() != key.size()) return false;
  if (key.size() <= 8) return true;
  if (key.size() <= 16) return k.tail == Tail(key);
  return std::memcmp(k.name.data() + 8, key.data() + 8, key.size() - 8) == 0;
}

// Members as the checker reads them: a json::Value's all, and a view's as written, a repeated
// name each time. Eval sees only the last member of a repeated name in a view, so the checker
// judges no less than Eval does: what it passes, Eval passes; what it refuses goes to Eval.
template <class F>
void ForEachCheckedMember(const json::Value& v, F&& f) {
  json::ForEachMember(v, f);
}
template <class F>
void ForEachCheckedMember(const json::View& v, F&& f) {
  v.ForEachWrittenMember(f);
}
// Of a spliced value, its own members are a json::Value's; its parts go as what they are.
template <class F>
void ForEachCheckedMember(const json::Spliced& v, F&& f) {
  json::ForEachMember(v, f);
}

// Whether `v` satisfies `node`: Evaluator::Eval's verdict (no failure at all) without making
// failures or paths, stopping at the first keyword that does not hold. Schema::Validate asks it
// first and leaves the deciding and explaining of an instance it refuses to Eval. Each keyword
// is judged by the same rule as in Eval; only the order of the work differs.
class Checker {
 public:
  template <class V>
  static bool Holds(const Node& node, const V& v) {
    // A boolean schema has no other keywords, so its value is the whole answer.
    if (node.is_bool) return node.bool_value;
    if (node.ref && !Holds(*node.ref, v)) return false;
    switch (v.kind()) {
      case json::Kind::kNumber:
        if (!NumberHolds(node, v)) return false;
        break;
      case json::Kind::kString:
        if (!StringHolds(node, v)) return false;
        break;
      case json::Kind::kArray:
        if (!ArrayHolds(node, v)) return false;
        break;
      case json::Kind::kObject:
        if (!ObjectHolds(node, v)) return false;
        break;
      default:
        // Only null and booleans come here; the other kinds test their type in their own helpers.
        if (node.types && !TypeMatches(node.types, v, std::nullopt)) return false;
    }
    if (node.const_value && !JSONEqual(*node.const_value, v)) return false;
    if (node.enum_values && std::none_of(node.enum_values->begin(), node.enum_values->end(),
                                         [&](const json::Value& e) { return JSONEqual(e, v); })) {
      return false;
    }
    return true;
  }

 private:
  template <class V>
  static bool NumberHolds(const Node& node, const V& v) {
    // Skips reading the literal when no keyword needs its value, which also lets an out-of-range
    // number pass a node without a type, as Eval does.
    if (!node.types && !node.minimum && !node.maximum) return true;
    std::optional<int64_t> small = SmallInt(v.text());
    if (node.types && !TypeMatches(node.types, v, small)) return false;
    if (!node.minimum && !node.maximum) return true;
    auto [below, above] = OutOfBounds(node, v.text(), small);
    return !below && !above;
  }

  template <class V>
  static bool StringHolds(const Node& node, const V& v) {
    if (node.types && !(node.types & kTypeString)) return false;
    std::string_view s = v.text();
    // The code points are never more than the bytes, and a text whose first byte starts a
    // character has one at least: most texts are judged by their length alone.
    const bool counted = (node.max_length && s.size() > *node.max_length) ||
                         (node.min_length && *node.min_length > (!s.empty() && (s[0] & 0xC0) != 0x80 ? 1u : 0u));
    // With a maximum of 4, "héé" has five bytes and is counted: three characters, so it passes.
    // With a maximum of 10 its byte length already settles the matter and the count is skipped.
    if (counted) {
      size_t n = CodePoints(s);
      if (node.min_length && n < *node.min_length) return false;
      if (node.max_length && n > *node.max_length) return false;
    }
    return !node.pattern || RE2::PartialMatch(s, *node.pattern);
  }

  template <class V>
  static bool ArrayHolds(const Node& node, const V& v) {
    if (node.types && !(node.types & kTypeArray)) return false;
    if (node.min_items && v.size() < *node.min_items) return false;
    if (node.max_items && v.size() > *node.max_items) return false;
    if (!node.items) return true;
    bool ok = true;
    // The walk cannot be broken off, so once an element fails, the rest are visited but no longer
    // checked.
    json::ForEachElement(v, [&](const auto& element) { ok = ok && Holds(*node.items, element); });
    return ok;
  }

  template <class V>
  static bool ObjectHolds(const Node& node, const V& v) {
    if (node.types && !(node.types & kTypeObject)) return false;
    // These names have no bit, so they are looked up one by one before the member walk.
    for (std::string_view name : node.required_elsewhere) {
      if (!HasMember(v, name)) return false;
    }
    // Without properties no bit can have been set, and without subschemas there is no member value
    // to check.
    if (node.properties.empty() && !node.additional) return node.required_bits == 0;
    uint64_t seen = 0;
    bool ok = true;
    ForEachCheckedMember(v, [&](std::string_view key, const auto& value) {
      if (!ok) return;
      // Starts from the fallback for unlisted names and is replaced when a key matches; it stays
      // null when there is no fallback.
      const Node* sub = node.additional;
      const uint64_t head = Head(key);
      for (size_t i = 0; i < node.keys.size(); ++i) {
        const Node::Key& k = node.keys[i];
        if (SameName(k, key, head)) {
          sub = k.node;
          // Shifting a 64-bit word by 64 or more is undefined. Required properties from index 64
          // on are in `required_elsewhere`, so leaving them out here loses nothing.
          if (i < 64) seen |= uint64_t{1} << i;
          break;
        }
      }
      if (sub && !Holds(*sub, value)) ok = false;
    });
    // If only the second of two properties is required, the required bits are 0b10. An object with
    // just the first gives 0b01, the masked result is 0, and it is refused.
    return ok && (seen & node.required_bits) == node.required_bits;
  }
};

// Fills what Checker reads from a node's keywords.
void Prepare(Node& node) {
  for (const auto& [name, sub] : node.properties) node.keys.push_back(Node::Key{name, Head(name), Tail(name), sub});
  for (const std::string& name : node.required) {
    size_t i = 0;
    while (i < node.properties.size() && node.properties[i].first != name) ++i;
    // A required name gets a bit only if it is a listed property among the first 64; "required"
    // may also name members that "properties" does not mention.
    if (i < node.properties.size() && i < 64) {
      node.required_bits |= uint64_t{1} << i;
    } else {
      node.required_elsewhere.push_back(name);
    }
  }
}

void CollectLeaves(const Failure& f, std::set<std::string>& out) {
  // A failure without causes is a leaf. The set drops repeated locations and sorts the rest as
  // text, so "/10" comes before "/2".
  if (f.causes.empty()) {
    out.insert(f.instance_location);
    return;
  }
  for (const Failure& c : f.causes) CollectLeaves(c, out);
}

// Wants a scheme that starts with a letter, a colon and something after it, as in "urn:x". A '#'
// is refused because Resolve uses it to separate the identifier from the fragment.
bool IsAbsoluteURI(std::string_view id) {
  size_t colon = id.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(id[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = id[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return id.find('#') == std::string_view::npos && colon + 1 < id.size();
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both hexadecimal digits must be there: a text ending in "%2" is refused and not passed
    // through.
    if (i + 2 >= s.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, the code of '/'.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Works on one document for one compile. It borrows the document and the node list, so both must
// outlive it.
class Builder {
 public:
  Builder(std::string id, const json::Value& root, std::vector<std::unique_ptr<Node>>& nodes)
      : id_(std::move(id)), root_(root), nodes_(nodes) {}

  Expected<const Node*> Build(const json::Value& v, const std::string& location) {
    // The location is the identity of a subschema: reached by the walk and by any number of
    // references, it still becomes one node.
    if (auto it = built_.find(location); it != built_.end()) return it->second;
    // Nodes are allocated singly so that their addresses hold while Fill recurses and the list
    // grows. The first one made is the root, which validation relies on.
    nodes_.push_back(std::make_unique<Node>());
    Node* node = nodes_.back().get();
    node->location = location;
    // Registered before it is filled, so a schema that refers to itself finds this unfinished node
    // and takes its address. Registering it afterwards would make such a reference recurse without
    // end.
    built_.emplace(location, node);
    if (auto st = Fill(*node, v, location); !st) return Fail(st.error());
    return node;
  }

 private:
  Error Bad(const std::string& location, std::string_view what) {
    return NewError(fmt::format("jsonschema: {}#{}: {}", id_, location, what));
  }

  Expected<uint64_t> Count(const json::Value& v, const std::string& at, std::string_view kw) {
    auto d = v.is_number() ? ParseDecimal(v.text()) : std::nullopt;
    if (!d || !d->IsInteger() || d->negative) {
      return Fail(Bad(at, fmt::format("{} must be a non-negative integer", kw)));
    }
    auto n = json::LiteralToUint64(v.text());
    if (!n) {
      // 1.0 or 1e3 style literals of whole numbers.
      auto dbl = json::LiteralToDouble(v.text());
      // Up to 1e15 a double holds whole numbers exactly, so the conversion loses nothing: "1e3"
      // becomes 1000.
      if (!dbl || *dbl > 1e15) return Fail(Bad(at, fmt::format("{} is too large", kw)));
      n = static_cast<uint64_t>(*dbl);
    }
    return *n;
  }

  // Accepts "#fragment", the schema's own identifier with a fragment, and the bare identifier,
  // which means the root. Other references are errors, even to documents added to the same
  // compiler.
  Expected<const Node*> Resolve(std::string_view ref, const std::string& at) {
    std::string_view fragment;
    if (!ref.empty() && ref[0] == '#') {
      fragment = ref.substr(1);
    } else if (ref.size() > id_.size() && ref.substr(0, id_.size()) == id_ &&
               ref[id_.size()] == '#') {
      fragment = ref.substr(id_.size() + 1);
    } else if (ref == id_) {
      fragment = {};
    } else {
      return Fail(Bad(at, fmt::format("$ref {} is not a reference inside this schema",
                                       text::Quote(ref))));
    }
    auto decoded = PercentDecode(fragment);
    // An empty fragment is the root. One that does not start with '/' would be a named anchor,
    // which is refused.
    if (!decoded || (!decoded->empty() && (*decoded)[0] != '/')) {
      return Fail(Bad(at, fmt::format("$ref {} is not a JSON Pointer", text::Quote(ref))));
    }
    const json::Value* cur = &root_;
    std::string location;
    if (!decoded->empty()) {
      for (const std::string& raw : text::Split(std::string_view(*decoded).substr(1), '/')) {
        // "~1" has to be replaced first: "~01" stands for "~1", and the opposite order would turn
        // it into "/".
        std::string seg = text::ReplaceAll(text::ReplaceAll(raw, "~1", "/"), "~0", "~");
        const json::Value* next = nullptr;
        if (cur->is_object()) {
          next = cur->Find(seg);
        } else if (cur->is_array()) {
          auto idx = json::LiteralToUint64(seg);
          if (idx && *idx < cur->size()) next = &(*cur)[*idx];
        }
        if (!next) {
          return Fail(Bad(at, fmt::format("$ref {} points at nothing", text::Quote(ref))));
        }
        cur = next;
        // Rebuilt from the decoded segments with the same escaping as Fill uses, so "#/%24defs/a"
        // and "#/$defs/a" both lead to the node at "/$defs/a".
        location += "/" + json::EscapePointerSegment(seg);
      }
    }
    // The target may lie in a part that Fill has not reached yet; it is built now, and the later
    // walk finds it ready.
    return Build(*cur, location);
  }

  Status Fill(Node& node, const json::Value& v, const std::string& at) {
    if (v.is_bool()) {
      node.is_bool = true;
      node.bool_value = v.bool_value();
      return Ok();
    }
    if (!v.is_object()) return Fail(Bad(at, "a schema must be an object or a boolean"));
    for (const json::Member& m : v.members()) {
      const std::string& k = m.key;
      const json::Value& val = m.value;
      // The keyword's own location, used in its error messages and as the base for the locations
      // of its subschemas.
      std::string here = at + "/" + json::EscapePointerSegment(k);
      if (k == "$schema") {
        if (!at.empty()) return Fail(Bad(here, "$schema is only accepted at the root"));
        if (!val.is_string() || (val.text() != kDraft && val.text() != std::string(kDraft) + "#")) {
          return Fail(Bad(here, "only draft 2020-12 schemas are supported"));
        }
      } else if (k == "$id") {
        if (!at.empty()) return Fail(Bad(here, "$id is only accepted at the root"));
        if (!val.is_string() || val.text() != id_) {
          return Fail(Bad(here, "$id differs from the identifier the schema was added under"));
        }
      } else if (k == "$defs") {
        if (!val.is_object()) return Fail(Bad(here, "$defs must be an object"));
        for (const json::Member& def : val.members()) {
          // Definitions are built even when nothing refers to them, so a mistake in an unused one
          // also fails the compile.
          auto sub = Build(def.value, here + "/" + json::EscapePointerSegment(def.key));
          if (!sub) return Fail(sub.error());
        }
      } else if (k == "$ref") {
        if (!val.is_string()) return Fail(Bad(here, "$ref must be a string"));
        auto target = Resolve(val.text(), here);
        if (!target) return Fail(target.error());
        // The target may still be being filled at this point. Only its address is taken, and
        // nothing reads it before the whole graph is complete.
        node.ref = *target;
      } else if (k == "type") {
        std::vector<const json::Value*> names;
        if (val.is_string()) {
          names.push_back(&val);
        } else if (val.is_array() && val.size() > 0) {
          for (const json::Member& e : val.members()) names.push_back(&e.value);
        } else {
          return Fail(Bad(here, "type must be a type name or a list of them"));
        }
        for (const json::Value* n : names) {
          auto bit = n->is_string() ? TypeBitOf(n->text()) : std::nullopt;
          if (!bit) return Fail(Bad(here, "unknown type name"));
          // The names of a list are joined as alternatives: ["string", "null"] gives 16 | 1 = 17.
          node.types |= *bit;
        }
      } else if (k == "properties") {
        if (!val.is_object()) return Fail(Bad(here, "properties must be an object"));
        for (const json::Member& p : val.members()) {
          auto sub = Build(p.value, here + "/" + json::EscapePointerSegment(p.key));
          if (!sub) return Fail(sub.error());
          node.properties.emplace_back(p.key, *sub);
        }
      } else if (k == "required") {
        if (!val.is_array()) return Fail(Bad(here, "required must be a list of names"));
        for (const json::Member& e : val.members()) {
          if (!e.value.is_string()) return Fail(Bad(here, "required must be a list of names"));
          node.required.push_back(e.value.text());
        }
      } else if (k == "items" || k == "additionalProperties") {
        // Booleans are schemas too, so "additionalProperties": false becomes a node of its own
        // that refuses every value.
        auto sub = Build(val, here);
        if (!sub) return Fail(sub.error());
        (k == "items" ? node.items : node.additional) = *sub;
      } else if (k == "const") {
        node.const_value = val;
      } else if (k == "enum") {
        if (!val.is_array()) return Fail(Bad(here, "enum must be a list"));
        std::vector<json::Value> values;
        for (const json::Member& e : val.members()) values.push_back(e.value);
        node.enum_values = std::move(values);
      } else if (k == "minimum" || k == "maximum") {
        auto d = val.is_number() ? ParseDecimal(val.text()) : std::nullopt;
        // The exact decimal is kept in any case. The integer form is set only for bounds spelled
        // as short whole numbers and serves the fast path of OutOfBounds.
        if (!d) return Fail(Bad(here, fmt::format("{} must be a number", k)));
        (k == "minimum" ? node.minimum_int : node.maximum_int) =
            d->IsInteger() ? SmallInt(val.text()) : std::nullopt;
        (k == "minimum" ? node.minimum : node.maximum) = std::move(*d);
      } else if (k == "minItems" || k == "maxItems" || k == "minLength" || k == "maxLength") {
        auto n = Count(val, here, k);
        if (!n) return Fail(n.error());
        if (k == "minItems") node.min_items = *n;
        if (k == "maxItems") node.max_items = *n;
        if (k == "minLength") node.min_length = *n;
        if (k == "maxLength") node.max_length = *n;
      } else if (k == "pattern") {
        if (!val.is_string()) return Fail(Bad(here, "pattern must be a string"));
        RE2::Options options;
        // Keeps RE2 from writing to the log; the reason for a bad pattern is returned in the error
        // below.
        options.set_log_errors(false);
        // RE2 has no backreferences or lookaround, so a pattern that uses them fails here, at
        // compile time.
        auto re = std::make_unique<RE2>(val.text(), options);
        if (!re->ok()) {
          return Fail(Bad(here, fmt::format("pattern {} does not compile: {}",
                                            text::Quote(val.text()), re->error())));
        }
        node.pattern = std::move(re);
      } else {
        // This covers annotations such as "title" as well. A new keyword needs a branch here and
        // matching rules in both Evaluator and Checker.
        return Fail(Bad(here, fmt::format("keyword {} is not supported", text::Quote(k))));
      }
    }
    return Ok();
  }

  std::string id_;
  const json::Value& root_;
  std::vector<std::unique_ptr<Node>>& nodes_;
  // From location to node, including nodes that are still being filled.
  std::map<std::string, const Node*> built_;
};

}  // namespace

std::vector<std::string> LeafLocations(const Failure& failure) {
  std::set<std::string> leaves;
  CollectLeaves(failure, leaves);
  return {leaves.begin(), leaves.end()};
}

namespace {

template <class V>
std::optional<Failure> Evaluate(const Node& root_node, const V& instance) {
  // Neither root link has a parent, so both pointers start out empty.
  Path root{nullptr, {}, 0, false};
  KeywordPath kw{nullptr, {}, {}};
  return Evaluator().Eval(root_node, instance, root, kw);
}

template <class V>
std::optional<Failure> ValidateWith(const Node& root_node, const V& instance) {
  // A refusal is not final: with a repeated member name in a view, Checker may refuse what Eval
  // accepts, and then the result is still no failure.
  if (Checker::Holds(root_node, instance)) return std::nullopt;
  return Evaluate(root_node, instance);
}

}  // namespace

std::optional<Failure> Schema::Validate(const json::Value& instance) const {
  // The front node is the root, because Compile builds the root before any other.
  return ValidateWith(*nodes_.front(), instance);
}

std::optional<Failure> Schema::Validate(const json::View& instance) const {
  return ValidateWith(*nodes_.front(), instance);
}

std::optional<Failure> Schema::Validate(const json::Spliced& instance) const {
  // A value that is wholly a view or wholly a plain value goes to the overload for that form; only
  // a mixed one is read through the spliced interface.
  if (const json::View* view = instance.view()) return Validate(*view);
  if (!instance.spliced()) return Validate(*instance.value());
  return ValidateWith(*nodes_.front(), instance);
}

std::optional<Failure> Schema::Explain(const json::Spliced& instance) const {
  // Chooses the form as Validate does, but skips Checker, which saves a pass when a failure is
  // already expected.
  if (const json::View* view = instance.view()) return Explain(*view);
  if (!instance.spliced()) return Explain(*instance.value());
  return Evaluate(*nodes_.front(), instance);
}

std::optional<Failure> Schema::Explain(const json::Value& instance) const {
  return Evaluate(*nodes_.front(), instance);
}

std::optional<Failure> Schema::Explain(const json::View& instance) const {
  return Evaluate(*nodes_.front(), instance);
}

// Only the identifier and the outer kind are tested here. Mistakes inside the schema show up when
// it is compiled.
Status Compiler::AddResource(std::string id, json::Value document) {
  if (!IsAbsoluteURI(id)) {
    return Fail(fmt::format("jsonschema: {} is not an absolute URI without a fragment",
                            text::Quote(id)));
  }
  if (!document.is_object() && !document.is_bool()) {
    return Fail(fmt::format("jsonschema: {}: a schema must be an object or a boolean",
                            text::Quote(id)));
  }
  if (resources_.contains(id)) {
    return Fail(fmt::format("jsonschema: {} is already added", text::Quote(id)));
  }
  resources_.emplace(std::move(id), std::move(document));
  return Ok();
}

// Each call builds a separate schema and leaves the compiler unchanged. On an error the partly
// built graph is released with the schema.
Expected<std::shared_ptr<const Schema>> Compiler::Compile(std::string_view id) const {
  auto it = resources_.find(id);
  if (it == resources_.end()) {
    return Fail(fmt::format("jsonschema: no resource {}", text::Quote(id)));
  }
  std::shared_ptr<Schema> schema(new Schema());
  Builder builder(it->first, it->second, schema->nodes_);
  // The empty location marks the root, where "$schema" and "$id" are accepted.
  auto root = builder.Build(it->second, "");
  if (!root) return Fail(root.error());
  // Runs after the whole graph is built, since the keys hold views into property names that must
  // no longer move.
  for (const std::unique_ptr<Node>& node : schema->nodes_) Prepare(*node);
  return std::shared_ptr<const Schema>(std::move(schema));
}

}  // namespace plumtide::config::jsonschema
