// Encodings, digests and randomness (OpenSSL underneath). Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace plumtide::encoding {

std::string Base64Encode(std::string_view bytes);          // standard alphabet, with padding
// Strict decoding: padding required (none at all for the URL-safe form), no blanks or line
// breaks, the unused low bits of the last character zero; errors read
// "illegal base64 data at input byte N".
Expected<std::string> Base64Decode(std::string_view text);
std::string Base64URLEncode(std::string_view bytes);       // URL-safe, no padding
Expected<std::string> Base64URLDecode(std::string_view text);

std::string HexEncode(std::string_view bytes);              // lower case
Expected<std::string> HexDecode(std::string_view text);   // either case

// Percent-encodes every byte but ASCII letters, digits, "-._~" and the characters of `keep`, in
// upper-case hex; a space becomes "+" when plus_for_space is set (form and query encoding).
std::string PercentEscape(std::string_view text, std::string_view keep = {}, bool plus_for_space = false);

std::string Sha256(std::string_view bytes);                 // 32 raw bytes
std::string Sha256Hex(std::string_view bytes);              // 64 lower-case digits

// Incremental SHA-256 for streams.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view bytes);
  std::string Final();  // 32 raw bytes
 private:
  void* ctx_;
};

// Cryptographically secure random bytes, or "encoding: the system random source failed".
Expected<std::string> RandomBytes(size_t n);
// 2*n lower-case hexadecimal digits from n random bytes, for names that are no secret (temporary
// files, boundaries, session tags); aborts the process if the system source fails.
std::string RandomHex(size_t n);

bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace plumtide::encoding
