#include "app/shell/key_order.h"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdint>
#include <tuple>

#include "app/shell/command_bridge.h"
#include "app/shell/navigation_guard.h"
#include "app/shell/shell_config.h"

namespace qv::shell {

namespace {

// A key press as the X server stamped it. WebKit hands a key the page did
// not take back to GTK, which sends it through the view's handler again: the
// same press, not counted twice.
struct KeyStamp {
  guint32 time = 0;
  guint16 keycode = 0;
  guint state = 0;
  bool operator==(const KeyStamp &other) const {
    return std::tie(time, keycode, state) == std::tie(other.time, other.keycode, other.state);
  }
};

struct KeyOrder {
  WebKitWebView *view;
  std::vector<std::string> origins;
  uint64_t handed = 0;            // key presses handed to the view in this document
  uint64_t at_last_press = 0;     // `handed` at the last mouse button press
  std::array<KeyStamp, 64> recent{};  // the latest presses counted, a ring
  size_t next = 0;
};

gboolean count_key_press(GtkWidget *, GdkEventKey *event, gpointer data) {
  auto *order = static_cast<KeyOrder *>(data);
  const KeyStamp stamp{event->time, event->hardware_keycode, event->state};
  for (const KeyStamp &seen : order->recent) {
    if (seen.time != 0 && seen == stamp) return FALSE;
  }
  order->recent[order->next] = stamp;
  order->next = (order->next + 1) % order->recent.size();
  ++order->handed;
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
  order->recent.fill({});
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
