#include "base/filetree.h"

#include <algorithm>
#include <cstring>

namespace plumtide::base {

std::vector<std::string> FileTree::List(std::string_view dir) const {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  std::string prefix(dir);
  if (!prefix.empty()) prefix += '/';
  std::vector<std::string> names;
  for (const std::string& path : Paths()) {
    if (!path.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(path).substr(prefix.size());
    if (!rest.empty() && rest.find('/') == std::string_view::npos) names.emplace_back(rest);
  }
  return names;  // Paths() is sorted, so the names are too
}

std::optional<std::string_view> MemoryFileTree::Read(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::vector<std::string> MemoryFileTree::Paths() const {
  std::vector<std::string> out;
  out.reserve(files_.size());
  for (const auto& [path, data] : files_) out.push_back(path);
  return out;
}

std::optional<std::string_view> StaticFileTree::Read(std::string_view path) const {
  const StaticFile* end = files_ + count_;
  const StaticFile* it = std::lower_bound(files_, end, path, [](const StaticFile& f, std::string_view p) {
    return std::string_view(f.path) < p;
  });
  if (it == end || std::string_view(it->path) != path) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(it->data), it->size);
}

std::vector<std::string> StaticFileTree::Paths() const {
  std::vector<std::string> out;
  out.reserve(count_);
  for (size_t i = 0; i < count_; ++i) out.emplace_back(files_[i].path);
  return out;
}

}  // namespace plumtide::base
