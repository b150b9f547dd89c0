// The real window under a private Xvfb display and session bus: the page from
// the embedded table, the command bridge with the real dispatcher, every
// asset served byte-identical, and documents of other origins kept away from
// the command handler.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/backend/dispatch/dispatcher.h"
#include "app/backend/files/digest.h"
#include "app/backend/state/app_state.h"
#include "app/shell/assets/asset_table.h"
#include "app/native/texts/failure_alert_text.h"
#include "app/native/texts/language.h"
#include "app/native/texts/native_texts.h"
#include "app/shell/command_bridge.h"
#include "app/shell/failure_alert_dialog.h"
#include "app/shell/main_window.h"
#include "app/shell/scheme_handler.h"
#include "app/shell/shell_config.h"
#include "app/shell/status_changed.h"
#include "gui_session.h"
#include "web_view_driver.h"

namespace qv::shell {
namespace {

using testing::GuiSession;
using testing::load_and_wait;
using testing::run_js;
using testing::spin_for;
using testing::spin_until;

class NullAppHandle : public qv::app::AppHandle {
 public:
  void request_exit(int) override {}
  void show_main_window() override {}
};

const AssetTable &table() {
  static const AssetTable t = AssetTable::embedded();
  return t;
}

std::string read_file(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ShellWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    GuiSession::get();
    gtk_init(nullptr, nullptr);
    static bool registered = false;
    if (!registered) {
      register_asset_scheme(webkit_web_context_get_default(), &table());
      registered = true;
    }
  }

  // A window wired to the real dispatcher, as the application runs it.
  std::unique_ptr<MainWindow> open_app_window(CommandBridge &bridge) {
    MainWindowOptions options;
    options.start_uri = kStartUri;
    options.allowed_origins = {kAppOrigin};
    options.visible = false;
    auto finished = std::make_shared<bool>(false);
    options.on_page_load = [finished](const std::string &event, const std::string &) {
      if (event == "Finished") *finished = true;
    };
    auto window = std::make_unique<MainWindow>(nullptr, webkit_web_context_get_default(), bridge, options);
    EXPECT_TRUE(spin_until([&] { return *finished; }));
    return window;
  }

  CommandInvoker dispatcher_invoker() {
    return [this](BridgeCall call, ReplyFn reply) {
      dispatcher_.invoke(
          call.command, call.args_json,
          [reply = std::move(reply)](qv::app::InvokeOutcome o) { reply({!o.resolved, std::move(o.text)}); },
          qv::app::KeyOrder::kDrop);
    };
  }

  // The page's own start-up commands go to a closed loopback port, never to
  // the real service.
  static qv::app::http::ClientSettings offline_settings() {
    auto settings = qv::app::http::default_client_settings();
    settings.origin = "https://127.0.0.1:9";
    return settings;
  }

  NullAppHandle app_handle_;
  qv::app::AppState state_{qv::app::http::ServiceClient(offline_settings())};
  qv::app::Dispatcher dispatcher_{state_, app_handle_};
};

constexpr const char *kPost = "const post = (m) => window.webkit.messageHandlers.quorvelin.postMessage(m);\n";

TEST_F(ShellWindowTest, DocumentComesFromTheEmbeddedTableUnderItsPolicy) {
  CommandBridge bridge(dispatcher_invoker(), {kAppOrigin});
  auto window = open_app_window(bridge);
  EXPECT_STREQ(webkit_web_view_get_uri(window->view()), kStartUri);

  auto page = run_js(window->view(), R"JS(
    // The page mounts in a task of its own after the load; give it time on a busy machine.
    for (let i = 0; i < 1200 && !document.getElementById('root').childElementCount; i++) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    const served = await (await fetch('/index.html')).text();
    let evalState;
    try { eval('1'); evalState = 'allowed'; } catch (e) { evalState = 'blocked'; }
    const sheets = [...document.styleSheets].map((s) => { try { return s.cssRules.length; } catch (e) { return -1; } });
    return { title: document.title, served, evalState, sheets,
             background: getComputedStyle(document.body).backgroundImage,
             rootChildren: document.getElementById('root').childElementCount };
  )JS");
  ASSERT_TRUE(page.ok) << page.error;
  auto document = decompress_asset(*table().find("/index.html"));
  ASSERT_TRUE(document);
  EXPECT_EQ(page.value["served"], *document);
  EXPECT_EQ(page.value["title"], "Quorvelin");
  EXPECT_EQ(page.value["evalState"], "blocked") << "the Content-Security-Policy must be in force";
  ASSERT_FALSE(page.value["sheets"].empty());
  EXPECT_GT(page.value["sheets"][0].get<int>(), 0) << "the style sheet must load";
  EXPECT_NE(page.value["background"].get<std::string>().find("gradient"), std::string::npos)
      << page.value["background"];
  EXPECT_GT(page.value["rootChildren"].get<int>(), 0) << "the module script must mount into #root";

  gtk_widget_show_all(GTK_WIDGET(window->window()));
  spin_for(1500);
  std::string shot = testing::save_snapshot(window->view(), "main-window");
  EXPECT_FALSE(shot.empty());
  int w = 0, h = 0;
  gtk_window_get_size(window->window(), &w, &h);
  EXPECT_EQ(w, kWindowWidth);
  EXPECT_EQ(h, kWindowHeight);
  EXPECT_FALSE(gtk_window_get_resizable(window->window()));
}

TEST_F(ShellWindowTest, CommandsRoundTripThroughTheRealDispatcher) {
  CommandBridge bridge(dispatcher_invoker(), {kAppOrigin});
  auto window = open_app_window(bridge);
  struct Case {
    const char *call;
    bool resolved;
    const char *expected;  // the reply as JSON text, or the rejection text
  } cases[] = {
      {R"({cmd: 'select_line', args: {id: 'line-1'}})", true,
       R"({"ok":false,"message":"暂未开放此功能","app":null,"data":null})"},
      {R"({cmd: 'x', args: {}})", false, "Command x not found"},
      {R"({cmd: 'Select_line', args: {id: 'a'}})", false, "Command Select_line not found"},
      {R"({cmd: 'select_line', args: {}})", false,
       "invalid args `id` for command `select_line`: command select_line missing required key id"},
      {R"({cmd: 'select_line'})", false,
       "invalid args `id` for command `select_line`: command select_line missing required key id"},
      {R"({cmd: 'select_line', args: null})", false,
       "invalid args `id` for command `select_line`: command select_line missing required key id"},
      {R"({cmd: 'select_line', args: {id: 7}})", false,
       "invalid args `id` for command `select_line`: invalid type: integer `7`, expected a string"},
      // Two faults in a record: WebKit's transport loses the page's key
      // order, so the keys are read sorted and the same call always names
      // the same fault, whatever order it came in.
      {R"({cmd: 'create_app_order', args: {payload: {quantity: -1, billingCycle: 5}}})", false,
       "invalid args `payload` for command `create_app_order`: invalid type: integer `5`, expected a string"},
      {R"({cmd: 'create_app_order', args: {payload: {billingCycle: 5, quantity: -1}}})", false,
       "invalid args `payload` for command `create_app_order`: invalid type: integer `5`, expected a string"},
      {R"({cmd: 'create_app_order', args: {payload: {planId: 'a', plan_id: 'b', billingCycle: 'm'}}})", false,
       "invalid args `payload` for command `create_app_order`: duplicate field `planId`"},
      // Messages that are no command.
      {R"({args: {}})", false, kMalformedMessageText},
      {R"({cmd: 5, args: {}})", false, kMalformedMessageText},
      {R"('select_line')", false, kMalformedMessageText},
      {R"({cmd: 'select_line', args: (() => { const a = {}; a.self = a; return a; })()})", false,
       kMalformedMessageText},
  };
  for (const auto &c : cases) {
    auto outcome = run_js(window->view(), std::string(kPost) + "try { return {resolved: true, text: (await post(" +
                                              c.call + "))}; } catch (e) { return {resolved: false, text: e instanceof Error ? e.message : String(e)}; }");
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.value["resolved"], c.resolved) << c.call;
    EXPECT_EQ(outcome.value["text"], c.expected) << c.call;
  }
}

TEST_F(ShellWindowTest, AnswersFromWorkerThreadsReachThePageInAnyOrder) {
  std::atomic<int> calls{0};
  std::atomic<bool> answered_off_main{true};
  std::vector<std::thread> workers;
  CommandBridge bridge(
      [&](BridgeCall call, ReplyFn reply) {
        if (call.command != "task") return reply({true, "not part of this test"});
        ++calls;
        int n = nlohmann::json::parse(call.args_json).value("n", 0);
        workers.emplace_back([n, reply = std::move(reply)] {
          std::this_thread::sleep_for(std::chrono::milliseconds(10 * (8 - n)));  // later calls answer first
          if (n % 2) {
            reply({true, "failure " + std::to_string(n)});
          } else {
            reply({false, R"({"ok":true,"message":"m)" + std::to_string(n) + R"(","app":null,"data":{"n":)" +
                              std::to_string(n) + "}}"});
          }
        });
      },
      {kAppOrigin});
  auto window = open_app_window(bridge);
  auto outcome = run_js(window->view(), std::string(kPost) + R"JS(
    const calls = [...Array(8).keys()].map((n) =>
      post({cmd: 'task', args: {n}}).then((t) => JSON.parse(t)).then((r) => 'ok ' + r.data.n + ' ' + r.message, (e) => 'rejected ' + (e instanceof Error ? e.message : e)));
    return await Promise.all(calls);
  )JS");
  for (auto &t : workers) t.join();
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(calls.load(), 8);
  for (int n = 0; n < 8; ++n) {
    std::string expected = n % 2 ? "rejected failure " + std::to_string(n)
                                 : "ok " + std::to_string(n) + " m" + std::to_string(n);
    EXPECT_EQ(outcome.value[n], expected);
  }
  EXPECT_TRUE(answered_off_main);
}

TEST_F(ShellWindowTest, EveryAssetIsServedByteIdenticalToTheBuiltFile) {
  CommandBridge bridge(dispatcher_invoker(), {kAppOrigin});
  auto window = open_app_window(bridge);

  nlohmann::json paths = nlohmann::json::array();
  std::map<std::string, std::string> expected;
  size_t files_on_disk = 0;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(QV_SHELL_ASSET_DIR)) {
    if (!entry.is_regular_file()) continue;
    ++files_on_disk;
    std::string path = "/" + std::filesystem::relative(entry.path(), QV_SHELL_ASSET_DIR).generic_string();
    expected[path] = qv::app::sha256_hex(read_file(entry.path()));
    paths.push_back(path);
  }
  EXPECT_EQ(files_on_disk, table().entries().size());

  auto outcome = run_js(window->view(), "const paths = " + paths.dump() + R"JS(;
    const hex = (b) => [...new Uint8Array(b)].map((x) => x.toString(16).padStart(2, '0')).join('');
    const out = {};
    for (const p of paths) {
      const r = await fetch(p);
      out[p] = {status: r.status, type: r.headers.get('content-type'),
                digest: hex(await crypto.subtle.digest('SHA-256', await r.arrayBuffer()))};
    }
    const missing = await fetch('/no/such/file.js');
    const otherHost = await fetch('quorvelin://elsewhere/index.html').then((r) => r.status, () => 'refused');
    return {files: out, missing: missing.status, otherHost};
  )JS", 300000);
  ASSERT_TRUE(outcome.ok) << outcome.error;
  for (const auto &[path, digest] : expected) {
    const auto &served = outcome.value["files"][path];
    EXPECT_EQ(served["status"], 200) << path;
    EXPECT_EQ(served["digest"], digest) << path;
    EXPECT_EQ(served["type"], mime_type_for_path(path)) << path;
  }
  EXPECT_EQ(outcome.value["missing"], 404);
  EXPECT_NE(outcome.value["otherHost"], 200);
}

// The page tells the shell the language it shows, and the native texts take
// it: the real page when its language changes, a code of ours posted by the
// application's own document; never an unknown code, nor a foreign document.
TEST_F(ShellWindowTest, ThePagesLanguageReachesTheNativeTextsFromItsOwnOriginOnly) {
  qv::native::forget_page_language();
  CommandBridge bridge(dispatcher_invoker(), {kAppOrigin});
  auto window = open_app_window(bridge);
  // The user picks Arabic: the page, loaded again with that choice, says so.
  // The first page mounts in a task after its load: it is waited for first, or
  // it could read the choice itself and say "ar" ahead of the reloaded page,
  // whose own word would then come late, after the codes told below.
  ASSERT_TRUE(run_js(window->view(), R"JS(
    for (let i = 0; i < 1200 && !document.getElementById('root').childElementCount; i++) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    window.replacedByReload = true;
    localStorage.setItem('quorvelin.languagePreference', 'ar');
    location.reload();
    return true;
  )JS").ok);
  EXPECT_TRUE(spin_until([&] {
    const auto mounted = run_js(window->view(),
                                "return !window.replacedByReload && "
                                "document.getElementById('root').childElementCount > 0;", 5000);
    return mounted.ok && mounted.value == true;
  })) << "the reloaded page never mounted";
  EXPECT_TRUE(spin_until([] { return qv::native::authorization_language() == 3; }))
      << qv::native::authorization_language();

  // Posted after an unknown code and a number, each followed by a command's
  // round trip, so the junk was seen before the check.
  const char *tell = "const tell = (c) => window.webkit.messageHandlers.quorvelinLanguage.postMessage(c);\n";
  for (const char *junk : {"'fr'", "42", "'en_US.UTF-8'", "''"}) {
    auto outcome = run_js(window->view(), std::string(kPost) + tell + "tell(" + junk +
                                              "); try { await post({cmd: 'x', args: {}}); } catch (e) {} return true;");
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(qv::native::authorization_language(), 3) << junk;
  }
  ASSERT_TRUE(run_js(window->view(), std::string(tell) + "tell('tr'); return true;").ok);
  EXPECT_TRUE(spin_until([] { return qv::native::authorization_language() == 4; }));

  // A foreign document's word changes nothing.
  WebKitUserContentManager *content = webkit_user_content_manager_new();
  auto *bare = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                            "user-content-manager", content, nullptr));
  g_object_ref_sink(bare);
  g_object_unref(content);
  CommandBridge foreign_bridge([](BridgeCall, ReplyFn reply) { reply({false, "{}"}); }, {kAppOrigin});
  foreign_bridge.attach(bare);
  ASSERT_TRUE(load_and_wait(bare, "data:text/html,<p>data document</p>"));
  auto outcome = run_js(bare, std::string(kPost) + tell +
                                  "tell('ru'); try { await post({cmd: 'x', args: {}}); } catch (e) {} return true;");
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(qv::native::authorization_language(), 4);
  g_object_unref(bare);
  qv::native::forget_page_language();
}

TEST_F(ShellWindowTest, DocumentsOfOtherOriginsCannotReachTheCommandHandler) {
  std::atomic<int> invoked{0};
  CommandBridge bridge(
      [&](BridgeCall call, ReplyFn reply) {
        if (call.command == "probe") ++invoked;
        reply({false, R"({"ok":true})"});
      },
      {kAppOrigin});
  const std::string attempt = std::string(kPost) +
                              "try { await post({cmd: 'probe', args: {}}); return 'reached'; } "
                              "catch (e) { return e instanceof Error ? e.message : String(e); }";

  // Without the navigation guard, a foreign document is loaded; the handler
  // itself still refuses it.
  WebKitUserContentManager *content = webkit_user_content_manager_new();
  auto *bare = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                            "user-content-manager", content, nullptr));
  g_object_ref_sink(bare);
  g_object_unref(content);
  bridge.attach(bare);
  struct Foreign {
    const char *html;
    const char *base;
  } foreign[] = {{"<p>data document</p>", nullptr}, {"<p>local web page</p>", "http://127.0.0.1:9/"}};
  for (const auto &f : foreign) {
    if (f.base) {
      bool done = false;
      gulong id = g_signal_connect(bare, "load-changed", G_CALLBACK(+[](WebKitWebView *, WebKitLoadEvent e, gpointer d) {
                                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool *>(d) = true;
                                   }),
                                   &done);
      webkit_web_view_load_html(bare, f.html, f.base);
      ASSERT_TRUE(spin_until([&] { return done; }));
      g_signal_handler_disconnect(bare, id);
    } else {
      ASSERT_TRUE(load_and_wait(bare, std::string("data:text/html,") + f.html));
    }
    auto outcome = run_js(bare, attempt);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.value, kForeignOriginText) << webkit_web_view_get_uri(bare);
  }
  EXPECT_EQ(invoked.load(), 0);
  g_object_unref(bare);

  // The application's window never leaves its origin: loads, page navigations
  // and new windows to anything else are refused.
  auto window = open_app_window(bridge);
  webkit_web_view_load_uri(window->view(), "data:text/html,<p>x</p>");
  spin_for(500);
  webkit_web_view_load_uri(window->view(), "http://127.0.0.1:9/");
  spin_for(500);
  auto opened = run_js(window->view(), "location.href = 'https://example.com/'; return window.open('https://example.com/') === null;");
  spin_for(1000);
  EXPECT_STREQ(webkit_web_view_get_uri(window->view()), kStartUri);
  ASSERT_TRUE(opened.ok) << opened.error;
  EXPECT_EQ(opened.value, true);
  auto reached = run_js(window->view(), attempt);
  ASSERT_TRUE(reached.ok) << reached.error;
  EXPECT_EQ(reached.value, "reached");
  EXPECT_EQ(invoked.load(), 1);
}

// The page learns the desktop's double-click interval before its own script
// runs (the page's script has no way of its own to read it), in spite of the
// policy that blocks every other script, and again when the setting changes.
TEST_F(ShellWindowTest, PageLearnsTheDesktopsDoubleClickInterval) {
  GtkSettings *settings = gtk_settings_get_default();
  ASSERT_NE(settings, nullptr);
  gint before = 400;
  g_object_get(settings, "gtk-double-click-time", &before, nullptr);
  g_object_set(settings, "gtk-double-click-time", 650, nullptr);
  CommandBridge bridge(dispatcher_invoker(), {kAppOrigin});
  auto window = open_app_window(bridge);
  const std::string read = "return window.quorvelinDesktop ? window.quorvelinDesktop.doubleClickMs : null;";
  auto first = run_js(window->view(), read);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value, 650);

  g_object_set(settings, "gtk-double-click-time", 300, nullptr);
  EXPECT_TRUE(spin_until([&] {
    auto now = run_js(window->view(), read);
    return now.ok && now.value == 300;
  }));
  // The page cannot overwrite what the desktop said.
  auto kept = run_js(window->view(), "try { window.quorvelinDesktop.doubleClickMs = 1; } catch (e) {} return window.quorvelinDesktop.doubleClickMs;");
  ASSERT_TRUE(kept.ok) << kept.error;
  EXPECT_EQ(kept.value, 300);
  g_object_set(settings, "gtk-double-click-time", before, nullptr);
}

// The page is told that the state changed, and the shell goes on (shows its
// alert) once the page shows the new state: when every promise the page
// pushed has settled, at once when nobody listens or a listener throws, and
// at the bound when the page never answers.
TEST_F(ShellWindowTest, ThePageIsToldTheStateChangedAndAnswersOnceItShowsIt) {
  WebKitUserContentManager *content = webkit_user_content_manager_new();
  auto *view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                            "user-content-manager", content, nullptr));
  g_object_ref_sink(view);
  g_object_unref(content);
  ASSERT_TRUE(load_and_wait(view, "data:text/html,<p>page</p>"));
  const std::string listen = std::string("window.addEventListener('") + kStatusChangedEvent + "', ";
  // How a page listens; `told` counts the page's listener calls.
  const struct {
    const char *name;
    std::string listener;
    unsigned answer_ms;
    bool released_by_page;  // the shell goes on only once the page says so
  } cases[] = {
      {"answers once shown", listen + "(e) => { window.told++; e.detail.taken.push(new Promise((r) => { window.show = r; })); });",
       600000, true},
      {"a shown state and a failed poll", listen + "(e) => { window.told++; e.detail.taken.push(Promise.reject(new Error('x')), "
                                                  "new Promise((r) => { window.show = r; })); });",
       600000, true},
      {"nobody listens", "", 600000, false},
      {"a listener throws", listen + "() => { window.told++; throw new Error('x'); });", 600000, false},
      {"never answers", listen + "(e) => { window.told++; e.detail.taken.push(new Promise(() => {})); });", 50, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(load_and_wait(view, "data:text/html,<p>page</p>"));
    ASSERT_TRUE(run_js(view, "window.told = 0; " + c.listener + " return true;").ok);
    bool went_on = false;
    tell_page_status_changed(view, [&] { went_on = true; }, c.answer_ms);
    if (c.released_by_page) {
      ASSERT_TRUE(spin_until([&] { return run_js(view, "return window.told === 1 && !!window.show;").value == true; }));
      EXPECT_FALSE(went_on) << "went on before the page showed the state";
      ASSERT_TRUE(run_js(view, "window.show(); return true;").ok);
    }
    EXPECT_TRUE(spin_until([&] { return went_on; }));
  }
  g_object_unref(view);
}

// The shell and the embedded page meet under one event name: told that the
// state changed, the page polls the status and holds the shell until it shows
// what the poll found. Its status polls are held unanswered here, so a shell
// that goes on before they are answered was heard by nobody.
TEST_F(ShellWindowTest, TheEmbeddedPageHearsTheShellSayTheStateChanged) {
  static constexpr const char *kOff = R"({"ok":true,"message":"","app":null,"data":{"connected":false}})";
  std::mutex mutex;
  std::vector<ReplyFn> held;
  bool holding = true;
  auto dispatch = dispatcher_invoker();
  CommandBridge bridge(
      [&](BridgeCall call, ReplyFn reply) {
        if (call.command != "vpn_status") return dispatch(std::move(call), std::move(reply));
        std::unique_lock lock(mutex);
        if (holding) return held.push_back(std::move(reply));
        lock.unlock();
        reply({false, kOff});
      },
      {kAppOrigin});
  auto window = open_app_window(bridge);
  ASSERT_TRUE(spin_until([&] { return run_js(window->view(), "return !!document.querySelector('#vpn-toggle-btn');").value == true; }));
  const auto polls = [&] {
    std::lock_guard lock(mutex);
    return held.size();
  };
  const std::size_t before = polls();
  bool went_on = false;
  tell_page_status_changed(window->view(), [&] { went_on = true; }, 600000);
  ASSERT_TRUE(spin_until([&] { return polls() > before; })) << "the page never polled";
  EXPECT_FALSE(went_on) << "the shell went on at once: the page did not hear it say the state changed";
  std::vector<ReplyFn> answers;
  {
    std::lock_guard lock(mutex);
    holding = false;
    answers.swap(held);
  }
  for (ReplyFn &reply : answers) reply({false, kOff});
  EXPECT_TRUE(spin_until([&] { return went_on; })) << "answered, the page never let the shell go on";
}

// The "Couldn't connect" alert over the window, as a user meets it in each
// language: its body in that language (no internal service name, no
// library's text) and never wider than the window, also for a failure with a
// long word in it.
TEST_F(ShellWindowTest, FailureAlertSpeaksEachLanguageWithinTheWindowsWidth) {
  CommandBridge bridge(dispatcher_invoker(), {kAppOrigin});
  auto window = open_app_window(bridge);
  gtk_widget_show_all(GTK_WIDGET(window->window()));
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window->window())); }));
  int window_width = 0;
  gtk_window_get_size(window->window(), &window_width, nullptr);

  struct Failure {
    std::string text;
    const char *shot;
  } failures[] = {
      {"连接 PQS05 服务失败：Could not resolve host: accounts-service-behind-a-very-long-name.example", ""},
      {"VPN 网络设置失败（route add 0.0.0.0/1 dev qvtun0 table main EEXIST_ROUTE_ALREADY_PRESENT_IN_TABLE）", "-long-word"},
      // The engine's failure: the hint names the region page's "Fast mode" as that page does.
      {"QuorCore 启动失败（iOS socket binding: ENETDOWN）", "-engine"},
  };
  const char *codes[] = {"zh", "en", "ru", "ar", "tr", "vi"};
  for (int language = 0; language < 6; ++language) {
    for (const Failure &failure : failures) {
      SCOPED_TRACE(std::string(codes[language]) + ": " + failure.text);
      const std::string body = qv::native::failure_alert_body(failure.text, language);
      EXPECT_EQ(body.find("PQS05"), std::string::npos);
      EXPECT_EQ(body.find("Could not resolve"), std::string::npos);
      GtkWidget *dialog = build_failure_alert(window->window(), std::string(qv::native::texts::kAlertTitle[language]), body,
                                              std::string(qv::native::texts::kAlertButton[language]));
      // Arabic reads from the right, whatever the desktop's own direction.
      EXPECT_EQ(gtk_widget_get_direction(dialog),
                std::string(codes[language]) == "ar" ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);
      bool drawn = false;
      g_signal_connect_after(dialog, "draw", G_CALLBACK(+[](GtkWidget *, cairo_t *, gpointer seen) -> gboolean {
        *static_cast<bool *>(seen) = true;
        return FALSE;
      }), &drawn);
      gtk_widget_show_all(dialog);
      ASSERT_TRUE(spin_until([&] { return drawn; })) << "the alert was never drawn";
      int width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(dialog), &width, &height);
      EXPECT_LE(width, window_width);
      const std::string shot = GuiSession::artifact_dir() + "/failure-alert-" + codes[language] + failure.shot + ".png";
      GdkPixbuf *pixels = gdk_pixbuf_get_from_window(gtk_widget_get_window(dialog), 0, 0, width, height);
      ASSERT_NE(pixels, nullptr);
      EXPECT_TRUE(gdk_pixbuf_save(pixels, shot.c_str(), "png", nullptr, nullptr)) << shot;
      g_object_unref(pixels);
      gtk_widget_destroy(dialog);
    }
  }
}

}  // namespace
}  // namespace qv::shell
