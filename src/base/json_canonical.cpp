// The canonical text of a JSON text, written straight from its tape: no value model is built.
#include "base/json.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "base/json_bytes.h"
#include "base/json_detail.h"
#include "base/json_tape.h"
#include "base/json_view.h"

namespace plumtide::json {
namespace {

using detail::Node;
using detail::Tape;

// Writes the canonical text into a buffer sized for the whole of it (the tape's WrittenBound)
// and kSlack more bytes. The cursor goes from call to call as an argument and a result, so that
// it stays in a register: a byte written through it could be any object to the compiler.
class CanonicalWriter {
 public:
  static constexpr size_t kSlack = 32;
  static_assert(kSlack >= detail::kRequoteSlack);

  explicit CanonicalWriter(const Tape& tape) : tape_(tape), nodes_(tape.nodes()), readable_(tape.input_end()) {}

  // Writes node i at o; gives the end of what it wrote, or nullptr when a number is out of
  // range (error() says which).
  char* Write(uint32_t i, char* o) {
    const Node& n = nodes_[i];
    switch (n.kind) {
      case Kind::kNull:
        return Put(o, "null");
      case Kind::kBool:
        return Put(o, (n.flags & Node::kTrue) ? "true" : "false");
      case Kind::kNumber: {
        std::string_view literal = tape_.Text(n);
        if (!(n.flags & Node::kFits) && !NumberFitsDouble(literal)) {
          error_ = NewError(fmt::format("invalid JSON number {}", Quoted(literal)));
          return nullptr;
        }
        return PutInput(o, literal);
      }
      case Kind::kString:
        return WriteString(n, o);
      case Kind::kArray: {
        if (n.flags & Node::kVerbatim) return PutInput(o, tape_.Text(n));
        *o++ = '[';
        uint32_t child = i + 1;
        for (uint32_t k = 0; k < n.pos; ++k) {
          if (k) *o++ = ',';
          if (!(o = Write(child, o))) return nullptr;
          child = tape_.Next(child);
        }
        *o++ = ']';
        return o;
      }
      case Kind::kObject:
        return WriteObject(i, o);
    }
    return o;
  }

  const Error& error() const { return error_; }

 private:
  static char* Put(char* o, std::string_view s) {
    detail::CopyBytes(o, s.data(), s.size());
    return o + s.size();
  }

  // Bytes of the input: a short piece is copied as one block of kSlack bytes, where the input
  // has them, without choosing a copy by its length.
  char* PutInput(char* o, std::string_view s) const {
    if (s.size() <= kSlack && static_cast<size_t>(readable_ - s.data()) >= kSlack) {
      std::memcpy(o, s.data(), kSlack);
      return o + s.size();
    }
    return Put(o, s);
  }

  struct Entry {
    uint64_t prefix;  // the name's first eight bytes, big-endian, zero-padded: most orders at once
    std::string_view name;
    uint32_t node;    // the name's node; the value follows it
  };

  static uint64_t Prefix(std::string_view name) {
    uint64_t v = 0;
    if (name.size() >= 8) {
      std::memcpy(&v, name.data(), 8);
      return std::endian::native == std::endian::little ? std::byteswap(v) : v;
    }
    for (size_t k = 0; k < 8; ++k) {
      v = (v << 8) | (k < name.size() ? static_cast<unsigned char>(name[k]) : 0);
    }
    return v;
  }

  // The order of two names whose prefixes agree. Names of up to sixteen bytes in the input
  // compare their other bytes as one number, zero-padded: the input goes on past such a name
  // (its quote and more follow), and a name there holds no zero byte, so the padding keeps the
  // order and equal numbers are equal names.
  int CompareAfterPrefix(std::string_view a, std::string_view b) const {
    const uintptr_t input = reinterpret_cast<uintptr_t>(tape_.input_end()) - tape_.input_size();
    const uintptr_t readable = reinterpret_cast<uintptr_t>(tape_.input_end()) - 16;
    auto in_input = [&](std::string_view s) {
      const uintptr_t at = reinterpret_cast<uintptr_t>(s.data());
      return at >= input && at <= readable;
    };
    if (a.size() > 8 && b.size() > 8 && a.size() <= 16 && b.size() <= 16 && in_input(a) && in_input(b)) {
      const uint64_t x = Word(a.data() + 8) & (~uint64_t{0} << (8 * (16 - a.size())));
      const uint64_t y = Word(b.data() + 8) & (~uint64_t{0} << (8 * (16 - b.size())));
      return x < y ? -1 : x > y ? 1 : 0;
    }
    return a.compare(b);
  }

  // Eight bytes at p as a big-endian number.
  static uint64_t Word(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return std::endian::native == std::endian::little ? std::byteswap(v) : v;
  }

  char* WriteString(const Node& n, char* o) const {
    std::string_view s = tape_.Text(n);
    if (n.flags == Node::kPlain) {
      return PutInput(o, std::string_view(s.data() - 1, s.size() + 2));  // with its quotes, as in the input
    }
    if (n.flags & Node::kRaw) return o + detail::RequoteTo(o, s, readable_);
    return o + detail::QuoteTo(o, s);
  }

  // Members sorted by the bytes of their names; of a repeated name only the last one is written.
  char* WriteObject(uint32_t i, char* o) {
    const Node& n = nodes_[i];
    if (n.flags & Node::kVerbatim) return PutInput(o, tape_.Text(n));
    const size_t base = entries_.size();
    for (uint32_t k = i + 1, left = n.pos; left > 0; --left) {
      std::string_view name = tape_.Text(nodes_[k]);
      entries_.push_back(Entry{Prefix(name), name, k});
      k = tape_.Next(k + 1);
    }
    auto first = entries_.begin() + static_cast<ptrdiff_t>(base);
    auto less = [this](const Entry& a, const Entry& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      int c = CompareAfterPrefix(a.name, b.name);
      return c < 0 || (c == 0 && a.node < b.node);
    };
    if (!std::is_sorted(first, entries_.end(), less)) std::sort(first, entries_.end(), less);
    const size_t count = entries_.size() - base;
    *o++ = '{';
    bool written = false;
    // Written through indices: the members' own objects add their entries above this range.
    for (size_t k = 0; k < count; ++k) {
      const size_t at = base + k;
      const Entry& e = entries_[at];
      if (k + 1 < count) {
        const Entry& next = entries_[at + 1];
        // A repeated name: its last member, sorted last, is the one written.
        if (next.prefix == e.prefix && CompareAfterPrefix(next.name, e.name) == 0) continue;
      }
      if (written) *o++ = ',';
      written = true;
      uint32_t key = e.node;
      o = WriteString(nodes_[key], o);
      *o++ = ':';
      if (!(o = Write(key + 1, o))) return nullptr;
    }
    *o++ = '}';
    entries_.resize(base);
    return o;
  }

  const Tape& tape_;
  const std::vector<Node>& nodes_;
  const char* const readable_;  // where the input ends
  std::vector<Entry> entries_;  // the members of the objects being written, innermost last
  Error error_;
};

// A large output is fresh memory, written once from end to end: with large pages behind it that
// is a page fault per 2 MiB instead of one per 4 KiB. Only a hint; nothing depends on it.
void BackWithLargePages(char* p, size_t n) {
#if defined(MADV_HUGEPAGE)
  constexpr uintptr_t kLarge = uintptr_t{2} << 20;
  if (n < 4 * kLarge) return;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + kLarge - 1) & ~(kLarge - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(kLarge - 1);
  madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace

size_t detail::CanonicalViewRoom(const View& v) {
  return ViewAccess::TapeOf(v).WrittenBound() + CanonicalWriter::kSlack;
}

char* detail::WriteCanonicalView(const View& v, char* o, Error& error) {
  CanonicalWriter writer(ViewAccess::TapeOf(v));
  char* end = writer.Write(ViewAccess::Index(v), o);
  if (!end) error = writer.error();
  return end;
}

Expected<std::string> Canonicalize(std::string_view text, const ParseOptions& options) {
  // The tape's storage stays with the thread for its next document, up to what documents of
  // about a hundred MiB need: a repeated call then spends its time reading and writing.
  constexpr size_t kKeep = size_t{256} << 20;
  thread_local Tape tape;
  if (!tape.Read(text, options.max_depth, Tape::Strings::kRaw)) {
    tape.Trim(kKeep);
    auto value = detail::ParseReference(text, options);
    if (!value) return Fail(value.error());
    return WriteCanonical(*value, text.size());
  }
  std::string out;
  Error e;
  out.resize_and_overwrite(tape.WrittenBound() + CanonicalWriter::kSlack, [&](char* buf, size_t) {
    BackWithLargePages(buf, tape.WrittenBound());
    CanonicalWriter writer(tape);
    if (char* end = writer.Write(0, buf)) return static_cast<size_t>(end - buf);
    e = writer.error();
    return size_t{0};
  });
  tape.Trim(kKeep);
  if (e) return Fail(e);
  return out;
}

}  // namespace plumtide::json
