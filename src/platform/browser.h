// Openers of pages in the user's system browser. Each tests the address before it hands it to the
// open function, so that an address supplied by the page or a remote answer can start nothing
// but an https page. Openers hold no state of their own: any thread may use them at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace plumtide::platform {

// The Cloudflare OAuth authorisation endpoint: the one address prefix the sign-in opener allows.
inline constexpr std::string_view kCloudflareAuthorizeURL = "https://dash.cloudflare.com/oauth2/auth";

// Opens an address in the system browser (the window shell's open-URL operation).
using OpenURLFunc = std::function<Status(std::string_view url)>;

class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  virtual Status Open(std::string_view address) = 0;
};

// The sign-in opener: https addresses that begin, byte for byte, with `authorize_url`.
std::shared_ptr<BrowserOpener> NewSystemBrowserOpener(
    OpenURLFunc open, std::string authorize_url = std::string(kCloudflareAuthorizeURL));
// The MCP consent opener: any https address with a host.
std::shared_ptr<BrowserOpener> NewMcpOAuthBrowserOpener(OpenURLFunc open);

// Hands the address to the desktop's default handler of its scheme (GIO); no shell is involved.
Status OpenWithDefaultHandler(std::string_view url);

}  // namespace plumtide::platform
