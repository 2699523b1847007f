// Downloads the page starts: the user picks where each file goes.
#include "shell/gtk_shell.h"

namespace plumtide::shell {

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

}  // namespace plumtide::shell
