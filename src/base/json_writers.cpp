#include "base/json.h"

#include <array>
#include <deque>

#include <fmt/format.h>

#include "base/json_bytes.h"
#include "base/json_detail.h"
#include "base/text.h"

namespace plumtide::json {

// ---- Writing --------------------------------------------------------------------------------

void AppendQuoted(std::string& out, std::string_view s) {
  const size_t old = out.size();
  out.resize_and_overwrite(old + detail::QuotedBound(s.size()),
                           [&](char* buf, size_t) { return old + detail::QuoteTo(buf + old, s); });
}

std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

namespace {

void WritePlain(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: out += "null"; break;
    case Kind::kBool: out += v.bool_value() ? "true" : "false"; break;
    case Kind::kNumber: out += v.text(); break;
    case Kind::kString: AppendQuoted(out, v.text()); break;
    case Kind::kArray:
      out.push_back('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(',');
        WritePlain(out, v[i]);
      }
      out.push_back(']');
      break;
    case Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : v.members()) {
        if (!first) out.push_back(',');
        first = false;
        AppendQuoted(out, m.key);
        out.push_back(':');
        WritePlain(out, m.value);
      }
      out.push_back('}');
      break;
    }
  }
}

void WriteIndentedTo(std::string& out, const Value& v, int depth) {
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (v.kind()) {
    case Kind::kArray:
      if (v.size() == 0) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(',');
        newline(depth + 1);
        WriteIndentedTo(out, v[i], depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    case Kind::kObject: {
      if (v.members().empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const Member& m : v.members()) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        AppendQuoted(out, m.key);
        out += ": ";
        WriteIndentedTo(out, m.value, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
    default:
      WritePlain(out, v);
  }
}

// `scratch` holds one sorted member list per open object level, reused across objects.
Error WriteCanonicalTo(std::string& out, const Value& v,
                       std::deque<std::vector<const Member*>>& scratch, size_t depth) {
  switch (v.kind()) {
    case Kind::kNumber:
      if (!v.fits_double_known() && !NumberFitsDouble(v.text())) {
        return NewError(fmt::format("invalid JSON number {}", Quoted(v.text())));
      }
      out += v.text();
      return Error();
    case Kind::kArray:
      out.push_back('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(',');
        if (Error e = WriteCanonicalTo(out, v[i], scratch, depth)) return e;
      }
      out.push_back(']');
      return Error();
    case Kind::kObject: {
      if (scratch.size() <= depth) scratch.resize(depth + 1);
      detail::SortMembers(v, scratch[depth]);
      out.push_back('{');
      const auto& sorted = scratch[depth];
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (i) out.push_back(',');
        AppendQuoted(out, sorted[i]->key);
        out.push_back(':');
        if (Error e = WriteCanonicalTo(out, sorted[i]->value, scratch, depth + 1)) return e;
      }
      out.push_back('}');
      return Error();
    }
    default:
      WritePlain(out, v);
      return Error();
  }
}

}  // namespace

std::string WriteCompact(const Value& v) {
  std::string out;
  out.reserve(256);
  WritePlain(out, v);
  return out;
}

std::string WriteIndented(const Value& v) {
  std::string out;
  WriteIndentedTo(out, v, 0);
  out.push_back('\n');
  return out;
}

Expected<std::string> WriteCanonical(const Value& v, size_t size_hint) {
  std::string out;
  out.reserve(size_hint + size_hint / 8);  // escaping can make the text longer
  std::deque<std::vector<const Member*>> scratch;
  if (Error e = WriteCanonicalTo(out, v, scratch, 0)) return Fail(e);
  return out;
}

// ---- Writer ---------------------------------------------------------------------------------

void Writer::Newline() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (indent_) Newline();
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  stack_.push_back(Level{true});
  return *this;
}

Writer& Writer::EndObject() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ && !empty) Newline();
  out_.push_back('}');
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back(Level{false});
  return *this;
}

Writer& Writer::EndArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ && !empty) Newline();
  out_.push_back(']');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t n) {
  BeforeValue();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::Uint(uint64_t n) {
  BeforeValue();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Number(std::string_view literal) {
  BeforeValue();
  if (!detail::ValidNumberLiteral(literal) && !error_) {
    error_ = NewError(fmt::format("json: invalid number literal {}", Quoted(literal)));
  }
  out_ += literal;
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  auto parsed = Parse(json);
  if (!parsed) {
    if (!error_) error_ = Wrap("json: invalid raw member", parsed.error());
    BeforeValue();
    out_ += "null";
    return *this;
  }
  return Value(*parsed);
}

Writer& Writer::Value(const json::Value& v) {
  BeforeValue();
  if (indent_) {
    WriteIndentedTo(out_, v, static_cast<int>(stack_.size()));
  } else {
    WritePlain(out_, v);
  }
  return *this;
}

Writer& Writer::StringList(const std::vector<std::string>& list) {
  BeginArray();
  for (const auto& s : list) String(s);
  return EndArray();
}

Writer& Writer::OptionalStringList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return Null();
  return StringList(*list);
}

Writer& Writer::StringMap(const std::map<std::string, std::string>& map) {
  BeginObject();
  for (const auto& [k, v] : map) Key(k).String(v);
  return EndObject();
}

Expected<std::string> Writer::Finish() {
  if (error_) return Fail(error_);
  std::string out = out_;
  if (indent_) out.push_back('\n');
  return out;
}

}  // namespace plumtide::json
