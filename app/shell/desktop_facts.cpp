#include "app/shell/desktop_facts.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

namespace qv::shell {

namespace {

constexpr const char *kScriptKey = "qv-desktop-facts-script";

int double_click_ms(GtkSettings *settings) {
  gint ms = 400;
  if (settings) g_object_get(settings, "gtk-double-click-time", &ms, nullptr);
  return ms;
}

// Replaces the view's facts script (the one this file added, nothing else)
// with one stating the current facts; to the shown document as well when
// `now` is set.
void state_facts(WebKitWebView *view, GtkSettings *settings, bool now) {
  const std::string source = desktop_facts_script(double_click_ms(settings));
  WebKitUserContentManager *content = webkit_web_view_get_user_content_manager(view);
  if (auto *old = static_cast<WebKitUserScript *>(g_object_get_data(G_OBJECT(view), kScriptKey))) {
    webkit_user_content_manager_remove_script(content, old);
  }
  WebKitUserScript *script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The view keeps the script (and unrefs it when replaced or destroyed).
  g_object_set_data_full(G_OBJECT(view), kScriptKey, script,
                         reinterpret_cast<GDestroyNotify>(webkit_user_script_unref));
  if (now) webkit_web_view_evaluate_javascript(view, source.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void on_setting_changed(GtkSettings *settings, GParamSpec *, gpointer view) {
  state_facts(WEBKIT_WEB_VIEW(view), settings, true);
}

}  // namespace

std::string desktop_facts_script(int double_click_ms) {
  const int ms = std::clamp(double_click_ms, 0, 10000);
  return "Object.defineProperty(window, 'quorvelinDesktop', {configurable: true, enumerable: false, writable: false,"
         " value: Object.freeze({doubleClickMs: " +
         std::to_string(ms) + "})});";
}

void install_desktop_facts(WebKitWebView *view) {
  GtkSettings *settings = gtk_widget_get_settings(GTK_WIDGET(view));
  state_facts(view, settings, false);
  // Disconnected by GLib when the view goes.
  if (settings) {
    g_signal_connect_object(settings, "notify::gtk-double-click-time", G_CALLBACK(on_setting_changed), view,
                            GConnectFlags(0));
  }
}

}  // namespace qv::shell
