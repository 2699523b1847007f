#include "backup/row_json.h"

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

Status RowText::CompactRow(std::string_view compact) {
  // Compact text begins with its value: an object's brace, or null itself.
  if (compact.starts_with('{') || compact == "null") return Ok();
  return Fail("row is not a JSON object");
}

Expected<std::string> RowText::Row(std::string_view text) {
  std::string out;
  if (doc_.Read(text)) {
    out.reserve(text.size());
    AppendCompact(out, doc_.root());
  } else {
    auto v = json::Parse(text);
    if (!v) return Fail(v.error());
    out = json::WriteCompact(*v);
  }
  if (auto kind = CompactRow(out); !kind) return Fail(kind.error());
  return out;
}

}  // namespace plumtide::backup
