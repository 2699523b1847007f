#include "base/json_tape.h"

#include <bit>
#include <cstring>
#include <limits>

#include "base/json_bytes.h"

namespace plumtide::json::detail {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Skips decimal digits from p, eight at a time while eight bytes are left.
const char* SkipDigits(const char* p, const char* end) {
  constexpr uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0ULL;
  constexpr uint64_t kThrees = 0x3030303030303030ULL;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    // A digit's high nibble is 3, and stays 3 when 6 is added. A byte that carries out of the
    // addition (0xFA and above) is no digit itself and only disturbs the bytes after it.
    if (uint64_t other = ((w & kHighNibbles) ^ kThrees) | (((w + 6 * kOnes) & kHighNibbles) ^ kThrees)) {
      if constexpr (std::endian::native == std::endian::little) {
        return p + (std::countr_zero(other) >> 3);
      } else {
        return p + (std::countl_zero(other) >> 3);
      }
    }
    p += 8;
  }
  while (p < end && IsDigit(*p)) ++p;
  return p;
}

const char* SkipSpace(const char* p, const char* end) {
  // Every whitespace byte is at most ' ': most bytes are ruled out by that one test.
  while (p < end && static_cast<unsigned char>(*p) <= ' ' && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  return p;
}

void AppendUTF8(std::string& out, uint32_t cp) {
  char bytes[4];
  out.append(bytes, EncodeUTF8(bytes, cp));
}

// A number's value lies below 10^m; from m it is plain whether the literal fits a double:
// below 10^308 it does, from 10^309 on it does not, and in between the conversion decides.
bool FitsByMagnitude(int64_t m, std::string_view literal) {
  if (m <= 308) return true;
  if (m >= 310) return false;
  return NumberFitsDouble(literal);
}

}  // namespace

const char* Tape::ReadString(const char* p, bool raw) {
  const char* const begin = input_.data();
  const char* const end = begin + input_.size();
  const char* const start = ++p;  // past the opening quote
  const char* run = start;        // raw bytes not yet copied, once the text goes to the arena
  bool in_arena = false;
  size_t arena_start = 0;
  uint8_t flags = Node::kPlain;
  size_t longer = 0;  // what the raw text's quoted form adds to its length, at most
  for (;;) {
    p = SkipPlain(p, end);
    if (p == end) return nullptr;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      const size_t len = static_cast<size_t>(p - start);
      if (in_arena) {
        arena_.append(run, static_cast<size_t>(p - run));
        const size_t decoded = arena_.size() - arena_start;
        nodes_.push_back(Node{static_cast<uint32_t>(arena_start), static_cast<uint32_t>(decoded), Kind::kString,
                              static_cast<uint8_t>(flags | Node::kInArena)});
        growth_ += QuotedBound(decoded) - (len + 2);
      } else {
        nodes_.push_back(
            Node{static_cast<uint32_t>(start - begin), static_cast<uint32_t>(len), Kind::kString, flags});
        if (flags == 0) growth_ += QuotedBound(len) - (len + 2);
        if (flags == Node::kRaw) growth_ += longer;
      }
      return p + 1;
    }
    if (c >= 0x80) {
      // Runs of multi-byte characters (most non-Latin text) are checked in one go.
      do {
        size_t width = UTF8Width(p, end);
        if (width == 0) return nullptr;  // invalid UTF-8: the reference reader repairs it
        if (IsLineSeparator(p, width)) {
          flags = raw ? Node::kRaw : 0;
          longer += 3;
        }
        p += width;
      } while (p < end && static_cast<unsigned char>(*p) >= 0x80);
      continue;
    }
    if (c == '\\') {
      if (raw) {
        const char* escape = p;
        int32_t cp = ReadEscape(p, end);
        if (cp < 0) return nullptr;
        // An escape that is already the written form of its character keeps the text kPlain.
        if (flags == Node::kPlain) {
          char written[6];
          size_t n = PutCharacter(written, static_cast<uint32_t>(cp));
          if (n != static_cast<size_t>(p - escape) || std::memcmp(written, escape, n) != 0) flags = Node::kRaw;
        }
        continue;
      }
      if (!in_arena) {
        in_arena = true;
        arena_start = arena_.size();
        // Unescaped texts are never longer than the input: one allocation serves the document.
        if (arena_.capacity() < input_.size()) arena_.reserve(input_.size());
      }
      arena_.append(run, static_cast<size_t>(p - run));
      flags = 0;
      int32_t cp = ReadEscape(p, end);
      if (cp < 0) return nullptr;
      AppendUTF8(arena_, static_cast<uint32_t>(cp));
      run = p;
      continue;
    }
    if (c < 0x20) return nullptr;  // a raw control
    // < > &
    flags = raw ? Node::kRaw : 0;
    longer += 5;
    ++p;
  }
}

// Inlined into Read, its one caller: numbers are many and short, a call is a large part of one.
[[gnu::always_inline]] inline const char* Tape::ReadNumber(const char* p) {
  const char* const begin = input_.data();
  const char* const end = begin + input_.size();
  const char* const start = p;
  if (*p == '-') ++p;
  if (p == end) return nullptr;
  const char* int_start = p;
  if (*p == '0') {
    ++p;
  } else if (IsDigit(*p)) {
    p = SkipDigits(p, end);
  } else {
    return nullptr;
  }
  const int64_t int_digits = p - int_start;
  auto push = [&](bool fits) {
    nodes_.push_back(Node{static_cast<uint32_t>(start - begin), static_cast<uint32_t>(p - start), Kind::kNumber,
                          fits ? Node::kFits : uint8_t{0}});
    return p;
  };
  if (p == end || (*p != '.' && *p != 'e' && *p != 'E')) {
    return push(FitsByMagnitude(int_digits, std::string_view(start, static_cast<size_t>(p - start))));
  }
  const bool int_zero = *int_start == '0';
  bool zero = int_zero;
  int64_t frac_lead_zeros = 0;
  if (*p == '.') {
    const char* frac = ++p;
    p = SkipDigits(p, end);
    if (p == frac) return nullptr;
    if (int_zero) {
      const char* q = frac;
      while (q < p && *q == '0') ++q;
      frac_lead_zeros = q - frac;
      zero = q == p;
    }
  }
  int64_t exp = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    const char* digits = p;
    while (p < end && *p == '0') ++p;
    const char* significant = p;
    while (p < end && IsDigit(*p)) ++p;
    if (p == digits) return nullptr;
    if (p - significant > 5) return nullptr;  // the reference reader sets the exponent's limits
    for (const char* q = significant; q < p; ++q) exp = exp * 10 + (*q - '0');
    if (negative) exp = -exp;
  }
  return push(zero || FitsByMagnitude(int_zero ? exp - frac_lead_zeros : int_digits + exp,
                                      std::string_view(start, static_cast<size_t>(p - start))));
}

bool Tape::Read(std::string_view input, size_t max_depth, Strings strings) {
  const bool raw = strings == Strings::kRaw;
  input_ = input;
  growth_ = 0;
  nodes_.clear();
  arena_.clear();
  open_.clear();
  if (input.size() >= std::numeric_limits<uint32_t>::max()) return false;
  // About one node for every eight bytes of a typical document; more are added as needed.
  nodes_.reserve(input.size() / 8 + 16);
  const char* const begin = input.data();
  const char* p = begin;
  const char* const end = p + input.size();
  // With raw strings, what rules a container out of kVerbatim is noted on it as it is read.
  auto spoil = [&] {
    if (!open_.empty()) open_.back().verbatim = false;
  };
  auto space = [&](const char* from) {
    const char* to = SkipSpace(from, end);
    if (to != from) spoil();
    return to;
  };
  p = SkipSpace(p, end);

value:
  if (p == end) return false;
  // Strings and numbers first: most values are one or the other.
  if (*p == '"') {
    if (!(p = ReadString(p, raw))) return false;
    if (nodes_.back().flags != Node::kPlain) spoil();
    goto after;
  }
  if (*p == '-' || IsDigit(*p)) {
    if (!(p = ReadNumber(p))) return false;
    if (!(nodes_.back().flags & Node::kFits)) spoil();
    goto after;
  }
  switch (*p) {
    case '{':
    case '[': {
      if (open_.size() >= max_depth) return false;
      const bool object = *p == '{';
      open_.push_back(Open{static_cast<uint32_t>(nodes_.size()), 0, static_cast<uint32_t>(p - begin), 0, object, raw});
      nodes_.push_back(Node{0, 0, object ? Kind::kObject : Kind::kArray, 0});
      p = space(p + 1);
      if (p == end) return false;
      if (*p == (object ? '}' : ']')) {
        ++p;
        goto close;
      }
      if (object) goto key;
      goto value;
    }
    case 't':
      if (end - p < 4 || std::memcmp(p, "true", 4) != 0) return false;
      nodes_.push_back(Node{0, 0, Kind::kBool, Node::kTrue});
      p += 4;
      break;
    case 'f':
      if (end - p < 5 || std::memcmp(p, "false", 5) != 0) return false;
      nodes_.push_back(Node{0, 0, Kind::kBool, 0});
      p += 5;
      break;
    case 'n':
      if (end - p < 4 || std::memcmp(p, "null", 4) != 0) return false;
      nodes_.push_back(Node{0, 0, Kind::kNull, 0});
      p += 4;
      break;
    default:
      return false;
  }

after:
  p = space(p);
  if (open_.empty()) return p == end;
  if (p == end) return false;
  {
    Open& top = open_.back();
    ++top.count;
    const bool object = top.object;
    if (*p == ',') {
      p = space(p + 1);
      if (!object) goto value;
      goto key;
    }
    if (*p != (object ? '}' : ']')) return false;
    ++p;
  }

close: {
  Open top = open_.back();
  open_.pop_back();
  Node& n = nodes_[top.node];
  if (top.verbatim) {
    n.pos = top.start;
    n.len = static_cast<uint32_t>(p - begin) - top.start;
    n.flags = Node::kVerbatim;
    nodes_.resize(top.node + 1u);
  } else {
    n.pos = top.count;
    n.len = static_cast<uint32_t>(nodes_.size());
    spoil();
  }
  goto after;
}

key:
  if (p == end || *p != '"') return false;
  if (!(p = ReadString(p, false))) return false;
  if (Open& top = open_.back(); top.verbatim) {
    const uint32_t name = static_cast<uint32_t>(nodes_.size() - 1);
    if (nodes_[name].flags != Node::kPlain ||
        (top.count > 0 && Text(nodes_[top.last_name]) >= Text(nodes_[name]))) {
      top.verbatim = false;
    }
    top.last_name = name;
  }
  p = space(p);
  if (p == end || *p != ':') return false;
  p = space(p + 1);
  goto value;
}

void Tape::Trim(size_t keep) {
  input_ = {};
  if (nodes_.capacity() * sizeof(Node) + arena_.capacity() > keep) {
    std::vector<Node>().swap(nodes_);
    std::string().swap(arena_);
  }
  if (open_.capacity() > 1024) std::vector<Open>().swap(open_);
}

}  // namespace plumtide::json::detail
