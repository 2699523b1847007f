// A JSON value made of a json::Value in which some values stand for values read into
// json::Documents: a document assembled from texts without building the large parts that it
// only passes on. It reads as the json::Value in which each of those values is the View's
// ToValue(). A spliced value borrows its value and views: they must outlive it, and it belongs to
// one thread at a time, as views do.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/json.h"
#include "base/json_view.h"

namespace plumtide::json {

class Spliced {
 public:
  // A value of `root` (found by its address) that reads as `view` instead.
  struct Splice {
    const Value* at;
    View view;
  };

  Spliced(const Value& root, std::span<const Splice> splices) : Spliced(Of(root, splices)) {}
  explicit Spliced(const View& view) : view_(view) {}

  // What this value is: a view (then value() is null), or a value whose members may be spliced.
  const View* view() const { return view_ ? &*view_ : nullptr; }
  const Value* value() const { return value_; }
  // The values of value() that read as views.
  std::span<const Splice> splices() const { return splices_; }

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

  // f(Spliced) for each element of an array, in order.
  template <class F>
  void ForEachElement(F&& f) const {
    if (view_) {
      view_->ForEachElement([&](const View& e) { f(Spliced(e)); });
    } else if (value_->is_array()) {
      for (const Member& m : value_->members()) f(Child(m.value));
    }
  }

  // f(name, Spliced) for each member of an object, as Value and View give them: a repeated name
  // once, with its last value.
  template <class F>
  void ForEachMember(F&& f) const {
    if (view_) {
      view_->ForEachMember([&](std::string_view name, const View& v) { f(name, Spliced(v)); });
    } else if (value_->is_object()) {
      for (const Member& m : value_->members()) f(std::string_view(m.key), Child(m.value));
    }
  }

  std::optional<Spliced> Find(std::string_view name) const;
  std::optional<Spliced> FindFold(std::string_view name) const;

  // The json::Value it reads as.
  Value ToValue() const;

 private:
  Spliced(const Value* value, std::span<const Splice> splices) : value_(value), splices_(splices) {}
  static Spliced Of(const Value& v, std::span<const Splice> splices) {
    for (const Splice& s : splices) {
      if (s.at == &v) return Spliced(s.view);
    }
    return Spliced(&v, splices);
  }
  Spliced Child(const Value& v) const { return Of(v, splices_); }

  const Value* value_ = nullptr;
  std::span<const Splice> splices_;
  std::optional<View> view_;
};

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
