// The page's way to the back end's commands: WebKit's script-message handler
// with reply named "quorvelin". The page posts
//   window.webkit.messageHandlers.quorvelin.postMessage({cmd, args})
// and the returned promise resolves with the BridgeResponse as its JSON text
// (keys in the envelope's order), or rejects with an Error whose message is
// the failure text.
//
// Only a page of the application's own origin reaches the invoker: a message
// from any other document is rejected with kForeignOriginText before it is
// looked at.
//
// Beside the commands, the page posts the language it shows (its code, "en",
// "zh-CN", …) to the plain handler "quorvelinLanguage" whenever it changes;
// the native texts take it (qv::native::use_page_language). The same origin
// rule holds, and anything but a short code of ours is ignored. The invoker may answer on any thread; the reply is always
// delivered on the GTK main thread (at once when the invoker answers on the
// main thread before returning).
#pragma once

#include <functional>
#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace qv::shell {

struct BridgeReply {
  bool rejected = false;
  // The serialised BridgeResponse, or the rejection text.
  std::string text;
};

struct BridgeCall {
  std::string command;
  // The argument object as JSON text ("{}" when the page sent none), read
  // once, by the dispatcher. Its keys are in no particular order: WebKit's
  // message transport does not keep the order the page wrote them in.
  std::string args_json = "{}";
  bool bytes_payload = false;  // the page sent raw bytes (an ArrayBuffer or typed array) as args
};

using ReplyFn = std::function<void(BridgeReply)>;
// Must call `reply` exactly once, from any thread.
using CommandInvoker = std::function<void(BridgeCall call, ReplyFn reply)>;

inline constexpr const char *kForeignOriginText = "commands are not available to this page";
inline constexpr const char *kMalformedMessageText = "malformed command message";

class CommandBridge {
 public:
  CommandBridge(CommandInvoker invoker, std::vector<std::string> allowed_origins);
  ~CommandBridge();
  CommandBridge(const CommandBridge &) = delete;
  CommandBridge &operator=(const CommandBridge &) = delete;

  // Registers the handler on the view's user content manager. The bridge must
  // outlive the view's use of it.
  void attach(WebKitWebView *view);

  struct Impl;

 private:
  Impl *impl_;
};

}  // namespace qv::shell
