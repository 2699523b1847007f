/*
 * Builds JSON values, looks up their members and compares whole trees. Array elements and object
 * members share one vector, where an element is a member with an empty key; numbers and strings
 * keep their text in one field. An object can hold a name more than once and the last one counts:
 * lookups scan from the back, and SortMembers drops the earlier ones. Equal compares objects
 * through that sorted list, so the order of members does not matter to it.
 */
#include "base/json.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/json_detail.h"
#include "base/text.h"

namespace plumtide::json {

// ---- Value ----------------------------------------------------------------------------------

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

// The literal is stored as given, without a check here, so the spelling of a number survives until
// it is written.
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
  // The returned reference points into the vector, so a later Push or Set that makes it grow
  // leaves the reference dangling.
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

const Value* Value::FindFold(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    // The length test comes first because ASCII folding cannot change a length; it spares most
    // names the slower comparison.
    if (it->key.size() == key.size() && (it->key == key || text::EqualFoldASCII(it->key, key))) {
      return &it->value;
    }
  }
  return nullptr;
}

Value& Value::Set(std::string key, Value v) {
  // Only the last member of that name is replaced, which is the one Find gives; earlier repeats
  // stay in the vector and the member keeps its place.
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  members_.push_back(Member{std::move(key), std::move(v)});
  return members_.back().value;
}

bool Value::Erase(std::string_view key) {
  auto before = members_.size();
  // Every repeat goes, not just the last: otherwise an earlier member of the same name would
  // become the one Find gives.
  std::erase_if(members_, [&](const Member& m) { return m.key == key; });
  return members_.size() != before;
}

namespace {

// The order of std::string::compare (bytes as unsigned, then length), without a call for the
// short names that objects mostly have: their first eight bytes are compared as one word.
int CompareNames(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  if (n >= 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    if (x != y) {
      // A little-endian load puts the first byte in the lowest place, so the words must be swapped
      // before they compare in byte order. For "abxxxxxx" and "baxxxxxx" the low halves load as
      // 0x6261 and 0x6162, the wrong way round; swapped, 0x6162 leads and is the smaller.
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y ? -1 : 1;
    }
    if (int c = std::memcmp(a.data() + 8, b.data() + 8, n - 8)) return c;
  } else {
    for (size_t i = 0; i < n; ++i) {
      // Plain char may be signed, and then bytes from 0x80 up would sort before ASCII without the
      // casts.
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
    }
  }
  // One name is a prefix of the other here, or they are equal: "ab" comes before "abc".
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

// Members sit in one vector, so comparing addresses keeps equal names in their original order.
void detail::SortMembers(const Value& obj, std::vector<const Member*>& sorted) {
  // The pointers lead into obj's own vector, so obj must not gain or lose members while the list
  // is in use.
  sorted.clear();
  sorted.reserve(obj.members().size());
  for (const Member& m : obj.members()) sorted.push_back(&m);
  auto less = [](const Member* a, const Member* b) {
    int c = CompareNames(a->key, b->key);
    return c < 0 || (c == 0 && a < b);
  };
  if (sorted.size() <= 16) {
    // Insertion: few comparisons for the small objects that most are, none moved when sorted.
    for (size_t i = 1; i < sorted.size(); ++i) {
      const Member* m = sorted[i];
      size_t j = i;
      for (; j > 0 && less(m, sorted[j - 1]); --j) sorted[j] = sorted[j - 1];
      sorted[j] = m;
    }
  } else if (!std::is_sorted(sorted.begin(), sorted.end(), less)) {
    std::sort(sorted.begin(), sorted.end(), less);
  }
  // Keep the last of each run of equal names.
  size_t out = 0;
  for (size_t i = 0; i < sorted.size(); ++i) {
    // out never passes i, so the list is compacted in place. Members b, a, b sort to a, b (first),
    // b (second), and a with the second b remain.
    if (i + 1 < sorted.size() && sorted[i + 1]->key == sorted[i]->key) continue;
    sorted[out++] = sorted[i];
  }
  sorted.resize(out);
}

namespace {

std::vector<const Member*> SortedMembers(const Value& obj) {
  std::vector<const Member*> sorted;
  detail::SortMembers(obj, sorted);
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
      // Numbers compare by their literals, not by their values: 1 and 1.0 are unequal.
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

}  // namespace plumtide::json
