/*
 * Builds archive entry names and checks the parts they are made from; TableEntry and ObjectEntry
 * check nothing themselves.
 */
#include "backup/names.h"

#include <fmt/format.h>

#include "backup/errors.h"

namespace plumtide::backup {

std::string TableEntry(std::string_view kind, std::string_view id, std::string_view table) {
  if (kind == "butler" || kind == "channel") return fmt::format("do/{}/{}.jsonl", kind, table);
  return fmt::format("do/{}/{}/{}.jsonl", kind, id, table);
}

// Index 42 gives "r2/000042". Six digits is a minimum width, so 1000000 would give seven.
std::string ObjectEntry(int index) { return fmt::format("r2/{:06d}", index); }

Expected<std::string> checkedObjectEntry(int index) {
  if (index < 1 || index > kMaxObjectIndex) {
    return Fail(Invalid(fmt::format("artifact index {} is outside 1..{}", index, kMaxObjectIndex)));
  }
  return ObjectEntry(index);
}

bool ValidTableName(std::string_view name) {
  // The explicit length 3 keeps the NUL in the set, where a plain literal would end before it.
  return !name.empty() && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

bool ValidDOId(std::string_view id) {
  if (id == ".." || id.find('/') != std::string_view::npos) return false;
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace plumtide::backup
