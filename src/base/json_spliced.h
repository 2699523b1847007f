// A JSON value made of a json::Value in which some values stand for values read into
// json::Documents: a document assembled from texts without building the large parts that it
// only passes on. It reads as the json::Value in which each of those values is the View's
// ToValue(). A spliced value borrows its value and views: they must outlive it, and it belongs to
// one thread at a time, as views do.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/json.h"
#include "base/json_view.h"

namespace plumtide::json {

class Spliced {
 public:
  // The member of the root reached through the members named in `path`, one object after the
  // other, read as `view` instead of its value. The member must be there (a null will do).
  struct Splice {
    std::span<const std::string_view> path;
    View view;
  };
  static constexpr size_t kMaxSplices = 32;

  // At most kMaxSplices splices; an empty path splices the root itself.
  Spliced(const Value& root, std::span<const Splice> splices);
  explicit Spliced(const View& view) : view_(view) {}

  // What this value is: a view (then value() is null), or a value; spliced() when views stand
  // for some of the values inside it.
  const View* view() const { return view_ ? &*view_ : nullptr; }
  const Value* value() const { return value_; }
  bool spliced() const { return under_ != 0; }

  Kind kind() const { return view_ ? view_->kind() : value_->kind(); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }
  bool bool_value() const { return view_ ? view_->bool_value() : value_->bool_value(); }
  std::string_view text() const { return view_ ? view_->text() : std::string_view(value_->text()); }
  // An array's elements; an object's members (a view's repeated name counted each time).
  size_t size() const { return view_ ? view_->size() : value_->size(); }

  // f(element) for each element of an array in order, and f(name, member) for each member of an
  // object as Value and View give them (a repeated name once, with its last value). Each is
  // given as what it is: a const View&, a const Value& with no views inside, or a const Spliced&.
  template <class F>
  void ForEachElement(F&& f) const {
    if (view_) {
      view_->ForEachElement(f);
    } else if (value_->is_array()) {
      for (const Member& m : value_->members()) f(m.value);  // paths go through objects only
    }
  }
  template <class F>
  void ForEachMember(F&& f) const {
    if (view_) {
      view_->ForEachMember(f);
    } else if (value_->is_object()) {
      for (const Member& m : value_->members()) {
        VisitMember(m, [&](const auto& v) { f(std::string_view(m.key), v); });
      }
    }
  }
  // f(the member's value) as ForEachMember gives it, for a member of value().
  template <class F>
  void VisitMember(const Member& m, F&& f) const {
    uint32_t under = 0;
    for (uint32_t bits = under_; bits != 0; bits &= bits - 1) {
      const uint32_t i = static_cast<uint32_t>(std::countr_zero(bits));
      const Splice& s = splices_[i];
      if (s.path[depth_] != m.key) continue;
      if (s.path.size() == depth_ + 1u) {
        f(s.view);
        return;
      }
      under |= uint32_t{1} << i;
    }
    if (under) {
      f(Spliced(&m.value, splices_, under, depth_ + 1));
    } else {
      f(m.value);
    }
  }

  std::optional<Spliced> Find(std::string_view name) const;
  std::optional<Spliced> FindFold(std::string_view name) const;

  // The json::Value it reads as.
  Value ToValue() const;

 private:
  Spliced(const Value* value, std::span<const Splice> splices, uint32_t under, size_t depth)
      : value_(value), splices_(splices), under_(under), depth_(depth) {}
  // The member of value() whose value is at `v`, as VisitMember gives it.
  std::optional<Spliced> MemberAt(const Value* v) const;

  const Value* value_ = nullptr;
  std::span<const Splice> splices_;
  uint32_t under_ = 0;  // the splices whose paths go on inside value()
  size_t depth_ = 0;    // how much of their paths leads here
  std::optional<View> view_;
};

// The elements of an array and the members of an object (a repeated name once, with its last
// value), alike for a Value, a View and a Spliced: each given as what it is (see Spliced).
template <class F>
void ForEachElement(const Value& v, F&& f) {
  if (!v.is_array()) return;
  for (const Member& m : v.members()) f(m.value);
}
template <class F>
void ForEachElement(const View& v, F&& f) {
  v.ForEachElement(f);
}
template <class F>
void ForEachElement(const Spliced& v, F&& f) {
  v.ForEachElement(f);
}
template <class F>
void ForEachMember(const Value& v, F&& f) {
  if (!v.is_object()) return;
  for (const Member& m : v.members()) f(std::string_view(m.key), m.value);
}
template <class F>
void ForEachMember(const View& v, F&& f) {
  v.ForEachMember(f);
}
template <class F>
void ForEachMember(const Spliced& v, F&& f) {
  v.ForEachMember(f);
}

// The canonical text of the value it reads as: WriteCanonical's text and errors.
Expected<std::string> WriteCanonical(const Spliced& v, size_t size_hint = 256);

// The record readers of json.h for members of a spliced value and of a view, by the same rules.
Status RequireObject(const Spliced& v, std::string_view what);
Status ReadField(const Spliced& obj, std::string_view name, std::string& out);
Status ReadIntegerValue(const Spliced& obj, std::string_view name, int64_t& out);
Status RequireObject(const View& v, std::string_view what);
Status ReadField(const View& obj, std::string_view name, std::string& out);
Status ReadIntegerValue(const View& obj, std::string_view name, int64_t& out);

}  // namespace plumtide::json
