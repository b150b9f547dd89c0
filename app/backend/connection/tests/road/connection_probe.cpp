// The application's back end as the daemon's road sees it: run as a normal
// user, it signs in with a fixed token, talks to the test service and, through
// the daemon road and its controller, to the real daemon. Commands
// come one per line on stdin and each answer is one line "reply <json>":
//   toggle | disconnect | status | route <mode> | country <code> | idle
//   ready | devices | logout     the page's account commands
//   alerts                       the failure alerts shown so far (then forgotten)
//   session                      whether a session token is held and stored
//
// Arguments: <daemon socket> <installed daemon file> <service origin> <CA file> <home> [<pkexec>]
// The optional pkexec is the program that asks for the administrator before
// the daemon's installer runs (a test's stand-in); the installer is the
// product's fixed path.

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include "app/backend/account/account_commands.h"
#include "app/backend/account/credential_storage.h"
#include "app/backend/account/session_file.h"
#include "app/backend/tasks/background.h"
#include "app/backend/connection/connect.h"
#include "app/backend/connection/country.h"
#include "app/backend/connection/restore.h"
#include "app/backend/connection/route_mode.h"
#include "app/backend/connection/status.h"
#include "app/backend/files/client_files.h"
#include "app/backend/daemon/service_controller.h"
#include "app/backend/daemon/tunnel_stop.h"
#include "app/backend/tasks/awaiting.h"

namespace {

using namespace qv::app;
using json = nlohmann::json;

class MemoryStore : public qv::native::SecretStore {
 public:
  qv::native::ReadResult read(const qv::native::ItemName& item) override {
    std::lock_guard lock(m_);
    auto it = items_.find(item.service + "/" + item.account);
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  qv::native::WriteResult write(const qv::native::ItemName& item, std::string_view bytes) override {
    std::lock_guard lock(m_);
    items_[item.service + "/" + item.account] = std::string(bytes);
    return std::nullopt;
  }
  qv::native::WriteResult remove(const qv::native::ItemName& item) override {
    std::lock_guard lock(m_);
    items_.erase(item.service + "/" + item.account);
    return std::nullopt;
  }
  bool holds(const qv::native::ItemName& item) {
    std::lock_guard lock(m_);
    return items_.count(item.service + "/" + item.account) != 0;
  }

 private:
  std::mutex m_;
  std::map<std::string, std::string> items_;
};

// The alerts the controller would show over the main window.
class RecordedAlerts : public qv::app::daemon::FailureAlerts {
 public:
  void show(const std::string& title, const std::string& text, const std::string& button) override {
    std::lock_guard lock(m_);
    shown_.push_back({{"title", title}, {"text", text}, {"button", button}});
  }
  void dismiss() override {}
  json take() {
    std::lock_guard lock(m_);
    json out = std::move(shown_);
    shown_ = json::array();
    return out;
  }

 private:
  std::mutex m_;
  json shown_ = json::array();
};

class NoWindow : public AppHandle {
 public:
  void request_exit(int) override {}
  void show_main_window() override {}
};

// The commands that wait for the daemon run on the application's loop; this
// thread waits for their answer as the shell's completion would.
CommandResult run(boost::asio::awaitable<CommandResult> body) { return block_on(std::move(body)); }

std::string answer_text(const CommandResult& result) {
  if (auto* error = std::get_if<CommandError>(&result)) return json{{"commandError", error->text}}.dump();
  return std::get<BridgeResponse>(result).to_json();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::cerr << "usage: connection_probe <socket> <installed daemon> <origin> <ca file> <home> [<pkexec>]\n";
    return 2;
  }
  set_home_directory_for_tests(argv[5]);
  MemoryStore protected_store, legacy_store;
  account::set_token_stores_for_tests(account::TokenStores{&protected_store, &legacy_store});

  qv::app::daemon::ServiceControllerOptions options;
  options.client.socket_path = argv[1];
  options.installed_helper = argv[2];
  if (argc == 7) options.installer.pkexec = argv[6];
  auto controller = std::make_shared<qv::app::daemon::ServiceController>(options);
  auto alerts = std::make_shared<RecordedAlerts>();
  controller->set_alerts(alerts);
  qv::app::daemon::use_service_controller(controller);

  std::ifstream ca_file(argv[4]);
  std::stringstream ca;
  ca << ca_file.rdbuf();
  auto settings = http::default_client_settings();
  settings.origin = argv[3];
  settings.trust_anchors_pem = ca.str();
  AppState state{http::ServiceClient(settings)};
  state.tunnel_stopper = daemon::tunnel_stopper();
  {
    std::lock_guard lock(state.session_mutex);
    state.session.session_token = "token-0001";
    state.session.email = "user@example.com";
    // Signed in as the page left it: the token in the store, the session file written.
    account::save_session(state.session);
  }
  NoWindow app;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::string word, value;
    std::istringstream in(line);
    in >> word >> value;
    std::string reply;
    if (word == "toggle") reply = answer_text(run(connection::toggle_vpn(state, app, std::nullopt, std::nullopt)));
    else if (word == "disconnect") reply = answer_text(run(connection::toggle_vpn(state, app, false, std::nullopt)));
    else if (word == "status") reply = answer_text(run(connection::vpn_status(state)));
    else if (word == "route") reply = answer_text(run(connection::set_route_mode(state, value)));
    else if (word == "country") reply = answer_text(run(connection::set_country_preference(state, app, value)));
    else if (word == "ready") reply = answer_text(run(connection::ready(state)));
    else if (word == "devices") reply = answer_text(account::app_devices(state));
    else if (word == "logout") reply = answer_text(run(account::logout(state)));
    else if (word == "alerts") reply = json{{"alerts", alerts->take()}}.dump();
    else if (word == "session") {
      bool held = false;
      {
        std::lock_guard lock(state.session_mutex);
        held = state.session.session_token.has_value();
      }
      const bool stored = protected_store.holds(account::kSessionTokenItem) || legacy_store.holds(account::kSessionTokenItem);
      reply = json{{"held", held}, {"stored", stored}}.dump();
    }
    else if (word == "idle") reply = json{{"idle", qv::app::wait_background_idle(std::chrono::seconds(120))}}.dump();
    else reply = json{{"unknown", word}}.dump();
    std::cout << "reply " << reply << std::endl;
  }
  qv::app::wait_background_idle(std::chrono::seconds(120));
  qv::app::daemon::use_service_controller(nullptr);
  return 0;
}
