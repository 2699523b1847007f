// A JSON text read for looking at only: the values sit on a flat tape, their texts are views into
// the text (or into the document's own storage where they had escapes), and nothing is made per
// value. A document takes exactly the texts that Parse takes with the same values, except those
// that Parse must repair or refuse (invalid UTF-8, malformed text, ...): Read() is false for them
// and the caller reads them with Parse. A document and its views belong to one thread at a time;
// views stay valid until the document is read again or destroyed.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_tape.h"
#include "base/text.h"

namespace plumtide::json {

namespace detail {
struct ViewAccess;  // the JSON module's writers read the tape under a view
}

class View {
 public:
  Kind kind() const { return node().kind; }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  bool bool_value() const { return (node().flags & detail::Node::kTrue) != 0; }
  bool fits_double_known() const { return (node().flags & detail::Node::kFits) != 0; }
  // The string of a string, the literal of a number, empty otherwise.
  std::string_view text() const {
    return is_string() || is_number() ? tape_->Text(node()) : std::string_view();
  }
  // An array's elements; an object's members, a repeated name counted each time.
  size_t size() const { return is_array() || is_object() ? node().pos : 0; }

  // f(View) for each element of an array, in order.
  template <class F>
  void ForEachElement(F&& f) const {
    if (!is_array()) return;
    uint32_t child = index_ + 1;
    for (uint32_t k = 0; k < node().pos; ++k) {
      f(View(tape_, child));
      child = tape_->Next(child);
    }
  }

  // f(name, View) for each member of an object in order; of a repeated name only the last
  // member, as Parse keeps it.
  template <class F>
  void ForEachMember(F&& f) const {
    if (!is_object()) return;
    if (!HasRepeatedNames()) {
      ForEachWrittenMember(f);
      return;
    }
    for (uint32_t key : LastOfEachName()) f(tape_->Text(tape_->nodes()[key]), View(tape_, key + 1));
  }

  // f(name, View) for every member of an object as written, a repeated name each time.
  template <class F>
  void ForEachWrittenMember(F&& f) const {
    if (!is_object()) return;
    uint32_t key = index_ + 1;
    for (uint32_t k = 0; k < node().pos; ++k) {
      f(tape_->Text(tape_->nodes()[key]), View(tape_, key + 1));
      key = tape_->Next(key + 1);
    }
  }

  // The member's value (the last of a repeated name), if any.
  std::optional<View> Find(std::string_view name) const;
  // The value of the last member whose name is `name` without regard to ASCII letter case: the
  // member that Value::FindFold finds in the value Parse makes.
  std::optional<View> FindFold(std::string_view name) const {
    if (!is_object()) return std::nullopt;
    // The last written match is the last of its own name too: Parse keeps it.
    std::optional<View> found;
    uint32_t key = index_ + 1;
    for (uint32_t k = 0; k < node().pos; ++k) {
      std::string_view written = tape_->Text(tape_->nodes()[key]);
      if (written.size() == name.size() && (written == name || text::EqualFoldASCII(written, name))) {
        found = View(tape_, key + 1);
      }
      key = tape_->Next(key + 1);
    }
    return found;
  }

  // The value as Parse makes it from the same text.
  Value ToValue() const;

 private:
  friend class Document;
  friend struct detail::ViewAccess;
  View(const detail::Tape* tape, uint32_t index) : tape_(tape), index_(index) {}
  const detail::Node& node() const { return tape_->nodes()[index_]; }
  bool HasRepeatedNames() const;
  // The name nodes of the members that ForEachMember gives when names repeat, in order.
  std::vector<uint32_t> LastOfEachName() const;

  const detail::Tape* tape_;
  uint32_t index_;
};

class Document {
 public:
  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Reads one value as Parse does; false for the texts left to Parse (see above).
  bool Read(std::string_view text, size_t max_depth = ParseOptions{}.max_depth);
  View root() const { return View(tape_.get(), 0); }
  // Ends the use of the text read last; storage beyond what small documents need goes.
  void Trim();

 private:
  std::unique_ptr<detail::Tape> tape_;
};

}  // namespace plumtide::json
