// The window "main": 420 x 792 logical pixels, not resizable, with an RGBA
// visual and a transparent web view so the page's own background shows. A
// close request hides it; it lives as long as the process.
#pragma once

#include <functional>
#include <string>
#include <vector>

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GdkPixbuf GdkPixbuf;

namespace qv::shell {

class CommandBridge;

struct MainWindowOptions {
  std::string start_uri;
  std::vector<std::string> allowed_origins;
  bool visible = true;
  GdkPixbuf *icon = nullptr;  // not owned; may be null
  // Called for every page-load event: "Started" or "Finished", and the URL.
  std::function<void(const std::string &event, const std::string &uri)> on_page_load;
  // Test builds only: the view may be driven by a WebDriver session (the
  // context must allow automation).
  bool controlled_by_automation = false;
};

class MainWindow {
 public:
  // `app` may be null (a window outside any application, for tests).
  MainWindow(GtkApplication *app, WebKitWebContext *context, CommandBridge &bridge, MainWindowOptions options);
  ~MainWindow();
  MainWindow(const MainWindow &) = delete;
  MainWindow &operator=(const MainWindow &) = delete;

  // Show, un-minimise and focus, in that order.
  void show_and_focus();
  void hide();
  bool visible() const;

  GtkWindow *window() const { return window_; }
  WebKitWebView *view() const { return view_; }

 private:
  GtkWindow *window_ = nullptr;
  WebKitWebView *view_ = nullptr;
  std::function<void(const std::string &, const std::string &)> on_page_load_;
};

}  // namespace qv::shell
