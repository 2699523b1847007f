/*
 * Turns bytes into text and back, hashes them and draws random bytes, with OpenSSL doing the
 * digest and the randomness. Both base64 forms share one encoder and one strict decoder, told
 * apart by the alphabet and padding flag passed in. Malformed text comes back as an error, while a
 * digest that cannot be set up, or a random source failing under RandomHex, ends the process.
 */
#include "base/encoding.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace plumtide::encoding {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and emits them as four 6-bit indexes. One or two bytes left over
// give two or three characters: "M" (0x4D) becomes 0x4D0000, indexes 19 and 16, so "TQ", then "=="
// if padded.
std::string Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(in[i])); };
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Error IllegalAt(size_t pos) { return NewError(fmt::format("illegal base64 data at input byte {}", pos)); }

// Strict decoding: every character in the alphabet, padding exactly where it belongs (or none at
// all for the unpadded form), and the unused low bits of the last character zero.
Expected<std::string> Decode(std::string_view in, const char* alphabet, bool pad) {
  // Indexed by unsigned byte value, so bytes above 127 stay in range; -1 marks whatever is outside
  // the alphabet, "=" included.
  int8_t table[256];
  for (auto& t : table) t = -1;
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alphabet[k])] = static_cast<int8_t>(k);

  size_t data_len = in.size();
  if (pad) {
    if (in.size() % 4 != 0) return Fail(IllegalAt(in.size()));
    // Strips at most two "=". A third stays in the data and fails the table lookup below.
    for (int k = 0; k < 2 && data_len > 0 && in[data_len - 1] == '='; ++k) --data_len;
  } else if (data_len % 4 == 1) {
    // A single character left after the groups of four carries 6 bits, too few for a byte.
    return Fail(IllegalAt(data_len - 1));
  }

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    int8_t v = table[static_cast<unsigned char>(in[i])];
    if (v < 0) return Fail(IllegalAt(i));
    // Old bits may run off the top of acc: at most 12 low bits are still needed, and bits is back
    // under 8 after each round.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // "TQ==" leaves four zero bits and passes; "TR==" leaves 0001 and fails at byte 1. Refusing it
  // keeps one accepted spelling for each byte string.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail(IllegalAt(data_len - 1));
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kStd, true); }
Expected<std::string> Base64Decode(std::string_view text) { return Decode(text, kStd, true); }
std::string Base64URLEncode(std::string_view bytes) { return Encode(bytes, kURL, false); }
Expected<std::string> Base64URLDecode(std::string_view text) { return Decode(text, kURL, false); }

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

Expected<std::string> HexDecode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? text[i] : text[i + 1];
      return Fail(fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned char>(bad)));
    }
    out += static_cast<char>(hi << 4 | lo);
  }
  // Checked after the pairs, so a bad digit in a pair is reported ahead of the odd length; the
  // unpaired last character itself is not looked at.
  if (text.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  return out;
}

std::string Sha256(std::string_view bytes) {
  Sha256Stream s;
  s.Update(bytes);
  return s.Final();
}

std::string Sha256Hex(std::string_view bytes) { return HexEncode(Sha256(bytes)); }

// The context is held as void* so that the header needs no OpenSSL types. The object owns it,
// hence the deleted copies: two owners would free it twice.
Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    std::fputs("encoding: SHA-256 unavailable\n", stderr);
    std::abort();
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::Update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string Sha256Stream::Final() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  // Starts a fresh digest, so the same object can hash another message after Final().
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string PercentEscape(std::string_view text, std::string_view keep, bool plus_for_space) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // The keep test comes before the space test, so a space listed in keep stays a space even with
    // plus_for_space. NUL is escaped even when keep holds it. Other bytes are escaped singly: 0xC3
    // 0xA9 gives "%C3%A9".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && plus_for_space) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Expected<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail("encoding: the system random source failed");
  }
  return out;
}

// Returns a plain string with no way to report failure, so it aborts rather than hand out a
// predictable name.
std::string RandomHex(size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) {
    std::fputs("encoding: the system random source failed\n", stderr);
    std::abort();
  }
  return HexEncode(*bytes);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // CRYPTO_memcmp takes the same time wherever the bytes differ, unlike memcmp. Empty views are
  // settled first, as their data() may be null.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace plumtide::encoding
