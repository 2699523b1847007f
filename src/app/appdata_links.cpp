#include "app/appdata_links.h"

#include <fmt/format.h>

namespace plumtide::app {
namespace {

bool AllOf(std::string_view s, bool (*ok)(char)) {
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}

}  // namespace

Status ValidateAccountID(std::string_view id) {
  if (id.size() != 32 || !AllOf(id, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      })) {
    return Fail("cloudflare: account id must be 32 hexadecimal characters");
  }
  return Ok();
}

Status ValidateWorkerName(std::string_view name) {
  if (name.empty() || name.size() > 63 || !AllOf(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      })) {
    return Fail("cloudflare: script name must match ^[a-z0-9-_]{1,63}$");
  }
  return Ok();
}

}  // namespace plumtide::app
