/*
 * Converts between JSON Pointer text and its unescaped segments, and walks a value tree by them.
 * Pointers are split at "/" before each piece is unescaped, so an escaped slash never separates
 * segments. Resolving takes one step per segment and stops at the first that leads nowhere.
 */
#include "base/json_pointer.h"

namespace plumtide::json {

std::string EscapePointerSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string UnescapePointerSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    // Stepping past both characters keeps the result from being unescaped again: "~01" becomes
    // "~1", not "/".
    if (segment[i] == '~' && i + 1 < segment.size() && (segment[i + 1] == '0' || segment[i + 1] == '1')) {
      out.push_back(segment[i + 1] == '0' ? '~' : '/');
      ++i;
    } else {
      out.push_back(segment[i]);
    }
  }
  return out;
}

std::string FormatPointer(const std::vector<std::string>& segments) {
  std::string out;
  for (const std::string& s : segments) {
    out.push_back('/');
    out += EscapePointerSegment(s);
  }
  return out;
}

std::vector<std::string> PointerSegments(std::string_view pointer) {
  std::vector<std::string> out;
  if (pointer.empty()) return out;
  if (pointer.front() == '/') pointer.remove_prefix(1);
  for (;;) {
    const size_t slash = pointer.find('/');
    out.push_back(UnescapePointerSegment(pointer.substr(0, slash)));
    // The last piece is added even when empty: "/" gives one empty segment, and "/a/" gives "a"
    // and an empty one.
    if (slash == std::string_view::npos) break;
    pointer.remove_prefix(slash + 1);
  }
  return out;
}

Value* ResolvePointer(Value& root, std::string_view pointer) {
  Value* at = &root;
  for (const std::string& segment : PointerSegments(pointer)) {
    if (at->is_object()) {
      at = at->Find(segment);
    } else if (at->is_array()) {
      // Nine digits at most keep stoul from overflowing; signs and leading zeros, as in "01", are
      // refused.
      if (segment.empty() || segment.size() > 9 || segment.find_first_not_of("0123456789") != std::string::npos ||
          (segment.size() > 1 && segment[0] == '0')) {
        return nullptr;
      }
      const size_t index = std::stoul(segment);
      at = index < at->members().size() ? &at->members()[index].value : nullptr;
    } else {
      return nullptr;
    }
    if (!at) return nullptr;
  }
  return at;
}

}  // namespace plumtide::json
