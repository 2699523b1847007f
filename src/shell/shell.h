// The window shell: the desktop layer the application runs in (single instance, event loop, main
// window, the embedded page on the shell's own app scheme, the page bridge, system browser and
// file manager, open and save panels, menu, appearance, updater). This header names no toolkit;
// the implementation over GTK 3 and WebKitGTK is the only code that includes them.
// Threads: Run takes over the calling thread as the UI thread. OpenPanel, Emit, OpenURL,
// OpenPath, SetAppearance and RunOnUI may be called from any thread; the rest belong to start-up.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/filetree.h"

namespace plumtide::shell {

// What the page's bridge calls: method name, JSON array of arguments -> the answer.
struct BridgeAnswer {
  bool ok = false;
  std::string result;  // JSON text when ok
  std::string error;   // the error's text otherwise
  std::string record;  // JSON text of a page record sent with the error, or ""
};
using BridgeHandler = std::function<BridgeAnswer(const std::string& method, const std::string& args_json)>;

struct WindowOptions {
  std::string title;
  std::string url = "/";  // page address, relative to the page root
  int width = 1024;
  int height = 720;
  int min_width = 0;
  int min_height = 0;
  std::string background;  // a colour, or "light-dark(<light>, <dark>)"
  std::string frame_key;   // saved frame state under this key; "" = not saved
  // The remote work that closing would end, as the close question names it ("" when none runs),
  // and stopping it for a close that goes on (returns once it has ended, or after its own bound).
  // running_work is called on the UI thread and must not wait; stop_work on a thread of its own.
  std::function<std::string()> running_work;
  std::function<void()> stop_work;
};

class Window {
 public:
  virtual ~Window() = default;
  // UI thread only.
  virtual void Restore() = 0;
  virtual void Focus() = 0;
  // The navigation guard: `on_navigate`(address, user gesture) gives whether to load it;
  // `on_new_window`(address, user gesture) is told of every new-window request (none is made).
  virtual void SetNavigationHandlers(std::function<bool(const std::string&, bool)> on_navigate,
                                     std::function<void(const std::string&, bool)> on_new_window) = 0;
};

struct MenuItem {
  std::string role;  // "about", "quit", "separator", "editMenu", "viewMenu", "windowMenu", or "" (custom)
  std::string label;                // custom items (and submenus)
  std::function<void()> action;     // custom items
  std::vector<MenuItem> submenu;    // a menu of its own
};

struct PanelOptions {
  std::string title;
  bool folders = false;       // choose a folder instead of a file
  bool create_folders = false;
  std::string filter_name;    // one filter, e.g. "PlumTide 备份"
  std::string filter_extension;  // e.g. "zip"
};

struct ShellOptions {
  std::string app_id;              // the single-instance name
  std::string product_name;        // window titles, about box
  std::string version;
  const base::FileTree* page = nullptr;  // the embedded page's files
  std::filesystem::path state_dir;       // where the shell keeps its window frames
  bool development = false;              // allow the development page server
};

// One per process.
class Shell {
 public:
  static Shell& Get();
  virtual ~Shell() = default;

  // Takes the single-instance lock. False when another instance holds it: the arguments and
  // working folder have then been handed to it (once it can take them: a start that finds the
  // lock held by one still starting waits for it) and this process should end with `exit_status`.
  virtual Expected<bool> AcquireSingleInstance(const ShellOptions& options, int argc, char** argv,
                                               int* exit_status) = 0;
  virtual void OnSecondInstance(std::function<void(std::vector<std::string> args, std::string cwd)> fn) = 0;
  virtual void OnReady(std::function<void()> fn) = 0;
  virtual void RunOnUI(std::function<void()> fn) = 0;
  // Runs `work` on a thread of its own while the UI thread goes on loading the page that the
  // single-instance lock started (its files, its process's messages, RunOnUI's functions), and
  // returns on the calling thread once `work` has. No window is made meanwhile, so no page is
  // shown; a page call made meanwhile is answered only once Bind has been called. Call it on the
  // main thread, after the lock was taken and before Run.
  virtual void RunWhilePageLoads(std::function<void()> work) { work(); }
  virtual Window* CreateWindow(const WindowOptions& options) = 0;

  // The page bridge: one object in the page's global scope. Called once; the page's calls made
  // before it wait for it.
  virtual void Bind(BridgeHandler handler) = 0;
  virtual void Emit(const std::string& event, const std::string& payload_json) = 0;

  virtual Status OpenURL(const std::string& url) = 0;
  virtual Status OpenPath(const std::string& path) = 0;
  // The chosen path, "" when the user cancelled.
  virtual Expected<std::string> OpenPanel(const PanelOptions& options) = 0;
  virtual void SetMenu(std::vector<MenuItem> menu) = 0;
  // "light", "dark" or "system" (follow the desktop's preference).
  virtual void SetAppearance(const std::string& appearance) = 0;

  // The updater plugin: checks every `interval` and on its menu item.
  struct UpdaterOptions {
    std::string update_host;
    std::string public_key;  // 44 Base64 characters
    std::chrono::seconds interval{6 * 3600};
  };
  virtual Status RegisterUpdater(const std::string& name, UpdaterOptions options) = 0;
  virtual MenuItem UpdaterMenuItem() = 0;
  // Starts a check whose outcome the user sees in a dialog.
  virtual void CheckForUpdates() = 0;

  // Runs the event loop until the user quits, or until the system asks the program to end
  // (SIGTERM, SIGINT): the main window's remote work is then stopped as its close stops it, and
  // the window closes without asking.
  virtual Status Run() = 0;
  // A start-up that cannot go on, before the event loop runs: a native message box with the
  // sentence and its detail, which returns once the user closed it (at once without a display).
  virtual void ShowFatal(const std::string& text, const std::string& detail) = 0;

  // Lets a WebDriver session drive the main window's page (remote automation over the inspector
  // server). Only the windowed test host calls this, before Run; the program itself never does,
  // and without the call no automation session is accepted.
  virtual void AllowAutomation() {}
};

}  // namespace plumtide::shell
