// One JSON document read into a flat tape: a node per value and per member name, in document
// order, texts as views into the input (or into the tape's arena when they had escapes). Internal
// to the JSON module. A tape is used by one thread at a time; reading again reuses its storage.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace plumtide::json::detail {

struct Node {
  // Strings, member names and numbers: the text's offset (input or arena) and length.
  // Arrays and objects: `pos` counts their members (an object's name and value count as one),
  // `len` is the index of the first node after the container; but a kVerbatim one has no nodes
  // inside, and `pos` and `len` are its text's.
  uint32_t pos = 0;
  uint32_t len = 0;
  Kind kind = Kind::kNull;
  uint8_t flags = 0;

  static constexpr uint8_t kInArena = 1;  // the text is in the arena
  static constexpr uint8_t kPlain = 2;    // a string whose quoted form is its bytes in quotes
  static constexpr uint8_t kFits = 4;     // a number known to fit a double
  static constexpr uint8_t kTrue = 8;     // a boolean's value
  static constexpr uint8_t kRaw = 16;     // a string as it stands in the input, escapes and all
  // A container whose text in the input is its compact canonical text already: no whitespace,
  // names in order and none repeated, every string kPlain, every number kFits. Only when
  // strings are read kRaw.
  static constexpr uint8_t kVerbatim = 32;
};

class Tape {
 public:
  // What the text of a string value is: its characters, or the string as it stands in the input
  // (then kPlain when those bytes are its quoted form's, else kRaw). Member names always give
  // their characters: names are ordered by them.
  enum class Strings { kDecoded, kRaw };

  // Reads exactly one value followed by nothing but whitespace. False when the text is not for
  // this reader: malformed, nested deeper than max_depth, trailing data, invalid UTF-8, a
  // surrogate escape out of pairs, an exponent of more than five digits or input of 4 GiB or
  // more. The caller hands such texts to the reference reader, which decides and explains.
  bool Read(std::string_view input, size_t max_depth, Strings strings = Strings::kDecoded);

  // The most bytes the compact text of the document read takes, its strings in their quoted
  // form (kPlain ones as their bytes in quotes, kRaw ones through RequoteTo, others through
  // QuoteTo): every other token is written as it stands in the input, and whitespace and
  // repeated names only take bytes away.
  size_t WrittenBound() const { return input_.size() + growth_; }

  const std::vector<Node>& nodes() const { return nodes_; }
  std::string_view Text(const Node& n) const {
    const char* base = (n.flags & Node::kInArena) ? arena_.data() : input_.data();
    return std::string_view(base + n.pos, n.len);
  }
  // Where the input ends: kRaw texts are in it.
  const char* input_end() const { return input_.data() + input_.size(); }
  size_t input_size() const { return input_.size(); }
  // The node after node i and everything inside it.
  uint32_t Next(uint32_t i) const {
    const Node& n = nodes_[i];
    return (n.kind == Kind::kArray || n.kind == Kind::kObject) && !(n.flags & Node::kVerbatim) ? n.len : i + 1;
  }
  // Ends the use of the input and gives back the storage when it exceeds `keep` bytes; what is
  // kept serves the next read without allocating or touching fresh pages.
  static constexpr size_t kKeepSmall = size_t{32} << 20;  // documents of a few MiB
  void Trim(size_t keep = kKeepSmall);

 private:
  // Read the string or number at p; give where it ends, or nullptr when it is not for this reader.
  // The position is passed by value, so that Read keeps it in a register.
  const char* ReadString(const char* p, bool raw);
  const char* ReadNumber(const char* p);

  std::string_view input_;
  size_t growth_ = 0;  // what quoting adds to the strings' lengths in the input, at most
  std::vector<Node> nodes_;
  std::string arena_;
  struct Open {
    uint32_t node;
    uint32_t count;
    uint32_t start;      // where its text starts in the input
    uint32_t last_name;  // the node of its last member's name
    bool object;         // the container's kind, without going back to its node
    bool verbatim;       // so far its text is its canonical text (see kVerbatim)
  };
  std::vector<Open> open_;
};

}  // namespace plumtide::json::detail
