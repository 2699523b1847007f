// The page's call boundary: "Service.<name>" with a JSON array of positional arguments, answered
// with the JSON result or the error text (and, for a failed deployment operation, the page record
// it returned). Used by the window shell's bridge and the test bridge host; Dispatch may run on
// any number of threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/service.h"

namespace plumtide::app {

struct CallResult {
  bool ok = false;
  std::string result;                 // JSON text when ok ("null" for an operation without value)
  std::string error;                  // the error's text when not ok
  std::optional<std::string> record;  // JSON text of the page record that came with the error
};

// Runs one page call. A method that is not "Service." and one of the 55 operations, arguments
// that are not a JSON array, or arguments of the wrong count or kind answer "INVALID_REQUEST".
CallResult Dispatch(Service& service, std::string_view method, std::string_view args_json);

// "Service.<name>" of every operation, sorted by name.
const std::vector<std::string>& OperationNames();

// The three event names the service pushes to the page.
inline constexpr std::string_view kEventCloudflareLogin = "cloudflare-login";
inline constexpr std::string_view kEventLoginStatus = "login-status";
inline constexpr std::string_view kEventBackupProgress = "backup-progress";

}  // namespace plumtide::app
