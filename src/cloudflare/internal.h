// Pieces of the request core shared by the files of this module and tested on their own: the
// path check, the redirect rule, Retry-After, envelope parsing, retry classification, redaction
// cuts and the multipart encoder. Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cloudflare/client.h"
#include "http/client.h"

namespace plumtide::cloudflare {

inline constexpr size_t kMaxMessageChars = 300;
inline constexpr std::string_view kAPIPrefix = "/client/v4";

bool validAPIPath(std::string_view path);
Status validatePath(std::string_view path);

// The redirect rule; `hide` is applied to the outside texts it quotes (host, path).
Status checkRedirect(const http::RedirectHop& next, std::span<const http::RedirectHop> via,
                     const std::function<std::string(std::string_view)>& hide);

std::chrono::nanoseconds parseRetryAfter(const http::Headers& headers,
                                         std::chrono::system_clock::time_point now);
std::chrono::nanoseconds parseRetryAfter(const http::Headers& headers);
// An HTTP date (IMF-fixdate, RFC 850 or asctime form), or an error.
Expected<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view text);

// The answer as a success, or an APIError (messages hidden with `hide` and cut).
Expected<Response> parseResponse(const http::Response& answer,
                                 const std::function<std::string(std::string_view)>& hide);
Status decodeResult(const Response& response, const ResultDecoder& out);
// The APIError of an answer whose head arrived but whose body could not be read (cause hidden).
Error bodyReadFailure(int status, std::string_view cause, std::chrono::nanoseconds retry_after,
                      const std::function<std::string(std::string_view)>& hide);

// The first 300 Unicode characters of text (invalid bytes count one each).
std::string truncateMessage(std::string_view text);
// The standard reason phrase of an HTTP status, or "".
std::string_view statusText(int status);

struct MultipartBody {
  std::string body;
  std::string content_type;  // "multipart/form-data; boundary=..."
};
// Encodes the parts with the given boundary (a random one when empty).
Expected<MultipartBody> encodeMultipart(std::span<const Part> parts, std::string boundary = "");

// Form encoding of a query, names in sorted order.
std::string encodeQuery(const Query& query);
// Percent-decoding; an invalid escape is an error.
Expected<std::string> percentDecode(std::string_view text);

}  // namespace plumtide::cloudflare
