/*
 * Builds the whole product on one machine for window tests and drives it through its window. The
 * constructor sets up the namespaces, the test service (created inside the client namespace), a
 * throw-away user, the daemon's files and the application's settings, then records the network as
 * it was. start_daemon runs the helper in the client namespace, and start_app runs the application
 * as the user, then WebKitWebDriver, and opens a session. page(), phase(), sign_in(), invoke() and
 * the toggle and screenshot steps all dereference driver_, so they need start_app first. in_client
 * runs work inside the client namespace and rethrows its failures, and the destructor tears down
 * in reverse order.
 */
#include "system-road/window_road_world.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "daemon-road/daemon_road_world.h"
#include "daemon-road/road_daemon.h"
#include "helper/service/tests/daemon_process.h"
#include "netns/netns.h"
#include "peers/service/test_service.h"
#include "user_session.h"

namespace qv::system_road {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using qv::helper::road::nameserver_of;
using qv::helper::road::read_file;

// Written into the scratch resolv.conf by write_road_daemon_files, and compared byte for byte by
// network_as_before, so whatever the daemon restores must match this text exactly.
const std::string kResolvConfBefore = "# the client namespace's own resolver\nnameserver 192.0.2.53\n";
// Ports on the client namespace's own loopback, which nothing else uses.
constexpr int kInspectorPort = 9222;
constexpr int kWebDriverPort = 4444;

}  // namespace

// Returns the first missing requirement, checked in order: root, namespace support, then each
// tool's execute permission through access(X_OK).
std::optional<std::string> WindowRoadWorld::skip_reason() {
  if (::geteuid() != 0) return "needs root (namespaces, a throw-away user, the daemon)";
  if (auto reason = qc::testing::netns_unavailable_reason()) return *reason;
  for (const char* tool : {"/usr/bin/WebKitWebDriver", "/usr/bin/Xvfb", "/usr/bin/dbus-daemon",
                           "/usr/bin/gnome-keyring-daemon", "/usr/bin/curl", "/usr/bin/dig"}) {
    if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
  }
  return std::nullopt;
}

// The order matters: network_ must exist before the service, because the service is created inside
// the client namespace and account_payload reads network_'s configuration. The payload is set in a
// second call because it needs service_ already built.
WindowRoadWorld::WindowRoadWorld() {
  dir_ = std::make_unique<qv::helper::testing::ScratchDir>();
  network_ = std::make_unique<qv::helper::road::DaemonRoadWorld>();
  in_client([&] { service_ = std::make_unique<qv::testing::TestService>(); });
  in_client([&] { service_->set_state({{"payload", account_payload()}}); });
  user_ = std::make_unique<qv::shell::testing::UserSession>();

  // The daemon admits only this copy of the application (root-owned, 0755).
  const auto files = qv::helper::road::write_road_daemon_files(*dir_, QV_AUTOMATION_EXE, kResolvConfBefore);
  // The daemon's configuration admits this root-owned copy; set_app_path can swap it before
  // start_daemon.
  app_path_ = files.app;
  socket_ = files.socket;
  // The service's CA goes to disk so the application can trust the service's certificate through
  // trustAnchorsFile.
  dir_->write("ca.pem", service_->ca_pem());
  // The application, run as the user, only checks that the daemon is
  // installed: a root-owned copy where the user can see it (the build tree may
  // sit below a folder only root can enter). The daemon runs from the build.
  const std::string installed_helper = dir_->install_executable(QV_HELPER_EXECUTABLE, "quorvelin-helper");
  // Only kept in memory here; start_app writes it out, so tests may edit settings() up to that
  // point.
  settings_ = {{"serviceOrigin", service_->origin()},
               {"trustAnchorsFile", dir_->file("ca.pem")},
               {"helperSocket", socket_},
               {"installedHelper", installed_helper}};

  // The picture to restore, once the link-local address has left its tentative state.
  for (int i = 0; i < 300; ++i) {
    // Up to 300 tries 100 ms apart, about 30 s; if the address is still tentative after that, the
    // last snapshot is kept anyway.
    network_before_ = network_->network_snapshot();
    if (network_before_.find("tentative") == std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
}

// Teardown swallows session errors so the remaining parts are still stopped, and the application
// is stopped before the daemon. After that come the user, then the service, which lives in the
// namespace, before network_, and the scratch directory last.
WindowRoadWorld::~WindowRoadWorld() {
  try {
    if (driver_) driver_->end_session();
  } catch (...) {
  }
  driver_.reset();
  if (web_driver_process_) web_driver_process_->signal(SIGTERM);
  web_driver_process_.reset();
  if (app_ > 0) qv::shell::testing::UserSession::stop(app_);
  if (daemon_) {
    daemon_->signal(SIGTERM);
    daemon_->wait(120s);
  }
  daemon_.reset();
  user_.reset();
  service_.reset();
  network_.reset();
  dir_.reset();
}

// Profile lines that are not empty and do not start with '#' are server URIs, and exactly two are
// required. For "# x\nuriA\nuriB\n", r1 gets uriA and h1 gets uriB. smartPool arrives as JSON text
// and is parsed here, so bad text throws.
json WindowRoadWorld::account_payload() const {
  const json configuration = network_->configuration();
  std::istringstream profile(configuration["profile"].get<std::string>());
  std::vector<std::string> uris;
  for (std::string line; std::getline(profile, line);) {
    if (!line.empty() && line[0] != '#') uris.push_back(line);
  }
  if (uris.size() != 2) throw std::runtime_error("the road's profile has not two servers");
  json lines = json::array({
      {{"id", "r1"}, {"name", "Frankfurt 1"}, {"region", "DE"}, {"countryCode", "DE"}, {"status", "ok"},
       {"connectUri", uris[0]}},
      {{"id", "h1"}, {"name", "New York 1"}, {"region", "US"}, {"countryCode", "US"}, {"status", "ok"},
       {"connectUri", uris[1]}},
  });
  return {{"user", {{"guest", false}, {"email", "user@example.com"}, {"planName", "Pro"}}},
          {"access", {{"hasPlan", true}, {"enabled", true}}},
          {"connection",
           {{"lines", lines},
            {"recommendedLineId", "r1"},
            {"smartPool", json::parse(configuration["smartPool"].get<std::string>())},
            {"directions",
             {{"items", {{{"countryCode", "DE"}, {"lineIds", {"r1"}}}, {{"countryCode", "US"}, {"lineIds", {"h1"}}}}}}}}}};
}

// The failure is captured inside the namespace callback and rethrown here, so an exception from fn
// reaches the caller instead of escaping through enter_and_call.
void WindowRoadWorld::in_client(const std::function<void()>& fn) const {
  std::exception_ptr failure;
  network_->client().enter_and_call([&] {
    try {
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
}

void WindowRoadWorld::with_service(const std::function<void(qv::testing::TestService&)>& fn) {
  in_client([&] { fn(*service_); });
}

// Rewrites helper.conf line by line, replacing each line that begins with "application = " and
// keeping the others, each ended with a newline. With no such line, only the path member changes.
// The daemon reads this file when it starts, so this must come before start_daemon.
void WindowRoadWorld::set_app_path(const std::string& path) {
  std::ifstream in(dir_->file("helper.conf"));
  std::string config, line;
  while (std::getline(in, line)) config += (line.rfind("application = ", 0) == 0 ? "application = " + path : line) + "\n";
  dir_->write("helper.conf", config);
  app_path_ = path;
}

// The helper runs inside the client namespace through ip netns exec. If its socket does not listen
// within 120 s this throws, but daemon_ stays set, so the destructor still ends the process.
void WindowRoadWorld::start_daemon() {
  daemon_ = std::make_unique<qv::helper::testing::Child>(
      std::vector<std::string>{"/usr/bin/ip", "netns", "exec", network_->client().name(), QV_HELPER_EXECUTABLE,
                               "--config", dir_->file("helper.conf"), "--socket", socket_});
  if (!qv::helper::testing::wait_for_listener(socket_, 120s)) throw std::runtime_error("the daemon did not listen");
}

// A nullopt from wait means the daemon did not end in 120 s; daemon_ is then kept so kill_daemon
// or the destructor can still stop it.
std::optional<int> WindowRoadWorld::stop_daemon() {
  if (!daemon_) return std::nullopt;
  daemon_->signal(SIGTERM);
  auto status = daemon_->wait(120s);
  if (status) daemon_.reset();
  return status;
}

// Unlike stop_daemon, this drops daemon_ whatever wait returned.
void WindowRoadWorld::kill_daemon() {
  if (!daemon_) return;
  daemon_->signal(SIGKILL);
  daemon_->wait(60s);
  daemon_.reset();
}

// Signal 0 delivers nothing and only checks that the pid can be signalled.
bool WindowRoadWorld::daemon_running() const { return daemon_ && ::kill(daemon_->pid(), 0) == 0; }
pid_t WindowRoadWorld::daemon_pid() const { return daemon_ ? daemon_->pid() : -1; }

// Settings are written now, so edits made after construction count. The command runs env, then
// app_environment_ as given ("LANG=zh_CN.UTF-8" or "-u", "LANG"), then the inspector variable, the
// application and its settings file.
void WindowRoadWorld::start_app() {
  dir_->write("settings.json", settings_.dump());
  const std::string log = user_->home() + "/run/quorvelin.log";
  in_client([&] {
    std::vector<std::string> command = {"/usr/bin/env"};
    command.insert(command.end(), app_environment_.begin(), app_environment_.end());
    command.insert(command.end(), {"WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(kInspectorPort), app_path_,
                                   "--test-settings", dir_->file("settings.json")});
    app_ = user_->spawn(command, log);
  });
  // The window's web context listens for the driver once it exists.
  bool listening = false;
  // Up to 600 rounds 200 ms apart, about 120 s. Each round first checks that the application has
  // not ended, since a wait with timeout 0 gives -1 while it runs. An early exit throws with the
  // log at once, and clears app_ so the destructor does not stop it again.
  for (int i = 0; i < 600 && !listening; ++i) {
    if (qv::shell::testing::UserSession::wait_exit(app_, 0) != -1) {
      app_ = -1;
      throw std::runtime_error("the application ended at start:\n" + app_log());
    }
    // ss runs in the client namespace, where the application's inspector listens.
    listening = network_->client().run("ss -Hltn 'sport = :" + std::to_string(kInspectorPort) + "' | grep -q LISTEN") == 0;
    if (!listening) std::this_thread::sleep_for(200ms);
  }
  if (!listening) throw std::runtime_error("the application's automation port never opened:\n" + app_log());
  // The driver process also lives in the client namespace so it can reach the inspector on that
  // namespace's loopback.
  web_driver_process_ = std::make_unique<qv::helper::testing::Child>(std::vector<std::string>{
      "/usr/bin/ip", "netns", "exec", network_->client().name(), "/usr/bin/WebKitWebDriver",
      "--port=" + std::to_string(kWebDriverPort), "--target=127.0.0.1:" + std::to_string(kInspectorPort)});
  // Each of the driver's calls is wrapped in in_client, so it runs inside the client namespace
  // where port 4444 exists.
  driver_ = std::make_unique<WebDriver>("http://127.0.0.1:" + std::to_string(kWebDriverPort),
                                        [this](const std::function<void()>& fn) { in_client(fn); });
  if (!driver_->wait_ready(120s)) throw std::runtime_error("WebKitWebDriver did not answer");
  driver_->start_session();
  // The page is up once its root has rendered something.
  if (!driver_->wait_until([&] { return driver_->execute("return document.querySelector('#root')?.childElementCount || 0") > 0; },
                           180s)) {
    throw std::runtime_error("the page did not render:\n" + app_log());
  }
}

// Same first steps as the destructor; the application keeps running and page() must not be used
// afterwards.
void WindowRoadWorld::close_driver() {
  try {
    if (driver_) driver_->end_session();
  } catch (...) {
  }
  driver_.reset();
  if (web_driver_process_) web_driver_process_->signal(SIGTERM);
  web_driver_process_.reset();
}

// The bound is passed in milliseconds (180 s becomes 180000). A -1 means the application still
// runs: nullopt, and app_ is kept. Once it has ended, the session is ended and driver_ dropped.
std::optional<int> WindowRoadWorld::wait_app_exit(std::chrono::seconds bound) {
  if (app_ <= 0) return std::nullopt;
  const int status = qv::shell::testing::UserSession::wait_exit(app_, static_cast<int>(bound.count() * 1000));
  if (status == -1) return std::nullopt;
  app_ = -1;
  try {
    if (driver_) driver_->end_session();
  } catch (...) {
  }
  driver_.reset();
  return status;
}

// The session ends before SIGTERM. If the application outlives the bound, nullopt is returned and
// app_ is kept, so the destructor stops it. Only after a real exit are the driver and its process
// dropped.
std::optional<int> WindowRoadWorld::quit_app(std::chrono::seconds bound) {
  if (app_ <= 0) return std::nullopt;
  try {
    if (driver_) driver_->end_session();
  } catch (...) {
  }
  ::kill(app_, SIGTERM);
  int status = qv::shell::testing::UserSession::wait_exit(app_, static_cast<int>(bound.count() * 1000));
  if (status == -1) return std::nullopt;
  app_ = -1;
  driver_.reset();
  if (web_driver_process_) web_driver_process_->signal(SIGTERM);
  web_driver_process_.reset();
  return status;
}

// A wait with timeout 0 gives -1 only while the process is still running.
bool WindowRoadWorld::app_running() const {
  return app_ > 0 && qv::shell::testing::UserSession::wait_exit(app_, 0) == -1;
}

// Turns on code checks and empties the mailbox, then opens the form with the toggle, types the
// email and polls the service for up to 120 s until mailed_code gives a non-empty code for this
// email. Success means #auth-view is gone and the connect button is shown.
std::string WindowRoadWorld::sign_in(const std::string& email, const std::function<void()>& filled,
                                     const std::function<void()>& press) {
  WebDriver& page = *driver_;
  // The service takes only the code it mailed, so typing it proves the road.
  // The code an earlier sign-in asked for goes from the mailbox first: read
  // before this sign-in's request reached the service, it was typed and refused.
  with_service([&](qv::testing::TestService& service) {
    service.set_state({{"check_codes", true}, {"mailbox", json::object()}});
  });
  press_toggle(press);
  page.type(page.wait_for("#auth-email"), email);
  page.click_on("#auth-send-code-btn");
  std::string code;
  const bool mailed = page.wait_until([&] {
    with_service([&](qv::testing::TestService& service) { code = service.mailed_code(email); });
    return !code.empty();
  }, 120s);
  if (!mailed) throw std::runtime_error("the page never asked the service for a code");
  page.type(page.wait_for("#auth-code"), code);
  if (filled) filled();
  page.click_on("#auth-submit-btn");
  if (!page.wait_until([&] { return !page.find("#auth-view") && page.find("#vpn-toggle-btn"); }, 120s)) {
    throw std::runtime_error("the sign-in form stayed:\n" + app_log());
  }
  return code;
}

// A missing button or missing data-phase gives "", as does any non-string result.
std::string WindowRoadWorld::phase() {
  json value = driver_->execute("return document.querySelector('#vpn-toggle-btn')?.dataset.phase || ''");
  return value.is_string() ? value.get<std::string>() : "";
}

// A missing button counts as not taking clicks, as does one whose data-settling is "true"; only a
// strict true from the script passes.
void WindowRoadWorld::click_toggle(std::chrono::seconds bound, const std::function<void()>& press) {
  const bool takes_clicks = driver_->wait_until([&] {
    return driver_->execute("const button = document.querySelector('#vpn-toggle-btn');"
                            " return !!button && button.dataset.settling !== 'true'") == json(true);
  }, bound);
  if (!takes_clicks) throw std::runtime_error("the connect button was still settling its last request");
  press_toggle(press);
}

// Spaces presses past the double-click interval plus 100 ms. If the page states doubleClickMs 400,
// the next press comes at least 500 ms after the last one; without an integer, 400 is assumed. The
// first press does not wait, and the time is recorded after every press, a custom one included.
void WindowRoadWorld::press_toggle(const std::function<void()>& press) {
  if (last_toggle_press_) {
    const json stated = driver_->execute("return window.quorvelinDesktop ? window.quorvelinDesktop.doubleClickMs : null");
    const auto interval = std::chrono::milliseconds(stated.is_number_integer() ? stated.get<int>() : 400);
    std::this_thread::sleep_until(*last_toggle_press_ + interval + 100ms);
  }
  if (press) {
    press();
  } else {
    driver_->click_on("#vpn-toggle-btn");
  }
  last_toggle_press_ = std::chrono::steady_clock::now();
}

// WebDriver hands the async script its callback as the last argument. A string reply passes
// through and others are stringified; a rejected promise becomes {bridgeError: text}.
json WindowRoadWorld::invoke(const std::string& command, const json& args) {
  json text = driver_->execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.webkit.messageHandlers.quorvelin.postMessage({cmd: arguments[0], args: arguments[1]})"
      ".then((r) => done(typeof r === 'string' ? r : JSON.stringify(r)),"
      " (e) => done(JSON.stringify({bridgeError: String(e)})));",
      {command, args});
  // Parsed with exceptions off: a non-string result parses "null" and gives JSON null, and text
  // that is not JSON is discarded and reported as {"bridgeError": "not JSON"}.
  json reply = json::parse(text.is_string() ? text.get<std::string>() : "null", nullptr, false);
  return reply.is_discarded() ? json{{"bridgeError", "not JSON"}} : reply;
}

// Fixed when the tests are built, through the QV_WINDOW_ROAD_ARTIFACTS macro.
std::string WindowRoadWorld::artifact_dir() { return std::string(QV_WINDOW_ROAD_ARTIFACTS); }

// Only the page as WebDriver renders it, so native windows over it are not included; an existing
// file of that name is overwritten.
std::string WindowRoadWorld::screenshot(const std::string& name) {
  std::filesystem::create_directories(artifact_dir());
  const std::string path = artifact_dir() + "/" + name + ".png";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << driver_->screenshot_png();
  return path;
}

// Grabs the X root window with ImageMagick's import until two grabs in a row are byte-equal; with
// grabs = 30 that happens at the earliest on the 2nd grab and at the latest on the 30th. The saved
// picture is a further import taken after that.
std::string WindowRoadWorld::screen_shot(const std::string& name, int grabs) {
  std::filesystem::create_directories(artifact_dir());
  const std::string path = artifact_dir() + "/" + name + ".png";
  // What never stops changing the screen is held still for the picture: the
  // page's clock (the connected time and the minute clock read Date.now, so
  // they draw the same value on every tick while it stands), the pulses it
  // steps (the rings and the status dot: their step stays), the page's
  // endless animations (a spinner; those that end are left to end, and so are
  // the page's motions, which run on another clock) and the caret. Held again
  // before each grab, as the page may start new ones; let go afterwards.
  const auto hold_still = [&] {
    // Guards make repeated holds harmless: Date.now is frozen at the time of the first hold only,
    // and the style is added once. data-pulse writes are dropped through the setAttribute wrapper.
    // Only running animations with Infinity iterations are paused and kept in qvHeld so they can
    // be played again.
    driver_->execute(
        "if (!window.qvClockHeld) {"
        " const now = Date.now(), setAttribute = Element.prototype.setAttribute;"
        " window.qvClockHeld = { now: Date.now, setAttribute };"
        " Date.now = () => now;"
        " Element.prototype.setAttribute = function (name, value) {"
        "  if (name !== 'data-pulse') setAttribute.call(this, name, value); }; }"
        "if (!document.getElementById('qv-still-for-screenshot')) {"
        " const style = document.createElement('style'); style.id = 'qv-still-for-screenshot';"
        " style.textContent = '* { caret-color: transparent !important; }'; document.head.appendChild(style); }"
        "window.qvHeld = window.qvHeld || [];"
        "for (const animation of document.getAnimations()) {"
        " if (animation.playState === 'running' && animation.effect"
        "     && animation.effect.getComputedTiming().iterations === Infinity) {"
        "  animation.pause(); window.qvHeld.push(animation); } }"
        "return 1");
    // Two frames drawn since.
    driver_->execute_async(
        "const done = arguments[arguments.length - 1];"
        "requestAnimationFrame(() => requestAnimationFrame(() => done(1)));");
  };
  // One scratch file, overwritten by each grab, whose bytes are compared with the previous grab.
  const std::string grab = dir_->file("screen.ppm");
  // import reads the throw-away user's Xvfb display, not the page, so native alerts are captured
  // too.
  const std::string import = "DISPLAY=" + user_->display() + " import -window root ";
  // Bounded by grabs, not by time: on a busy machine each grab only takes longer.
  std::string last;
  bool settled = false;
  for (int grab_count = 0; !settled && grab_count < grabs; ++grab_count) {
    hold_still();
    if (qc::testing::run_command(import + "ppm:" + grab) != 0) throw std::runtime_error("import could not read the screen");
    std::string picture = read_file(grab);
    settled = !last.empty() && picture == last;
    last = std::move(picture);
  }
  // The picture itself, of the screen that stopped changing.
  const bool saved = settled && qc::testing::run_command(import + path) == 0;
  // Restores Date.now and setAttribute, removes the style and replays the held animations before
  // any throw below, so a failure leaves the page running.
  driver_->execute(
      "if (window.qvClockHeld) {"
      " Date.now = window.qvClockHeld.now; Element.prototype.setAttribute = window.qvClockHeld.setAttribute;"
      " delete window.qvClockHeld; }"
      "document.getElementById('qv-still-for-screenshot')?.remove();"
      "for (const animation of window.qvHeld || []) animation.play();"
      "window.qvHeld = []; return 1");
  if (!settled) {
    throw std::runtime_error("the screen changed between each two of " + std::to_string(grabs) +
                             " grabs with its clock held: " + name);
  }
  if (!saved) throw std::runtime_error("import could not save " + path);
  return path;
}

// Reads the scratch resolv.conf the daemon rewrites, not the system's one.
std::string WindowRoadWorld::tunnel_dns() const { return nameserver_of(read_file(dir_->file("resolv.conf"))); }

// dig runs in the client namespace against the tunnel's nameserver, and tail -1 keeps the last
// output line as the address. Trailing newlines and spaces are trimmed, and an empty answer gives
// nullopt.
std::optional<std::string> WindowRoadWorld::user_fetch(const std::string& host, const std::string& path) {
  std::string address;
  if (network_->client().run("dig +short +time=3 +tries=2 @" + tunnel_dns() + " " + host + " A | tail -1",
                             &address) != 0) {
    return std::nullopt;
  }
  while (!address.empty() && (address.back() == '\n' || address.back() == ' ')) address.pop_back();
  if (address.empty()) return std::nullopt;
  std::string body;
  int status = -1;
  // curl runs as the user with --resolve pinning host:80 to the dig answer, so no second lookup
  // happens, and --noproxy '*' ignores any proxy settings.
  in_client([&] {
    status = user_->run({"/usr/bin/curl", "-sS", "--max-time", "15", "--noproxy", "*", "--resolve",
                         host + ":80:" + address, "http://" + host + path},
                        &body, 60000);
  });
  if (status != 0) return std::nullopt;
  return body;
}

// Both the namespace snapshot and the resolv.conf text must equal their earlier values exactly;
// difference is filled only on a mismatch and only when a pointer is given.
bool WindowRoadWorld::network_as_before(std::string* difference) {
  const std::string now = network_->network_snapshot();
  const std::string resolv = read_file(dir_->file("resolv.conf"));
  const bool same = now == network_before_ && resolv == kResolvConfBefore;
  if (!same && difference) {
    *difference = "before:\n" + network_before_ + "after:\n" + now + "resolv.conf:\n" + resolv;
  }
  return same;
}

// The output log start_app sent the application's output to comes first, then the client's own log
// after a marker line.
std::string WindowRoadWorld::app_log() const {
  return qv::shell::testing::read_text(user_->home() + "/run/quorvelin.log") + "\n--- client log ---\n" +
         qv::shell::testing::read_text(user_->support_dir() + "/client-native.log");
}

}  // namespace qv::system_road
