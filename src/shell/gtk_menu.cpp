// The application menu and its actions.
#include "shell/gtk_shell.h"

#include <fmt/format.h>

namespace plumtide::shell {

namespace {

// The product's mark (the page's ProductMark, drawn on a 32-unit grid): a rounded square with a
// wave and a dot, `size` pixels wide. The caller owns the picture.
GdkPixbuf* ProductIcon(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, size / 32.0, size / 32.0);
  const double r = 8;
  cairo_new_sub_path(cr);
  cairo_arc(cr, 32 - r, r, r, -G_PI / 2, 0);
  cairo_arc(cr, 32 - r, 32 - r, r, 0, G_PI / 2);
  cairo_arc(cr, r, 32 - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0x7a / 255.0, 0x3e / 255.0, 0x6a / 255.0);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_move_to(cr, 7, 19);
  cairo_curve_to(cr, 10, 15, 13, 15, 16, 19);
  cairo_curve_to(cr, 19, 23, 22, 23, 25, 19);
  cairo_set_line_width(cr, 2.4);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_stroke(cr);
  cairo_arc(cr, 16, 11, 3, 0, 2 * G_PI);
  cairo_fill(cr);
  cairo_destroy(cr);
  GdkPixbuf* icon = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return icon;
}

}  // namespace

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
        GdkPixbuf* logo = ProductIcon(96);
        gtk_show_about_dialog(main_window() ? main_window()->window() : nullptr, "program-name",
                              options_.product_name.c_str(), "version", options_.version.c_str(), "logo", logo,
                              nullptr);
        if (logo) g_object_unref(logo);
      }, nullptr);
    } else if (m.role == "quit") {
      item(fmt::format("退出 {}", options_.product_name), "quit", [this] {
        // Quitting is closing the window: the page may keep its unsaved edits by refusing.
        if (ShellWindow* w = main_window()) w->RequestClose(); else g_application_quit(G_APPLICATION(app_));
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
        item("关闭窗口", "", [this] { if (ShellWindow* w = main_window()) w->RequestClose(); }, "<Primary>w");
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

}  // namespace plumtide::shell
