// The GTK 3 + WebKitGTK 4.1 window shell's own classes and helpers, shared by its files (one
// concern each: application and single instance, window, app scheme, bridge, panels, downloads,
// menu, appearance, updates). Only the shell's files include it. Everything here runs on the UI
// thread unless a method says otherwise (RunOnUI, Emit, OpenPanel, SetAppearance may be called
// from any thread).
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "shell/instance_lock.h"
#include "shell/page_engine.h"
#include "shell/shell.h"
#include "shell/updater.h"

namespace plumtide::shell {

// Start-up and page events on stderr (PLUMTIDE_SHELL_TRACE), for the window tests and the
// start-time figures.
bool Tracing();
void Trace(std::string_view event, std::string_view detail = {});

template <class T>
struct GFree {
  void operator()(T* p) const { g_free(p); }
};
using GChars = std::unique_ptr<gchar, GFree<gchar>>;

// "<what>: <message>"; takes the error.
Error GErr(std::string_view what, GError* err);

// "light-dark(a, b)" -> a or b; a plain colour -> itself.
bool PickBackground(std::string_view colours, bool dark, GdkRGBA* out);

// Keeps GDK and WebKit's UI-process side from loading the GL driver while it lives
// (page_engine.h says why and when).
using engine::UIProcessWithoutGL;

// Keeps the page's JavaScript in the engine's interpreters: the engine's compilers (and the
// memory their code and profiles take) are left out of the page's process. Set once, before GTK
// or WebKit start and before any other thread runs; a value the user set is left as it is.
void PageScriptsWithoutJIT();
// A launch context for the programs opened for the user, without that setting unless it was the
// user's. Any thread; the caller unrefs it.
GAppLaunchContext* NewDesktopLaunchContext();

class GtkShell;

class ShellWindow final : public Window {
 public:
  ShellWindow(GtkShell* shell, const WindowOptions& options);
  void Restore() override;
  void Focus() override;
  void SetNavigationHandlers(std::function<bool(const std::string&, bool)> on_navigate,
                             std::function<void(const std::string&, bool)> on_new_window) override {
    on_navigate_ = std::move(on_navigate);
    on_new_window_ = std::move(on_new_window);
  }

  ::GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  void ApplyAppearance(bool dark);
  // Closes the window once its page agrees (see the before-unload rule in gtk_window.cpp).
  void RequestClose();
  // The system asks the program to end: the remote work is stopped as 停止并关闭 stops it (on a
  // thread of its own, within its bound), then the window closes without asking. Once only.
  void Terminate();
  // The navigation policy of a page view, its window's (null before a window took the view).
  static gboolean DecidePolicy(GtkShell* shell, ShellWindow* window, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type);
  // Page-load tracing of every page view, from its first load on.
  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);

 private:
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void OnViewClose(WebKitWebView*, gpointer self);
  static void OnDestroy(GtkWidget*, gpointer self);
  static const char* const kBeforeUnloadScript;
  void AskToLeave();
  // The last step of a close: asks first while remote work runs, and stops it when the user
  // closes anyway; `direct` closes without the view's own close request.
  void FinishClose(bool direct);
  void AskAboutWork(const std::string& work, bool direct);
  // Shows, at once and until the window goes, that the running work is being stopped and what
  // is still left to wait for.
  void ShowStopping();
  std::string RunningWork() const { return options_.running_work ? options_.running_work() : std::string(); }
  void LoadFrame();
  void SaveFrame();

  GtkShell* shell_;
  WindowOptions options_;
  ::GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool asking_ = false;  // a close request is waiting for the page or the user
  bool terminating_ = false;
  std::function<bool(const std::string&, bool)> on_navigate_;
  std::function<void(const std::string&, bool)> on_new_window_;
};

class GtkShell final : public Shell {
 public:
  Expected<bool> AcquireSingleInstance(const ShellOptions& options, int argc, char** argv, int* exit_status) override;
  void OnSecondInstance(std::function<void(std::vector<std::string>, std::string)> fn) override {
    second_instance_ = std::move(fn);
  }
  void OnReady(std::function<void()> fn) override { ready_.push_back(std::move(fn)); }
  void RunOnUI(std::function<void()> fn) override;
  void RunWhilePageLoads(std::function<void()> work) override;
  Window* CreateWindow(const WindowOptions& options) override;
  void Bind(BridgeHandler handler) override;
  void Emit(const std::string& event, const std::string& payload_json) override;
  Status OpenURL(const std::string& url) override;
  Status OpenPath(const std::string& path) override;
  Expected<std::string> OpenPanel(const PanelOptions& options) override;
  void SetMenu(std::vector<MenuItem> menu) override;
  void SetAppearance(const std::string& appearance) override;
  Status RegisterUpdater(const std::string& name, UpdaterOptions options) override;
  MenuItem UpdaterMenuItem() override;
  void CheckForUpdates() override { StartUpdateCheck(true); }
  Status Run() override;
  void ShowFatal(const std::string& text, const std::string& detail) override;
  void AllowAutomation() override { automation_ = true; }

  bool automation() const { return automation_; }
  const ShellOptions& options() const { return options_; }
  WebKitWebContext* context();
  WebKitUserContentManager* NewContentManager();
  // A web view of the page loading `address`, owned by the caller (a full reference): the one
  // started while the single-instance lock was taken when it loads the same address, else a new
  // one.
  WebKitWebView* PageView(const std::string& address);
  // The main window while it is open; null once it has closed.
  ShellWindow* main_window() const {
    return windows_.empty() || !windows_.front()->window() ? nullptr : windows_.front().get();
  }
  bool dark() const { return dark_; }

 private:
  static int OnCommandLine(GApplication*, GApplicationCommandLine* cmdline, gpointer self);
  // SIGTERM and SIGINT, on the UI thread: the main window's Terminate, or the loop's end.
  static gboolean OnTerminateSignal(gpointer self);
  static gboolean OnPageDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
  static gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer self);
  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* OnAutomationView(WebKitAutomationSession*, gpointer self);
  static void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer self);
  static gboolean OnDecideDestination(WebKitDownload* download, gchar* suggested, gpointer self);
  Expected<std::string> RunPanel(const PanelOptions& options, bool save, const std::string& suggested);
  void BuildMenu(GMenu* into, const std::vector<MenuItem>& items);
  void AddAction(const std::string& name, std::function<void()> fn);
  void ApplyAppearance();
  bool DesktopPrefersDark();
  WebKitWebView* NewPageView(const std::string& address);
  // Opens the display and starts the page's view (StartPageView), before the bus registration.
  Status StartPage();
  // The main window's view, made and loading before the window is.
  void StartPageView();
  void StartUpdateCheck(bool interactive);
  // A message box with one sentence and, when given, the detail folded under "详情".
  void ShowMessage(const std::string& text, const std::string& detail = {});

  ShellOptions options_;
  // The single-instance lock in the data folder, held until the process ends (null without one).
  std::unique_ptr<InstanceLock> instance_lock_;
  GtkApplication* app_ = nullptr;
  int argc_ = 0;
  char** argv_ = nullptr;
  bool started_ = false;
  std::function<void(std::vector<std::string>, std::string)> second_instance_;
  std::vector<std::function<void()>> ready_;
  // Bound once; each page call's thread waits for it.
  std::promise<BridgeHandler> bind_;
  std::shared_future<BridgeHandler> handler_ = bind_.get_future().share();
  bool bound_ = false;
  bool automation_ = false;
  const std::string token_ = encoding::RandomHex(16);
  std::atomic<bool> first_call_seen_{false};
  std::atomic<bool> first_answer_sent_{false};
  WebKitWebContext* context_ = nullptr;
  // The main window's view, made and loading before start-up builds the application so that the
  // page's process starts meanwhile; null once a window took it.
  WebKitWebView* early_view_ = nullptr;
  std::string early_address_;
  std::vector<std::unique_ptr<ShellWindow>> windows_;
  std::deque<std::function<void()>> actions_;  // stable addresses for the GLib actions
  std::mutex appearance_mu_;
  std::string appearance_ = "system";
  bool dark_ = false;
  GSettings* desktop_settings_ = nullptr;
  UpdaterOptions updater_;
  bool updater_registered_ = false;
  std::atomic<bool> update_running_{false};
};

}  // namespace plumtide::shell
