// quorvelin-automation: the desktop application as test builds make it, for
// the window road driven through WebKit's WebDriver (WebKitWebDriver
// --target=127.0.0.1:PORT, with WEBKIT_INSPECTOR_SERVER=127.0.0.1:PORT in this
// process's environment). Only this executable allows automation and reads a
// test settings file; the shipped `quorvelin` is built without this file and
// has no way to do either.
//
//   quorvelin-automation --test-settings FILE [--background]
//
// FILE is a JSON object; every member is optional:
//   serviceOrigin     "https://127.0.0.1:PORT" instead of the built-in origin
//   trustAnchorsFile  PEM file trusted instead of the built-in roots
//   helperSocket      the daemon's socket
//   installedHelper   the file whose presence means "daemon installed"
//   pkexec, installer the daemon's install command (pkexec also starts the
//                     installer of application updates)
//   updatePublicKey   the Ed25519 key (hex) that signs update packages
#include <webkit2/webkit2.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/backend/updates/update_policy.h"
#include "app/shell/startup.h"

namespace {

std::string read_whole(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::string> member(const nlohmann::json &settings, const char *name) {
  auto it = settings.find(name);
  if (it == settings.end()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error(std::string(name) + " must be a string");
  return it->get<std::string>();
}

WebKitWebView *on_create_web_view(WebKitAutomationSession *, gpointer data) {
  // The session drives the application's own window; it never opens another.
  return (*static_cast<std::function<WebKitWebView *()> *>(data))();
}

void on_automation_started(WebKitWebContext *, WebKitAutomationSession *session, gpointer data) {
  WebKitApplicationInfo *info = webkit_application_info_new();
  webkit_application_info_set_name(info, "quorvelin");
  webkit_application_info_set_version(info, 1, 0, 106);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

void allow_automation(WebKitWebContext *context, std::function<WebKitWebView *()> main_view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  // Lives as long as the process.
  auto *view = new std::function<WebKitWebView *()>(std::move(main_view));
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
}

qv::shell::TestBuildOverrides overrides_from(const std::string &path) {
  const auto settings = nlohmann::json::parse(read_whole(path));
  if (!settings.is_object()) throw std::runtime_error("the test settings are not a JSON object");
  qv::shell::TestBuildOverrides out;
  out.automation = allow_automation;
  auto client = qv::app::http::default_client_settings();
  if (auto origin = member(settings, "serviceOrigin")) client.origin = *origin;
  if (auto anchors = member(settings, "trustAnchorsFile")) client.trust_anchors_pem = read_whole(*anchors);
  out.client = client;
  qv::app::daemon::ServiceControllerOptions helper;
  if (auto socket = member(settings, "helperSocket")) helper.client.socket_path = *socket;
  if (auto installed = member(settings, "installedHelper")) helper.installed_helper = *installed;
  if (auto pkexec = member(settings, "pkexec")) helper.installer.pkexec = *pkexec;
  if (auto installer = member(settings, "installer")) helper.installer.installer = *installer;
  out.helper = helper;
  auto updates = qv::app::updates::default_update_policy();
  if (auto key = member(settings, "updatePublicKey")) updates.signing_public_key_hex = *key;
  if (auto pkexec = member(settings, "pkexec")) updates.pkexec = *pkexec;
  qv::app::updates::set_update_policy_for_tests(updates);
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<char *> rest = {argv[0]};
  std::string settings_file;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--test-settings") == 0 && i + 1 < argc) {
      settings_file = argv[++i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (settings_file.empty()) {
    std::cerr << "usage: quorvelin-automation --test-settings FILE [--background]\n";
    return 2;
  }
  qv::shell::TestBuildOverrides overrides;
  try {
    overrides = overrides_from(settings_file);
  } catch (const std::exception &e) {
    std::cerr << "quorvelin-automation: " << e.what() << "\n";
    return 2;
  }
  rest.push_back(nullptr);
  return qv::shell::run(static_cast<int>(rest.size() - 1), rest.data(), overrides);
}
