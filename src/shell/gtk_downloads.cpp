// Downloads the page starts: the user picks where each file goes, and the page hears how each
// ended through the event "download-finished" {"name", "outcome", "message"}: "saved" with the
// file's name, "cancelled" when the save panel was dismissed, "failed" with the error's text.
#include "shell/gtk_shell.h"

#include <filesystem>

#include "base/json.h"

namespace plumtide::shell {

namespace {

constexpr const char* kOutcome = "plumtide-download-outcome";
constexpr const char* kMessage = "plumtide-download-message";

// The name the page knows the file by: the chosen file's, else the one it suggested.
std::string DownloadName(WebKitDownload* download) {
  if (const gchar* destination = webkit_download_get_destination(download)) {
    GChars path(g_filename_from_uri(destination, nullptr, nullptr));
    if (path) return std::filesystem::path(path.get()).filename().string();
  }
  WebKitURIResponse* response = webkit_download_get_response(download);
  const gchar* suggested = response ? webkit_uri_response_get_suggested_filename(response) : nullptr;
  return suggested ? suggested : "";
}

}  // namespace

void GtkShell::OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(OnDecideDestination), self);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError* err, gpointer) {
                     bool cancelled = g_error_matches(err, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
                     g_object_set_data(G_OBJECT(d), kOutcome, const_cast<char*>(cancelled ? "cancelled" : "failed"));
                     if (!cancelled) {
                       g_object_set_data_full(G_OBJECT(d), kMessage, g_strdup(err ? err->message : ""), g_free);
                     }
                   }),
                   nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer data) {
                     auto* shell = static_cast<GtkShell*>(data);
                     const char* outcome = static_cast<const char*>(g_object_get_data(G_OBJECT(d), kOutcome));
                     const char* message = static_cast<const char*>(g_object_get_data(G_OBJECT(d), kMessage));
                     std::string name = DownloadName(d);
                     Trace("download-finished", outcome ? outcome : "saved");
                     json::Writer w;
                     w.BeginObject()
                         .Key("name").String(name)
                         .Key("outcome").String(outcome ? outcome : "saved")
                         .Key("message").String(message ? message : "")
                         .EndObject();
                     if (auto payload = w.Finish()) shell->Emit("download-finished", *payload);
                   }),
                   self);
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
