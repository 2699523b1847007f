#include "base/json_tape.h"

#include <array>
#include <cstring>
#include <limits>

#include "base/json_bytes.h"

namespace plumtide::json::detail {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

const char* SkipSpace(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  return p;
}

// What a byte inside a string asks of the reader.
enum ByteClass : uint8_t { kOrdinary, kQuote, kBackslash, kControl, kHtml, kHigh };

constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  for (unsigned char c : {'<', '>', '&'}) t[c] = kHtml;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  return t;
}();

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at p (the caller checked that they are there), or -1.
int32_t Hex4(const char* p) {
  int32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    int d = HexDigit(p[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A number's value lies below 10^m; from m it is plain whether the literal fits a double:
// below 10^308 it does, from 10^309 on it does not, and in between the conversion decides.
bool FitsByMagnitude(int64_t m, std::string_view literal) {
  if (m <= 308) return true;
  if (m >= 310) return false;
  return NumberFitsDouble(literal);
}

// The canonical form of a code point: escaped as the quoted form escapes it, else its UTF-8.
void AppendCanonical(std::string& out, uint32_t cp) {
  if (cp < 0x80 && EscapedAscii(static_cast<unsigned char>(cp))) {
    char escape[6];
    out.append(escape, EscapeAscii(escape, static_cast<unsigned char>(cp)));
  } else if (cp == 0x2028 || cp == 0x2029) {
    out.append(LineSeparatorEscape(cp == 0x2028 ? 0xA8 : 0xA9), 6);
  } else {
    AppendUTF8(out, cp);
  }
}

}  // namespace

bool Tape::ReadString(const char*& p, bool canonical) {
  const char* const begin = input_.data();
  const char* const end = begin + input_.size();
  const char* const start = ++p;  // past the opening quote
  const char* run = start;        // raw bytes not yet copied, once the text goes to the arena
  bool in_arena = false;
  size_t arena_start = 0;
  uint8_t flags = Node::kPlain;
  auto to_arena = [&] {
    if (!in_arena) {
      in_arena = true;
      arena_start = arena_.size();
      // Decoded texts are never longer than the input: one allocation serves most documents.
      if (arena_.capacity() < input_.size()) arena_.reserve(input_.size());
    }
    arena_.append(run, static_cast<size_t>(p - run));
  };
  for (;;) {
    p = SkipPlain(p, end);
    while (p < end && kByteClass[static_cast<unsigned char>(*p)] == kOrdinary) ++p;
    if (p == end) return false;
    switch (kByteClass[static_cast<unsigned char>(*p)]) {
      case kQuote: {
        const size_t raw = static_cast<size_t>(p - start);
        if (in_arena) {
          to_arena();
          const size_t len = arena_.size() - arena_start;
          nodes_.push_back(Node{static_cast<uint32_t>(arena_start), static_cast<uint32_t>(len), Kind::kString,
                                static_cast<uint8_t>(flags | Node::kInArena)});
          if (canonical) {
            if (len > raw) growth_ += len - raw;
          } else {
            growth_ += QuotedBound(len) - (raw + 2);
          }
        } else {
          nodes_.push_back(
              Node{static_cast<uint32_t>(start - begin), static_cast<uint32_t>(raw), Kind::kString, flags});
          if (!flags) growth_ += QuotedBound(raw) - (raw + 2);
        }
        ++p;
        return true;
      }
      case kControl:
        return false;
      case kHtml:
        if (canonical) {
          to_arena();
          AppendCanonical(arena_, static_cast<unsigned char>(*p));
          run = ++p;
        } else {
          flags = 0;
          ++p;
        }
        break;
      case kHigh: {
        // Runs of multi-byte characters (most non-Latin text) are checked in one go.
        do {
          size_t width = UTF8Width(p, end);
          if (width == 0) return false;  // invalid UTF-8: the reference reader repairs it
          if (IsLineSeparator(p, width)) {
            if (canonical) {
              to_arena();
              arena_.append(LineSeparatorEscape(static_cast<unsigned char>(p[2])), 6);
              p += width;
              run = p;
              break;
            }
            flags = 0;
          }
          p += width;
        } while (p < end && static_cast<unsigned char>(*p) >= 0x80);
        break;
      }
      case kBackslash: {
        to_arena();
        if (!canonical) flags = 0;
        if (end - p < 2) return false;
        char e = p[1];
        p += 2;
        auto simple = [&](char decoded) {
          if (canonical) {
            arena_.append(p - 2, 2);
          } else {
            arena_.push_back(decoded);
          }
        };
        switch (e) {
          // These escapes are the canonical forms of their characters.
          case '"': simple('"'); break;
          case '\\': simple('\\'); break;
          case 'b': simple('\b'); break;
          case 'f': simple('\f'); break;
          case 'n': simple('\n'); break;
          case 'r': simple('\r'); break;
          case 't': simple('\t'); break;
          case '/': arena_.push_back('/'); break;
          case 'u': {
            if (end - p < 4) return false;
            int32_t cp = Hex4(p);
            if (cp < 0) return false;
            p += 4;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              // Only a full pair is for this reader.
              if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
              int32_t low = Hex4(p + 2);
              if (low < 0xDC00 || low > 0xDFFF) return false;
              p += 6;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            if (canonical) {
              AppendCanonical(arena_, static_cast<uint32_t>(cp));
            } else {
              AppendUTF8(arena_, static_cast<uint32_t>(cp));
            }
            break;
          }
          default:
            return false;
        }
        run = p;
        break;
      }
    }
  }
}

bool Tape::ReadNumber(const char*& p) {
  const char* const begin = input_.data();
  const char* const end = begin + input_.size();
  const char* const start = p;
  if (*p == '-') ++p;
  if (p == end) return false;
  const char* int_start = p;
  if (*p == '0') {
    ++p;
  } else if (IsDigit(*p)) {
    while (p < end && IsDigit(*p)) ++p;
  } else {
    return false;
  }
  const bool int_zero = *int_start == '0';
  const int64_t int_digits = p - int_start;
  bool whole = true;
  bool zero = int_zero;
  int64_t frac_lead_zeros = 0;
  if (p < end && *p == '.') {
    whole = false;
    const char* frac = ++p;
    while (p < end && IsDigit(*p)) ++p;
    if (p == frac) return false;
    if (int_zero) {
      const char* q = frac;
      while (q < p && *q == '0') ++q;
      frac_lead_zeros = q - frac;
      zero = q == p;
    }
  }
  int64_t exp = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    whole = false;
    ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    const char* digits = p;
    while (p < end && *p == '0') ++p;
    const char* significant = p;
    while (p < end && IsDigit(*p)) ++p;
    if (p == digits) return false;
    if (p - significant > 5) return false;  // the reference reader sets the exponent's limits
    for (const char* q = significant; q < p; ++q) exp = exp * 10 + (*q - '0');
    if (negative) exp = -exp;
  }
  std::string_view literal(start, static_cast<size_t>(p - start));
  bool fits;
  if (whole) {
    fits = FitsByMagnitude(int_digits, literal);
  } else if (zero) {
    fits = true;
  } else {
    fits = FitsByMagnitude(int_zero ? exp - frac_lead_zeros : int_digits + exp, literal);
  }
  nodes_.push_back(Node{static_cast<uint32_t>(start - begin), static_cast<uint32_t>(literal.size()),
                        Kind::kNumber, fits ? Node::kFits : uint8_t{0}});
  return true;
}

bool Tape::Read(std::string_view input, size_t max_depth, Strings strings) {
  const bool canonical = strings == Strings::kCanonical;
  input_ = input;
  growth_ = 0;
  nodes_.clear();
  arena_.clear();
  open_.clear();
  if (input.size() >= std::numeric_limits<uint32_t>::max()) return false;
  // About one node for every eight bytes of a typical document; more are added as needed.
  nodes_.reserve(input.size() / 8 + 16);
  const char* p = input.data();
  const char* const end = p + input.size();
  p = SkipSpace(p, end);

value:
  if (p == end) return false;
  switch (*p) {
    case '{':
    case '[': {
      if (open_.size() >= max_depth) return false;
      const bool object = *p == '{';
      open_.push_back(Open{static_cast<uint32_t>(nodes_.size()), 0});
      nodes_.push_back(Node{0, 0, object ? Kind::kObject : Kind::kArray, 0});
      p = SkipSpace(p + 1, end);
      if (p == end) return false;
      if (*p == (object ? '}' : ']')) {
        ++p;
        goto close;
      }
      if (object) goto key;
      goto value;
    }
    case '"':
      if (!ReadString(p, canonical)) return false;
      break;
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
      if (*p != '-' && !IsDigit(*p)) return false;
      if (!ReadNumber(p)) return false;
  }

after:
  p = SkipSpace(p, end);
  if (open_.empty()) return p == end;
  if (p == end) return false;
  {
    Open& top = open_.back();
    ++top.count;
    const bool object = nodes_[top.node].kind == Kind::kObject;
    if (*p == ',') {
      p = SkipSpace(p + 1, end);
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
  n.pos = top.count;
  n.len = static_cast<uint32_t>(nodes_.size());
  goto after;
}

key:
  if (p == end || *p != '"') return false;
  if (!ReadString(p, false)) return false;
  p = SkipSpace(p, end);
  if (p == end || *p != ':') return false;
  p = SkipSpace(p + 1, end);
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
