/*
 * Lets a Value with Views spliced into it be searched and copied as one tree. Both lookups find
 * the member in the plain Value first, then VisitMember decides whether a view, a deeper Spliced
 * or the value itself stands there.
 */
#include "base/json_spliced.h"

#include <algorithm>
#include <type_traits>

namespace plumtide::json {

Spliced::Spliced(const Value& root, std::span<const Splice> splices)
    : value_(&root), splices_(splices.first(std::min(splices.size(), kMaxSplices))) {
  for (size_t i = 0; i < splices_.size(); ++i) {
    // An empty path replaces the root, so the view takes over and the other splices no longer
    // count.
    if (splices_[i].path.empty()) {
      view_ = splices_[i].view;
      value_ = nullptr;
      under_ = 0;
      return;
    }
    under_ |= uint32_t{1} << i;
  }
}

std::optional<Spliced> Spliced::MemberAt(const Value* v) const {
  if (!v) return std::nullopt;
  for (const json::Member& m : value_->members()) {
    // Matched by address because the name asked for may differ in case from the key, and splice
    // paths are compared with the key itself.
    if (&m.value != v) continue;
    std::optional<Spliced> out;
    VisitMember(m, [&](const auto& x) {
      using T = std::decay_t<decltype(x)>;
      if constexpr (std::is_same_v<T, Spliced>) {
        out = x;
      } else if constexpr (std::is_same_v<T, View>) {
        out = Spliced(x);
      } else {
        out = Spliced(&x, {}, 0, 0);
      }
    });
    return out;
  }
  return std::nullopt;
}

std::optional<Spliced> Spliced::Find(std::string_view name) const {
  if (view_) {
    std::optional<View> v = view_->Find(name);
    if (!v) return std::nullopt;
    return Spliced(*v);
  }
  return value_->is_object() ? MemberAt(value_->Find(name)) : std::nullopt;
}

std::optional<Spliced> Spliced::FindFold(std::string_view name) const {
  if (view_) {
    std::optional<View> v = view_->FindFold(name);
    if (!v) return std::nullopt;
    return Spliced(*v);
  }
  return value_->is_object() ? MemberAt(value_->FindFold(name)) : std::nullopt;
}

Value Spliced::ToValue() const {
  if (view_) return view_->ToValue();
  // Paths lead through objects only, so any other kind has no views inside and is copied whole.
  if (!value_->is_object()) return *value_;
  Value out = Value::Object();
  out.members().reserve(value_->size());
  for (const json::Member& m : value_->members()) {
    VisitMember(m, [&](const auto& v) {
      using T = std::decay_t<decltype(v)>;
      if constexpr (std::is_same_v<T, Value>) {
        out.members().emplace_back(m.key, v);
      } else {
        out.members().emplace_back(m.key, v.ToValue());
      }
    });
  }
  return out;
}

}  // namespace plumtide::json
