/*
 * Opens links in the user's browser once they pass a check. An Opener runs AllowedHTTPSURL and its
 * prefix test before it calls the function it was given; the two factories differ in that prefix
 * and in the word used in the refusal message. OpenWithDefaultHandler does a launch through GIO
 * and hands the address on as it is.
 */
#include "platform/browser.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <boost/url/parse.hpp>
#include <utility>

#include "base/text.h"

namespace plumtide::platform {
namespace {

// The address is one line of text, an absolute URL with scheme https, a host and no user part.
bool AllowedHTTPSURL(std::string_view address) {
  if (address.empty() || address.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return false;
  }
  auto url = boost::urls::parse_uri(address);
  if (!url) return false;
  return text::EqualFoldASCII(url->scheme(), "https") && !url->has_userinfo() && !url->encoded_host().empty();
}

class Opener final : public BrowserOpener {
 public:
  Opener(OpenURLFunc open, std::string prefix, std::string_view what)
      : open_(std::move(open)), prefix_(std::move(prefix)), what_(what) {}

  Status Open(std::string_view address) override {
    if (!AllowedHTTPSURL(address) || !text::HasPrefix(address, prefix_)) {
      return Fail(
          fmt::format("platform: refusing to open disallowed {} URL {}", what_, text::Quote(text::Capped(address))));
    }
    return open_(address);
  }

 private:
  OpenURLFunc open_;
  std::string prefix_;  // empty: any https address
  // A view, not a copy: the text must outlive the opener, as the literals passed by the two
  // factories do.
  std::string_view what_;
};

}  // namespace

std::shared_ptr<BrowserOpener> NewSystemBrowserOpener(OpenURLFunc open, std::string authorize_url) {
  return std::make_shared<Opener>(std::move(open), std::move(authorize_url), "browser");
}

std::shared_ptr<BrowserOpener> NewMcpOAuthBrowserOpener(OpenURLFunc open) {
  return std::make_shared<Opener>(std::move(open), std::string(), "consent");
}

Status OpenWithDefaultHandler(std::string_view url) {
  // GIO takes a terminated C string, which the view may not be.
  std::string uri(url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    // Copied before g_clear_error frees the error that owns the text.
    std::string message = error != nullptr ? error->message : "unknown failure";
    g_clear_error(&error);
    return Fail(fmt::format("platform: open browser: {}", message));
  }
  return Ok();
}

}  // namespace plumtide::platform
