// HTTP header lists: ordered name/value pairs whose names are compared without regard to ASCII
// letter case. A Headers value is plain data: concurrent reads are safe, writes need the caller's
// lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plumtide::http {

struct Header {
  std::string name;
  std::string value;
};

class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> list) : list_(list) {}

  // Appends; an earlier header of the same name stays.
  void Add(std::string name, std::string value);
  // Replaces every header of that name by one with this value.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);

  bool Has(std::string_view name) const;
  // The first value of that name, or "" when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Header>& list() const { return list_; }
  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }
  void clear() { list_.clear(); }

 private:
  std::vector<Header> list_;
};

}  // namespace plumtide::http
