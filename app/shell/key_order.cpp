#include "app/shell/key_order.h"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <cstdint>

#include "app/shell/command_bridge.h"
#include "app/shell/navigation_guard.h"
#include "app/shell/shell_config.h"

namespace qv::shell {

namespace {

struct KeyOrder {
  WebKitWebView *view;
  std::vector<std::string> origins;
  uint64_t handed = 0;         // key presses handed to the view in this document
  uint64_t at_last_press = 0;  // `handed` at the last mouse button press
};

// Whether GDK is handing GTK a key press from the X server right now, not yet
// seen by the view. WebKit gives a key the page did not take back to GTK
// later (gtk_main_do_event of its copy), outside this hand-off: the same
// press, not counted twice. Time stamps cannot tell the two apart for sure:
// presses queued at a busy X server can carry the same millisecond.
bool fresh_key_press = false;

void hand_off_counting_key_presses(GdkEvent *event, gpointer) {
  const bool key_press = event->type == GDK_KEY_PRESS;
  if (key_press) fresh_key_press = true;
  gtk_main_do_event(event);
  if (key_press) fresh_key_press = false;
}

gboolean count_key_press(GtkWidget *, GdkEventKey *, gpointer data) {
  if (!fresh_key_press) return FALSE;
  fresh_key_press = false;
  ++static_cast<KeyOrder *>(data)->handed;
  return FALSE;  // the view handles it as always
}

gboolean note_key_count_at_press(GtkWidget *, GdkEventButton *, gpointer data) {
  auto *order = static_cast<KeyOrder *>(data);
  order->at_last_press = order->handed;
  return FALSE;
}

// A new document counts from nothing, as its script does.
void restart_key_counts(WebKitWebView *, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto *order = static_cast<KeyOrder *>(data);
  order->handed = 0;
  order->at_last_press = 0;
}

gboolean answer_key_count(WebKitUserContentManager *, JSCValue *message, WebKitScriptMessageReply *reply, gpointer data) {
  auto *order = static_cast<KeyOrder *>(data);
  const char *page = webkit_web_view_get_uri(order->view);
  if (!page || !uri_has_origin(page, order->origins)) {
    webkit_script_message_reply_return_error_message(reply, kForeignOriginText);
    return TRUE;
  }
  JSCContext *context = jsc_value_get_context(message);
  JSCValue *count = jsc_value_new_number(context, static_cast<double>(order->at_last_press));
  webkit_script_message_reply_return_value(reply, count);
  g_object_unref(count);
  return TRUE;
}

}  // namespace

std::string key_count_script() {
  return "(() => { let seen = 0;"
         " window.addEventListener('keydown', (e) => { if (e.isTrusted) seen += 1; }, true);"
         " Object.defineProperty(window, 'quorvelinKeys', {configurable: false, enumerable: false, writable: false,"
         " value: Object.freeze({ get seen() { return seen; } })}); })();";
}

void install_key_order(WebKitWebView *view, const std::vector<std::string> &origins) {
  auto *order = new KeyOrder{view, origins};
  // The view keeps the counts as long as it lives.
  g_object_set_data_full(G_OBJECT(view), "qv-key-order", order,
                         +[](gpointer data) { delete static_cast<KeyOrder *>(data); });
  gdk_event_handler_set(hand_off_counting_key_presses, nullptr, nullptr);
  g_signal_connect(view, "key-press-event", G_CALLBACK(count_key_press), order);
  g_signal_connect(view, "button-press-event", G_CALLBACK(note_key_count_at_press), order);
  g_signal_connect(view, "load-changed", G_CALLBACK(restart_key_counts), order);

  WebKitUserContentManager *content = webkit_web_view_get_user_content_manager(view);
  const std::string source = key_count_script();
  WebKitUserScript *script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::quorvelinKeys", G_CALLBACK(answer_key_count), order);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kKeysHandlerName, nullptr);
}

}  // namespace qv::shell
