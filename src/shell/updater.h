// The application updater's check: the signed update feed of the maker's update host, verified
// with the build's Ed25519 public key and compared with the running version. On this platform
// nothing is downloaded or installed; the window shell tells the user what the check found.
// Functions here hold no state; the HTTP fetch is the caller's.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace plumtide::shell {

// Where the feed lives on the update host.
inline constexpr std::string_view kUpdateFeedPath = "/bot/update-darwin-arm64.json";

// The feed document: {"payload": "<JSON text>", "signature": "<Base64 Ed25519 signature of the
// payload's bytes>"}; the payload: {"version": "...", "notes": "...", "url": "..."}.
struct UpdateInfo {
  std::string version;
  std::string notes;
  std::string url;
  bool newer = false;  // version is after the running one
};

// Fetches a URL's body (HTTP 200 only).
using FetchFunc = std::function<Expected<std::string>(const std::string& url)>;

// Verifies a feed document with a 44-character Base64 public key and reads it.
Expected<UpdateInfo> VerifyFeed(std::string_view feed, std::string_view public_key_b64,
                                std::string_view current_version);

// Fetches "<host><kUpdateFeedPath>" and verifies it.
Expected<UpdateInfo> CheckForUpdate(const FetchFunc& fetch, std::string_view update_host,
                                    std::string_view public_key_b64, std::string_view current_version);

// A GET for the feed through the program's HTTP client and its proxy selection: 30 s for the
// whole exchange, a feed over 1 MiB refused, redirects not followed (any answer but 200 fails).
inline constexpr std::chrono::seconds kFeedTimeLimit{30};
inline constexpr size_t kFeedSizeLimit = 1 << 20;
Expected<std::string> FetchFeed(const std::string& url);

}  // namespace plumtide::shell
