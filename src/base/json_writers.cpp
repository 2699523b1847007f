/*
 * Turns JSON values into text in three forms: compact and indented, which keep members as stored,
 * and canonical, which sorts them by name, drops earlier repeats and refuses numbers that do not
 * fit a double. The canonical form goes through CanonicalOut, and overloads of WriteCanonicalTo
 * handle plain values, views on a tape and spliced mixtures of them. Writer builds text call by
 * call instead: BeforeValue places the separators, the stack holds the open levels, and the first
 * error is kept until Finish reports it.
 */
#include "base/json.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "base/json_bytes.h"
#include "base/json_detail.h"
#include "base/json_spliced.h"
#include "base/text.h"

namespace plumtide::json {

// ---- Writing --------------------------------------------------------------------------------

void AppendQuoted(std::string& out, std::string_view s) {
  const size_t old = out.size();
  // The string grows once to the upper bound and is then cut to what QuoteTo wrote. The callback
  // returns the whole new length, so old is added: 10 bytes before and 5 quoted give 15. Growing
  // may move the buffer, so s must not be a view into out.
  out.resize_and_overwrite(old + detail::QuotedBound(s.size()),
                           [&](char* buf, size_t) { return old + detail::QuoteTo(buf + old, s); });
}

std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

namespace {

// Repeated names are all written, and number literals go out unchecked. The recursion goes as deep
// as the value is nested.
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

// The caller has already placed the start of the value, so only the lines after the first are
// indented here. At depth 1 the members get 4 spaces and the closing bracket 2; an empty container
// stays on one line.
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

// The canonical text's buffer, written through a cursor and grown (without clearing what is
// about to be written) when a value needs more room than is left.
class CanonicalOut {
 public:
  explicit CanonicalOut(size_t size) { Grow(size); }
  // Room for n bytes at the cursor.
  char* Room(size_t n) {
    // The pointer given back holds only until the next call that may grow the buffer. Writing
    // through it does not move the cursor; Advance does.
    if (n > static_cast<size_t>(end_ - at_)) Grow(n);
    return at_;
  }
  void Advance(size_t n) { at_ += n; }
  void Put(char c) {
    *Room(1) = c;
    ++at_;
  }
  void Put(std::string_view s) {
    std::memcpy(Room(s.size()), s.data(), s.size());
    at_ += s.size();
  }
  // Room may move the buffer and with it at_. The right side of += is evaluated first, so the
  // length is added to the new cursor.
  void PutQuoted(std::string_view s) { at_ += detail::QuoteTo(Room(detail::QuotedBound(s.size())), s); }
  std::string Take() {
    // Cuts off the unused room behind the cursor. The cursor still refers to the string moved
    // away, so nothing may be written afterwards.
    out_.resize(static_cast<size_t>(at_ - out_.data()));
    return std::move(out_);
  }

 private:
  void Grow(size_t n) {
    // n counts from the cursor, not from the end of the buffer. With 100 bytes all used, a need of
    // 30 gives 200 by doubling and a need of 500 gives 600. On the first call at_ is null and
    // nothing has been used.
    const size_t used = at_ ? static_cast<size_t>(at_ - out_.data()) : 0;
    const size_t size = std::max(out_.size() * 2, used + n);
    out_.resize_and_overwrite(size, [](char*, size_t k) { return k; });
    at_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  std::string out_;
  char* at_ = nullptr;
  char* end_ = nullptr;
};

// The members of an object in the order of their names, each value written by `value(member)`
// (false: stop, and false); `scratch` holds one sorted member list per open object level.
template <class WriteValue>
bool WriteSortedObject(CanonicalOut& out, const Value& object, std::deque<std::vector<const Member*>>& scratch,
                       size_t depth, WriteValue value) {
  // A deque matters here: adding levels at its end leaves references to the existing ones valid,
  // and sorted below is still being read while nested objects add theirs.
  if (scratch.size() <= depth) scratch.resize(depth + 1);
  detail::SortMembers(object, scratch[depth]);
  out.Put('{');
  const auto& sorted = scratch[depth];
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) out.Put(',');
    out.PutQuoted(sorted[i]->key);
    out.Put(':');
    // A nested object must use depth + 1; at the same depth it would overwrite the list this loop
    // is walking.
    if (!value(*sorted[i])) return false;
  }
  out.Put('}');
  return true;
}

// `scratch` holds one sorted member list per open object level, reused across objects. False
// with `error` set at a number that does not fit a double.
bool WriteCanonicalTo(CanonicalOut& out, const Value& v, std::deque<std::vector<const Member*>>& scratch,
                      size_t depth, Error& error) {
  switch (v.kind()) {
    case Kind::kNull:
      out.Put("null");
      return true;
    case Kind::kBool:
      out.Put(v.bool_value() ? std::string_view("true") : std::string_view("false"));
      return true;
    case Kind::kNumber:
      // A number already known to fit skips the check, which would have to look at its text again.
      if (!v.fits_double_known() && !NumberFitsDouble(v.text())) {
        error = NewError(fmt::format("invalid JSON number {}", Quoted(v.text())));
        return false;
      }
      out.Put(v.text());
      return true;
    case Kind::kString:
      out.PutQuoted(v.text());
      return true;
    case Kind::kArray: {
      out.Put('[');
      bool first = true;
      for (const Member& m : v.members()) {
        if (!first) out.Put(',');
        first = false;
        // An array has no sorted list of its own, so depth stays as it is. Objects in it take
        // turns with the same slot, each finished before the next begins.
        if (!WriteCanonicalTo(out, m.value, scratch, depth, error)) return false;
      }
      out.Put(']');
      return true;
    }
    case Kind::kObject:
      return WriteSortedObject(out, v, scratch, depth, [&](const Member& m) {
        return WriteCanonicalTo(out, m.value, scratch, depth + 1, error);
      });
  }
  return true;
}

// A value read into a document, from its tape.
bool WriteCanonicalTo(CanonicalOut& out, const View& v, std::deque<std::vector<const Member*>>&, size_t,
                      Error& error) {
  // Room for the whole value is taken at once, because the view writer works through a bare
  // pointer and cannot grow the buffer. On failure it gives null and the cursor stays where it
  // was.
  char* at = out.Room(detail::CanonicalViewRoom(v));
  char* end = detail::WriteCanonicalView(v, at, error);
  if (!end) return false;
  out.Advance(static_cast<size_t>(end - at));
  return true;
}

// A spliced value: its members in the order of their names, each written as what it is.
bool WriteCanonicalTo(CanonicalOut& out, const Spliced& v, std::deque<std::vector<const Member*>>& scratch,
                      size_t depth, Error& error) {
  if (const View* view = v.view()) return WriteCanonicalTo(out, *view, scratch, depth, error);
  const Value& value = *v.value();
  // Without splices, or when the value is no object, the plain overload does all the work.
  if (!v.spliced() || !value.is_object()) return WriteCanonicalTo(out, value, scratch, depth, error);
  return WriteSortedObject(out, value, scratch, depth, [&](const Member& m) {
    bool ok = true;
    // The type of the visited member picks the overload, and ok carries the result out of the
    // callback so that a failure stops the object.
    v.VisitMember(m, [&](const auto& member) { ok = WriteCanonicalTo(out, member, scratch, depth + 1, error); });
    return ok;
  });
}

template <class V>
Expected<std::string> WriteCanonicalOf(const V& v, size_t size_hint) {
  // A hint of 800 reserves 900 bytes. The hint affects only how often the buffer grows, not the
  // result; 0 works too.
  CanonicalOut out(size_hint + size_hint / 8);  // escaping can make the text longer
  std::deque<std::vector<const Member*>> scratch;
  Error error;
  if (!WriteCanonicalTo(out, v, scratch, 0, error)) return Fail(error);
  return out.Take();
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
  return WriteCanonicalOf(v, size_hint);
}

Expected<std::string> WriteCanonical(const Spliced& v, size_t size_hint) {
  return WriteCanonicalOf(v, size_hint);
}

// ---- Writer ---------------------------------------------------------------------------------

void Writer::Newline() {
  // Indents by the number of open levels, so callers must push or pop before calling it.
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

// Runs before every key and every value. After a key it only clears the mark, since the comma and
// line break came before the key. In {"a":1,"b":2} the comma is written by Key for b, not by the
// value 2.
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

// Needs an open level, since the stack is read without a check. The level is popped before Newline
// so that the bracket lines up with the line that opened it; an empty object stays {}.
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
  // Makes the next BeforeValue skip the separator, so exactly one value must follow each key.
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
  // Only the first error is kept. The bad literal is still written, but Finish then gives the
  // error instead of the text.
  if (!detail::ValidNumberLiteral(literal) && !error_) {
    error_ = NewError(fmt::format("json: invalid number literal {}", Quoted(literal)));
  }
  out_ += literal;
  return *this;
}

// The text is parsed and written anew, so it takes on this writer's layout instead of keeping its
// own whitespace. If parsing fails, null takes its place, which uses up a pending key and lets
// later calls go on as usual.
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
    // The open levels become the starting depth: inside one open object, the members of v are
    // indented by 4 spaces and its closing bracket by 2.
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
  // A missing list is written as null, which keeps it distinct from a list that is present but
  // empty.
  if (!list) return Null();
  return StringList(*list);
}

Writer& Writer::StringMap(const std::map<std::string, std::string>& map) {
  BeginObject();
  // The map iterates in key order, so the names come out sorted and none repeats.
  for (const auto& [k, v] : map) Key(k).String(v);
  return EndObject();
}

Expected<std::string> Writer::Finish() {
  // An error from any earlier call wins over the text. Open levels are not closed here, so each
  // Begin needs its End first. The text is copied, which leaves the writer's own buffer as it was.
  if (error_) return Fail(error_);
  std::string out = out_;
  if (indent_) out.push_back('\n');
  return out;
}

}  // namespace plumtide::json
