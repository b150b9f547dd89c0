#include "app/shell/shell_app.h"

#include <glib-unix.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <utility>

#include "app/backend/daemon/quit_delegate.h"
#include "app/shell/assets/asset_table.h"
#include "app/shell/icons.h"
#include "app/shell/main_window.h"
#include "app/shell/scheme_handler.h"
#include "app/shell/shell_config.h"
#include "app/shell/tray_item.h"

namespace qv::shell {

namespace {

GdkPixbuf *decode_png(const unsigned char *data, std::size_t size) {
  GInputStream *stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), nullptr);
  GdkPixbuf *pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  return pixbuf;
}

// The web view keeps cookies, storage and caches in directories of its own,
// which it would make with the ordinary mode: under a ~/.local/share that
// others may read, they would be readable too. They are made (or set) 0700
// before the first page loads.
void keep_private(const char *directory) {
  if (directory == nullptr || *directory == '\0') return;
  if (g_mkdir_with_parents(directory, 0700) != 0) return;
  struct stat info {};
  if (lstat(directory, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
      (info.st_mode & 077) != 0) {
    chmod(directory, 0700);
  }
}

// The default context names no directories of its own; the web view then
// uses <user data or cache directory>/<program name>.
void keep_web_data_private(WebKitWebContext *context) {
  WebKitWebsiteDataManager *data = webkit_web_context_get_website_data_manager(context);
  const char *named_data = data ? webkit_website_data_manager_get_base_data_directory(data) : nullptr;
  const char *named_cache = data ? webkit_website_data_manager_get_base_cache_directory(data) : nullptr;
  const char *program = g_get_prgname();
  for (const auto &[named, parent] : {std::pair{named_data, g_get_user_data_dir()},
                                      std::pair{named_cache, g_get_user_cache_dir()}}) {
    if (named != nullptr) {
      keep_private(named);
    } else if (program != nullptr && *program != '\0') {
      gchar *directory = g_build_filename(parent, program, nullptr);
      keep_private(directory);
      g_free(directory);
    }
  }
}

const AssetTable &embedded_table() {
  static const AssetTable table = AssetTable::embedded();
  return table;
}

}  // namespace

ShellApp::ShellApp(ShellOptions options, CommandInvoker invoker, ShellHooks hooks)
    : options_(std::move(options)), hooks_(std::move(hooks)) {
  if (options_.start_uri.empty()) options_.start_uri = kStartUri;
  if (options_.allowed_origins.empty()) options_.allowed_origins.push_back(kAppOrigin);
  bridge_ = std::make_unique<CommandBridge>(std::move(invoker), options_.allowed_origins);
  app_ = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect_swapped(app_, "activate", G_CALLBACK(+[](ShellApp *self) { self->on_activate(); }), this);
  // "app.quit": Ctrl+Q in the window, and the desktop's quit through the
  // application's actions on the session bus.
  GSimpleAction *quit = g_simple_action_new("quit", nullptr);
  g_signal_connect_swapped(quit, "activate", G_CALLBACK(+[](ShellApp *self) { self->ask_quit(); }), this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(quit));
  g_object_unref(quit);
}

ShellApp::~ShellApp() {
  tray_.reset();
  window_.reset();
  g_object_unref(app_);
}

bool ShellApp::claim_primary(bool activate_remote) {
  GError *error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    // No session bus: run as the only instance we can know of.
    std::cerr << "quorvelin: single-instance check unavailable: " << (error ? error->message : "") << "\n";
    g_clear_error(&error);
    return true;
  }
  if (!g_application_get_is_remote(G_APPLICATION(app_))) return true;
  if (activate_remote) {
    g_application_activate(G_APPLICATION(app_));
    // The request to the running instance is sent without waiting for an
    // answer: make sure it has left before this process ends.
    if (GDBusConnection *bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
  }
  return false;
}

int ShellApp::run() {
  // SIGTERM, SIGINT and SIGHUP are quit questions, held while the quit hold
  // stops the tunnel; without a quit handler they are plain exit requests.
  qv::app::daemon::QuitSignalWatch signals = qv::app::daemon::watch_quit_signals(
      [this](bool allow) {
        if (allow) quit_now();
      },
      [this] { exit_on_main(0); });
  char *argv[] = {const_cast<char *>("quorvelin"), nullptr};
  int status = g_application_run(G_APPLICATION(app_), 1, argv);
  qv::app::daemon::unwatch_quit_signals(signals);
  if (setup_failed_) return 1;
  return status != 0 ? status : exit_status_;
}

void ShellApp::on_activate() {
  if (activated_once_) {
    // A second launch (or the tray) asks for the window.
    if (window_) window_->show_and_focus();
    return;
  }
  activated_once_ = true;
  // The application stays alive with its window hidden.
  g_application_hold(G_APPLICATION(app_));
  if (!setup()) {
    setup_failed_ = true;
    g_application_release(G_APPLICATION(app_));
    g_application_quit(G_APPLICATION(app_));
  }
}

bool ShellApp::setup() {
  WebKitWebContext *context = webkit_web_context_get_default();
  keep_web_data_private(context);
  register_asset_scheme(context, &embedded_table());
  if (options_.automation) {
    options_.automation(context, [this]() -> WebKitWebView * { return window_ ? window_->view() : nullptr; });
  }

  GdkPixbuf *window_icon = decode_png(kWindowIconPng, kWindowIconPngSize);
  MainWindowOptions window_options;
  window_options.start_uri = options_.start_uri;
  window_options.allowed_origins = options_.allowed_origins;
  window_options.visible = !options_.start_hidden;
  window_options.icon = window_icon;
  window_options.controlled_by_automation = static_cast<bool>(options_.automation);
  window_options.on_page_load = [this](const std::string &event, const std::string &uri) {
    if (hooks_.log) hooks_.log("page load label=" + std::string(kWindowLabel) + " event=" + event + " url=" + uri);
  };
  window_ = std::make_unique<MainWindow>(app_, context, *bridge_, std::move(window_options));
  const char *quit_keys[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(app_, "app.quit", quit_keys);
  if (window_icon) g_object_unref(window_icon);

  // Setup hook: quit handler first (its failure is fatal), then the tray icon
  // (whose failures are not).
  if (hooks_.install_quit_handler) {
    if (auto installed = hooks_.install_quit_handler(*this); !installed.ok()) {
      std::cerr << "quorvelin: setting up the application failed: " << installed.message() << "\n";
      return false;
    }
  }
  GdkPixbuf *tray_icon = decode_png(kTrayIconPng, kTrayIconPngSize);
  GDBusConnection *bus = g_application_get_dbus_connection(G_APPLICATION(app_));
  if (tray_icon && bus) {
    tray_ = std::make_unique<TrayItem>(bus, tray_icon, [this] { show_main_window(); });
    if (!tray_->start()) tray_.reset();
  }
  if (tray_icon) g_object_unref(tray_icon);
  return true;
}

void ShellApp::show_main_window() {
  g_main_context_invoke(nullptr, +[](gpointer self) -> gboolean {
    auto *app = static_cast<ShellApp *>(self);
    if (app->window_) app->window_->show_and_focus();
    return G_SOURCE_REMOVE;
  }, this);
}

void ShellApp::request_exit(int code) {
  struct Request {
    ShellApp *self;
    int code;
  };
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, +[](gpointer data) -> gboolean {
    auto *request = static_cast<Request *>(data);
    request->self->exit_on_main(request->code);
    return G_SOURCE_REMOVE;
  }, new Request{this, code}, +[](gpointer data) { delete static_cast<Request *>(data); });
}

void ShellApp::quit_now() {
  exit_status_ = 0;
  g_application_quit(G_APPLICATION(app_));
}

void ShellApp::ask_quit() {
  if (!qv::app::daemon::quit_handler_installed()) {
    exit_on_main(0);
    return;
  }
  qv::app::daemon::quit_question([this](bool allow) {
    if (allow) quit_now();
  });
}

void ShellApp::exit_on_main(int code) {
  if (hooks_.exit_requested && !hooks_.exit_requested(*this, code)) return;  // held by the exit gate
  exit_status_ = code;
  g_application_quit(G_APPLICATION(app_));
}

}  // namespace qv::shell
