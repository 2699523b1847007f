// Which addresses belong to the embedded page and which are ordinary web links, and what the
// main window does with a navigation or a new-window request. Pure functions over the address
// text (parsed as an RFC 3986 reference); safe from any thread.
#pragma once

#include <string_view>

namespace plumtide::navigation {

// The window shell's own name: its app scheme serves the page at "<scheme>://localhost/", and
// "<name>.localhost" is its reserved page host over http.
inline constexpr std::string_view kShellName = "tideshell";
inline constexpr std::string_view kAppScheme = "tideshell";
inline constexpr std::string_view kPageHost = "tideshell.localhost";
inline constexpr std::string_view kPageOrigin = "tideshell://localhost";
// The development page server.
inline constexpr std::string_view kDevServerPort = "5173";
// The window shell's run-mode environment variable ("production" selects production).
inline constexpr const char* kRunModeVariable = "TIDESHELL_ENV";

bool IsBundledFrontendURL(std::string_view address, bool development);
bool IsExternalHTTPURL(std::string_view address);

// Production when the build's production marker is "1", otherwise when the run-mode variable
// equals "production".
bool ProductionMode(std::string_view production_marker);
// The same with this build's marker.
bool ProductionMode();

struct Decision {
  bool allow = false;          // let the window load it
  bool open_external = false;  // hand it to the system browser instead
};
// A navigation of the main window's page.
Decision OnNavigation(std::string_view address, bool user_gesture, bool development);
// A request for a new window: never allowed; a user's web link goes to the system browser.
Decision OnNewWindow(std::string_view address, bool user_gesture);

}  // namespace plumtide::navigation
