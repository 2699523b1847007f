// The update check: on a timer and from the menu, told to the user in a dialog.
#include "shell/gtk_shell.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"

namespace plumtide::shell {

namespace {

// What the message box leaves free of the window's width, in pixels, at the least.
constexpr int kBoxMargin = 96;
// The width of the detail's lines, in characters.
constexpr int kDetailChars = 60;

}  // namespace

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

void GtkShell::ShowMessage(const std::string& text, const std::string& detail) {
  RunOnUI([this, text, detail] {
    GtkWidget* dialog = gtk_message_dialog_new(main_window() ? main_window()->window() : nullptr, GTK_DIALOG_MODAL,
                                               GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), "确定", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gtk_window_set_title(GTK_WINDOW(dialog), options_.product_name.c_str());
    if (!detail.empty()) {
      GtkWidget* fold = gtk_expander_new("详情");
      GtkWidget* label = gtk_label_new(detail.c_str());
      // A detail is often one long line without blanks (an address, an error chain): it breaks
      // between characters too, within a width that keeps the box inside the window.
      gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
      gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
      gtk_label_set_max_width_chars(GTK_LABEL(label), kDetailChars);
      gtk_label_set_width_chars(GTK_LABEL(label), 40);
      gtk_label_set_selectable(GTK_LABEL(label), TRUE);
      gtk_label_set_xalign(GTK_LABEL(label), 0);
      // The fold keeps the open detail's width while it is closed, so the box is placed once for
      // its final size (centred on the window, inside it) and does not grow past the window's
      // edge when 详情 opens; a window narrower than that width bounds it.
      PangoFontMetrics* metrics = pango_context_get_metrics(gtk_widget_get_pango_context(label), nullptr, nullptr);
      // As the label measures a character for its widths: the wider of a letter and a digit.
      const int char_width = std::max(pango_font_metrics_get_approximate_char_width(metrics),
                                      pango_font_metrics_get_approximate_digit_width(metrics));
      int natural = PANGO_PIXELS(char_width * kDetailChars);
      pango_font_metrics_unref(metrics);
      if (GtkWindow* parent = main_window() ? main_window()->window() : nullptr) {
        int parent_width = 0;
        gtk_window_get_size(parent, &parent_width, nullptr);
        natural = std::min(natural, std::max(parent_width - kBoxMargin, kBoxMargin));
      }
      gtk_widget_set_size_request(fold, natural, -1);
      gtk_container_add(GTK_CONTAINER(fold), label);
      gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), fold, FALSE, FALSE, 0);
      gtk_widget_show_all(fold);
    }
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
    // The answer's button has the focus (Enter closes the box); Tab reaches 详情.
    gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK));
  });
}

void GtkShell::StartUpdateCheck(bool interactive) {
  if (!updater_registered_ || update_running_.exchange(true)) return;
  std::thread([this, interactive] {
    auto info = CheckForUpdate(FetchFeed, updater_.update_host, updater_.public_key, options_.version);
    update_running_ = false;
    if (!info) {
      if (interactive) ShowMessage("检查更新失败，请稍后重试。", info.error().Text());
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

}  // namespace plumtide::shell
