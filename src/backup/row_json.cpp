#include "backup/row_json.h"

#include "base/json_bytes.h"

namespace plumtide::backup {

void AppendCompact(std::string& out, const json::View& v) {
  switch (v.kind()) {
    case json::Kind::kNull: out += "null"; break;
    case json::Kind::kBool: out += v.bool_value() ? "true" : "false"; break;
    case json::Kind::kNumber: out += v.text(); break;
    case json::Kind::kString: json::AppendQuoted(out, v.text()); break;
    case json::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      v.ForEachElement([&](const json::View& e) {
        if (!first) out.push_back(',');
        first = false;
        AppendCompact(out, e);
      });
      out.push_back(']');
      break;
    }
    case json::Kind::kObject: {
      out.push_back('{');
      bool first = true;
      v.ForEachMember([&](std::string_view name, const json::View& value) {
        if (!first) out.push_back(',');
        first = false;
        json::AppendQuoted(out, name);
        out.push_back(':');
        AppendCompact(out, value);
      });
      out.push_back('}');
      break;
    }
  }
}

namespace {

// Whether the bytes of a valid JSON text are what AppendCompact writes of them, but for repeated
// names: no space between tokens, and in strings no escape and no byte that the compact form
// escapes or repairs (as QuoteTo writes a string: the bytes of EscapedAscii, U+2028 and U+2029,
// malformed UTF-8).
bool CompactBytes(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c <= ' ' || c >= 0x80) return false;  // space between tokens
    ++p;
    if (c != '"') continue;
    for (;;) {
      p = json::detail::SkipPlain(p, end);
      if (p == end) return false;
      const auto d = static_cast<unsigned char>(*p);
      if (d == '"') {
        ++p;
        break;
      }
      if (d < 0x80) return false;  // an escape, or a byte the compact form escapes
      const size_t width = json::detail::UTF8Width(p, end);
      if (width == 0 || json::detail::IsLineSeparator(p, width)) return false;
      p += width;
    }
  }
  return true;
}

// Whether every object in v gives each of its members to ForEachMember (no name repeats).
bool MembersAsWritten(const json::View& v) {
  bool as_written = true;
  if (v.is_array()) {
    v.ForEachElement([&](const json::View& e) { as_written = as_written && MembersAsWritten(e); });
  } else if (v.is_object()) {
    size_t given = 0;
    v.ForEachMember([&](std::string_view, const json::View& value) {
      ++given;
      as_written = as_written && MembersAsWritten(value);
    });
    as_written = as_written && given == v.size();
  }
  return as_written;
}

}  // namespace

void AppendCompact(std::string& out, std::string_view text, const json::View& v) {
  if (CompactBytes(text) && MembersAsWritten(v)) {
    out += text;
    return;
  }
  out.reserve(out.size() + text.size());
  AppendCompact(out, v);
}

Status RowText::CompactRow(std::string_view compact) {
  // Compact text begins with its value: an object's brace, or null itself.
  if (compact.starts_with('{') || compact == "null") return Ok();
  return Fail("row is not a JSON object");
}

Expected<std::string> RowText::Row(std::string_view text) {
  std::string out;
  if (doc_.Read(text)) {
    AppendCompact(out, text, doc_.root());
  } else {
    auto v = json::Parse(text);
    if (!v) return Fail(v.error());
    out = json::WriteCompact(*v);
  }
  if (auto kind = CompactRow(out); !kind) return Fail(kind.error());
  return out;
}

}  // namespace plumtide::backup
