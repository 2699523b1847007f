/*
 * Turns JSON text into a Value in two steps: Parse reads the text onto a flat tape of nodes, and
 * Builder walks that tape from a container to its children. When the tape turns a text down, the
 * reference reader reads it again and settles the value or the error. View::ToValue runs the same
 * Builder from any node of a tape.
 */
#include "base/json.h"

#include <unordered_map>

#include "base/json_detail.h"
#include "base/json_tape.h"
#include "base/json_view.h"

namespace plumtide::json {
namespace {

using detail::Node;
using detail::Tape;
using Access = detail::ValueAccess;

// Makes the value model from a tape. Every container's member list is allocated once at its
// final size and each value is made in its place.
class Builder {
 public:
  explicit Builder(const Tape& tape) : tape_(tape), nodes_(tape.nodes()) {}

  // `out` must be a fresh null Value, since the kNull case writes nothing to it.
  void Build(uint32_t i, Value& out) {
    const Node& n = nodes_[i];
    switch (n.kind) {
      case Kind::kNull:
        return;
      case Kind::kBool:
        Access::Bool(out, (n.flags & Node::kTrue) != 0);
        return;
      case Kind::kNumber:
        Access::Text(out, Kind::kNumber).assign(tape_.Text(n));
        if (n.flags & Node::kFits) Access::MarkFitsDouble(out);
        return;
      case Kind::kString:
        Access::Text(out, Kind::kString).assign(tape_.Text(n));
        return;
      case Kind::kArray: {
        Access::Scalar(out, Kind::kArray);
        std::vector<Member>& members = out.members();
        // In a container's node `pos` is the number of children, not an offset into the text.
        members.resize(n.pos);
        uint32_t child = i + 1;
        for (Member& m : members) {
          Build(child, m.value);
          child = tape_.Next(child);
        }
        return;
      }
      case Kind::kObject:
        BuildObject(i, out);
        return;
    }
  }

 private:
  // Member names sit on the tape before their values. A name repeated in one object keeps its
  // last value, placed last.
  void BuildObject(uint32_t i, Value& out) {
    const Node& n = nodes_[i];
    Access::Scalar(out, Kind::kObject);
    const size_t base = keys_.size();
    // Each name is one node and its value follows at k + 1. For {"a":[1,2],"b":3} at node 0, the
    // names are nodes 1 and 5, as Next(2) steps over the whole array.
    for (uint32_t k = i + 1, left = n.pos; left > 0; --left) {
      keys_.push_back(k);
      k = tape_.Next(k + 1);
    }
    const size_t count = keys_.size() - base;
    std::vector<Member>& members = out.members();
    if (!HasRepeatedName(base, count)) {
      members.resize(count);
      for (size_t k = 0; k < count; ++k) {
        // Looked up by index each time: building a nested object pushes onto keys_ and may move
        // its storage.
        uint32_t key = keys_[base + k];
        members[k].key.assign(tape_.Text(nodes_[key]));
        Build(key + 1, members[k].value);
      }
    } else {
      std::unordered_map<std::string_view, size_t> last;
      for (size_t k = 0; k < count; ++k) last[tape_.Text(nodes_[keys_[base + k]])] = k;
      members.resize(last.size());
      size_t at = 0;
      // With {"a":1,"b":2,"a":3}, `last` holds a=2 and b=1, so k=0 is skipped and the result is b,
      // a.
      for (size_t k = 0; k < count; ++k) {
        uint32_t key = keys_[base + k];
        std::string_view name = tape_.Text(nodes_[key]);
        if (last[name] != k) continue;
        members[at].key.assign(name);
        Build(key + 1, members[at].value);
        ++at;
      }
    }
    keys_.resize(base);
  }

  bool HasRepeatedName(size_t base, size_t n) const {
    return detail::RepeatsAName(n, [&, k = base]() mutable { return tape_.Text(nodes_[keys_[k++]]); });
  }

  const Tape& tape_;
  const std::vector<Node>& nodes_;
  std::vector<uint32_t> keys_;  // the member names of the objects being built, innermost last
};

}  // namespace

Value View::ToValue() const {
  Value out;
  Builder(*tape_).Build(index_, out);
  return out;
}

Expected<Value> Parse(std::string_view text, const ParseOptions& options) {
  thread_local Tape tape;
  if (!tape.Read(text, options.max_depth)) {
    tape.Trim();
    return detail::ParseReference(text, options);
  }
  Value out;
  // The root is node 0. Texts are copied into the values, so the tape can be trimmed afterwards.
  Builder(tape).Build(0, out);
  tape.Trim();
  return out;
}

}  // namespace plumtide::json
