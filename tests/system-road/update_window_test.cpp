// A forced update completed from the page in the installed layout: the
// product installed below a scratch root by scripts/install.sh (the test build
// of the application as its `quorvelin`, the test build of the update
// installer), run as a throw-away user; the test service marks 1.0.106
// unsupported and offers a signed 1.0.107 (the installed tree with a new
// description and a `quorvelin` that records its start). The page locks
// everything behind the forced-update dialog; authorisation goes through a
// stand-in pkexec answered by a root agent:
//   - refused: the dialog shows the failure, nothing installed changed, the
//     lock still offers the update;
//   - granted: the installer checks the package again as root, the
//     application exits, 1.0.107 is in place and starts again as the user in
//     the user's session.
// Screenshots (artifacts/window-road/update-*.png) of the lock and of the
// refusal in Chinese and English.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "app/backend/connection/tests/road/authorization_agent.h"
#include "app/backend/files/digest.h"
#include "app/backend/updates/tests/update_fixture.h"
#include "helper/service/tests/daemon_process.h"
#include "netns/netns.h"
#include "peers/service/test_service.h"
#include "system-road/window_road_test.h"
#include "system-road/window_road_world.h"
#include "user_session.h"

namespace qv::system_road {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using qv::app::road::AuthorizationAgent;
using qv::app::updates::testing::ZipEntry;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls `condition` until it holds or `bound` passes.
bool wait_for(const std::function<bool()>& condition, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// The installed tree as a package of `version`: every file as it is, a new
// description, and a `quorvelin` that records its start in the user's home.
std::string package_of(const fs::path& installed, const std::string& version) {
  std::vector<ZipEntry> entries = {{"Quorvelin.app/", "", 0755, ZipEntry::kDirectory, ""}};
  for (const auto& entry : fs::recursive_directory_iterator(installed)) {
    const std::string name = "Quorvelin.app/" + fs::relative(entry.path(), installed).string();
    struct stat st;
    ::lstat(entry.path().c_str(), &st);
    if (entry.is_directory()) {
      entries.push_back({name + "/", "", 0755, ZipEntry::kDirectory, ""});
      continue;
    }
    std::string content = read_text(entry.path());
    if (name == "Quorvelin.app/bundle.json") {
      content = R"({"identifier":"com.halvoran.cloud.macos","version":")" + version + "\"}\n";
    } else if (name == "Quorvelin.app/quorvelin") {
      content = "#!/bin/sh\necho \"started " + version + " $(id -un) $DISPLAY\" >> \"$HOME/relaunched.txt\"\n";
    }
    entries.push_back({name, content, st.st_mode & 0777, ZipEntry::kFile, ""});
  }
  return qv::app::updates::testing::make_zip(entries);
}

class WindowUpdate : public WindowRoadTest {
 protected:
  // The page in `language` (the stored preference), reloaded.
  void show_in(const std::string& language) {
    page().execute("localStorage.setItem('quorvelin.languagePreference', '" + language +
                   "'); setTimeout(() => location.reload(), 0); return 1");
    ASSERT_TRUE(page().wait_until([&] {
      return page().execute("return document.documentElement.lang") == json(language) && locked();
    }, 120s)) << "the lock in " << language;
  }

  std::string status_text() {
    return page().execute("return document.querySelector('#forced-update-status')?.innerText || ''").get<std::string>();
  }
  bool locked() {
    return page().execute("return !!document.querySelector('#forced-update-modal[data-force-update-lock=\"true\"]')") ==
           json(true);
  }
};

TEST_F(WindowUpdate, ForcedUpdateRefusedThenInstalledInTheInstalledLayout) {
  qv::helper::testing::ScratchDir scratch;
  const std::string root = scratch.file("root");
  const std::string build = scratch.file("build");
  ::mkdir(root.c_str(), 0755);
  // What the install script takes from a build, with the test builds of the
  // application and the update installer in their places.
  const std::vector<std::pair<std::string, std::string>> files = {
      {QV_AUTOMATION_EXE, "app/shell/quorvelin"},
      {QV_BUNDLE_DESCRIPTION, "app/shell/bundle.json"},
      {QV_INSTALLABLE_HELPER, "helper/dist/quorvelin-helper"},
      {QV_ENGINE_LIBRARY, "engine/ffi/libquorcore.so"},
      {QV_TEST_UPDATE_INSTALLER, "app/backend/updates/installer/quorvelin-update-install"},
  };
  for (const auto& [from, to] : files) {
    fs::create_directories(fs::path(build + "/" + to).parent_path());
    fs::copy_file(from, build + "/" + to);
  }
  std::string out;
  ASSERT_EQ(qc::testing::run_command("bash " + std::string(QV_SOURCE_DIR) + "/scripts/install.sh --build-dir " + build +
                                         " --root " + root + " --user root 2>&1",
                                     &out),
            0)
      << out;
  const fs::path installed = root + "/opt/quorvelin";
  const auto before = qv::app::updates::testing::tree_digest(installed);

  // The service: 1.0.106 is no longer supported, 1.0.107 is signed.
  qv::app::updates::testing::Ed25519Key key(read_text(QV_TEST_UPDATE_SEED_FILE).substr(0, 64));
  const std::string package = package_of(installed, "1.0.107");
  scratch.write("package.zip", package);
  scratch.write("package.zip.sig", key.sign(package));
  const std::string url = "/mac/Quorvelin-1.0.107.zip";
  world_->with_service([&](qv::testing::TestService& service) {
    service.set_state({{"updates_files", {{url, scratch.file("package.zip")}, {url + ".sig", scratch.file("package.zip.sig")}}},
                       {"updates_manifest", {{"version", "1.0.107"}, {"sha256", qv::app::sha256_hex(package)},
                                             {"url", url}, {"forceUpdate", true}}}});
  });

  // The administrator's side: the installer as pkexec would run it, reporting
  // its first line; it goes on running and waits for the application.
  const std::string installer_path = installed.string() + "/libexec/quorvelin-update-install";
  std::unique_ptr<qv::helper::testing::Child> installer;
  AuthorizationAgent agent(scratch, AuthorizationAgent::GrantSaying([&](const std::vector<std::string>& argv) {
    if (argv.size() != 3 || argv[0] != installer_path) return std::pair<int, std::string>(127, "");
    qv::helper::testing::ChildOptions options;
    options.environment = {{"PKEXEC_UID", std::to_string(world_->user().uid())}};
    options.pipes = true;
    installer = std::make_unique<qv::helper::testing::Child>(argv, options);
    const std::string said = installer->ask("", 120s);
    if (said == "ready") return std::pair<int, std::string>(0, said);
    return std::pair<int, std::string>(installer->wait(60s).value_or(1), said);
  }));
  world_->settings()["pkexec"] = agent.pkexec();
  world_->settings()["updatePublicKey"] = read_text(QV_TEST_UPDATE_PUBLIC_FILE).substr(0, 64);
  world_->set_app_path(installed.string() + "/quorvelin");
  world_->start_daemon();  // it confirms the tunnel is down when the application exits
  world_->start_app();

  // The lock, in two languages.
  ASSERT_TRUE(page().wait_until([&] { return locked(); }, 120s))
      << "no forced-update lock; the check answers " << world_->invoke("check_update").dump() << "\nthe page: "
      << page().execute("return [document.documentElement.lang, localStorage.getItem('quorvelin.forceUpdateRequirement'),"
                        " document.body.innerText.slice(0, 300)]").dump()
      << "\nsettings: " << world_->invoke("get_client_settings").dump() << "\noutput: "
      << read_text(world_->user().home() + "/run/quorvelin.log");
  show_in("zh-CN");
  screen_shot("update-forced-lock-zh-CN");
  show_in("en");
  screen_shot("update-forced-lock-en");

  // Refused: the failure shows, nothing changed, the lock still offers the update.
  for (const std::string language : {"en", "zh-CN"}) {
    SCOPED_TRACE(language);
    show_in(language);
    agent.answer_with(AuthorizationAgent::Answer::Refuse);
    page().execute("document.querySelector('#forced-update-button').click(); return 1");
    ASSERT_TRUE(page().wait_until([&] { return !status_text().empty(); }, 180s)) << world_->app_log();
    std::cout << "refusal shown: " << status_text() << std::endl;
    screen_shot("update-refused-" + language);
    EXPECT_TRUE(world_->app_running());
    EXPECT_TRUE(locked()) << "the lock still offers the update";
    EXPECT_EQ(qv::app::updates::testing::tree_digest(installed), before);
  }
  const auto asked = agent.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].size(), 3u);
  EXPECT_EQ(asked[0][0], installer_path);
  EXPECT_EQ(asked[0][2], std::to_string(world_->app_pid()));
  if (asked[0].size() == 3) {
    EXPECT_EQ(fs::path(asked[0][1]).parent_path(), fs::path(world_->user().support_dir()) / "updates");
  }

  // Granted: the application exits, 1.0.107 is installed and starts as the user.
  agent.answer_with(AuthorizationAgent::Answer::Grant);
  page().execute("document.querySelector('#forced-update-button').click(); return 1");
  ASSERT_EQ(world_->wait_app_exit(180s), std::optional<int>(0)) << "the application did not exit\n" << world_->app_log();
  ASSERT_TRUE(installer) << "the installer never ran";
  EXPECT_EQ(installer->wait(180s), std::optional<int>(0));
  EXPECT_NE(read_text(installed / "bundle.json").find("\"1.0.107\""), std::string::npos);
  const std::string relaunched = world_->user().home() + "/relaunched.txt";
  ASSERT_TRUE(qv::helper::testing::wait_for_path(relaunched, 60s)) << "the new version did not start";
  ASSERT_TRUE(wait_for([&] { return read_text(relaunched).find('\n') != std::string::npos; }, 30s))
      << "the new version's record is incomplete";
  struct passwd* account = ::getpwuid(world_->user().uid());
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(read_text(relaunched),
            "started 1.0.107 " + std::string(account->pw_name) + " " + world_->user().display() + "\n");
  struct stat st;
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 022, 0u);
}

}  // namespace
}  // namespace qv::system_road
