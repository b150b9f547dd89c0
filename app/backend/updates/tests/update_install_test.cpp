// The update check and installation against the test service: a signed
// package replaces a temporary installed application once the stand-in of the
// running application exits, and the new version's stand-in records that it
// started. Every refusal leaves the installed application byte-identical.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "app/backend/files/client_files.h"
#include "app/backend/files/client_settings.h"
#include "app/backend/rules/rule_pack_update.h"
#include "app/backend/state/app_state.h"
#include "app/backend/tasks/background.h"
#include "app/backend/settings/settings_commands.h"
#include "app/backend/updates/installed_update.h"
#include "app/backend/updates/installer_script.h"
#include "app/backend/updates/update_check.h"
#include "app/backend/updates/package_checks.h"
#include "app/backend/updates/tree_swap.h"
#include "app/backend/updates/update_install.h"
#include "peers/service/test_service.h"
#include "update_fixture.h"

namespace qv::app::updates {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ZipEntry;

// The code and the reasons of a refusal because of where the application
// lives, read from the list the page takes them from as well.
struct WhereInstalledList {
  std::string code;
  std::set<std::string> reasons;
};
const WhereInstalledList &where_installed_list() {
  static const WhereInstalledList list = [] {
    const json read = json::parse(testing::read_file(QV_WHERE_INSTALLED_LIST));
    WhereInstalledList out{read.at("code").get<std::string>(), {}};
    for (const auto &reason : read.at("reasons")) out.reasons.insert(reason.get<std::string>());
    return out;
  }();
  return list;
}

// The answer refuses because of where the application lives, with the list's
// code and `reason`, which the list holds (the page has an instruction for it).
::testing::AssertionResult refused_where_installed_for(const BridgeResponse &r, const std::string &reason) {
  const json data = r.data.value_or(json::object());
  const json wanted = {{"code", where_installed_list().code}, {"reason", reason}};
  if (r.ok || data != wanted) return ::testing::AssertionFailure() << "answered " << data.dump() << ", not " << wanted.dump();
  if (!where_installed_list().reasons.contains(reason)) {
    return ::testing::AssertionFailure() << "the reason " << reason << " is not in " << QV_WHERE_INSTALLED_LIST;
  }
  return ::testing::AssertionSuccess();
}

class RecordingApp : public AppHandle {
 public:
  void request_exit(int code) override { exit_code = code; }
  void show_main_window() override {}
  std::atomic<int> exit_code{-1};
};

bool wait_for(const std::function<bool()> &condition, int timeout_ms = 60000) {
  for (int waited = 0; waited <= timeout_ms; waited += 50) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class UpdateInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-update-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    set_home_directory_for_tests(dir_ / "home");
    record_ = dir_ / "started.txt";
    setenv("QV_UPDATE_TEST_RECORD", record_.c_str(), 1);
    // The installed application, version 1.0.106.
    target_ = dir_ / "apps" / "Quorvelin.app";
    testing::write_file(target_ / "bundle.json", R"({"identifier":"com.halvoran.cloud.macos","version":"1.0.106"})");
    testing::write_file(target_ / "bin" / "quorvelin",
                        "#!/bin/sh\necho \"started 1.0.106\" >> \"$QV_UPDATE_TEST_RECORD\"\n", 0755);
    testing::write_file(target_ / "libexec" / "quorvelin-tree-swap", testing::tree_swap_text(), 0755);
    original_ = testing::tree_digest(target_);
    start_stand_in();
    policy_.allowed_domains = {"quorvelin.com", "quorvelin-cdn.com"};
    policy_.signing_public_key_hex = key_.public_hex();
    policy_.install_dir = target_;
    http::ClientSettings settings = http::default_client_settings();
    settings.origin = service_.origin();
    settings.trust_anchors_pem = service_.ca_pem();
    state_ = std::make_unique<AppState>(http::ServiceClient(settings));
  }

  void TearDown() override {
    end_stand_in();
    // An install that handed over asks app_ to exit 500 ms after its answer,
    // from a task of its own: app_ stays until that task has run.
    EXPECT_TRUE(wait_background_idle(std::chrono::seconds(60))) << "a task of the install is still running";
    // Let a started installer finish before its files go.
    wait_for([&] { return !has_stage(); }, 10000);
    for (auto mount = mounts_.rbegin(); mount != mounts_.rend(); ++mount) {
      // Lazily: a program the run started may still hold a file there for a moment.
      EXPECT_EQ(std::system(("umount -l '" + mount->string() + "'").c_str()), 0) << *mount;
    }
    set_home_directory_for_tests({});
    unsetenv("QV_UPDATE_TEST_RECORD");
    fs::remove_all(dir_);
  }

  // The running application's stand-in: the installer waits for it to exit.
  void start_stand_in() {
    stand_in_ = fork();
    if (stand_in_ == 0) {
      execlp("sleep", "sleep", "600", nullptr);
      _exit(127);
    }
    policy_.wait_for_pid = stand_in_;
  }

  void end_stand_in() {
    if (stand_in_ > 0) {
      kill(stand_in_, SIGTERM);
      waitpid(stand_in_, nullptr, 0);
      stand_in_ = -1;
    }
  }

  // The run's staging folder in the user's updates folder (the only folder there).
  fs::path staging_folder() const {
    for (const auto &e : fs::directory_iterator(dir_ / "home/.local/share/HalvoMac/updates")) {
      if (e.is_directory()) return e.path();
    }
    return {};
  }

  // A run's stage beside the application (the user's own folders of that look aside).
  bool has_stage() const {
    for (const auto &e : fs::directory_iterator(target_.parent_path())) {
      const std::string name = e.path().filename().string();
      if (name.find(".update.") != std::string::npos && !users_folders_.count(name)) return true;
    }
    return false;
  }

  // An installer script of this test's still runs.
  bool script_runs() const {
    const std::string script = (dir_ / "home").string() + "/";
    for (const auto &process : fs::directory_iterator("/proc")) {
      std::string command = testing::read_file(process.path() / "cmdline");
      if (command.find(script) != std::string::npos && command.find("install-and-relaunch.sh") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // A run has ended: a version was started and its stage is gone.
  bool run_ended() const {
    return testing::read_file(record_).find("started") != std::string::npos && !has_stage();
  }

  // Shell commands that mount a tmpfs on the application's folder holding a
  // copy of it (kept at `disk`): a mount of its own, the application whole in it.
  std::string mount_copy_on_application(const fs::path &disk) const {
    const std::string app = target_.string();
    return "cp -a '" + app + "' '" + disk.string() + "' && mount -t tmpfs tmpfs '" + app + "' && cp -a '" +
           disk.string() + "/.' '" + app + "'";
  }

  // Publishes `package` (signed with `signature`) under `path` and a manifest naming it.
  void publish(const std::string &package, const std::string &signature, const std::string &path = "/mac/Quorvelin-1.0.107.zip",
               const std::string &version = "1.0.107", std::string sha = "") {
    if (sha.empty()) sha = qv::app::sha256_hex(package);
    testing::write_file(dir_ / "package.bin", package);
    testing::write_file(dir_ / "package.sig", signature);
    service_.set_state({{"updates_files", {{path, (dir_ / "package.bin").string()},
                                           {path + ".sig", (dir_ / "package.sig").string()}}},
                        {"updates_manifest", {{"version", version}, {"sha256", sha}, {"url", path}}}});
  }

  // How many bytes of the zeros the service answers `path` with it sent, once
  // it has finished that answer; nothing when it never did.
  std::optional<std::uint64_t> zeros_sent(const std::string &path) {
    std::optional<std::uint64_t> sent;
    wait_for([&] {
      const json all = service_.state().value("updates_zeros_sent", json::object());
      if (all.contains(path)) sent = all[path].get<std::uint64_t>();
      return sent.has_value();
    });
    return sent;
  }

  CommandResult install() { return run_update_install(*state_, app_, policy_); }

  static const BridgeResponse &answer_of(const CommandResult &r) { return std::get<BridgeResponse>(r); }

  fs::path dir_, target_, record_;
  std::map<std::string, std::string> original_;
  std::set<std::string> users_folders_;  // beside the application, the user's own
  std::vector<fs::path> mounts_;         // made by a test, undone after it
  pid_t stand_in_ = -1;
  testing::Ed25519Key key_;
  UpdatePolicy policy_;
  qv::testing::TestService service_;
  std::unique_ptr<AppState> state_;
  RecordingApp app_;
};

TEST_F(UpdateInstallTest, CheckAnswersFromTheManifest) {
  struct Case {
    const char *name;
    json state;
    bool ok;
    const char *message;
    bool available;
  } cases[] = {
      {"available", {{"updates_manifest", {{"version", "1.0.107"}, {"sha256", std::string(64, 'A')}, {"url", "/mac/HalvoMac.dmg"}}}}, true, "更新清单已读取", true},
      {"html page", {{"updates_manifest_raw", "<html>hi</html>"}}, true, "更新清单已读取", false},
      {"not found", {{"updates_manifest_status", 404}}, false, "检查更新失败", false},
  };
  for (const auto &c : cases) {
    service_.reset();
    service_.set_state(c.state);
    BridgeResponse r = run_update_check(*state_, policy_);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    if (c.ok) {
      EXPECT_EQ((*r.data)["available"], c.available) << c.name;
      EXPECT_EQ((*r.data)["currentVersion"], "1.0.106");
    }
    auto requests = service_.requests_to("/mac/latest-macos.json");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].has_header("authorization")) << "the manifest is fetched without credentials";
  }
  BridgeResponse html = [&] {
    service_.reset();
    service_.set_state({{"updates_manifest_raw", "<html>hi</html>"}});
    return run_update_check(*state_, policy_);
  }();
  EXPECT_EQ(html.data->dump(),
            R"({"available":false,"currentVersion":"1.0.106","forceUpdate":false,"latestVersion":"","manifest":{}})");
}

TEST_F(UpdateInstallTest, SignedPackageReplacesTheApplicationAfterItExits) {
  const std::string package = testing::make_zip(testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107"));
  publish(package, key_.sign(package));
  CommandResult result = install();
  ASSERT_TRUE(std::holds_alternative<BridgeResponse>(result));
  const BridgeResponse &r = answer_of(result);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "更新包已校验，正在安装并重启至 1.0.107");
  EXPECT_EQ(r.data->dump(), R"({"sha256":")" + qv::app::sha256_hex(package) + R"(","version":"1.0.107"})");
  ASSERT_TRUE(wait_for([&] { return app_.exit_code == 0; }, 10000)) << "the application is asked to exit";

  // Nothing changes while the application still runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(testing::tree_digest(target_), original_);
  EXPECT_FALSE(fs::exists(record_));

  end_stand_in();
  ASSERT_TRUE(wait_for([&] { return testing::read_file(record_).find("started 1.0.107") != std::string::npos; }))
      << "the new version is started";
  EXPECT_NE(testing::read_file(target_ / "bundle.json").find("\"1.0.107\""), std::string::npos);
  EXPECT_TRUE(wait_for([&] { return !has_stage(); }));
  EXPECT_EQ(testing::read_file(record_), "started 1.0.107\n");
  const fs::path staging = staging_folder();
  EXPECT_EQ(staging.filename().string().rfind("macos-1.0.107-", 0), 0u) << staging;
  std::string log = testing::read_file(staging / "install.log");
  EXPECT_NE(log.find("Quorvelin updater waiting for application exit"), std::string::npos) << log;
  EXPECT_NE(log.find("Quorvelin updater replaced bundle and relaunched"), std::string::npos) << log;
}

TEST_F(UpdateInstallTest, EveryRefusalLeavesTheInstalledApplicationUntouched) {
  testing::Ed25519Key other;
  auto bundle = [](const std::string &id, const std::string &version) {
    return testing::make_zip(testing::bundle_entries("Quorvelin.app", id, version));
  };
  auto with_entry = [](ZipEntry extra) {
    auto entries = testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107");
    entries.push_back(std::move(extra));
    return testing::make_zip(entries);
  };
  // A description listing the bundle's files, one of them with content it does not hold.
  const std::string misdescribed = [] {
    auto entries = testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107");
    for (auto &entry : entries) {
      if (entry.name != "Quorvelin.app/bundle.json") continue;
      entry.content.pop_back();
      entry.content += R"(,"files":{"bin/quorvelin":")" + testing::sha256_hex("something else") + R"("}})";
    }
    return testing::make_zip(entries);
  }();
  const std::string good = bundle(kBundleIdentifier, "1.0.107");
  const std::string bomb =
      testing::make_bomb(testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107"), (1ull << 30) + 1);
  struct Case {
    const char *name;
    std::string package;
    std::string signature;  // empty: signed with the pinned key
    std::string url;  // empty: the default package path
    std::string sha = "";
    const char *misbehaviour = nullptr;  // a list of the service's updates switches the url goes in
    std::string expected;   // message, or its prefix when it ends with "："
  };
  std::vector<Case> cases = {
      {"bad signature", good, std::string(64, 'x'), {}, {}, nullptr, "更新包签名无效"},
      {"signed by another key", good, other.sign(good), {}, {}, nullptr, "更新包签名无效"},
      {"wrong identifier", bundle("com.example.other", "1.0.107"), "", {}, {}, nullptr,
       "更新包签名身份与 Quorvelin 正式发行者不匹配"},
      {"wrong version", bundle(kBundleIdentifier, "1.0.108"), "", {}, {}, nullptr,
       "更新包版本与清单不匹配（清单 1.0.107，安装包 1.0.108）"},
      {"entry with ../", with_entry({"Quorvelin.app/../../../evil.txt", "x", 0644, ZipEntry::kFile, ""}), "", {}, {},
       nullptr, "更新包含有不安全的路径："},
      {"absolute entry", with_entry({"/tmp/qv-update-evil.txt", "x", 0644, ZipEntry::kFile, ""}), "", {}, {}, nullptr,
       "更新包含有不安全的路径："},
      {"symlink to /etc", with_entry({"Quorvelin.app/etc", "", 0777, ZipEntry::kSymlink, "/etc"}), "", {}, {}, nullptr,
       "更新包含有不支持的文件类型："},
      {"truncated download", good, "", {}, {}, "updates_truncate", "更新包校验失败，请稍后重试"},
      {"sha256 mismatch", good, "", {}, std::string(64, 'b'), nullptr, "更新包校验失败，请稍后重试"},
      {"disk image", good, "", "/mac/HalvoMac.dmg", {}, nullptr, "挂载更新包失败：此平台只安装 zip 更新包"},
      {"download broken after the head", good, "", {}, {}, "updates_cut", "读取更新包失败："},
      {"decompression bomb", bomb, "", {}, {}, nullptr, "更新包解开后过大"},
      {"files other than its description lists", misdescribed, "", {}, {}, nullptr, "更新包内的文件与其描述不符"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    service_.reset();
    if (c.url.empty()) c.url = "/mac/Quorvelin-1.0.107.zip";
    publish(c.package, c.signature.empty() ? key_.sign(c.package) : c.signature, c.url, "1.0.107", c.sha);
    if (c.misbehaviour) service_.set_state({{c.misbehaviour, {c.url}}});
    CommandResult result = install();
    ASSERT_TRUE(std::holds_alternative<BridgeResponse>(result));
    const BridgeResponse &r = answer_of(result);
    EXPECT_FALSE(r.ok);
    if (c.expected.size() >= 3 && c.expected.substr(c.expected.size() - 3) == "：") {
      EXPECT_EQ(r.message.rfind(c.expected, 0), 0u) << r.message;
    } else {
      EXPECT_EQ(r.message, c.expected);
    }
    EXPECT_EQ(app_.exit_code, -1) << "a refused update never ends the application";
    EXPECT_EQ(testing::tree_digest(target_), original_);
    EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
    EXPECT_FALSE(fs::exists("/tmp/qv-update-evil.txt"));
  }
  end_stand_in();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(testing::tree_digest(target_), original_);
  EXPECT_FALSE(fs::exists(record_)) << "no installer ran";

  // No newer version: nothing is downloaded.
  service_.reset();
  service_.set_state({{"updates_manifest", {{"version", "1.0.106"}, {"sha256", std::string(64, 'a')}, {"url", "/mac/x.zip"}}}});
  const CommandResult up_to_date = install();
  const BridgeResponse &current = answer_of(up_to_date);
  EXPECT_TRUE(current.ok);
  EXPECT_EQ(current.message, "当前已是最新版本 (1.0.106)");
  EXPECT_EQ(current.data->dump(), R"({"version":"1.0.106"})");
  EXPECT_TRUE(service_.requests_to("/mac/x.zip").empty());
}

// A per-user copy where its folder cannot be swapped is refused before the
// application is asked to exit, with the code that tells the page pressing
// again can only be refused again: a file system that cannot exchange two
// folders in one step, and a folder a rename cannot move (a mount of its own,
// a lower layer of an overlay, a folder that may only grow).
TEST_F(UpdateInstallTest, PerUserCopyWhereItCannotBeSwappedIsRefusedBeforeTheApplicationExits) {
  const std::string package = testing::make_zip(testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107"));
  const std::string apps = (dir_ / "apps").string(), app = target_.string();
  const fs::path disk = dir_ / "app-disk";
  struct Case {
    const char *name;
    const char *needs;  // a program the case needs, or null
    std::string lay;    // shell commands that lay the case (the application stays whole)
    std::string undo;
    std::string message;
    const char *reason;  // the answer's reason, from which the page words what to do
  } cases[] = {
      {"the folder's file system cannot exchange (bindfs, FUSE)", "/usr/bin/bindfs",
       "mv '" + apps + "' '" + apps + "-disk' && mkdir '" + apps + "' && /usr/bin/bindfs '" + apps + "-disk' '" + apps + "'",
       "umount '" + apps + "' && rmdir '" + apps + "' && mv '" + apps + "-disk' '" + apps + "'",
       "应用目录所在的文件系统（fuse）不能一步交换两个目录，更新无法安装在这里，已安装的版本保持不变", "cannot_swap"},
      {"a tmpfs mounted on the application's folder", nullptr,
       mount_copy_on_application(disk), "umount '" + app + "' && rm -rf '" + disk.string() + "'",
       "应用目录是单独挂载的文件系统，无法整体替换，更新无法安装在这里，已安装的版本保持不变", "own_mount"},
      {"the application's folder bound onto itself", nullptr, "mount --bind '" + app + "' '" + app + "'",
       "umount '" + app + "'",
       "应用目录是单独挂载的文件系统，无法整体替换，更新无法安装在这里，已安装的版本保持不变", "own_mount"},
      {"the application in the lower layer of an overlay", nullptr,
       "mv '" + apps + "' '" + apps + "-lower' && mkdir '" + apps + "' '" + apps + "-upper' '" + apps + "-work' && " +
           "mount -t overlay overlay -o 'lowerdir=" + apps + "-lower,upperdir=" + apps + "-upper,workdir=" + apps +
           "-work' '" + apps + "'",
       "umount '" + apps + "' && rm -rf '" + apps + "' '" + apps + "-upper' '" + apps + "-work' && mv '" + apps +
           "-lower' '" + apps + "'",
       "应用目录位于 overlay 文件系统的下层，无法整体替换，更新无法安装在这里，已安装的版本保持不变", "overlay_lower_layer"},
      {"a folder the application lies in that may only grow", "/usr/bin/chattr", "chattr +a '" + apps + "'",
       "chattr -a '" + apps + "'",
       "应用目录或其所在的目录被设为不可更改，无法整体替换，更新无法安装在这里，已安装的版本保持不变", "fixed_folder"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs && ::access(c.needs, X_OK) != 0) {
      std::fprintf(stderr, "skipped: %s is not installed\n", c.needs);
      continue;
    }
    service_.reset();
    publish(package, key_.sign(package));
    app_.exit_code = -1;
    ASSERT_EQ(std::system(c.lay.c_str()), 0) << c.lay;
    const CommandResult result = install();
    const BridgeResponse r = answer_of(result);
    std::vector<std::string> beside;
    for (const auto &e : fs::directory_iterator(dir_ / "apps")) beside.push_back(e.path().filename().string());
    const auto digest = testing::tree_digest(target_);
    ASSERT_EQ(std::system(c.undo.c_str()), 0) << c.undo;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, c.message);
    EXPECT_TRUE(refused_where_installed_for(r, c.reason));
    EXPECT_EQ(app_.exit_code, -1) << "the application keeps running";
    EXPECT_EQ(beside, std::vector<std::string>{"Quorvelin.app"}) << "the check leaves nothing beside the application";
    EXPECT_EQ(digest, original_);
  }
}

// The calling thread, and only it, runs as an unprivileged user while this
// lives: the raw system calls change one thread's credentials (glibc's
// wrappers change every thread's, the test service's too). The saved user
// and group stay root's, so the thread comes back to them.
class ThreadRunsAs {
 public:
  ThreadRunsAs(uid_t uid, gid_t gid) {
    groups_.resize(static_cast<size_t>(std::max(0, ::getgroups(0, nullptr))));
    groups_.resize(static_cast<size_t>(std::max(0, ::getgroups(static_cast<int>(groups_.size()), groups_.data()))));
    ok_ = ::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setresgid, gid, gid, -1) == 0 &&
          ::syscall(SYS_setresuid, uid, uid, -1) == 0;
  }
  ~ThreadRunsAs() {
    ::syscall(SYS_setresuid, 0, 0, 0);
    ::syscall(SYS_setresgid, 0, 0, 0);
    ::syscall(SYS_setgroups, groups_.size(), groups_.data());
  }
  ThreadRunsAs(const ThreadRunsAs &) = delete;
  ThreadRunsAs &operator=(const ThreadRunsAs &) = delete;
  bool ok() const { return ok_; }

 private:
  std::vector<gid_t> groups_;
  bool ok_ = false;
};

// A per-user copy that an administrator put in a folder the user cannot
// write: refused before the application is asked to exit, with the code and
// the reason from which the page words the one thing the user can do there
// (a package manager has nothing to do with such a copy).
TEST_F(UpdateInstallTest, PerUserCopyInAFolderTheUserCannotWriteIsRefusedBeforeTheApplicationExits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the install as another user";
  const struct passwd *nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  // The user's own home holds the download; the application's folders stay root's (0755).
  fs::create_directories(dir_ / "home");
  fs::permissions(dir_, fs::perms(0755));
  for (const auto &e : fs::recursive_directory_iterator(dir_ / "home")) {
    ASSERT_EQ(::lchown(e.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  ASSERT_EQ(::chown((dir_ / "home").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const std::string package =
      testing::make_zip(testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107"));
  publish(package, key_.sign(package));
  std::optional<CommandResult> result;
  {
    ThreadRunsAs user(nobody->pw_uid, nobody->pw_gid);
    ASSERT_TRUE(user.ok()) << std::strerror(errno);
    result = install();
  }
  ASSERT_TRUE(std::holds_alternative<BridgeResponse>(*result)) << "an error instead of an answer";
  const BridgeResponse &r = answer_of(*result);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "你无法写入当前应用所在的文件夹，更新无法安装在这里，已安装的版本保持不变");
  EXPECT_TRUE(refused_where_installed_for(r, "not_writable"));
  EXPECT_EQ(app_.exit_code, -1) << "the application keeps running";
  std::vector<std::string> beside;
  for (const auto &e : fs::directory_iterator(dir_ / "apps")) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"Quorvelin.app"});
  EXPECT_EQ(testing::tree_digest(target_), original_);
}

// One bound for a package, the one the root installer keeps: a larger package
// is refused as soon as the head of the download declares it, and a body that
// declares no length is cut off once it passes the bound; a package at the
// bound is downloaded whole (and then checked as any other).
TEST_F(UpdateInstallTest, PackageOverTheBoundIsRefusedBeforeItIsDownloaded) {
  const std::string path = "/mac/Quorvelin-1.0.107.zip";
  const std::uint64_t bound = kLargestPackageBytes;
  struct Case {
    const char *name;
    std::uint64_t bytes;
    bool declared;
    std::string expected;  // message, or its prefix when it ends with "："
    std::uint64_t most_sent;  // what the service may have sent before the client stopped reading
  } cases[] = {
      {"declared one byte over", bound + 1, true, "读取更新包失败：", 32u << 20},
      {"no length, far over", bound + (64u << 20), false, "读取更新包失败：", bound + (32u << 20)},
      {"declared at the bound", bound, true, "更新包校验失败，请稍后重试", bound},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    service_.reset();
    service_.set_state({{"updates_manifest", {{"version", "1.0.107"}, {"sha256", std::string(64, 'a')}, {"url", path}}},
                        {"updates_zeros", {{path, {{"bytes", c.bytes}, {"declare_length", c.declared}}}}}});
    const CommandResult result = install();
    const BridgeResponse &r = answer_of(result);
    EXPECT_FALSE(r.ok);
    if (c.expected.substr(c.expected.size() - 3) == "：") {
      EXPECT_EQ(r.message.rfind(c.expected, 0), 0u) << r.message;
    } else {
      EXPECT_EQ(r.message, c.expected);
    }
    const auto sent = zeros_sent(path);
    ASSERT_TRUE(sent) << "the service never finished the answer";
    EXPECT_LE(*sent, c.most_sent);
    EXPECT_EQ(testing::tree_digest(target_), original_);
  }
}

// The signature is 64 bytes: one far larger is refused from the head that
// declares it, or once its body passes the signature's own bound, not after
// the package's 256 MiB.
TEST_F(UpdateInstallTest, SignatureOverItsBoundIsRefusedBeforeMuchOfItIsRead) {
  const std::string package = testing::make_zip(testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107"));
  const std::string path = "/mac/Quorvelin-1.0.107.zip";
  const std::string signature_path = path + ".sig";
  // What the service may have sent before the client stopped reading: the
  // head, and what the connection's buffers hold past the bound.
  const std::uint64_t most_sent = kLargestSignatureBytes + (32u << 20);
  struct Case {
    const char *name;
    std::uint64_t bytes;
    bool declared;
  } cases[] = {
      {"declared one byte over", kLargestSignatureBytes + 1, true},
      {"declared far over", std::uint64_t{1} << 30, true},
      {"no length, far over", std::uint64_t{1} << 30, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    service_.reset();
    publish(package, key_.sign(package), path);
    service_.set_state({{"updates_zeros", {{signature_path, {{"bytes", c.bytes}, {"declare_length", c.declared}}}}}});
    const CommandResult result = install();
    const BridgeResponse &r = answer_of(result);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message.rfind("更新包签名下载失败：", 0), 0u) << r.message;
    EXPECT_EQ(r.data.value_or(json::object()).value("code", ""), "update_signature_download_failed");
    const auto sent = zeros_sent(signature_path);
    ASSERT_TRUE(sent) << "the service never finished the answer";
    EXPECT_LE(*sent, most_sent);
    EXPECT_EQ(testing::tree_digest(target_), original_);
  }
}

// A download the server refuses: the answer names the failure and the status
// code, and carries both for the page to word; the server's reason phrase
// ("Not Found") is its own words and never reaches the user.
TEST_F(UpdateInstallTest, RefusedDownloadsNameTheStatusCodeNotTheServersWords) {
  const std::string good = testing::make_zip(testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107"));
  const std::string path = "/mac/Quorvelin-1.0.107.zip";
  struct Case {
    const char *name;
    std::map<std::string, std::string> files;  // what the service still serves
    const char *message;
    const char *code;
  } cases[] = {
      {"package missing", {}, "更新包下载失败：HTTP 404", "update_download_failed"},
      {"signature missing", {{path, "package.bin"}}, "更新包签名下载失败：HTTP 404", "update_signature_download_failed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    service_.reset();
    publish(good, key_.sign(good), path);
    nlohmann::json files = nlohmann::json::object();
    for (const auto &[url, name] : c.files) files[url] = (dir_ / name).string();
    service_.set_state({{"updates_files", files}});
    const CommandResult result = install();
    const BridgeResponse &r = answer_of(result);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, c.message);
    ASSERT_TRUE(r.data.has_value());
    EXPECT_EQ(r.data->dump(), nlohmann::json({{"code", c.code}, {"status", 404}}).dump());
    EXPECT_EQ(r.to_json().find("Not Found"), std::string::npos) << r.to_json();
    EXPECT_EQ(testing::tree_digest(target_), original_);
  }
}

// Interrupted once the new tree is in place but before it is started (the
// session ending, say), the script puts the previous tree back by the same
// one exchange and starts it; links the user placed inside the installed tree
// come back as they were (a link is flushed as a link, never followed). So
// too when the application was started with hang-ups ignored (under nohup):
// the script gets the signal's own action, or it could not even trap it.
TEST_F(UpdateInstallTest, InterruptedAfterTheSwapPutsThePreviousApplicationBack) {
  // The package's swap: the build's own, then a hang-up for the script that
  // ran it, once (the put-back runs it again).
  const fs::path once = dir_ / "interrupted-once";
  auto entries = testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107");
  for (auto &entry : entries) {
    if (entry.name != "Quorvelin.app/libexec/quorvelin-tree-swap") continue;
    entry.content = "#!/bin/sh\n'" QV_TREE_SWAP_TOOL "' \"$@\" || exit\n"
                    "if [ \"$1\" = exchange ] && [ ! -e '" + once.string() + "' ]; then\n"
                    "  : > '" + once.string() + "'; kill -HUP $PPID\nfi\n";
  }
  const std::string package = testing::make_zip(entries);
  const struct {
    const char *name;
    bool links;
    bool hang_ups_ignored;
  } cases[] = {{"the installed tree as it came", false, false},
               {"links the user placed inside the installed tree", true, false},
               {"the application ignores hang-ups", true, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    struct sigaction ignored {}, before {};
    ignored.sa_handler = SIG_IGN;
    if (c.hang_ups_ignored) {
      ASSERT_EQ(::sigaction(SIGHUP, &ignored, &before), 0);
    }
    fs::remove(once);
    fs::remove(record_);
    if (c.links && !fs::exists(dir_ / "documents")) {
      fs::create_directories(dir_ / "documents");
      fs::create_directory_symlink(dir_ / "documents", target_ / "documents");
      fs::create_symlink("quorvelin", target_ / "bin/quorvelin-latest");
      fs::create_symlink(dir_ / "nothing-here", target_ / "bin/dangling");
      original_ = testing::tree_digest(target_);
    }
    service_.reset();
    publish(package, key_.sign(package));
    if (stand_in_ < 0) start_stand_in();
    CommandResult result = install();
    if (c.hang_ups_ignored) ::sigaction(SIGHUP, &before, nullptr);
    ASSERT_TRUE(answer_of(result).ok) << answer_of(result).message;

    end_stand_in();
    ASSERT_TRUE(wait_for([&] { return run_ended(); }))
        << "a version is started again";
    EXPECT_TRUE(fs::exists(once)) << "the swap ran";
    EXPECT_EQ(testing::tree_digest(target_), original_);
    EXPECT_EQ(testing::read_file(record_), "started 1.0.106\n");
    std::string log;
    for (const auto &e : fs::directory_iterator(dir_ / "home/.local/share/HalvoMac/updates")) {
      log += testing::read_file(e.path() / "install.log");
    }
    EXPECT_NE(log.find("restored the previous bundle"), std::string::npos) << log;
    fs::remove_all(dir_ / "home/.local/share/HalvoMac/updates");
  }
}

// A put-back that fails (interrupted after the swap, the previous tree cannot
// come back) keeps the stage with the previous tree in it: the new tree
// stays in place, whole, and is started; nothing of either tree is lost.
TEST_F(UpdateInstallTest, APutBackThatFailsKeepsThePreviousTree) {
  const fs::path once = dir_ / "interrupted-once";
  auto entries = testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107");
  for (auto &entry : entries) {
    if (entry.name != "Quorvelin.app/libexec/quorvelin-tree-swap") continue;
    // The build's own swap, a hang-up for the script once it has exchanged,
    // and no exchange after that.
    entry.content = "#!/bin/sh\ncase $1 in exchange|bring-back) [ ! -e '" + once.string() + "' ] || exit 1 ;; esac\n"
                    "'" QV_TREE_SWAP_TOOL "' \"$@\" || exit\n"
                    "if [ \"$1\" = exchange ]; then : > '" + once.string() + "'; kill -HUP $PPID; fi\n";
  }
  const std::string package = testing::make_zip(entries);
  publish(package, key_.sign(package));
  const CommandResult result = install();
  ASSERT_TRUE(answer_of(result).ok) << answer_of(result).message;
  end_stand_in();
  ASSERT_TRUE(wait_for([&] { return testing::read_file(record_).find("started") != std::string::npos && !script_runs(); }));
  std::vector<fs::path> stages;
  for (const auto &e : fs::directory_iterator(dir_ / "apps")) {
    if (e.path() != target_) stages.push_back(e.path());
  }
  ASSERT_EQ(stages.size(), 1u) << "the stage stays";
  EXPECT_EQ(testing::tree_digest(stages[0] / "Quorvelin.app"), original_) << "the previous tree is kept whole";
  EXPECT_NE(testing::read_file(target_ / "bundle.json").find("\"1.0.107\""), std::string::npos);
  EXPECT_EQ(testing::read_file(record_), "started 1.0.107\n");
  fs::remove_all(stages[0]);
}

// Whoever starts the application while an update swaps it finds a whole
// version in place at every moment, never none.
TEST_F(UpdateInstallTest, TheApplicationIsInItsPlaceAtEveryMomentOfTheSwap) {
  const std::string package = testing::make_zip(testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107"));
  publish(package, key_.sign(package));
  ASSERT_TRUE(answer_of(install()).ok);
  std::atomic<bool> done{false};
  std::atomic<long> looks{0}, missing{0};
  std::thread watcher([&] {
    while (!done) {
      struct stat st;
      if (::stat((target_ / "bin/quorvelin").c_str(), &st) != 0 || ::stat((target_ / "bundle.json").c_str(), &st) != 0) {
        ++missing;
      }
      ++looks;
    }
  });
  end_stand_in();
  const bool started =
      wait_for([&] { return testing::read_file(record_).find("started 1.0.107") != std::string::npos && !has_stage(); });
  done = true;
  watcher.join();
  ASSERT_TRUE(started) << "the new version is started";
  EXPECT_EQ(missing, 0) << "of " << looks << " looks, the application was missing in " << missing;
  EXPECT_NE(testing::read_file(target_ / "bundle.json").find("\"1.0.107\""), std::string::npos);
}

// The new version starts a program that runs on (as the application starts a
// browser for a link): the next update neither waits for it nor is held by it.
TEST_F(UpdateInstallTest, AProgramTheNewVersionStartedDoesNotHoldTheNextUpdate) {
  const fs::path lingering = dir_ / "lingering.pid";
  auto first = testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107");
  for (auto &entry : first) {
    if (entry.name != "Quorvelin.app/bin/quorvelin") continue;
    entry.content = "#!/bin/sh\nsleep 600 </dev/null >/dev/null 2>&1 &\necho $! > '" + lingering.string() + "'\n"
                    "echo \"started 1.0.107\" >> \"$QV_UPDATE_TEST_RECORD\"\n";
  }
  const std::string package = testing::make_zip(first);
  publish(package, key_.sign(package));
  ASSERT_TRUE(answer_of(install()).ok);
  end_stand_in();
  ASSERT_TRUE(wait_for([&] { return testing::read_file(record_).find("started 1.0.107") != std::string::npos; }));
  ASSERT_TRUE(wait_for([&] { return !has_stage() && !testing::read_file(lingering).empty(); }));
  const pid_t lingering_pid = std::stoi(testing::read_file(lingering));

  // The second update, while that program still runs.
  start_stand_in();
  const std::string next = testing::make_zip(testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.108"));
  publish(next, key_.sign(next), "/mac/Quorvelin-1.0.108.zip", "1.0.108");
  const CommandResult second = install();
  EXPECT_TRUE(answer_of(second).ok) << answer_of(second).message;
  end_stand_in();
  const bool installed =
      wait_for([&] { return testing::read_file(record_).find("started 1.0.108") != std::string::npos; });
  EXPECT_EQ(::kill(lingering_pid, 0), 0) << "the program the first version started still runs";
  ::kill(lingering_pid, SIGKILL);
  EXPECT_TRUE(installed) << "the second update waits for a program the first version started";
  EXPECT_TRUE(wait_for([&] { return !has_stage(); }));
  EXPECT_NE(testing::read_file(target_ / "bundle.json").find("\"1.0.108\""), std::string::npos);
}

// Pins a file (immutable) or frees it: no one, root included, can remove it while pinned.
bool pin(const fs::path &file, bool pinned) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = pinned ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// A stage stays marked until nothing else of it is left: a removal cut short
// (a file it cannot remove stands for a kill part-way) leaves a marked stage,
// which the next run recognises and clears, whether the script removed its
// own stage or the swap cleared what an earlier run left.
TEST_F(UpdateInstallTest, AStageCutShortInItsRemovalStaysMarkedForTheNextRun) {
  const std::string tidy = "'" QV_TREE_SWAP_TOOL "' tidy '" + target_.string() + "'";
  const struct {
    const char *name;
    bool by_the_script;
  } cases[] = {{"the swap's clearing", false}, {"the script's removal of its own stage", true}};
  fs::path pinned;
  struct Unpin {
    const fs::path &file;
    ~Unpin() {
      if (!file.empty()) pin(file, false);  // whatever the case found, the folder can go
    }
  } unpin{pinned};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.by_the_script) {
      // The installed tree, which leaves into the stage, holds the file.
      pinned = target_ / "share/pinned";
      testing::write_file(pinned, "x");
      ASSERT_TRUE(pin(pinned, true)) << "the file system pins files";
      const std::string package =
          testing::make_zip(testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107"));
      publish(package, key_.sign(package));
      if (stand_in_ < 0) start_stand_in();
      const CommandResult result = install();
      ASSERT_TRUE(answer_of(result).ok) << answer_of(result).message;
      end_stand_in();
      ASSERT_TRUE(wait_for([&] {
        return testing::read_file(record_).find("started 1.0.107") != std::string::npos && !script_runs();
      }));
    } else {
      const fs::path left = dir_ / "apps/Quorvelin.app.update.Ab12Cd";
      fs::create_directories(left);
      fs::copy(target_, left / "previous.app", fs::copy_options::recursive);
      testing::write_file(left / kStageMark, "");
      pinned = left / "previous.app/share/pinned";
      testing::write_file(pinned, "x");
      ASSERT_TRUE(pin(pinned, true)) << "the file system pins files";
      EXPECT_EQ(std::system(tidy.c_str()), 0);
    }
    std::vector<fs::path> stages;
    for (const auto &e : fs::directory_iterator(dir_ / "apps")) {
      if (e.path() != target_) stages.push_back(e.path());
    }
    ASSERT_EQ(stages.size(), 1u) << "the removal stops at the pinned file";
    // Where the pinned file is now (the installed tree left into the stage with it).
    pinned = stages[0] / (c.by_the_script ? kIncomingTree : kPreviousTree) / "share/pinned";
    EXPECT_TRUE(fs::exists(pinned));
    EXPECT_TRUE(fs::is_regular_file(stages[0] / kStageMark)) << "the stage cut short is still marked";

    // The next run clears it.
    ASSERT_TRUE(pin(pinned, false));
    EXPECT_EQ(std::system(tidy.c_str()), 0);
    EXPECT_FALSE(fs::exists(stages[0])) << "the next run clears the stage";
  }
}

// What interrupted runs left beside the application goes with the next run;
// a whole tree comes back first where the application is not whole. Only
// what a run marked as its own goes: the user's folder of the same look stays
// as it is, and is never put in place.
TEST_F(UpdateInstallTest, TheNextUpdateClearsWhatInterruptedRunsLeft) {
  const fs::path left = dir_ / "apps/Quorvelin.app.update.Ab12Cd", cut = dir_ / "apps/Quorvelin.app.update.Ef34Gh";
  fs::create_directories(left);
  fs::copy(target_, left / "previous.app", fs::copy_options::recursive);
  testing::describe_files(left / "previous.app");
  fs::create_directories(cut / "Quorvelin.app/bin");
  testing::write_file(cut / "Quorvelin.app/bundle.json", "");
  for (const fs::path &stage : {left, cut}) testing::write_file(stage / kStageMark, "");
  const fs::path users = dir_ / "apps/Quorvelin.app.update.backup";
  fs::create_directories(users);
  fs::copy(target_, users / "Quorvelin.app", fs::copy_options::recursive);
  testing::describe_files(users / "Quorvelin.app");
  users_folders_.insert(users.filename().string());
  const auto users_folder = testing::tree_digest(users);
  // A cut before anything of the application reached the disk: its description is empty.
  testing::write_file(target_ / "bundle.json", "");

  const std::string package = testing::make_zip(testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107"));
  publish(package, key_.sign(package));
  ASSERT_TRUE(answer_of(install()).ok);
  end_stand_in();
  ASSERT_TRUE(wait_for([&] { return testing::read_file(record_).find("started 1.0.107") != std::string::npos; }));
  ASSERT_TRUE(wait_for([&] { return !has_stage(); }));
  std::vector<std::string> beside;
  for (const auto &e : fs::directory_iterator(dir_ / "apps")) beside.push_back(e.path().filename().string());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"Quorvelin.app", "Quorvelin.app.update.backup"}));
  EXPECT_EQ(testing::tree_digest(users), users_folder) << "the user's folder stays as it is";
  EXPECT_NE(testing::read_file(target_ / "bundle.json").find("\"1.0.107\""), std::string::npos);
  const fs::path staging = staging_folder();
  const std::string log = testing::read_file(staging / "install.log");
  EXPECT_NE(log.find("put back the whole tree an earlier run left in " + (left / "previous.app").string()),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("cleared 2 copies left by earlier runs"), std::string::npos) << log;
}

// The package unpacked where nothing may be run (the user's data folder on a
// file system mounted noexec) with the application elsewhere: the swap runs
// from the application's own file system, and the new version is installed.
TEST_F(UpdateInstallTest, APackageUnpackedWhereNothingRunsIsStillInstalled) {
  fs::create_directories(dir_ / "home");
  ASSERT_EQ(std::system(("mount -t tmpfs -o noexec tmpfs '" + (dir_ / "home").string() + "'").c_str()), 0);
  mounts_.push_back(dir_ / "home");
  const std::string package = testing::make_zip(testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107"));
  publish(package, key_.sign(package));
  const CommandResult result = install();
  ASSERT_TRUE(answer_of(result).ok) << answer_of(result).message;
  end_stand_in();
  ASSERT_TRUE(wait_for([&] { return run_ended(); }))
      << "a version is started";
  EXPECT_EQ(testing::read_file(record_), "started 1.0.107\n");
  EXPECT_NE(testing::read_file(target_ / "bundle.json").find("\"1.0.107\""), std::string::npos);
  const fs::path staging = staging_folder();
  const std::string log = testing::read_file(staging / "install.log");
  EXPECT_NE(log.find("Quorvelin updater replaced bundle and relaunched"), std::string::npos) << log;
}

// A swap that fails once the application has exited (its folder became a
// mount of its own after the check) leaves the previous version in place and
// started, and the next start says so, once: the update was not installed,
// and why.
TEST_F(UpdateInstallTest, ASwapThatFailsAfterTheApplicationExitedIsToldAtTheNextStart) {
  ClientSettings settings;
  settings.auto_update_rules = false;  // nothing else for the start to fetch
  ASSERT_EQ(save_client_settings(settings), "");
  const std::string package = testing::make_zip(testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107"));
  publish(package, key_.sign(package));
  const CommandResult result = install();
  ASSERT_TRUE(answer_of(result).ok) << answer_of(result).message;
  ASSERT_EQ(std::system(mount_copy_on_application(dir_ / "app-disk").c_str()), 0);
  mounts_.push_back(target_);
  end_stand_in();
  ASSERT_TRUE(wait_for([&] { return run_ended(); }))
      << "a version is started again";
  EXPECT_EQ(testing::read_file(record_), "started 1.0.106\n");
  EXPECT_EQ(testing::tree_digest(target_), original_);

  // The next start: told once.
  const BridgeResponse first = std::get<BridgeResponse>(settings::get_client_settings(*state_));
  ASSERT_TRUE(first.data.has_value());
  EXPECT_EQ(first.data->value("updateNotInstalled", ""), "更新至 1.0.107 未能安装：应用目录无法被替换，已安装的版本保持不变")
      << first.data->dump();
  const BridgeResponse second = std::get<BridgeResponse>(settings::get_client_settings(*state_));
  EXPECT_FALSE(second.data->contains("updateNotInstalled")) << second.data->dump();
}

// Once the new version is started the run is done: a hang-up or a
// termination that reaches the script after that (a session ending while it
// writes its last line) undoes nothing. The script's log is a pipe the test
// fills, so the script stands at its first write after the start until the
// signal has reached it.
TEST_F(UpdateInstallTest, ASignalAfterTheNewVersionStartedUndoesNothing) {
  // The log in a staging folder of the user's updates folder, as the application places it.
  const fs::path script = dir_ / "install-and-relaunch.sh", log = dir_ / "updates/run/install.log",
                 unpacked = dir_ / "unpacked";
  fs::create_directories(log.parent_path());
  testing::write_file(script, kInstallerScript);
  const std::string package = testing::make_zip(testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107"));
  fs::create_directories(unpacked);
  ASSERT_EQ(unpack_zip(package, unpacked), std::nullopt);
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  for (const int signal_number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal_number));
    fs::remove_all(target_);
    testing::write_file(target_ / "bundle.json", R"({"identifier":"com.halvoran.cloud.macos","version":"1.0.106"})");
    testing::write_file(target_ / "bin" / "quorvelin",
                        "#!/bin/sh\necho \"started 1.0.106\" >> \"$QV_UPDATE_TEST_RECORD\"\n", 0755);
    testing::write_file(target_ / "libexec" / "quorvelin-tree-swap", testing::tree_swap_text(), 0755);
    fs::remove(record_);
    if (stand_in_ < 0) start_stand_in();
    const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int filler = ::open(log.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_GE(filler, 0);
    std::string said;
    const auto read_some = [&] {
      char buffer[65536];
      ssize_t n;
      while ((n = ::read(reader, buffer, sizeof buffer)) > 0) said.append(buffer, static_cast<size_t>(n));
    };
    const std::string app_pid = std::to_string(stand_in_), source = (unpacked / "Quorvelin.app").string();
    const pid_t run = fork();
    if (run == 0) {
      execl("/bin/sh", "sh", script.c_str(), app_pid.c_str(), source.c_str(), target_.c_str(), log.c_str(), "",
            static_cast<char *>(nullptr));
      _exit(127);
    }
    ASSERT_TRUE(wait_for([&] {
      read_some();
      return said.find("waiting for application exit") != std::string::npos;
    }));
    // From here every line the script writes waits until the test reads again.
    const std::string block(4096, '.');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    while (::write(filler, ".", 1) > 0) {
    }
    end_stand_in();
    ASSERT_TRUE(wait_for([&] { return testing::read_file(record_).find("started 1.0.107") != std::string::npos; }))
        << "the new version is started";
    EXPECT_EQ(::kill(run, signal_number), 0);
    int status = 0;
    ASSERT_TRUE(wait_for([&] {
      read_some();
      return ::waitpid(run, &status, WNOHANG) == run;
    }));
    ::close(reader);
    ::close(filler);
    EXPECT_TRUE(wait_for([&] { return !has_stage(); }));
    EXPECT_EQ(testing::read_file(record_), "started 1.0.107\n") << "the previous version is not started";
    EXPECT_NE(testing::read_file(target_ / "bundle.json").find("\"1.0.107\""), std::string::npos)
        << "the new version stays in place";
    EXPECT_TRUE(fs::is_regular_file(target_ / "bin/quorvelin")) << "the new version's folder stays";
    EXPECT_EQ(said.find("restored the previous bundle"), std::string::npos) << said;
  }
}

TEST_F(UpdateInstallTest, InstalledLayoutHandsTheSwapToTheRootInstaller) {
  // The root-owned installed directory: its own installer, started through a
  // stand-in pkexec that records its arguments and answers as told.
  policy_.install_dir.reset();
  policy_.installed_dir = dir_ / "opt" / "quorvelin";
  policy_.pkexec = (dir_ / "pkexec").string();
  testing::write_file(dir_ / "pkexec",
                      "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir_ / "asked.txt").string() + "\"\n"
                      "answer=$(cat \"" + (dir_ / "answer.txt").string() + "\")\n"
                      "case $answer in\n"
                      "  ready) echo ready; exit 0 ;;\n"
                      "  said*) echo \"${answer#said }\"; exit 1 ;;\n"
                      "  where*) echo \"${answer#where }\"; exit " +
                          std::to_string(kInstallerRefusedWhereInstalled) + " ;;\n"
                      "  *) exit \"$answer\" ;;\n"
                      "esac\n",
                      0755);
  const std::string package =
      testing::make_zip(testing::installed_bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107"));
  const std::string signature = key_.sign(package);
  const std::string installer = (dir_ / "opt/quorvelin/libexec/quorvelin-update-install").string();
  struct Case {
    const char *name;
    const char *answer;
    std::string refusal;  // empty: the installer is ready, the application exits
    std::string code = "";  // the refusal's code for the page, when it has one
  } cases[] = {
      {"prompt dismissed", "126", "启动更新安装失败：管理员授权已取消"},
      {"authorisation refused", "127", "启动更新安装失败：管理员授权被拒绝"},
      {"installer refuses", "said 更新包签名无效", "启动更新安装失败：更新包签名无效"},
      {"installer refuses because of where the application lives",
       "where 应用目录所在的文件系统（nfs4）不能一步交换两个目录，更新无法安装在这里，已安装的版本保持不变",
       "启动更新安装失败：应用目录所在的文件系统（nfs4）不能一步交换两个目录，更新无法安装在这里，已安装的版本保持不变",
       "update_refused_where_installed"},
      {"installer ready", "ready", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    service_.reset();
    publish(package, signature);
    testing::write_file(dir_ / "answer.txt", c.answer);
    fs::remove(dir_ / "asked.txt");
    const CommandResult result = install();
    // Exactly the installer, the staging directory and the process to wait for.
    std::istringstream asked(testing::read_file(dir_ / "asked.txt"));
    std::vector<std::string> args;
    for (std::string line; std::getline(asked, line);) args.push_back(line);
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0], installer);
    EXPECT_EQ(args[2], std::to_string(stand_in_));
    EXPECT_EQ(testing::read_file(fs::path(args[1]) / "HalvoMac.zip"), package);
    EXPECT_EQ(testing::read_file(fs::path(args[1]) / "HalvoMac.zip.sig"), signature);
    if (!c.refusal.empty()) {
      ASSERT_TRUE(std::holds_alternative<BridgeResponse>(result));
      EXPECT_FALSE(answer_of(result).ok);
      EXPECT_EQ(answer_of(result).message, c.refusal);
      const auto &data = answer_of(result).data;
      EXPECT_EQ(data && data->is_object() ? data->value("code", "") : "", c.code);
      if (!c.code.empty()) {
        EXPECT_TRUE(refused_where_installed_for(answer_of(result), "cannot_swap"));
      }
      EXPECT_EQ(app_.exit_code, -1) << "the application keeps running";
    } else {
      ASSERT_TRUE(std::holds_alternative<BridgeResponse>(result));
      EXPECT_EQ(answer_of(result).message, "更新包已校验，正在安装并重启至 1.0.107");
      EXPECT_TRUE(wait_for([&] { return app_.exit_code == 0; }, 10000)) << "the application is asked to exit";
    }
  }

  // pkexec missing: the call is rejected.
  service_.reset();
  publish(package, signature);
  policy_.pkexec = (dir_ / "no-pkexec").string();
  const CommandResult unstartable = install();
  ASSERT_TRUE(std::holds_alternative<CommandError>(unstartable));
  EXPECT_EQ(std::get<CommandError>(unstartable).text.rfind("启动更新安装失败：", 0), 0u);
  EXPECT_EQ(app_.exit_code, 0) << "only the ready installation asked for the exit";
  policy_.pkexec = (dir_ / "pkexec").string();

  // A package without the installed layout's parts never reaches the prompt.
  service_.reset();
  const std::string per_user = testing::make_zip(testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107"));
  publish(per_user, key_.sign(per_user));
  fs::remove(dir_ / "asked.txt");
  const CommandResult refused = install();
  ASSERT_TRUE(std::holds_alternative<BridgeResponse>(refused));
  EXPECT_EQ(answer_of(refused).message, "更新包内未找到 Quorvelin.app");
  EXPECT_FALSE(fs::exists(dir_ / "asked.txt"));
}

TEST_F(UpdateInstallTest, ConcurrentInstallsAreSerialised) {
  const std::string package = testing::make_zip(testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107"));
  publish(package, key_.sign(package));
  CommandResult first, second;
  std::thread a([&] { first = install(); });
  std::thread b([&] { second = install(); });
  a.join();
  b.join();
  EXPECT_TRUE(answer_of(first).ok) << answer_of(first).message;
  EXPECT_TRUE(answer_of(second).ok) << answer_of(second).message;
  // One installation's requests end before the other's begin.
  std::vector<std::string> paths;
  for (const auto &r : service_.requests()) paths.push_back(r.path);
  const std::vector<std::string> one = {"/mac/latest-macos.json", "/mac/Quorvelin-1.0.107.zip",
                                        "/mac/Quorvelin-1.0.107.zip.sig"};
  std::vector<std::string> twice = one;
  twice.insert(twice.end(), one.begin(), one.end());
  EXPECT_EQ(paths, twice);

  // Both scripts run to their end, one after the other, each starting the new version.
  end_stand_in();
  ASSERT_TRUE(wait_for([&] { return testing::read_file(record_) == "started 1.0.107\nstarted 1.0.107\n"; }))
      << testing::read_file(record_);
  ASSERT_TRUE(wait_for([&] { return !has_stage(); }));
  EXPECT_NE(testing::read_file(target_ / "bundle.json").find("\"1.0.107\""), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(target_ / "bin" / "quorvelin"));
  EXPECT_FALSE(fs::exists(target_ / "Quorvelin.app")) << "never a bundle inside the bundle";
}

// Another account that can open the application's folder holds a lock on it
// (where earlier versions took the installs' lock) for as long as it likes:
// the update still goes through, under the user's own lock, which no other
// account can open.
TEST_F(UpdateInstallTest, AnotherAccountCannotHoldTheUpdate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold a lock as another user";
  const struct passwd *nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  const fs::path apps = target_.parent_path();
  fs::permissions(dir_, fs::perms(0755));
  fs::permissions(apps, fs::perms(0755));
  const std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);
  const pid_t holder = fork();
  if (holder == 0) {
    ::setpgid(0, 0);
    execlp("setpriv", "setpriv", "--reuid", uid.c_str(), "--regid", gid.c_str(), "--clear-groups", "flock",
           apps.c_str(), "sleep", "600", static_cast<char *>(nullptr));
    _exit(127);
  }
  ASSERT_GT(holder, 0);
  const std::string taken = "flock -n '" + apps.string() + "' true";
  const bool holds = wait_for([&] { return std::system(taken.c_str()) != 0; });
  const std::string package = testing::make_zip(testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107"));
  publish(package, key_.sign(package));
  const CommandResult result = install();
  end_stand_in();
  const bool installed = wait_for([&] { return run_ended(); });
  ::kill(-holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_TRUE(holds) << "the other account holds the application's folder";
  ASSERT_TRUE(answer_of(result).ok) << answer_of(result).message;
  EXPECT_TRUE(installed) << "the update waits for the other account's lock";
  EXPECT_EQ(testing::read_file(record_), "started 1.0.107\n");
  EXPECT_NE(testing::read_file(target_ / "bundle.json").find("\"1.0.107\""), std::string::npos);
  struct stat lock;
  ASSERT_EQ(::lstat((dir_ / "home/.local/share/HalvoMac/updates/install.lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 07777, 0600u) << "only the user may open the lock";
}

}  // namespace
}  // namespace qv::app::updates
