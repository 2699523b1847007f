/*
 * Sorts addresses into the program's own page, ordinary web links and everything else, and turns
 * the result into a decision for the window. OnNavigation tries IsBundledFrontendURL first and
 * falls back to IsExternalHTTPURL, while OnNewWindow uses the second test alone. Both tests refuse
 * NUL and line breaks before they parse the text with Boost.URL, and refuse user info after it.
 * ProductionMode is independent of them.
 */
#include "navigation/navigation.h"

#include <cstdlib>
#include <string>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/text.h"

#ifndef PLUMTIDE_PRODUCTION_MARKER
#define PLUMTIDE_PRODUCTION_MARKER ""
#endif

namespace plumtide::navigation {

namespace {

bool HasControl(std::string_view s) {
  // The explicit length 3 is needed because the literal starts with NUL; built from the pointer
  // alone, the view would be empty and find nothing.
  return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

}  // namespace

bool IsBundledFrontendURL(std::string_view address, bool development) {
  if (address.empty()) return true;
  if (HasControl(address)) return false;
  auto parsed = boost::urls::parse_uri_reference(address);
  if (!parsed || parsed->has_userinfo()) return false;
  const boost::urls::url_view& u = *parsed;
  if (!u.has_scheme()) return true;
  std::string scheme(u.scheme());
  std::string host(u.encoded_host().data(), u.encoded_host().size());
  if (text::EqualFoldASCII(scheme, "http")) {
    std::string lower = text::ToLowerASCII(host);
    if (lower == kPageHost && !u.has_port()) return true;
    if ((lower == "localhost" || lower == "127.0.0.1") && development && u.has_port() &&
        u.port() == kDevServerPort) {
      return true;
    }
    return false;
  }
  if (text::EqualFoldASCII(scheme, kAppScheme)) return host == "localhost" && !u.has_port();
  // Compares the whole address, so about:blank#x is refused.
  if (text::EqualFoldASCII(scheme, "about")) return address == "about:blank";
  return false;
}

bool IsExternalHTTPURL(std::string_view address) {
  if (address.empty() || HasControl(address)) return false;
  auto parsed = boost::urls::parse_uri_reference(address);
  if (!parsed || parsed->has_userinfo() || !parsed->has_scheme()) return false;
  if (parsed->encoded_host().empty()) return false;
  std::string scheme(parsed->scheme());
  return text::EqualFoldASCII(scheme, "http") || text::EqualFoldASCII(scheme, "https");
}

bool ProductionMode(std::string_view production_marker) {
  if (production_marker == "1") return true;
  const char* mode = std::getenv(kRunModeVariable);
  return mode != nullptr && std::string_view(mode) == "production";
}

bool ProductionMode() { return ProductionMode(PLUMTIDE_PRODUCTION_MARKER); }

Decision OnNavigation(std::string_view address, bool user_gesture, bool development) {
  if (IsBundledFrontendURL(address, development)) return {.allow = true};
  // Without a user gesture both flags are false: the address is neither loaded nor handed to the
  // system browser.
  return {.allow = false, .open_external = user_gesture && IsExternalHTTPURL(address)};
}

Decision OnNewWindow(std::string_view address, bool user_gesture) {
  return {.allow = false, .open_external = user_gesture && IsExternalHTTPURL(address)};
}

}  // namespace plumtide::navigation
