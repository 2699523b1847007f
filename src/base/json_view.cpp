/*
 * Looks up names in objects that lie on a flat tape. An object at index_ has its first name at
 * index_ + 1, each value right after its name, and Next steps over a value with all it contains.
 */
#include "base/json_view.h"

#include <unordered_map>

#include "base/json_detail.h"

namespace plumtide::json {

bool View::HasRepeatedNames() const {
  // The callback keeps its own position between calls. In {"a":[1,2],"b":3} the names are nodes 1
  // and 5, and Next(2) gives 5.
  return detail::RepeatsAName(node().pos, [this, key = index_ + 1]() mutable {
    std::string_view name = tape_->Text(tape_->nodes()[key]);
    key = tape_->Next(key + 1);
    return name;
  });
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
    // Names a, b, a leave last at a=2, b=1, so the second and third members are kept.
    if (last[tape_->Text(tape_->nodes()[keys[k]])] == k) kept.push_back(keys[k]);
  }
  return kept;
}

std::optional<View> View::Find(std::string_view name) const {
  if (!is_object()) return std::nullopt;
  std::optional<View> found;
  for (uint32_t k = 0, key = index_ + 1; k < node().pos; ++k, key = tape_->Next(key + 1)) {
    // The scan runs on after a match so that the last repeat wins.
    if (tape_->Text(tape_->nodes()[key]) == name) found = View(tape_, key + 1);
  }
  return found;
}

const detail::Tape& detail::ViewAccess::TapeOf(const View& v) { return *v.tape_; }
uint32_t detail::ViewAccess::Index(const View& v) { return v.index_; }

Document::Document() : tape_(std::make_unique<detail::Tape>()) {}
Document::~Document() = default;

bool Document::Read(std::string_view text, size_t max_depth) { return tape_->Read(text, max_depth); }

void Document::Trim() { tape_->Trim(); }

}  // namespace plumtide::json
