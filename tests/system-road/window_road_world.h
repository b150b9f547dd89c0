#pragma once
// The whole product on one machine, for tests of the real window: the daemon
// road's namespaces (a client namespace standing for this machine, an
// upstream one for the internet with the REALITY and Hysteria 2 test servers),
// the Python test service on the client namespace's loopback with the road's
// two servers as the account's lines, the real helper daemon as root in the
// client namespace, and the test build of the application
// (`quorvelin-automation`) as a throw-away user with an Xvfb display, session
// bus and keyring, also in the client namespace, driven through
// WebKitWebDriver.
//
//   WindowRoadWorld world;                     // namespaces, servers, service, user
//   world.start_daemon();
//   world.start_app();                         // window up, WebDriver session open
//   world.sign_in("user@example.com");         // types the code the service mailed
//   world.page().click_on("#vpn-toggle-btn");
//   world.page().wait_until([&] { return world.phase() == "connected"; });
//   world.screenshot("home");                  // artifacts/window-road/home.png
//   world.user_fetch("trace.test", "/cdn-cgi/trace");   // curl as the user
//   world.quit_app();                          // SIGTERM: the quit question
//
// Tests of failures change the parts first: `settings()` (the application's
// test settings, e.g. an installed-daemon path that does not exist or a
// stand-in pkexec), `with_service()` (scripted answers), `stop_daemon()` /
// `kill_daemon()`. Everything goes when the world does, even on failure.
// Needs root, network namespaces and Xvfb: skip_reason() says what is missing.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "system-road/web_driver.h"

namespace qv::helper::road {
class DaemonRoadWorld;
}
namespace qv::helper::testing {
class Child;
class ScratchDir;
}
namespace qv::shell::testing {
class UserSession;
}
namespace qv::testing {
class TestService;
}

namespace qv::system_road {

class WindowRoadWorld {
 public:
  // Why this machine cannot run the window road, or nullopt.
  static std::optional<std::string> skip_reason();

  WindowRoadWorld();
  ~WindowRoadWorld();
  WindowRoadWorld(const WindowRoadWorld&) = delete;
  WindowRoadWorld& operator=(const WindowRoadWorld&) = delete;

  // The account payload the service hands out: lines "r1" (REALITY, DE) and
  // "h1" (Hysteria 2, US).
  nlohmann::json account_payload() const;

  // The application's test settings, written when start_app() runs.
  nlohmann::json& settings() { return settings_; }
  // The desktop's locale as the application starts with it: env(1) arguments
  // put before the application ("LANG=zh_CN.UTF-8", or "-u", "LANG").
  std::vector<std::string>& app_environment() { return app_environment_; }
  // Runs `fn` with the test service, on a thread inside the client namespace.
  void with_service(const std::function<void(qv::testing::TestService&)>& fn);

  void start_daemon();
  // SIGTERM (the daemon stops its tunnel); its exit status.
  std::optional<int> stop_daemon();
  void kill_daemon();
  bool daemon_running() const;
  const std::string& daemon_socket() const { return socket_; }

  // Starts the application as the user and opens the WebDriver session on its window.
  void start_app();
  // Ends the WebDriver session and stops the driver: the window runs on with
  // nobody inspecting it, as a user's does; page() is gone from then on.
  void close_driver();
  // Another copy of the test build to start (an installed one), which the
  // daemon then admits instead of the world's own copy; before start_daemon().
  void set_app_path(const std::string& path);
  // SIGTERM to the application (a quit question); its exit status, nullopt if it did not end.
  std::optional<int> quit_app(std::chrono::seconds bound = std::chrono::seconds(180));
  // Waits (bounded) for the application to end by itself; its exit status, nullopt if it did not end.
  std::optional<int> wait_app_exit(std::chrono::seconds bound);
  bool app_running() const;
  pid_t app_pid() const { return app_; }
  pid_t daemon_pid() const;
  WebDriver& page() { return *driver_; }

  // Steps through the page. sign_in: signed out, the connect button opens the
  // sign-in form; the code is asked for, read from the service's mailbox,
  // typed in and sent, and returned (throws when the form does not go away);
  // `filled` runs just before the form is sent; `press` presses the connect
  // button as press_toggle's does. phase: the connect button's "off",
  // "connecting" or "connected". invoke: a command through the page's own
  // bridge, answered with the parsed reply (or {"bridgeError": text}).
  std::string sign_in(const std::string& email, const std::function<void()>& filled = {},
                      const std::function<void()>& press = {});
  std::string phase();
  // Clicks the connect button once it takes clicks again: while its own last
  // request settles (a connect stays on screen for a moment at least) the
  // page ignores a click. Throws when it keeps settling past `bound`. The
  // press itself is press_toggle's (a closer one would be the same click to
  // the page), `press` as there.
  void click_toggle(std::chrono::seconds bound = std::chrono::seconds(120), const std::function<void()>& press = {});
  // Presses the connect button as a click of its own: later than the
  // desktop's double-click interval (as the shell states it to the page) after
  // the last press made through here. `press` presses it some other way (the X
  // server's mouse, more than once); by default one WebDriver click.
  void press_toggle(const std::function<void()>& press = {});
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object());

  // Saves the window's page as artifacts/window-road/<name>.png; returns the path.
  std::string screenshot(const std::string& name);
  // Saves the whole screen (a native alert over the window included) as
  // artifacts/window-road/<name>.png once it shows the page's current state:
  // the page's clock, pulses and endless animations held still, two frames
  // drawn since, and two grabs of the screen in a row agree. Throws when no
  // two grabs in a row agree within `grabs` grabs.
  std::string screen_shot(const std::string& name, int grabs = 30);
  static std::string artifact_dir();

  // curl http://<host><path> run as the user in the client namespace, the
  // name resolved through the tunnel's DNS server; the body, or nullopt.
  std::optional<std::string> user_fetch(const std::string& host, const std::string& path = "/");
  // The nameserver the daemon wrote into the (scratch) resolv.conf.
  std::string tunnel_dns() const;

  // Addresses and routes of the client namespace, and the resolv.conf text,
  // compared with the picture taken before the daemon started.
  bool network_as_before(std::string* difference = nullptr);

  // The application's client log and its own output (for failure messages).
  std::string app_log() const;
  qv::helper::road::DaemonRoadWorld& network() { return *network_; }
  qv::shell::testing::UserSession& user() { return *user_; }

 private:
  void in_client(const std::function<void()>& fn) const;

  std::unique_ptr<qv::helper::testing::ScratchDir> dir_;
  std::unique_ptr<qv::helper::road::DaemonRoadWorld> network_;
  std::unique_ptr<qv::testing::TestService> service_;
  std::unique_ptr<qv::shell::testing::UserSession> user_;
  std::unique_ptr<qv::helper::testing::Child> daemon_;
  std::unique_ptr<qv::helper::testing::Child> web_driver_process_;
  std::unique_ptr<WebDriver> driver_;
  nlohmann::json settings_;
  std::vector<std::string> app_environment_;
  std::string app_path_, socket_, network_before_;
  pid_t app_ = -1;
  std::optional<std::chrono::steady_clock::time_point> last_toggle_press_;
};

}  // namespace qv::system_road
