#include "base/json_spliced.h"

namespace plumtide::json {

std::optional<Spliced> Spliced::Find(std::string_view name) const {
  if (view_) {
    std::optional<View> v = view_->Find(name);
    if (!v) return std::nullopt;
    return Spliced(*v);
  }
  const Value* v = value_->is_object() ? value_->Find(name) : nullptr;
  if (!v) return std::nullopt;
  return Child(*v);
}

std::optional<Spliced> Spliced::FindFold(std::string_view name) const {
  if (view_) {
    std::optional<View> v = view_->FindFold(name);
    if (!v) return std::nullopt;
    return Spliced(*v);
  }
  const Value* v = value_->is_object() ? value_->FindFold(name) : nullptr;
  if (!v) return std::nullopt;
  return Child(*v);
}

Value Spliced::ToValue() const {
  if (view_) return view_->ToValue();
  if (!value_->is_array() && !value_->is_object()) return *value_;
  Value out = value_->is_array() ? Value::Array() : Value::Object();
  out.members().reserve(value_->size());
  for (const Member& m : value_->members()) out.members().emplace_back(m.key, Child(m.value).ToValue());
  return out;
}

}  // namespace plumtide::json
