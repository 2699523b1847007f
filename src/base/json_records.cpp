/*
 * Copies members of a JSON object into C++ variables, with one overload for each target type. The
 * readers share one course: find the member with FindFold, leave the target alone if it is
 * missing, check the kind, convert, and assign last, so a failed read leaves the target as it was.
 * Most of them treat null like a missing member; the optional, Value and raw readers do not.
 * Errors name the member, and RejectUnknownMembers is the separate check for names nobody reads.
 */
#include "base/json.h"
#include "base/json_spliced.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace plumtide::json {

// ---- Reading records ------------------------------------------------------------------------

namespace {

// `got` may be an element inside the member: the message then gives the outer member's name with
// the inner value's kind.
template <class V>
Error TypeError(std::string_view name, std::string_view want, const V& got) {
  return NewError(fmt::format("json: member {}: expected {}, got {}", Quoted(name), want,
                              KindName(got.kind())));
}

// The readers that serve json::Value, json::View and json::Spliced alike (FindFold gives a
// pointer to a Value and an optional of the others).
template <class V>
Status RequireObjectOf(const V& v, std::string_view what) {
  if (v.is_object()) return Ok();
  return Fail(fmt::format("json: cannot read {} into {}", KindName(v.kind()), what));
}

template <class V>
Status ReadStringField(const V& obj, std::string_view name, std::string& out) {
  auto v = obj.FindFold(name);
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(TypeError(name, "a string", *v));
  // A View's text is only borrowed; this assignment copies it, so `out` does not depend on the
  // document.
  out = v->text();
  return Ok();
}

// Takes the same steps as ReadField for int64_t, but converts with IntegerValueToInt64 instead of
// LiteralToInt64. The two are separate rules for what counts as an integer, so don't swap one for
// the other.
template <class V>
Status ReadIntegerValueField(const V& obj, std::string_view name, int64_t& out) {
  auto v = obj.FindFold(name);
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

}  // namespace

Status RequireObject(const Value& v, std::string_view what) { return RequireObjectOf(v, what); }
Status RequireObject(const Spliced& v, std::string_view what) { return RequireObjectOf(v, what); }
Status RequireObject(const View& v, std::string_view what) { return RequireObjectOf(v, what); }

Status ReadField(const Value& obj, std::string_view name, std::string& out) {
  return ReadStringField(obj, name, out);
}
Status ReadField(const Spliced& obj, std::string_view name, std::string& out) {
  return ReadStringField(obj, name, out);
}
Status ReadField(const View& obj, std::string_view name, std::string& out) {
  return ReadStringField(obj, name, out);
}

// Nothing is coerced: 0, 1 or "true" is a type error here.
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
  return ReadIntegerValueField(obj, name, out);
}
Status ReadIntegerValue(const Spliced& obj, std::string_view name, int64_t& out) {
  return ReadIntegerValueField(obj, name, out);
}
Status ReadIntegerValue(const View& obj, std::string_view name, int64_t& out) {
  return ReadIntegerValueField(obj, name, out);
}

Status ReadField(const Value& obj, std::string_view name, int& out) {
  // Starts from the current value, so a missing or null member ends up writing back what was
  // there. With `out` at 7 and no member, `wide` stays 7 and passes the range check.
  int64_t wide = out;
  if (auto st = ReadField(obj, name, wide); !st) return st;
  // The int64_t reader accepts 3000000000, which would not survive the cast below.
  if (wide < INT32_MIN || wide > INT32_MAX) {
    return Fail(fmt::format("json: member {}: {} is out of range", Quoted(name), wide));
  }
  out = static_cast<int>(wide);
  return Ok();
}

// Not built on the int64_t reader, which could not hold values above 9223372036854775807.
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
// Gathers into a local list, so ["a", 1] fails at its second element without touching `out`. A
// null element is an error too, although a null member is skipped by the plain vector reader.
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

// Keeps three cases apart: a missing member leaves `out` alone, null clears it, and an array sets
// it, even an empty one.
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
    // If a name comes twice, the later value wins. The finished map replaces `out` as a whole and
    // is not merged into it.
    m[member.key] = member.value.text();
  }
  out = std::move(m);
  return Ok();
}

// Takes a value of any kind, null included, so a null member overwrites `out`.
Status ReadField(const Value& obj, std::string_view name, Value& out) {
  const Value* v = obj.FindFold(name);
  if (!v) return Ok();
  out = *v;
  return Ok();
}

Status ReadRawField(const Value& obj, std::string_view name, std::string& out) {
  const Value* v = obj.FindFold(name);
  if (!v) return Ok();
  // The text is written anew from the value, so the spacing of the input is not kept. A null
  // member gives the text null, while a missing one leaves `out` alone.
  out = WriteCompact(*v);
  return Ok();
}

// Names are compared without regard to ASCII case, and the first unknown member in order is the
// one reported. `obj` should be an object: an array's elements are also kept as members, but with
// no names.
Status RejectUnknownMembers(const Value& obj, std::span<const std::string_view> known) {
  for (const Member& m : obj.members()) {
    bool found = std::any_of(known.begin(), known.end(),
                             [&](std::string_view k) { return text::EqualFoldASCII(k, m.key); });
    if (!found) return Fail(fmt::format("json: unknown field {}", Quoted(m.key)));
  }
  return Ok();
}

}  // namespace plumtide::json
