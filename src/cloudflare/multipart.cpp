// The multipart/form-data encoder.
#include <fmt/format.h>

#include "base/encoding.h"
#include "cloudflare/internal.h"

namespace plumtide::cloudflare {

namespace {

// Puts a backslash before each quote or backslash, so the value cannot end its quoted string
// early: a"b becomes a\"b. Line breaks pass through unchanged, so encodeMultipart must reject them
// first.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
// would stop before it.
bool HasLineBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

}  // namespace

Expected<MultipartBody> encodeMultipart(std::span<const Part> parts, std::string boundary) {
  if (boundary.empty()) boundary = encoding::RandomHex(30);
  MultipartBody out;
  out.content_type = "multipart/form-data; boundary=" + boundary;
  std::string& b = out.body;
  bool first = true;
  for (const Part& p : parts) {
    if (p.Name.empty()) return Fail("cloudflare: multipart part has no name");
    // A line break in a header value would start a header of its own.
    if (HasLineBreak(p.Name) || HasLineBreak(p.FileName) || HasLineBreak(p.ContentType)) {
      return Fail(Wrap("cloudflare: create multipart part",
                       NewError("part header holds a line break")));
    }
    // The CRLF before a later delimiter belongs to the delimiter, not to the data before it, so
    // part data is carried byte for byte. The first delimiter has no data to end.
    b += first ? "--" : "\r\n--";
    first = false;
    b += boundary;
    b += "\r\nContent-Disposition: form-data; name=\"" + EscapeQuotes(p.Name) + "\"";
    if (!p.FileName.empty()) b += "; filename=\"" + EscapeQuotes(p.FileName) + "\"";
    b += "\r\n";
    std::string type = p.ContentType;
    // Only a part with a file name gets a default type; a plain field without one is sent with no
    // Content-Type line.
    if (type.empty() && !p.FileName.empty()) type = "application/octet-stream";
    if (!type.empty()) b += "Content-Type: " + type + "\r\n";
    b += "\r\n";
    b += p.Data;
  }
  b += "\r\n--" + boundary + "--\r\n";
  return out;
}

}  // namespace plumtide::cloudflare
