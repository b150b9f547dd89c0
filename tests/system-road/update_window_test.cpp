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
// On a file system that cannot exchange two folders in one step (bindfs, a
// FUSE file system, over the application's folder), the installer refuses
// before the application exits and the window says why in its language; the
// lock then says what the user can do and offers no button that could only
// be refused again (screenshots in English and Arabic).
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "app/backend/connection/tests/road/authorization_agent.h"
#include "app/backend/files/digest.h"
#include "app/backend/updates/installed_update.h"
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

  // The product below `scratch`/root by the install script, with the test
  // builds of the application and the update installer in their places; the
  // installed application directory.
  fs::path install_product(const qv::helper::testing::ScratchDir& scratch) {
    const std::string root = scratch.file("root");
    const std::string build = scratch.file("build");
    ::mkdir(root.c_str(), 0755);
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
    EXPECT_EQ(qc::testing::run_command("bash " + std::string(QV_SOURCE_DIR) + "/scripts/install.sh --build-dir " +
                                           build + " --root " + root + " --user root 2>&1",
                                       &out),
              0)
        << out;
    return root + "/opt/quorvelin";
  }

  // The service: 1.0.106 is no longer supported, 1.0.107 (made from the
  // installed tree) is signed.
  void offer_forced_update(const qv::helper::testing::ScratchDir& scratch, const fs::path& installed) {
    qv::app::updates::testing::Ed25519Key key(read_text(QV_TEST_UPDATE_SEED_FILE).substr(0, 64));
    const std::string package = package_of(installed, "1.0.107");
    scratch.write("package.zip", package);
    scratch.write("package.zip.sig", key.sign(package));
    const std::string url = "/mac/Quorvelin-1.0.107.zip";
    world_->with_service([&](qv::testing::TestService& service) {
      service.set_state(
          {{"updates_files", {{url, scratch.file("package.zip")}, {url + ".sig", scratch.file("package.zip.sig")}}},
           {"updates_manifest",
            {{"version", "1.0.107"}, {"sha256", qv::app::sha256_hex(package)}, {"url", url}, {"forceUpdate", true}}}});
    });
  }

  // The administrator's side: the installer as pkexec would run it, reporting
  // its first line; it goes on running and waits for the application.
  std::unique_ptr<AuthorizationAgent> installer_agent(const qv::helper::testing::ScratchDir& scratch,
                                                      const fs::path& installed,
                                                      std::unique_ptr<qv::helper::testing::Child>& installer) {
    const std::string installer_path = installed.string() + "/libexec/quorvelin-update-install";
    return std::make_unique<AuthorizationAgent>(
        scratch, AuthorizationAgent::GrantSaying([&installer, installer_path, this](const std::vector<std::string>& argv) {
          if (argv.size() != 3 || argv[0] != installer_path) return std::pair<int, std::string>(127, "");
          qv::helper::testing::ChildOptions options;
          options.environment = {{"PKEXEC_UID", std::to_string(world_->user().uid())}};
          options.pipes = true;
          installer = std::make_unique<qv::helper::testing::Child>(argv, options);
          const std::string said = installer->ask("", 120s);
          if (said == "ready") return std::pair<int, std::string>(0, said);
          return std::pair<int, std::string>(installer->wait(60s).value_or(1), said);
        }));
  }

  // The application from `installed`, with the agent as its pkexec, showing the lock.
  void start_locked(const fs::path& installed, AuthorizationAgent& agent) {
    world_->settings()["pkexec"] = agent.pkexec();
    world_->settings()["updatePublicKey"] = read_text(QV_TEST_UPDATE_PUBLIC_FILE).substr(0, 64);
    world_->set_app_path(installed.string() + "/quorvelin");
    world_->start_daemon();  // it confirms the tunnel is down when the application exits
    world_->start_app();
    ASSERT_TRUE(page().wait_until([&] { return locked(); }, 120s))
        << "no forced-update lock; the check answers " << world_->invoke("check_update").dump() << "\nthe page: "
        << page().execute("return [document.documentElement.lang, localStorage.getItem('quorvelin.forceUpdateRequirement'),"
                          " document.body.innerText.slice(0, 300)]").dump()
        << "\nsettings: " << world_->invoke("get_client_settings").dump() << "\noutput: "
        << read_text(world_->user().home() + "/run/quorvelin.log");
  }
};

// A FUSE file system (bindfs) shown over the application's parent folder for
// as long as it lives: it cannot exchange two folders in one step, as NFS and
// vfat cannot. Its process ends with the test's (killed or not), and the
// mount with it.
class CannotExchangeMount {
 public:
  explicit CannotExchangeMount(const fs::path& folder) : folder_(folder), disk_(folder.string() + "-disk") {
    fs::rename(folder_, disk_);
    fs::create_directory(folder_);
    fs::permissions(folder_, fs::perms(0755));
    bindfs_ = std::make_unique<qv::helper::testing::Child>(
        std::vector<std::string>{"/usr/bin/setpriv", "--pdeathsig", "SIGKILL", "bindfs", "-f", "-o", "auto_unmount",
                                 disk_.string(), folder_.string()});
    mounted_ = wait_for([&] { return mount_type(folder_) == "fuse"; }, 30s);
  }
  ~CannotExchangeMount() {
    std::string out;
    if (mounted_) qc::testing::run_command("umount " + folder_.string() + " 2>&1", &out);
    bindfs_.reset();
    std::error_code ignored;
    fs::remove(folder_, ignored);
    fs::rename(disk_, folder_, ignored);
  }
  bool mounted() const { return mounted_; }

  // The type of the file system mounted exactly at `path`, if any.
  static std::string mount_type(const fs::path& path) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    std::string type;
    while (std::getline(mounts, line)) {
      std::istringstream fields(line);
      std::string id, parent, device, root, point, field;
      fields >> id >> parent >> device >> root >> point;
      if (point != path.string()) continue;
      while (fields >> field && field != "-") {
      }
      fields >> type;
    }
    return type;
  }

 private:
  fs::path folder_, disk_;
  std::unique_ptr<qv::helper::testing::Child> bindfs_;
  bool mounted_ = false;
};

TEST_F(WindowUpdate, ForcedUpdateRefusedThenInstalledInTheInstalledLayout) {
  qv::helper::testing::ScratchDir scratch;
  const fs::path installed = install_product(scratch);
  ASSERT_FALSE(HasFailure());
  const auto before = qv::app::updates::testing::tree_digest(installed);
  offer_forced_update(scratch, installed);
  const std::string installer_path = installed.string() + "/libexec/quorvelin-update-install";
  std::unique_ptr<qv::helper::testing::Child> installer;
  auto agent_owner = installer_agent(scratch, installed, installer);
  AuthorizationAgent& agent = *agent_owner;
  start_locked(installed, agent);
  if (HasFatalFailure()) return;

  // The lock, in two languages.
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

// The application's folder on a file system that cannot exchange two folders
// in one step: the installer refuses before the application is asked to exit,
// the window says why in its language, and nothing installed changes.
TEST_F(WindowUpdate, FileSystemThatCannotExchangeIsNamedInTheWindowsLanguage) {
  qv::helper::testing::ScratchDir scratch;
  const fs::path installed = install_product(scratch);
  ASSERT_FALSE(HasFailure());
  const auto before = qv::app::updates::testing::tree_digest(installed);
  CannotExchangeMount mount(installed.parent_path());
  ASSERT_TRUE(mount.mounted()) << "bindfs did not mount " << installed.parent_path();
  offer_forced_update(scratch, installed);
  std::unique_ptr<qv::helper::testing::Child> installer;
  auto agent = installer_agent(scratch, installed, installer);
  agent->answer_with(AuthorizationAgent::Answer::Grant);
  start_locked(installed, *agent);
  if (HasFatalFailure()) return;

  struct Shown {
    std::string why;     // the refusal
    std::string advice;  // what the user can do instead
  };
  const std::map<std::string, Shown> shown = {
      {"en",
       {"Couldn't start installing the update: The file system of the app's folder (fuse) can't swap two folders in "
        "one step, so the update can't be installed here. The installed version stays as it is.",
        "What you can do: reinstall Quorvelin in a folder on this computer's own disk and update it there, or ask "
        "your administrator to update it."}},
      {"ar",
       {"تعذر بدء تثبيت التحديث: لا يستطيع نظام ملفات مجلد التطبيق (fuse) تبديل مجلدين في خطوة واحدة، لذا لا يمكن "
        "تثبيت التحديث هنا. يبقى الإصدار المثبّت كما هو.",
        "ما يمكنك فعله: أعد تثبيت Quorvelin في مجلد على القرص الخاص بهذا الحاسوب وحدّثه هناك، أو اطلب من المسؤول "
        "تحديثه."}},
  };
  for (const auto& [language, text] : shown) {
    SCOPED_TRACE(language);
    show_in(language);
    page().execute("document.querySelector('#forced-update-button').click(); return 1");
    ASSERT_TRUE(page().wait_until([&] { return !status_text().empty(); }, 180s)) << world_->app_log();
    // The page sets the parts of a translated message apart with bidirectional
    // isolates (U+2068 … U+2069); the words are what is compared.
    std::string words = status_text();
    for (const std::string isolate : {"\u2068", "\u2069"}) {
      for (size_t at; (at = words.find(isolate)) != std::string::npos;) words.erase(at, isolate.size());
    }
    EXPECT_EQ(words, text.why);
    EXPECT_EQ(page().execute("return document.querySelector('#forced-update-advice')?.innerText || ''"),
              json(text.advice));
    EXPECT_EQ(page().execute("return !!document.querySelector('#forced-update-button')"), json(false))
        << "the lock offers a button that can only be refused again";
    screen_shot("update-cannot-exchange-" + language);
    ASSERT_TRUE(installer) << "the installer never ran";
    EXPECT_EQ(installer->wait(60s), std::optional<int>(qv::app::updates::kInstallerRefusedWhereInstalled));
    EXPECT_TRUE(world_->app_running());
    EXPECT_TRUE(locked()) << "the lock is gone";
    EXPECT_EQ(qv::app::updates::testing::tree_digest(installed), before);
  }
  EXPECT_EQ(agent->asked().size(), 2u);
}

}  // namespace
}  // namespace qv::system_road
