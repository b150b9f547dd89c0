/*
 * Builds the application's top-level window around a web view. The constructor fixes the window's
 * size, gives it an RGBA visual, and creates the view with its own content manager and tightened
 * settings. It then installs the navigation guard, desktop facts, key ordering and command bridge
 * before loading the start page. Page-load events go to an optional callback, and close requests
 * only hide the window.
 */
#include "app/shell/main_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/shell/command_bridge.h"
#include "app/shell/desktop_facts.h"
#include "app/shell/key_order.h"
#include "app/shell/navigation_guard.h"
#include "app/shell/shell_config.h"

namespace qv::shell {

namespace {

gboolean on_delete_event(GtkWidget *widget, GdkEvent *, gpointer) {
  gtk_widget_hide(widget);
  return TRUE;  // the window is never destroyed by a close request
}

// The data pointer is the member std::function, so an empty one is skipped; only Started and
// Finished are reported, and other load events such as committed or redirected are dropped.
void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  auto *self = static_cast<std::function<void(const std::string &, const std::string &)> *>(data);
  if (!*self) return;
  const char *name = nullptr;
  if (event == WEBKIT_LOAD_STARTED) name = "Started";
  if (event == WEBKIT_LOAD_FINISHED) name = "Finished";
  if (!name) return;
  const char *uri = webkit_web_view_get_uri(view);
  (*self)(name, uri ? uri : "");
}

}  // namespace

MainWindow::MainWindow(GtkApplication *app, WebKitWebContext *context, CommandBridge &bridge,
                       MainWindowOptions options)
    : on_page_load_(std::move(options.on_page_load)) {
  window_ = GTK_WINDOW(app ? gtk_application_window_new(app) : gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // Sinks the floating reference so the window holds its own reference, which the destructor
  // releases after gtk_widget_destroy.
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, kWindowTitle);
  gtk_widget_set_name(GTK_WIDGET(window_), kWindowLabel);
  gtk_window_set_default_size(window_, kWindowWidth, kWindowHeight);
  gtk_widget_set_size_request(GTK_WIDGET(window_), kWindowWidth, kWindowHeight);
  gtk_window_set_resizable(window_, FALSE);
  if (options.icon) gtk_window_set_icon(window_, options.icon);

  GdkScreen *screen = gtk_widget_get_screen(GTK_WIDGET(window_));
  if (GdkVisual *rgba = screen ? gdk_screen_get_rgba_visual(screen) : nullptr) {
    gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
  }
  gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);

  WebKitUserContentManager *content = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "is-controlled-by-automation", options.controlled_by_automation ? TRUE : FALSE,
                                       nullptr));
  // The view holds its own reference to the content manager, so the local one is dropped right
  // after construction.
  g_object_unref(content);
  GdkRGBA transparent = {0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &transparent);
  WebKitSettings *settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  // Every installer runs before the first load below, as the desktop-facts and key-order
  // installers require.
  install_navigation_guard(view_, options.allowed_origins);
  install_desktop_facts(view_);
  install_key_order(view_, options.allowed_origins);
  bridge.attach(view_);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), &on_page_load_);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), nullptr);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, options.start_uri.c_str());
  if (options.visible) show_and_focus();
}

MainWindow::~MainWindow() {
  // Disconnecting first means no load event fired while the window is torn down reaches the
  // std::function member being destroyed.
  if (view_) g_signal_handlers_disconnect_by_data(view_, &on_page_load_);
  if (window_) {
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
  }
}

void MainWindow::show_and_focus() {
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

void MainWindow::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

bool MainWindow::visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

}  // namespace qv::shell
