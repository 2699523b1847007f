// The window shell over GTK 3 and WebKitGTK 4.1.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "navigation/navigation.h"
#include "shell/bridge_script.h"
#include "shell/page_files.h"
#include "shell/shell.h"
#include "shell/updater.h"

namespace plumtide::shell {

namespace {

const auto kProcessStart = std::chrono::steady_clock::now();

// Start-up and page events on stderr, for the window tests and the start-time figures.
bool Tracing() {
  static const bool on = std::getenv("PLUMTIDE_SHELL_TRACE") != nullptr;
  return on;
}
void Trace(std::string_view event, std::string_view detail = {}) {
  if (!Tracing()) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kProcessStart);
  std::fprintf(stderr, "shell: %.*s %lld %.*s\n", static_cast<int>(event.size()), event.data(),
               static_cast<long long>(ms.count()), static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
}

template <class T>
struct GFree {
  void operator()(T* p) const { g_free(p); }
};
using GChars = std::unique_ptr<gchar, GFree<gchar>>;

Error GErr(std::string_view what, GError* err) {
  std::string text = fmt::format("{}: {}", what, err ? err->message : "unknown error");
  if (err) g_error_free(err);
  return NewError(text);
}

bool ParseColor(std::string_view text, GdkRGBA* out) {
  std::string s(text::TrimSpace(text));
  return gdk_rgba_parse(out, s.c_str());
}

// "light-dark(a, b)" -> a or b; a plain colour -> itself.
bool PickBackground(std::string_view colours, bool dark, GdkRGBA* out) {
  std::string_view s = text::TrimSpace(colours);
  constexpr std::string_view kFn = "light-dark(";
  if (text::HasPrefix(s, kFn) && text::HasSuffix(s, ")")) {
    std::string_view inner = s.substr(kFn.size(), s.size() - kFn.size() - 1);
    size_t comma = inner.find(',');
    if (comma == std::string_view::npos) return false;
    return ParseColor(dark ? inner.substr(comma + 1) : inner.substr(0, comma), out);
  }
  return ParseColor(s, out);
}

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

 private:
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  void LoadFrame();
  void SaveFrame();

  GtkShell* shell_;
  WindowOptions options_;
  ::GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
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
  Window* CreateWindow(const WindowOptions& options) override;
  void Bind(BridgeHandler handler) override { handler_ = std::move(handler); }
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

  const ShellOptions& options() const { return options_; }
  WebKitWebContext* context();
  WebKitUserContentManager* NewContentManager();
  ShellWindow* main_window() const { return windows_.empty() ? nullptr : windows_.front().get(); }
  bool dark() const { return dark_; }

 private:
  static int OnCommandLine(GApplication*, GApplicationCommandLine* cmdline, gpointer self);
  static gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer self);
  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer self);
  static gboolean OnDecideDestination(WebKitDownload* download, gchar* suggested, gpointer self);
  Expected<std::string> RunPanel(const PanelOptions& options, bool save, const std::string& suggested);
  void BuildMenu(GMenu* into, const std::vector<MenuItem>& items);
  void AddAction(const std::string& name, std::function<void()> fn);
  void ApplyAppearance();
  bool DesktopPrefersDark();
  void StartUpdateCheck(bool interactive);
  void ShowMessage(const std::string& text);

  ShellOptions options_;
  GtkApplication* app_ = nullptr;
  int argc_ = 0;
  char** argv_ = nullptr;
  bool started_ = false;
  std::function<void(std::vector<std::string>, std::string)> second_instance_;
  std::vector<std::function<void()>> ready_;
  BridgeHandler handler_;
  const std::string token_ = encoding::RandomHex(16);
  std::atomic<bool> first_call_seen_{false};
  WebKitWebContext* context_ = nullptr;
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

// --- window ---------------------------------------------------------------------------------------

ShellWindow::ShellWindow(GtkShell* shell, const WindowOptions& options) : shell_(shell), options_(options) {
  window_ = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(g_application_get_default())));
  gtk_window_set_title(window_, options.title.c_str());
  gtk_window_set_default_size(window_, options.width, options.height);
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = options.min_width;
    geometry.min_height = options.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  LoadFrame();

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_->context(), "user-content-manager",
                                       shell_->NewContentManager(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // One page of our own: no accelerated compositing, no plug-ins or media, no page cache.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, shell_->options().development);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  ApplyAppearance(shell_->dark());

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  std::string url = options.url;
  if (url.empty() || url.front() != '/') url = "/" + url;
  std::string address = std::string(navigation::kPageOrigin) + url;
  webkit_web_view_load_uri(view_, address.c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
}

void ShellWindow::ApplyAppearance(bool dark) {
  GdkRGBA color;
  if (!options_.background.empty() && PickBackground(options_.background, dark, &color)) {
    webkit_web_view_set_background_color(view_, &color);
  }
}

void ShellWindow::Restore() {
  if (gtk_window_is_maximized(window_)) return;
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  Trace("window-restored");
}

void ShellWindow::Focus() {
  gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
  Trace("window-focused");
}

gboolean ShellWindow::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  bool gesture = webkit_navigation_action_is_user_gesture(action);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    Trace("new-window-refused", uri);
    if (self->on_new_window_) self->on_new_window_(uri, gesture);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // A file the page itself made for the user to save ("blob:" of the page's own origin).
  if (text::HasPrefix(uri, std::string("blob:") + std::string(navigation::kPageOrigin) + "/")) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  bool allow = self->on_navigate_ ? self->on_navigate_(uri, gesture)
                                  : navigation::IsBundledFrontendURL(uri, self->shell_->options().development);
  if (allow) {
    webkit_policy_decision_use(decision);
  } else {
    Trace(gesture ? "navigation-blocked-gesture" : "navigation-blocked", uri);
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void ShellWindow::OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  Trace("load-finished", webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "");
  if (!Tracing()) return;
  // For the window tests: the text the page drew, once it has had a moment to render.
  g_timeout_add(
      1500,
      +[](gpointer v) -> gboolean {
        webkit_web_view_evaluate_javascript(
            WEBKIT_WEB_VIEW(v), "document.body ? document.body.innerText : ''", -1, nullptr, nullptr, nullptr,
            +[](GObject* obj, GAsyncResult* res, gpointer) {
              GError* err = nullptr;
              JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, &err);
              if (!value) {
                if (err) g_error_free(err);
                return;
              }
              GChars text(jsc_value_to_string(value));
              std::string flat = text::ReplaceAll(text.get() ? text.get() : "", "\n", " ");
              Trace("page-text", flat);
              g_object_unref(value);
            },
            nullptr);
        if (const char* click = std::getenv("PLUMTIDE_SHELL_TEST_CLICK")) {
          std::string js = fmt::format(
              "(() => {{ const a = document.createElement('a'); a.href = {}; a.textContent = 'link'; "
              "document.body.appendChild(a); a.click(); }})()",
              json::Quoted(click));
          webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(v), js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                              nullptr);
        }
        return G_SOURCE_REMOVE;
      },
      view);
}

// Frame state: {"<key>": {"x", "y", "width", "height", "maximized"}} in the shell's own file.
void ShellWindow::LoadFrame() {
  if (options_.frame_key.empty() || shell_->options().state_dir.empty()) return;
  auto text = files::ReadFile(shell_->options().state_dir / "window-state.json");
  if (!text) return;
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return;
  const json::Value* frame = doc->Find(options_.frame_key);
  if (!frame || !frame->is_object()) return;
  int64_t x = -1, y = -1, w = 0, h = 0;
  bool maximized = false;
  if (!json::ReadField(*frame, "x", x) || !json::ReadField(*frame, "y", y) || !json::ReadField(*frame, "width", w) ||
      !json::ReadField(*frame, "height", h) || !json::ReadField(*frame, "maximized", maximized)) {
    return;
  }
  if (w >= options_.min_width && h >= options_.min_height && w > 0 && h > 0 && w < 20000 && h < 20000) {
    gtk_window_set_default_size(window_, static_cast<int>(w), static_cast<int>(h));
  }
  if (x >= 0 && y >= 0 && x < 20000 && y < 20000) gtk_window_move(window_, static_cast<int>(x), static_cast<int>(y));
  if (maximized) gtk_window_maximize(window_);
}

void ShellWindow::SaveFrame() {
  if (options_.frame_key.empty() || shell_->options().state_dir.empty()) return;
  const auto path = shell_->options().state_dir / "window-state.json";
  json::Value doc = json::Value::Object();
  if (auto text = files::ReadFile(path)) {
    if (auto old = json::Parse(*text); old && old->is_object()) doc = std::move(*old);
  }
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(window_, &x, &y);
  gtk_window_get_size(window_, &w, &h);
  json::Value frame = json::Value::Object();
  frame.Set("x", json::Value::Int(x));
  frame.Set("y", json::Value::Int(y));
  frame.Set("width", json::Value::Int(w));
  frame.Set("height", json::Value::Int(h));
  frame.Set("maximized", json::Value::Bool(gtk_window_is_maximized(window_)));
  doc.Set(options_.frame_key, std::move(frame));
  if (files::MakeDirs(shell_->options().state_dir)) {
    (void)files::WriteFileAtomic(path, json::WriteIndented(doc));
  }
}

gboolean ShellWindow::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<ShellWindow*>(self)->SaveFrame();
  return FALSE;
}

// --- shell ------------------------------------------------------------------------------------------

Expected<bool> GtkShell::AcquireSingleInstance(const ShellOptions& options, int argc, char** argv, int* exit_status) {
  options_ = options;
  argc_ = argc;
  argv_ = argv;
  app_ = gtk_application_new(options.app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app_, "command-line", G_CALLBACK(OnCommandLine), this);
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &err)) return std::unexpected(GErr("shell: register", err));
  if (g_application_get_is_remote(G_APPLICATION(app_))) {
    // Hands this start's arguments and folder to the running instance.
    *exit_status = g_application_run(G_APPLICATION(app_), argc, argv);
    return false;
  }
  return true;
}

int GtkShell::OnCommandLine(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (!self->started_) {
    self->started_ = true;
    Trace("ready");
    for (auto& fn : self->ready_) fn();
    return 0;
  }
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(cmdline);
  Trace("second-instance");
  if (self->second_instance_) self->second_instance_(std::move(args), cwd ? cwd : "");
  return 0;
}

void GtkShell::RunOnUI(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

WebKitWebContext* GtkShell::context() {
  if (context_) return context_;
  context_ = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(navigation::kAppScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), OnSchemeRequest, this, nullptr);
  g_signal_connect(context_, "download-started", G_CALLBACK(OnDownloadStarted), this);
  return context_;
}

void GtkShell::OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  std::string expected_prefix = std::string(navigation::kPageOrigin) + "/";
  std::optional<PageFile> file;
  if (uri && text::HasPrefix(uri, expected_prefix) && self->options_.page) {
    file = FindPageFile(*self->options_.page, path ? path : "/");
  }
  if (!file) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(file->body.data(), static_cast<gssize>(file->body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->body.size()));
  webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kPageCSP).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

WebKitUserContentManager* GtkShell::NewContentManager() {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  std::string name(kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, name.c_str(), nullptr);
  g_signal_connect(manager, ("script-message-with-reply-received::" + name).c_str(), G_CALLBACK(OnScriptMessage), this);
  std::string source = BridgeScript(token_);
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  return manager;
}

std::string EnvelopeJSON(const BridgeAnswer& answer) {
  json::Writer w;
  w.BeginObject().Key("ok").Bool(answer.ok);
  if (answer.ok) {
    w.Key("result").Raw(answer.result.empty() ? "null" : answer.result);
  } else {
    w.Key("error").String(answer.error);
    if (!answer.record.empty()) w.Key("record").Raw(answer.record);
  }
  w.EndObject();
  auto out = w.Finish();
  return out ? *out : R"({"ok":false,"error":"SERVICE_UNAVAILABLE: 应用服务未完成初始化"})";
}

gboolean GtkShell::OnScriptMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                   gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  auto refuse = [&](const char* why) {
    Trace("bridge-refused", why);
    webkit_script_message_reply_return_error_message(reply, "INVALID_REQUEST: 调用来源无效");
    return TRUE;
  };
  // Only the main window's page, at a page address, with the token of the script we placed.
  ShellWindow* main = self->main_window();
  if (!main) return refuse("no window");
  const gchar* view_uri = webkit_web_view_get_uri(main->view());
  if (!view_uri || !navigation::IsBundledFrontendURL(view_uri, self->options_.development) ||
      !text::HasPrefix(view_uri, std::string(navigation::kPageOrigin) + "/")) {
    if (!(self->options_.development && view_uri && navigation::IsBundledFrontendURL(view_uri, true))) {
      return refuse("not a page address");
    }
  }
  if (!jsc_value_is_string(message)) return refuse("not a string");
  GChars raw(jsc_value_to_string(message));
  auto doc = json::Parse(raw.get() ? raw.get() : "");
  std::string token, method, args;
  if (!doc || !doc->is_object() || !json::ReadField(*doc, "t", token) || !json::ReadField(*doc, "m", method) ||
      !json::ReadField(*doc, "a", args)) {
    return refuse("malformed");
  }
  if (!encoding::ConstantTimeEqual(token, self->token_)) return refuse("wrong token");
  if (!self->first_call_seen_.exchange(true)) Trace("first-bridge-call", method);

  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(message);
  g_object_ref(js);
  BridgeHandler handler = self->handler_;
  std::thread([self, reply, js, handler, method = std::move(method), args = std::move(args)] {
    BridgeAnswer answer;
    if (handler) {
      answer = handler(method, args);
    } else {
      answer.error = "SERVICE_UNAVAILABLE: 应用服务未完成初始化";
    }
    std::string envelope = EnvelopeJSON(answer);
    self->RunOnUI([reply, js, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(js, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  }).detach();
  return TRUE;
}

void GtkShell::Emit(const std::string& event, const std::string& payload_json) {
  std::string js = EventScript(token_, event, payload_json);
  RunOnUI([this, js = std::move(js)] {
    for (auto& w : windows_) {
      webkit_web_view_evaluate_javascript(w->view(), js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}

Window* GtkShell::CreateWindow(const WindowOptions& options) {
  windows_.push_back(std::make_unique<ShellWindow>(this, options));
  return windows_.back().get();
}

Status GtkShell::OpenURL(const std::string& url) {
  Trace("open-url", url);
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) return std::unexpected(GErr("shell: open address", err));
  return Ok();
}

Status GtkShell::OpenPath(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GChars uri(g_file_get_uri(file));
  g_object_unref(file);
  Trace("open-path", uri.get());
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, &err)) return std::unexpected(GErr("shell: open folder", err));
  return Ok();
}

Expected<std::string> GtkShell::RunPanel(const PanelOptions& options, bool save, const std::string& suggested) {
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : (options.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  ShellWindow* main = main_window();
  GtkFileChooserNative* native = gtk_file_chooser_native_new(options.title.c_str(), nullptr, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_create_folders(chooser, options.create_folders || save);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!suggested.empty()) gtk_file_chooser_set_current_name(chooser, suggested.c_str());
    if (main) gtk_native_dialog_set_transient_for(GTK_NATIVE_DIALOG(native), main->window());
  }
  if (!options.filter_extension.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, options.filter_name.c_str());
    std::string pattern = "*." + options.filter_extension;
    gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  std::string chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
    GChars name(gtk_file_chooser_get_filename(chooser));
    if (name) chosen = name.get();
  }
  g_object_unref(native);
  return chosen;
}

Expected<std::string> GtkShell::OpenPanel(const PanelOptions& options) {
  if (g_main_context_is_owner(g_main_context_default())) return RunPanel(options, false, "");
  auto done = std::make_shared<std::promise<Expected<std::string>>>();
  auto result = done->get_future();
  RunOnUI([this, options, done] { done->set_value(RunPanel(options, false, "")); });
  return result.get();
}

void GtkShell::OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(OnDecideDestination), self);
}

gboolean GtkShell::OnDecideDestination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  PanelOptions options{.title = "保存文件"};
  auto path = self->RunPanel(options, true, suggested ? suggested : "");
  if (!path || path->empty()) {
    webkit_download_cancel(download);
    return TRUE;
  }
  GFile* file = g_file_new_for_path(path->c_str());
  GChars uri(g_file_get_uri(file));
  g_object_unref(file);
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void GtkShell::AddAction(const std::string& name, std::function<void()> fn) {
  actions_.push_back(std::move(fn));
  GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
  g_signal_connect(action, "activate",
                   G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer p) { (*static_cast<std::function<void()>*>(p))(); }),
                   &actions_.back());
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
  g_object_unref(action);
}

void GtkShell::BuildMenu(GMenu* into, const std::vector<MenuItem>& items) {
  GMenu* section = g_menu_new();
  auto flush = [&] {
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(into, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
    section = g_menu_new();
  };
  auto item = [&](const std::string& label, const std::string& action, std::function<void()> fn, const char* accel) {
    std::string name = fmt::format("menu-{}", actions_.size());
    AddAction(name, std::move(fn));
    std::string detailed = "app." + name;
    g_menu_append(section, label.c_str(), detailed.c_str());
    if (accel) {
      const char* accels[] = {accel, nullptr};
      gtk_application_set_accels_for_action(app_, detailed.c_str(), accels);
    }
    (void)action;
  };
  auto view = [this]() -> WebKitWebView* { return main_window() ? main_window()->view() : nullptr; };
  auto editing = [view](const char* command) {
    return [view, command] {
      if (WebKitWebView* v = view()) webkit_web_view_execute_editing_command(v, command);
    };
  };
  for (const MenuItem& m : items) {
    if (m.role == "separator") {
      flush();
    } else if (m.role == "about") {
      item(fmt::format("关于 {}", options_.product_name), "about", [this] {
        gtk_show_about_dialog(main_window() ? main_window()->window() : nullptr, "program-name",
                              options_.product_name.c_str(), "version", options_.version.c_str(), nullptr);
      }, nullptr);
    } else if (m.role == "quit") {
      item(fmt::format("退出 {}", options_.product_name), "quit", [this] {
        if (ShellWindow* w = main_window()) gtk_window_close(w->window());
        g_application_quit(G_APPLICATION(app_));
      }, "<Primary>q");
    } else if (m.role == "editMenu" || m.role == "viewMenu" || m.role == "windowMenu") {
      GMenu* menu = g_menu_new();
      GMenu* saved = section;
      section = g_menu_new();
      if (m.role == "editMenu") {
        item("撤销", "", editing(WEBKIT_EDITING_COMMAND_UNDO), "<Primary>z");
        item("重做", "", editing(WEBKIT_EDITING_COMMAND_REDO), "<Primary><Shift>z");
        g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        section = g_menu_new();
        item("剪切", "", editing(WEBKIT_EDITING_COMMAND_CUT), "<Primary>x");
        item("拷贝", "", editing(WEBKIT_EDITING_COMMAND_COPY), "<Primary>c");
        item("粘贴", "", editing(WEBKIT_EDITING_COMMAND_PASTE), "<Primary>v");
        item("全选", "", editing(WEBKIT_EDITING_COMMAND_SELECT_ALL), "<Primary>a");
      } else if (m.role == "viewMenu") {
        auto zoom = [view](double factor) {
          return [view, factor] {
            if (WebKitWebView* v = view()) {
              webkit_web_view_set_zoom_level(v, factor == 0 ? 1.0 : webkit_web_view_get_zoom_level(v) * factor);
            }
          };
        };
        item("实际大小", "", zoom(0), "<Primary>0");
        item("放大", "", zoom(1.1), "<Primary>plus");
        item("缩小", "", zoom(1 / 1.1), "<Primary>minus");
        g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        section = g_menu_new();
        item("切换全屏", "", [this] {
          if (ShellWindow* w = main_window()) {
            GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window()));
            if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN)) {
              gtk_window_unfullscreen(w->window());
            } else {
              gtk_window_fullscreen(w->window());
            }
          }
        }, "F11");
      } else {
        item("最小化", "", [this] { if (ShellWindow* w = main_window()) gtk_window_iconify(w->window()); }, "<Primary>m");
        item("缩放", "", [this] {
          if (ShellWindow* w = main_window()) {
            if (gtk_window_is_maximized(w->window())) gtk_window_unmaximize(w->window()); else gtk_window_maximize(w->window());
          }
        }, nullptr);
        item("关闭窗口", "", [this] { if (ShellWindow* w = main_window()) gtk_window_close(w->window()); }, "<Primary>w");
      }
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
      section = saved;
      const char* label = m.role == "editMenu" ? "编辑" : m.role == "viewMenu" ? "显示" : "窗口";
      flush();
      g_menu_append_submenu(into, label, G_MENU_MODEL(menu));
      g_object_unref(menu);
    } else if (!m.submenu.empty()) {
      flush();
      GMenu* menu = g_menu_new();
      BuildMenu(menu, m.submenu);
      g_menu_append_submenu(into, m.label.c_str(), G_MENU_MODEL(menu));
      g_object_unref(menu);
    } else if (m.action) {
      item(m.label, "", m.action, nullptr);
    }
    // Roles this platform has no place for are left out.
  }
  flush();
  g_object_unref(section);
}

void GtkShell::SetMenu(std::vector<MenuItem> menu) {
  GMenu* bar = g_menu_new();
  BuildMenu(bar, menu);
  gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
  g_object_unref(bar);
}

bool GtkShell::DesktopPrefersDark() {
  if (!desktop_settings_) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
    if (!schema) return false;
    bool has = g_settings_schema_has_key(schema, "color-scheme");
    g_settings_schema_unref(schema);
    if (!has) return false;
    desktop_settings_ = g_settings_new("org.gnome.desktop.interface");
    g_signal_connect(desktop_settings_, "changed::color-scheme",
                     G_CALLBACK(+[](GSettings*, gchar*, gpointer self) { static_cast<GtkShell*>(self)->ApplyAppearance(); }),
                     this);
  }
  GChars scheme(g_settings_get_string(desktop_settings_, "color-scheme"));
  return scheme && std::string_view(scheme.get()) == "prefer-dark";
}

void GtkShell::ApplyAppearance() {
  std::string appearance;
  {
    std::lock_guard lock(appearance_mu_);
    appearance = appearance_;
  }
  dark_ = appearance == "dark" || (appearance == "system" && DesktopPrefersDark());
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark_ ? TRUE : FALSE, nullptr);
  }
  for (auto& w : windows_) w->ApplyAppearance(dark_);
}

void GtkShell::SetAppearance(const std::string& appearance) {
  {
    std::lock_guard lock(appearance_mu_);
    appearance_ = appearance == "dark" || appearance == "light" ? appearance : "system";
  }
  RunOnUI([this] { ApplyAppearance(); });
}

Status GtkShell::RegisterUpdater(const std::string& name, UpdaterOptions options) {
  if (name.empty()) return Fail("shell: an updater needs a name");
  if (updater_registered_) return Fail(fmt::format("shell: updater {} is already registered", text::Quote(name)));
  if (options.interval.count() <= 0) return Fail("shell: the updater's interval must be positive");
  updater_ = std::move(options);
  updater_registered_ = true;
  g_timeout_add_seconds(
      static_cast<guint>(updater_.interval.count()),
      +[](gpointer self) -> gboolean {
        static_cast<GtkShell*>(self)->StartUpdateCheck(false);
        return G_SOURCE_CONTINUE;
      },
      this);
  return Ok();
}

MenuItem GtkShell::UpdaterMenuItem() {
  return MenuItem{.label = "检查更新…", .action = [this] { StartUpdateCheck(true); }};
}

void GtkShell::ShowMessage(const std::string& text) {
  RunOnUI([this, text] {
    GtkWidget* dialog = gtk_message_dialog_new(main_window() ? main_window()->window() : nullptr, GTK_DIALOG_MODAL,
                                               GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options_.product_name.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
  });
}

void GtkShell::StartUpdateCheck(bool interactive) {
  if (!updater_registered_ || update_running_.exchange(true)) return;
  std::thread([this, interactive] {
    auto info = CheckForUpdate(FetchFeed, updater_.update_host, updater_.public_key, options_.version);
    update_running_ = false;
    if (!info) {
      if (interactive) ShowMessage(fmt::format("检查更新失败：{}", info.error().Text()));
      return;
    }
    if (info->newer) {
      std::string text = fmt::format("{} {} 已发布（当前版本 {}）。", options_.product_name, info->version, options_.version);
      if (!info->notes.empty()) text += "\n\n" + info->notes;
      if (!info->url.empty()) text += "\n\n下载地址：" + info->url;
      ShowMessage(text);
    } else if (interactive) {
      ShowMessage(fmt::format("{} 已是最新版本（{}）。", options_.product_name, options_.version));
    }
  }).detach();
}

Status GtkShell::Run() {
  if (!app_) return Fail("shell: the single-instance lock was not taken");
  int status = g_application_run(G_APPLICATION(app_), argc_, argv_);
  if (status != 0) return Fail(fmt::format("shell: event loop ended with status {}", status));
  return Ok();
}

}  // namespace

Shell& Shell::Get() {
  static auto* shell = new GtkShell();
  return *shell;
}

}  // namespace plumtide::shell
