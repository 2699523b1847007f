#include "base/json_view.h"

#include <array>
#include <unordered_map>
#include <unordered_set>

namespace plumtide::json {

bool View::HasRepeatedNames() const {
  const uint32_t n = node().pos;
  if (n < 2) return false;
  if (n <= 16) {
    // Names of different lengths differ: a name is compared only with those of its length
    // (lengths told apart modulo 64, which only lets a few more comparisons through).
    std::array<std::string_view, 16> names;
    uint64_t lengths = 0;
    for (uint32_t k = 0, key = index_ + 1; k < n; ++k, key = tape_->Next(key + 1)) {
      names[k] = tape_->Text(tape_->nodes()[key]);
      const uint64_t bit = uint64_t{1} << (names[k].size() & 63);
      if (lengths & bit) {
        for (uint32_t b = 0; b < k; ++b) {
          if (names[b] == names[k]) return true;
        }
      }
      lengths |= bit;
    }
    return false;
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(n);
  for (uint32_t k = 0, key = index_ + 1; k < n; ++k, key = tape_->Next(key + 1)) {
    if (!seen.insert(tape_->Text(tape_->nodes()[key])).second) return true;
  }
  return false;
}

std::vector<uint32_t> View::LastOfEachName() const {
  std::vector<uint32_t> keys;
  std::unordered_map<std::string_view, size_t> last;
  for (uint32_t k = 0, key = index_ + 1; k < node().pos; ++k, key = tape_->Next(key + 1)) {
    last[tape_->Text(tape_->nodes()[key])] = keys.size();
    keys.push_back(key);
  }
  std::vector<uint32_t> kept;
  for (size_t k = 0; k < keys.size(); ++k) {
    if (last[tape_->Text(tape_->nodes()[keys[k]])] == k) kept.push_back(keys[k]);
  }
  return kept;
}

std::optional<View> View::Find(std::string_view name) const {
  if (!is_object()) return std::nullopt;
  std::optional<View> found;
  for (uint32_t k = 0, key = index_ + 1; k < node().pos; ++k, key = tape_->Next(key + 1)) {
    if (tape_->Text(tape_->nodes()[key]) == name) found = View(tape_, key + 1);
  }
  return found;
}

Document::Document() : tape_(std::make_unique<detail::Tape>()) {}
Document::~Document() = default;

bool Document::Read(std::string_view text, size_t max_depth) { return tape_->Read(text, max_depth); }

void Document::Trim() { tape_->Trim(); }

}  // namespace plumtide::json
