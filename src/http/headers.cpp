#include "http/headers.h"

#include <algorithm>

#include "base/text.h"

namespace plumtide::http {

void Headers::Add(std::string name, std::string value) {
  list_.push_back({std::move(name), std::move(value)});
}

void Headers::Set(std::string name, std::string value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(list_, [&](const Header& h) { return text::EqualFoldASCII(h.name, name); });
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(list_.begin(), list_.end(),
                     [&](const Header& h) { return text::EqualFoldASCII(h.name, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const Header& h : list_) {
    if (text::EqualFoldASCII(h.name, name)) return h.value;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Header& h : list_) {
    if (text::EqualFoldASCII(h.name, name)) out.push_back(h.value);
  }
  return out;
}

}  // namespace plumtide::http
