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

namespace plumtide::json {
namespace {

using detail::Node;
using detail::Tape;

// Writes through a cursor into a buffer sized for the whole text (the tape's WrittenBound) and
// kSlack more bytes.
class Sink {
 public:
  static constexpr size_t kSlack = 32;
  static_assert(kSlack >= detail::kRequoteSlack);

  Sink(char* p, const char* readable) : p_(p), readable_(readable) {}
  void Put(char c) { *p_++ = c; }
  void Put(std::string_view s) {
    detail::CopyBytes(p_, s.data(), s.size());
    p_ += s.size();
  }
  // Bytes of the input: a short piece is copied as one block of kSlack bytes, where the input
  // has them, without choosing a copy by its length.
  void PutInput(std::string_view s) {
    if (s.size() <= kSlack && static_cast<size_t>(readable_ - s.data()) >= kSlack) {
      std::memcpy(p_, s.data(), kSlack);
      p_ += s.size();
    } else {
      Put(s);
    }
  }
  void Quote(std::string_view s) { p_ += detail::QuoteTo(p_, s); }
  void Requote(std::string_view raw) { p_ += detail::RequoteTo(p_, raw, readable_); }
  char* end() const { return p_; }

 private:
  char* p_;
  const char* readable_;  // where the input ends
};

class CanonicalWriter {
 public:
  CanonicalWriter(const Tape& tape, Sink& out) : tape_(tape), nodes_(tape.nodes()), out_(out) {}

  // False when a number is out of range; error() says which.
  bool Write(uint32_t i) {
    const Node& n = nodes_[i];
    switch (n.kind) {
      case Kind::kNull:
        out_.Put("null");
        return true;
      case Kind::kBool:
        out_.Put((n.flags & Node::kTrue) ? "true" : "false");
        return true;
      case Kind::kNumber: {
        std::string_view literal = tape_.Text(n);
        if (!(n.flags & Node::kFits) && !NumberFitsDouble(literal)) {
          error_ = NewError(fmt::format("invalid JSON number {}", Quoted(literal)));
          return false;
        }
        out_.PutInput(literal);
        return true;
      }
      case Kind::kString:
        WriteString(n);
        return true;
      case Kind::kArray: {
        if (n.flags & Node::kVerbatim) {
          out_.PutInput(tape_.Text(n));
          return true;
        }
        out_.Put('[');
        uint32_t child = i + 1;
        for (uint32_t k = 0; k < n.pos; ++k) {
          if (k) out_.Put(',');
          if (!Write(child)) return false;
          child = tape_.Next(child);
        }
        out_.Put(']');
        return true;
      }
      case Kind::kObject:
        return WriteObject(i);
    }
    return true;
  }

  const Error& error() const { return error_; }

 private:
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

  void WriteString(const Node& n) {
    std::string_view s = tape_.Text(n);
    if (n.flags == Node::kPlain) {
      out_.PutInput(std::string_view(s.data() - 1, s.size() + 2));  // with its quotes, as in the input
    } else if (n.flags & Node::kRaw) {
      out_.Requote(s);
    } else {
      out_.Quote(s);
    }
  }

  // Members sorted by the bytes of their names; of a repeated name only the last one is written.
  bool WriteObject(uint32_t i) {
    const Node& n = nodes_[i];
    if (n.flags & Node::kVerbatim) {
      out_.PutInput(tape_.Text(n));
      return true;
    }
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
    out_.Put('{');
    bool written = false;
    // Written through indices: the members' own objects add their entries above this range.
    for (size_t k = 0; k < count; ++k) {
      const size_t at = base + k;
      const Entry& e = entries_[at];
      if (k + 1 < count && entries_[at + 1].prefix == e.prefix && CompareAfterPrefix(entries_[at + 1].name, e.name) == 0) {
        continue;  // a repeated name: its last member, sorted last, is the one written
      }
      if (written) out_.Put(',');
      written = true;
      uint32_t key = e.node;
      WriteString(nodes_[key]);
      out_.Put(':');
      if (!Write(key + 1)) return false;
    }
    out_.Put('}');
    entries_.resize(base);
    return true;
  }

  const Tape& tape_;
  const std::vector<Node>& nodes_;
  Sink& out_;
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
  out.resize_and_overwrite(tape.WrittenBound() + Sink::kSlack, [&](char* buf, size_t) {
    BackWithLargePages(buf, tape.WrittenBound());
    Sink sink(buf, tape.input_end());
    CanonicalWriter writer(tape, sink);
    if (writer.Write(0)) return static_cast<size_t>(sink.end() - buf);
    e = writer.error();
    return size_t{0};
  });
  tape.Trim(kKeep);
  if (e) return Fail(e);
  return out;
}

}  // namespace plumtide::json
