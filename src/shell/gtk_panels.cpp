// Opening addresses and folders with the desktop, and the file panels.
#include "shell/gtk_shell.h"

#include <future>
#include <memory>

namespace plumtide::shell {

namespace {

// Opens `uri` with the desktop's default program for it.
Status LaunchDefault(const char* uri, std::string_view what) {
  GAppLaunchContext* context = NewDesktopLaunchContext();
  GError* err = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(uri, context, &err);
  g_object_unref(context);
  if (!launched) return std::unexpected(GErr(what, err));
  return Ok();
}

}  // namespace

Status GtkShell::OpenURL(const std::string& url) {
  Trace("open-url", url);
  return LaunchDefault(url.c_str(), "shell: open address");
}

Status GtkShell::OpenPath(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GChars uri(g_file_get_uri(file));
  g_object_unref(file);
  Trace("open-path", uri.get());
  return LaunchDefault(uri.get(), "shell: open folder");
}

namespace {

// Where a save panel opens: the user's Documents folder, else the home folder (never the
// program's working folder).
std::string SaveFolder() {
  const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (documents && g_file_test(documents, G_FILE_TEST_IS_DIR)) return documents;
  std::string fallback = std::string(g_get_home_dir()) + "/Documents";
  if (g_file_test(fallback.c_str(), G_FILE_TEST_IS_DIR)) return fallback;
  return g_get_home_dir();
}

}  // namespace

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
    const std::string folder = SaveFolder();
    Trace("save-panel", folder);
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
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

}  // namespace plumtide::shell
