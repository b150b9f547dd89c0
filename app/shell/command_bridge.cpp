#include "app/shell/command_bridge.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include "app/native/texts/language.h"
#include "app/shell/navigation_guard.h"
#include "app/shell/shell_config.h"

namespace qv::shell {

struct CommandBridge::Impl {
  CommandInvoker invoker;
  std::vector<std::string> origins;
  WebKitWebView *view = nullptr;
};

namespace {

// A reply in flight: the JavaScript context to build the answer in and the
// WebKit reply handle, both referenced until the answer is delivered.
struct PendingReply {
  JSCContext *context;
  WebKitScriptMessageReply *reply;
  BridgeReply answer;
};

gboolean deliver_on_main(gpointer data) {
  auto *pending = static_cast<PendingReply *>(data);
  if (pending->answer.rejected) {
    webkit_script_message_reply_return_error_message(pending->reply, pending->answer.text.c_str());
  } else {
    // The answer goes over as its JSON text: an object would be re-serialised
    // between processes and lose the envelope's key order.
    JSCValue *value = jsc_value_new_string(pending->context, pending->answer.text.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
  }
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
  return G_SOURCE_REMOVE;
}

ReplyFn make_reply_fn(JSCValue *message, WebKitScriptMessageReply *reply) {
  auto *context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  webkit_script_message_reply_ref(reply);
  // shared so a copied ReplyFn still answers once.
  auto state = std::make_shared<std::pair<JSCContext *, WebKitScriptMessageReply *>>(context, reply);
  return [state](BridgeReply answer) {
    if (!state->first) return;
    auto *pending = new PendingReply{state->first, state->second, std::move(answer)};
    state->first = nullptr;
    state->second = nullptr;
    // Runs at once when called on the main thread, else queued to it.
    g_main_context_invoke(nullptr, deliver_on_main, pending);
  };
}

// The command's name: a string member "cmd" of the message object.
std::optional<std::string> command_of(JSCValue *message) {
  if (!jsc_value_is_object(message)) return std::nullopt;
  JSCValue *cmd = jsc_value_object_get_property(message, "cmd");
  std::optional<std::string> name;
  if (cmd && jsc_value_is_string(cmd)) {
    char *text = jsc_value_to_string(cmd);
    if (text) name = text;
    g_free(text);
  }
  if (cmd) g_object_unref(cmd);
  return name;
}

// The argument object as JSON text, written by the page's engine: the
// dispatcher reads it once.
// A member JSON leaves out (none, undefined, a function, a symbol) is the
// empty object; nullopt when the value cannot be written as JSON at all (a
// cycle).
std::optional<std::string> args_text(JSCValue *args) {
  if (!args || jsc_value_is_undefined(args)) return "{}";
  JSCContext *context = jsc_value_get_context(args);
  jsc_context_clear_exception(context);
  char *text = jsc_value_to_json(args, 0);
  const bool thrown = jsc_context_get_exception(context) != nullptr;
  jsc_context_clear_exception(context);
  std::optional<std::string> out;
  if (text) {
    out = text;
  } else if (!thrown) {
    out = "{}";
  }
  g_free(text);
  return out;
}

gboolean on_message(WebKitUserContentManager *, JSCValue *message, WebKitScriptMessageReply *reply, gpointer data) {
  auto *impl = static_cast<CommandBridge::Impl *>(data);
  auto respond = make_reply_fn(message, reply);
  const char *page = impl->view ? webkit_web_view_get_uri(impl->view) : nullptr;
  if (!page || !uri_has_origin(page, impl->origins)) {
    respond({true, kForeignOriginText});
    return TRUE;
  }
  std::optional<std::string> command = command_of(message);
  if (!command) {
    respond({true, kMalformedMessageText});
    return TRUE;
  }
  JSCValue *args = jsc_value_object_get_property(message, "args");
  BridgeCall call;
  call.command = std::move(*command);
  call.bytes_payload = args && (jsc_value_is_array_buffer(args) || jsc_value_is_typed_array(args));
  std::optional<std::string> text = call.bytes_payload ? std::optional<std::string>("{}") : args_text(args);
  if (args) g_object_unref(args);
  if (!text) {
    respond({true, kMalformedMessageText});
    return TRUE;
  }
  call.args_json = std::move(*text);
  impl->invoker(std::move(call), std::move(respond));
  return TRUE;
}

// The page's language: a string from our own page, handed to the native
// texts, which take only a code they know.
void on_language(WebKitUserContentManager *, WebKitJavascriptResult *result, gpointer data) {
  auto *impl = static_cast<CommandBridge::Impl *>(data);
  const char *page = impl->view ? webkit_web_view_get_uri(impl->view) : nullptr;
  if (!page || !uri_has_origin(page, impl->origins)) return;
  JSCValue *value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char *code = jsc_value_to_string(value);
  if (code) qv::native::use_page_language(code);
  g_free(code);
}

}  // namespace

CommandBridge::CommandBridge(CommandInvoker invoker, std::vector<std::string> allowed_origins)
    : impl_(new Impl{std::move(invoker), std::move(allowed_origins), nullptr}) {}

CommandBridge::~CommandBridge() { delete impl_; }

void CommandBridge::attach(WebKitWebView *view) {
  impl_->view = view;
  WebKitUserContentManager *manager = webkit_web_view_get_user_content_manager(view);
  g_signal_connect(manager, "script-message-with-reply-received::quorvelin", G_CALLBACK(on_message), impl_);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandlerName, nullptr);
  g_signal_connect(manager, "script-message-received::quorvelinLanguage", G_CALLBACK(on_language), impl_);
  webkit_user_content_manager_register_script_message_handler(manager, kLanguageHandlerName);
}

}  // namespace qv::shell
