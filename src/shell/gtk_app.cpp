// The application: single instance, second starts, the UI thread and its event loop.
#include "shell/gtk_shell.h"

#include <glib-unix.h>
#include <signal.h>

#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "navigation/navigation.h"

namespace plumtide::shell {

Expected<bool> GtkShell::AcquireSingleInstance(const ShellOptions& options, int argc, char** argv, int* exit_status) {
  options_ = options;
  argc_ = argc;
  argv_ = argv;
  PageScriptsWithoutJIT();
  // The lock on a file of the data folder comes first. The start that takes it alone starts its
  // page at once, before the session bus knows of it: the page's processes take longer to start
  // than anything else, and the bus registration would hold them back. A start that finds the
  // lock taken waits until its holder has registered (or ended), and then finds it on the bus.
  // Without a data folder to lock (or a lock that fails), the bus registration alone decides,
  // before the page starts.
  bool page_started = false;
  auto without_lock = [this](const Error& err) {
    Trace("instance-lock-unavailable", err.Text());
    instance_lock_.reset();
  };
  if (!options.state_dir.empty()) {
    instance_lock_ = std::make_unique<InstanceLock>(options.state_dir / kInstanceLockFile);
    auto taken = instance_lock_->TryTake();
    if (!taken) {
      without_lock(taken.error());
    } else if (*taken) {
      if (auto started = StartPage(); !started) return std::unexpected(started.error());
      page_started = true;
    } else {
      Trace("instance-lock-waiting");
      if (auto waited = instance_lock_->WaitForRegistered(); !waited) without_lock(waited.error());
    }
  }
  {
    // Until the web context below exists; once the page started, its processes may be starting
    // and must find the GL driver.
    std::optional<UIProcessWithoutGL> no_gl;
    if (!page_started) no_gl.emplace();
    app_ = gtk_application_new(options.app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(app_, "command-line", G_CALLBACK(OnCommandLine), this);
    GError* err = nullptr;
    if (!g_application_register(G_APPLICATION(app_), nullptr, &err)) {
      return std::unexpected(GErr("shell: register", err));
    }
    if (g_application_get_is_remote(G_APPLICATION(app_))) {
      // Hands this start's arguments and folder to the running instance.
      *exit_status = g_application_run(G_APPLICATION(app_), argc, argv);
      return false;
    }
    // Made now, while start-up is still alone in the process, so that the GL probe it makes runs
    // without a driver to find; the window made later uses it.
    if (!page_started) (void)context();
  }
  if (instance_lock_) {
    if (auto shared = instance_lock_->MarkRegistered(); !shared) without_lock(shared.error());
  }
  // A log-out or a shutdown ends the program as the window's close does, not by the default kill.
  g_unix_signal_add(SIGTERM, OnTerminateSignal, this);
  g_unix_signal_add(SIGINT, OnTerminateSignal, this);
  if (!page_started) StartPageView();
  return true;
}

Status GtkShell::StartPage() {
  {
    UIProcessWithoutGL no_gl;  // until the web context below exists
    if (!gtk_init_check(nullptr, nullptr)) return Fail("shell: cannot open the display");
    (void)context();
  }
  StartPageView();
  return Ok();
}

void GtkShell::StartPageView() {
  // The page's process takes longer to start than anything start-up builds: it is started here,
  // on the page's first address, and the main window takes its view once it is made. It loads
  // while start-up builds (RunWhilePageLoads); its calls wait for the service to be bound.
  early_address_ = std::string(navigation::kPageOrigin) + "/";
  early_view_ = NewPageView(early_address_);
}

WebKitWebView* GtkShell::PageView(const std::string& address) {
  if (early_view_) {
    WebKitWebView* early = std::exchange(early_view_, nullptr);
    if (address == early_address_) return early;
    g_object_unref(early);  // a window of another address: that page is not wanted
  }
  return NewPageView(address);
}

void GtkShell::RunWhilePageLoads(std::function<void()> work) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  worker.join();
}

int GtkShell::OnCommandLine(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // This start's own command line comes first, from Run; a second start's may arrive earlier,
  // while the page loads, and is only ever a second start.
  if (!self->started_ && !g_application_command_line_get_is_remote(cmdline)) {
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

Window* GtkShell::CreateWindow(const WindowOptions& options) {
  windows_.push_back(std::make_unique<ShellWindow>(this, options));
  return windows_.back().get();
}

Status GtkShell::Run() {
  if (!app_) return Fail("shell: the single-instance lock was not taken");
  int status = g_application_run(G_APPLICATION(app_), argc_, argv_);
  if (status != 0) return Fail(fmt::format("shell: event loop ended with status {}", status));
  return Ok();
}

gboolean GtkShell::OnTerminateSignal(gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  Trace("terminate");
  if (ShellWindow* w = self->main_window()) {
    w->Terminate();
  } else {
    g_application_quit(G_APPLICATION(self->app_));
  }
  return G_SOURCE_CONTINUE;
}

void GtkShell::ShowFatal(const std::string& text, const std::string& detail) {
  // The event loop has not run: GTK is set up for this one box, which runs a loop of its own
  // until it is closed.
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                             text.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "退出", GTK_RESPONSE_CLOSE);
  gtk_window_set_title(GTK_WINDOW(dialog), options_.product_name.c_str());
  Trace("fatal-box");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

Shell& Shell::Get() {
  static auto* shell = new GtkShell();
  return *shell;
}

}  // namespace plumtide::shell
