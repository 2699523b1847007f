// Byte-level helpers of the JSON module's reader and writers: skipping runs of bytes that need
// no care eight at a time, the width of a UTF-8 sequence, and the quoted form of a text written
// into a buffer. Internal to the JSON module; pure functions.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace plumtide::json::detail {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// True when c is written escaped in the quoted form: the controls, the quote, the backslash and
// < > & (so that the text can sit inside HTML).
constexpr bool EscapedAscii(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

// Nonzero when one of the eight bytes of w is a control, '"', '\\', '<', '>', '&' or has its high
// bit set: the bytes that the quoted form, and the reader, look at one by one.
inline uint64_t NeedsCare(uint64_t w) {
  auto has = [w](unsigned char c) {
    uint64_t x = w ^ (kOnes * c);
    return (x - kOnes) & ~x;
  };
  uint64_t control = (w - kOnes * 0x20) & ~w;
  return (control | has('"') | has('\\') | has('<') | has('>') | has('&') | w) & kHighs;
}

// Skips plain bytes from p, a block at a time: gives the first byte that needs care (see
// NeedsCare), or end. In NeedsCare's mask the lowest marked byte is always one that needs care
// (a false mark can only stand above a true one), so it is where such a word stops.
inline const char* SkipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed: the controls and every byte with its high bit set are below ' '.
    __m128i care = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, lt), _mm_cmpeq_epi8(x, gt)),
                     _mm_or_si128(_mm_cmpeq_epi8(x, amp), _mm_cmplt_epi8(x, space))));
    if (int mask = _mm_movemask_epi8(care)) return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (uint64_t care = NeedsCare(w)) {
      if constexpr (std::endian::native == std::endian::little) {
        return p + (std::countr_zero(care) >> 3);
      } else {
        return p + (std::countl_zero(care) >> 3);
      }
    }
    p += 8;
  }
  while (p < end && !EscapedAscii(static_cast<unsigned char>(*p)) && static_cast<unsigned char>(*p) < 0x80) ++p;
  return p;
}

// The width of the well-formed UTF-8 sequence at p (p < end, *p >= 0x80), or 0: overlong forms,
// surrogates, values past U+10FFFF and cut-off sequences are not well formed.
inline size_t UTF8Width(const char* p, const char* end) {
  auto b = [p](int k) { return static_cast<unsigned char>(p[k]); };
  auto cont = [&](int k) { return (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  ptrdiff_t room = end - p;
  if (c >= 0xC2 && c <= 0xDF) return room >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (room < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // a surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (room < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// memcpy for the short pieces that JSON texts are mostly made of, without a call.
inline void CopyBytes(char* d, const char* s, size_t n) {
  if (n > 16) {
    std::memcpy(d, s, n);
  } else if (n >= 8) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  }
}

// Writes the escape of a byte that EscapedAscii marks (at most six bytes); gives its length.
// The quote and backslash after a backslash, \b \f \n \r \t, the rest as \u00xx.
inline size_t EscapeAscii(char* o, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  o[0] = '\\';
  switch (c) {
    case '"': o[1] = '"'; return 2;
    case '\\': o[1] = '\\'; return 2;
    case '\b': o[1] = 'b'; return 2;
    case '\f': o[1] = 'f'; return 2;
    case '\n': o[1] = 'n'; return 2;
    case '\r': o[1] = 'r'; return 2;
    case '\t': o[1] = 't'; return 2;
    default:
      std::memcpy(o + 1, "u00", 3);
      o[4] = kHex[c >> 4];
      o[5] = kHex[c & 0xF];
      return 6;
  }
}

// U+2028 and U+2029 (E2 80 A8, E2 80 A9) are written escaped: p holds a sequence of `width` bytes.
inline bool IsLineSeparator(const char* p, size_t width) {
  return width == 3 && static_cast<unsigned char>(p[0]) == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
         (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8;
}
// The escape of the separator whose last byte is `last`: six bytes.
inline const char* LineSeparatorEscape(unsigned char last) { return last == 0xA8 ? "\\u2028" : "\\u2029"; }

// Writes the UTF-8 bytes of code point cp (at most U+10FFFF, not a surrogate) at o; gives their
// number.
inline size_t EncodeUTF8(char* o, uint32_t cp) {
  if (cp < 0x80) {
    o[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    o[0] = static_cast<char>(0xC0 | (cp >> 6));
    o[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    o[0] = static_cast<char>(0xE0 | (cp >> 12));
    o[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    o[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  o[0] = static_cast<char>(0xF0 | (cp >> 18));
  o[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  o[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  o[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Writes code point cp as the quoted form writes it: escaped as QuoteTo escapes it, else its
// UTF-8 bytes. At most six bytes; gives their number.
inline size_t PutCharacter(char* o, uint32_t cp) {
  if (cp < 0x80 && EscapedAscii(static_cast<unsigned char>(cp))) return EscapeAscii(o, static_cast<unsigned char>(cp));
  if (cp == 0x2028 || cp == 0x2029) {
    std::memcpy(o, LineSeparatorEscape(cp == 0x2028 ? 0xA8 : 0xA9), 6);
    return 6;
  }
  return EncodeUTF8(o, cp);
}

inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at p (the caller checked that they are there), or -1.
inline int32_t Hex4(const char* p) {
  int32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    int d = HexDigit(p[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Reads the escape at p (*p == '\\', p < end): moves p past it and gives the code point it
// stands for, or -1 when it is malformed, cut off or a surrogate out of its pair.
inline int32_t ReadEscape(const char*& p, const char* end) {
  if (end - p < 2) return -1;
  char e = p[1];
  p += 2;
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'u': break;
    default: return -1;
  }
  if (end - p < 4) return -1;
  int32_t cp = Hex4(p);
  if (cp < 0) return -1;
  p += 4;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return -1;
  if (cp < 0xD800 || cp > 0xDBFF) return cp;
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  int32_t low = Hex4(p + 2);
  if (low < 0xDC00 || low > 0xDFFF) return -1;
  p += 6;
  return 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
}

// The most bytes that QuoteTo writes for a text of n bytes.
constexpr size_t QuotedBound(size_t n) { return 6 * n + 2; }

// Writes the quoted form of s at out (room for QuotedBound(s.size()) bytes); gives its length.
// The bytes that EscapedAscii marks and U+2028 and U+2029 escaped, a byte that starts no
// well-formed sequence as \ufffd, everything else as its bytes.
inline size_t QuoteTo(char* out, std::string_view s) {
  char* o = out;
  const char* p = s.data();
  const char* const end = p + s.size();
  *o++ = '"';
  for (;;) {
    const char* run = p;
    p = SkipPlain(p, end);
    CopyBytes(o, run, static_cast<size_t>(p - run));
    o += p - run;
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      size_t width = UTF8Width(p, end);
      if (width == 0) {
        std::memcpy(o, "\\ufffd", 6);
        o += 6;
        ++p;
      } else if (IsLineSeparator(p, width)) {
        std::memcpy(o, LineSeparatorEscape(static_cast<unsigned char>(p[2])), 6);
        o += 6;
        p += 3;
      } else {
        std::memcpy(o, p, width);
        o += width;
        p += width;
      }
      continue;
    }
    o += EscapeAscii(o, c);
    ++p;
  }
  *o++ = '"';
  return static_cast<size_t>(o - out);
}

// What RequoteTo may write past the end of what it gives: the buffer holds this much more.
constexpr size_t kRequoteSlack = 16;

// Writes the quoted form of a string's text as it stands in a JSON text that the reader accepted
// (escapes complete and in pairs, well-formed UTF-8, no raw controls): the same bytes as QuoteTo
// writes for the characters it stands for. Room for the text's length plus kRequoteSlack, five
// bytes for each < > & and three for each U+2028 and U+2029 it holds raw (no escape is shorter
// than what it writes). The bytes from raw up to `readable` may be read. Gives the length
// written.
inline size_t RequoteTo(char* out, std::string_view raw, const char* readable) {
  char* o = out;
  const char* p = raw.data();
  const char* const end = p + raw.size();
  *o++ = '"';
  while (p < end) {
    // To the next byte to look at: a backslash, < > & or 0xE2 (U+2028 and U+2029 start with it).
#if defined(__SSE2__)
    if (readable - p >= 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), x);
      __m128i care = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\xE2'))),
          _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')),
                       _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('>')), _mm_cmpeq_epi8(x, _mm_set1_epi8('&')))));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(care));
      const ptrdiff_t left = end - p;
      if (left < 16) mask &= (1u << left) - 1;
      if (mask == 0) {
        const ptrdiff_t n = left < 16 ? left : 16;
        p += n;
        o += n;
        continue;
      }
      const int k = std::countr_zero(mask);
      p += k;
      o += k;
    } else
#endif
    {
      unsigned char c;
      while (p < end && (c = static_cast<unsigned char>(*p)) != '\\' && c != '<' && c != '>' && c != '&' && c != 0xE2) {
        *o++ = *p++;
      }
      if (p == end) break;
    }
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == 0xE2) {
      if (IsLineSeparator(p, 3)) {
        std::memcpy(o, LineSeparatorEscape(static_cast<unsigned char>(p[2])), 6);
        o += 6;
        p += 3;
      } else {
        *o++ = *p++;
      }
    } else if (c != '\\') {
      o += EscapeAscii(o, c);
      ++p;
    } else if (p[1] != 'u' && p[1] != '/') {
      // \" \\ \b \f \n \r \t are the written forms of their characters.
      std::memcpy(o, p, 2);
      o += 2;
      p += 2;
    } else {
      o += PutCharacter(o, static_cast<uint32_t>(ReadEscape(p, end)));
    }
  }
  *o++ = '"';
  return static_cast<size_t>(o - out);
}

}  // namespace plumtide::json::detail
