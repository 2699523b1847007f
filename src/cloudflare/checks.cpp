// The checks made before anything is sent, and the text helpers they share.
#include <fmt/format.h>

#include "base/text.h"
#include "cloudflare/internal.h"

namespace plumtide::cloudflare {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HasControl(std::string_view s, bool space_too) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || (space_too && c == ' ')) return true;
  }
  return false;
}

bool HasDotSegment(std::string_view path) {
  for (const std::string& seg : text::Split(path, '/')) {
    if (seg == "." || seg == "..") return true;
  }
  return false;
}

}  // namespace

Expected<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return Fail(fmt::format("invalid URL escape {}", text::Quote(text.substr(i))));
    int hi = HexValue(text[i + 1]);
    int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return Fail(fmt::format("invalid URL escape {}", text::Quote(text.substr(i, 3))));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool validAPIPath(std::string_view path) {
  return path == "/accounts" || (path.size() > 9 && text::HasPrefix(path, "/accounts/")) ||
         (path.size() > 5 && text::HasPrefix(path, "/user/"));
}

Status validatePath(std::string_view path) {
  const std::string q = text::Quote(path);
  if (!validAPIPath(path)) {
    return Fail(fmt::format(
        "cloudflare: path {} must be /accounts, start with /accounts/ or start with /user/", q));
  }
  // A relative reference that parses: no control characters, only whole percent escapes.
  auto decoded = percentDecode(path);
  if (!decoded || HasControl(path, false)) return Fail(fmt::format("cloudflare: invalid path {}", q));
  if (path.find_first_of("?#") != std::string_view::npos) {
    return Fail(fmt::format(
        "cloudflare: path {} must not contain a scheme, host, query or fragment", q));
  }
  for (std::string_view form : {path, std::string_view(*decoded)}) {
    if (!validAPIPath(form)) return Fail(fmt::format("cloudflare: path {} escapes the API prefix", q));
    if (form.find("//") != std::string_view::npos || form.find('\\') != std::string_view::npos) {
      return Fail(fmt::format("cloudflare: path {} contains an empty or backslash segment", q));
    }
    if (HasDotSegment(form)) {
      return Fail(fmt::format("cloudflare: path {} contains a dot or parent segment", q));
    }
    if (HasControl(form, true)) {
      return Fail(fmt::format("cloudflare: path {} contains whitespace or a control character", q));
    }
  }
  return Ok();
}

Status checkRedirect(const http::RedirectHop& next, std::span<const http::RedirectHop> via,
                     const std::function<std::string(std::string_view)>& hide) {
  if (via.empty()) return Ok();
  const http::RedirectHop& first = via.front();
  if (first.method != "GET") {
    return Fail(WithCause(fmt::format("{} for {}", ErrRedirectMethod.Text(), first.method),
                          ErrRedirectMethod));
  }
  if (via.size() >= 10) return Fail(ErrTooManyRedirects);
  auto host_port = [](const http::URLParts& p) {
    std::string h = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
    return p.port.empty() ? h : h + ":" + p.port;
  };
  std::string next_host = host_port(next.parts);
  if (!text::EqualFoldASCII(next_host, host_port(first.parts)) ||
      next.parts.scheme != first.parts.scheme) {
    return Fail(WithCause(fmt::format("{} to {}", ErrRedirectCrossOrigin.Text(), hide(next_host)),
                          ErrRedirectCrossOrigin));
  }
  auto decoded = percentDecode(next.parts.path);
  std::string path = decoded ? *decoded : next.parts.path;
  auto inside = [](std::string_view p) {
    return p == kAPIPrefix || text::HasPrefix(p, std::string(kAPIPrefix) + "/");
  };
  if (!inside(path) || !inside(next.parts.path) || HasDotSegment(path)) {
    return Fail(WithCause(fmt::format("{} to {}", ErrRedirectOutsidePrefix.Text(), hide(path)),
                          ErrRedirectOutsidePrefix));
  }
  return Ok();
}

std::string percentEscape(std::string_view text, std::string_view keep, bool plus_for_space) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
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

std::string encodeQuery(const Query& query) {
  std::string out;
  for (const auto& [name, values] : query) {
    for (const std::string& v : values) {
      if (!out.empty()) out += '&';
      out += percentEscape(name, "", true) + "=" + percentEscape(v, "", true);
    }
  }
  return out;
}

std::string truncateMessage(std::string_view text) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size();) {
    if (chars == kMaxMessageChars) return std::string(text.substr(0, i));
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    bool whole = i + len <= text.size();
    for (size_t k = 1; whole && k < len; ++k) {
      whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    i += whole ? len : 1;
    ++chars;
  }
  return std::string(text);
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace plumtide::cloudflare
