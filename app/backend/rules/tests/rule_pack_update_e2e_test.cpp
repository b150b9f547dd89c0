// Rule pack updates against the service stand-in over real TLS: the size and
// hash rules, the files left behind by every kind of ending, single flight,
// the two commands, and the daemon's own check of the pack as stored.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/backend/files/client_files.h"
#include "app/backend/files/client_settings.h"
#include "app/backend/lines/tests/temp_dir.h"
#include "app/backend/rules/rule_pack_update.h"
#include "app/backend/rules/rules_commands.h"
#include "helper/rules/rule_store.h"
#include "peers/service/test_service.h"

namespace qv::app::rules {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using lines::testing::read_text;
using lines::testing::TempDir;
using lines::testing::write_text;

// Gives the same bytes each time for a given size and seed, e.g. seed 1 starts 13, 20, 27.
// Different seeds give different hashes, so files from earlier cases do not match later ones.
std::string pack_of(std::size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed * 13) % 251);
  return bytes;
}

// Points the client at the test service's origin and trusts that service's CA.
http::ClientSettings settings_for(const testing::TestService& service) {
  http::ClientSettings s = http::default_client_settings();
  s.origin = service.origin();
  s.trust_anchors_pem = service.ca_pem();
  return s;
}

// Each test redirects the home directory into its own temporary directory and resets it
// afterwards, so the rules directory lives inside that temporary home.
class RulePackUpdate : public ::testing::Test {
 protected:
  void SetUp() override { set_home_directory_for_tests(home.path()); }
  void TearDown() override { set_home_directory_for_tests({}); }

  std::filesystem::path rules_dir() const { return home.path() / ".local/share/HalvoMac/QuorCoreRules"; }

  // Serves `bytes` as the pack; the manifest names their hash unless told otherwise.
  void serve(const std::string& bytes, bool chunked = false) {
    write_text(pack_file, bytes);
    service.set_state({{"rules_pack_file", pack_file.string()}, {"rules_chunked", chunked}});
  }

  // Calls the update with the fixture's HTTP client, the same one the commands use through state.
  UpdateOutcome update() { return update_rules_package(state.http); }

  // Success is mapped to "stored", so each case compares one string whatever the outcome.
  static std::string message_of(const UpdateOutcome& outcome) {
    return outcome.ok() ? "stored" : outcome.message();
  }

  testing::TestService service;
  TempDir home;
  // Member order matters here: home is built before pack_file, and service before state, whose
  // client uses service's origin and CA.
  std::filesystem::path pack_file = home.path() / "served-pack";
  AppState state{http::ServiceClient(settings_for(service))};
};

TEST_F(RulePackUpdate, StoresPackIndexAndStamp) {
  const std::string bytes = pack_of(4096);
  const std::string hash = sha256_hex(bytes);
  serve(bytes);
  auto outcome = update();
  ASSERT_TRUE(outcome.ok()) << message_of(outcome);
  const json& result = outcome.value();
  const auto stamp = load_client_settings().last_rules_update_at;
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(result, (json{{"contentHash", hash}, {"count", 1}, {"lastRulesUpdateAt", *stamp}, {"source", "quorcore"},
                          {"updated", true}}));
  // Sorted JSON keys put contentHash first in the dump.
  EXPECT_EQ(result.dump().substr(0, 15), R"({"contentHash":)");
  EXPECT_EQ(read_text(rules_dir() / (hash + ".qvr")), bytes);
  // The index holds only the 64 lower-case hex characters, with no line end.
  EXPECT_EQ(read_text(rules_dir() / "current.sha256"), hash);  // 64 bytes, no line end
  struct stat info {};
  ASSERT_EQ(::stat((rules_dir() / (hash + ".qvr")).c_str(), &info), 0);
  // The stored pack is readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The requests carried exactly the two service headers and no session token.
  for (const auto& request : service.requests()) {
    EXPECT_EQ(request.header("x-pqs05-platform"), "macos");
    EXPECT_FALSE(request.header("x-pqs05-app-token").empty());
    EXPECT_FALSE(request.has_header("x-pqs05-app-version"));
    EXPECT_FALSE(request.has_header("authorization"));
  }

  // The same pack again, over a leftover temporary of an interrupted run.
  write_text(rules_dir() / (hash + ".tmp"), "partial");
  write_text(rules_dir() / "current.sha256.tmp", "partial");
  outcome = update();
  ASSERT_TRUE(outcome.ok()) << message_of(outcome);
  EXPECT_EQ(read_text(rules_dir() / (hash + ".qvr")), bytes);
  EXPECT_FALSE(std::filesystem::exists(rules_dir() / (hash + ".tmp")));
}

// Size limits are tested both with a declared length and with a chunked body that has none.
TEST_F(RulePackUpdate, SizeLimitsWithAndWithoutContentLength) {
  struct Case {
    std::size_t size;
    bool chunked;
    std::string expected;
  };
  // The largest allowed size is accepted and one byte more is refused. The smallest allowed size,
  // 41, is accepted, while 40 fails with the verification message.
  const Case cases[] = {
      {kLargestPackBytes, false, "stored"},
      {kLargestPackBytes + 1, false, "规则包过大"},
      {kLargestPackBytes, true, "stored"},
      {kLargestPackBytes + 1, true, "规则包过大"},
      {41, false, "stored"},
      {40, false, "规则包校验失败，已保留旧规则"},
  };
  unsigned seed = 0;
  for (const Case& c : cases) {
    const std::string bytes = pack_of(c.size, ++seed);
    serve(bytes, c.chunked);
    EXPECT_EQ(message_of(update()), c.expected) << c.size << (c.chunked ? " chunked" : "");
    const bool stored = std::filesystem::exists(rules_dir() / (sha256_hex(bytes) + ".qvr"));
    EXPECT_EQ(stored, c.expected == "stored") << c.size;
  }
}

// The manifest hash and filename are checked before any download. Only an accepted manifest
// reaches the pack URL.
TEST_F(RulePackUpdate, ManifestRulesComeBeforeAnyDownload) {
  const std::string bytes = pack_of(1000);
  const std::string hash = sha256_hex(bytes);
  std::string upper = hash;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  serve(bytes);
  auto manifest = [](json sha, json filename) {
    return json{{"quorCorePackage", {{"sha256", sha}, {"filename", filename}}}};
  };
  struct Case {
    json manifest;
    std::string expected;
    bool downloads;
  };
  // An upper-case hash is accepted. 63 or 65 characters, a non-hex character or a number are
  // refused. The filename must match case exactly, and the hash is judged before the filename. A
  // well-formed but wrong hash downloads and then fails verification.
  const Case cases[] = {
      {manifest(upper, "quorcore-rules.qvr"), "stored", true},
      {manifest(hash.substr(1), "quorcore-rules.qvr"), "规则包缺少有效校验值", false},
      {manifest(hash + "0", "quorcore-rules.qvr"), "规则包缺少有效校验值", false},
      {manifest("g" + hash.substr(1), "quorcore-rules.qvr"), "规则包缺少有效校验值", false},
      {manifest(42, "quorcore-rules.qvr"), "规则包缺少有效校验值", false},
      {manifest(hash, "QuorCore-Rules.qvr"), "规则包类型无效", false},
      {manifest("short", "other.qvr"), "规则包缺少有效校验值", false},  // the hash is checked first
      {json{{"quorCorePackage", "x"}}, "规则包缺少有效校验值", false},
      {json{{"rules", 1}}, "规则清单缺少 QuorCore 规则包", false},
      {json::array(), "规则清单缺少 QuorCore 规则包", false},
      {manifest(std::string(64, 'a'), "quorcore-rules.qvr"), "规则包校验失败，已保留旧规则", true},
  };
  for (const Case& c : cases) {
    // The service is reset each time so the download count per case starts at zero.
    service.reset();
    serve(bytes);
    service.set_state({{"rules_manifest", c.manifest}});
    EXPECT_EQ(message_of(update()), c.expected) << c.manifest.dump();
    EXPECT_EQ(service.requests_to("/api/clients/rules/quorcore-rules.qvr").size(), c.downloads ? 1u : 0u)
        << c.manifest.dump();
  }
  // The index shows the lower-case hash from the upper-case run; the failing cases after it left
  // the index alone.
  EXPECT_EQ(read_text(rules_dir() / "current.sha256"), hash);  // from the upper-case manifest

  // Scripted service failures: a body that is not JSON, a 503, the connection closed three times,
  // and a 404 for the pack itself.
  const std::pair<json, std::string> answers[] = {
      {json{{"path", "/api/clients/rules/manifest"}, {"body", "not json"}}, "规则清单格式错误"},
      {json{{"path", "/api/clients/rules/manifest"}, {"status", 503}, {"json", {{"error", "x"}}}}, "读取规则清单失败"},
      {json{{"path", "/api/clients/rules/manifest"}, {"close", true}, {"times", 3}}, "读取规则清单失败"},
      {json{{"path", "/api/clients/rules/quorcore-rules.qvr"}, {"status", 404}, {"body", "gone"}}, "下载规则包失败"},
  };
  for (const auto& [script, expected] : answers) {
    service.reset();
    serve(bytes);
    service.script(script);
    EXPECT_EQ(message_of(update()), expected) << script.dump();
  }
}

TEST_F(RulePackUpdate, AFailedRunKeepsThePreviousPackAndIndex) {
  const std::string first = pack_of(5000, 1);
  serve(first);
  ASSERT_EQ(message_of(update()), "stored");
  const std::string first_hash = sha256_hex(first);

  // 3u << 20 is 3,145,728 bytes, well under the limit, so only the truncation makes this run fail.
  const std::string second = pack_of(3u << 20, 2);
  serve(second);
  service.set_state({{"rules_truncate", true}});
  EXPECT_EQ(message_of(update()), "读取规则包失败");
  // A valid-looking hash of 64 'b' characters lets the download finish, after which the hash check
  // fails.
  service.set_state({{"rules_truncate", false}, {"rules_manifest", json{{"quorCorePackage", {{"sha256", std::string(64, 'b')}, {"filename", "quorcore-rules.qvr"}}}}}});
  EXPECT_EQ(message_of(update()), "规则包校验失败，已保留旧规则");

  // Neither failure touched the first pack or its index, and no file of the second pack remains.
  EXPECT_EQ(read_text(rules_dir() / "current.sha256"), first_hash);
  EXPECT_EQ(read_text(rules_dir() / (first_hash + ".qvr")), first);
  EXPECT_FALSE(std::filesystem::exists(rules_dir() / (sha256_hex(second) + ".qvr")));
  EXPECT_FALSE(std::filesystem::exists(rules_dir() / (sha256_hex(second) + ".tmp")));
}

TEST_F(RulePackUpdate, OneUpdateAtATime) {
  const std::string bytes = pack_of(2000);
  serve(bytes);
  // The manifest answer is held for 1500 ms so that the first update is still running when the
  // second one starts.
  service.script({{"path", "/api/clients/rules/manifest"}, {"delay_ms", 1500},
                  {"json", {{"quorCorePackage", {{"sha256", sha256_hex(bytes)}, {"filename", "quorcore-rules.qvr"}}}}}});
  auto first = std::async(std::launch::async, [&] { return update(); });
  // Polls up to 400 times at 10 ms, about 4 s, until the first update's manifest request is seen.
  for (int i = 0; i < 400 && service.requests_to("/api/clients/rules/manifest").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(message_of(update()), "规则正在更新，请稍候");
  EXPECT_EQ(message_of(first.get()), "stored");
  // A third update after the first has finished succeeds, showing that the busy state was cleared.
  EXPECT_EQ(message_of(update()), "stored");  // the flag was released
}

TEST_F(RulePackUpdate, Commands) {
  const std::string bytes = pack_of(777);
  serve(bytes);
  auto answer = std::get<BridgeResponse>(update_rule_package(state));
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.message, "规则包已更新");
  EXPECT_EQ((*answer.data)["contentHash"], sha256_hex(bytes));

  // From here on the pack download answers 500, so every later update fails at the download.
  service.set_state({{"rules_pack_status", 500}});
  answer = std::get<BridgeResponse>(update_rule_package(state));
  EXPECT_EQ(answer.to_json(), R"({"ok":false,"message":"下载规则包失败","app":null,"data":null})");

  answer = std::get<BridgeResponse>(set_auto_update_rules(state, true));
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.message, "自动更新规则包已开启");
  const auto stamp = load_client_settings().last_rules_update_at;
  // The command still succeeds. lastRulesUpdateAt is the stamp from the earlier successful update,
  // and the failure appears as an error with updated false.
  EXPECT_EQ(*answer.data, (json{{"autoUpdateRules", true}, {"lastRulesUpdateAt", *stamp},
                                {"rulesUpdate", {{"error", "下载规则包失败"}, {"updated", false}}}}));
  EXPECT_TRUE(load_client_settings().auto_update_rules);

  const auto downloads = service.requests_to("/api/clients/rules/quorcore-rules.qvr").size();
  answer = std::get<BridgeResponse>(set_auto_update_rules(state, false));
  EXPECT_EQ(answer.message, "自动更新规则包已关闭");
  EXPECT_EQ((*answer.data)["rulesUpdate"], nullptr);
  EXPECT_FALSE(load_client_settings().auto_update_rules);
  // Turning updates off runs no update, so the download count stays the same.
  EXPECT_EQ(service.requests_to("/api/clients/rules/quorcore-rules.qvr").size(), downloads);
}

// A throw-away login user with a home directory, removed at the end.
class TestUser {
 public:
  // The user name is built from the process id. If useradd fails, uid_ stays 0 and ok() reports
  // false.
  TestUser() {
    name_ = "qvrules" + std::to_string(::getpid()) + "x0";
    home_ = "/tmp/" + name_ + "-home";
    std::string command = "useradd -m -d " + home_ + " -s /usr/sbin/nologin " + name_ + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) return;
    if (passwd* entry = ::getpwnam(name_.c_str())) {
      uid_ = entry->pw_uid;
      gid_ = entry->pw_gid;
    }
  }
  // Removes the user and its home even if the test failed; errors are ignored.
  ~TestUser() {
    std::string command = "userdel -r " + name_ + " 2>/dev/null";
    (void)std::system(command.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  bool ok() const { return uid_ != 0; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& home() const { return home_; }

 private:
  std::string name_, home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Stores a real pack as an unprivileged user, then has the daemon's rule store choose it by hash
// and user id.
TEST_F(RulePackUpdate, TheDaemonAcceptsWhatItStores) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a user";
  TestUser user;
  if (!user.ok()) GTEST_SKIP() << "useradd is not available";
  // A real pack from the engine's rule-pack writer.
  const std::string pack_path = (home.path() / "writer.qvr").string();
  const std::string command = std::string("python3 -c \"import sys; sys.path.insert(0, '") + QV_RULEPACK_WRITER_DIR +
                              "'); import qvr_writer as w; open('" + pack_path + "', 'wb').write(w.pack())\"";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string bytes = read_text(pack_path);
  serve(bytes);

  // The update runs as that user, with the home the password database names.
  set_home_directory_for_tests({});
  const http::ClientSettings client = settings_for(service);
  pid_t child = ::fork();
  if (child == 0) {
    // Supplementary groups and the group id are dropped before the user id, because after setuid
    // the process can no longer change them. Exit code 2 marks a failed drop, and _exit skips the
    // parent's handlers inherited by the fork.
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid()) != 0 || ::setuid(user.uid()) != 0) ::_exit(2);
    auto outcome = update_rules_package(http::ServiceClient(client));
    ::_exit(outcome.ok() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string hash = read_text(user.home() + "/.local/share/HalvoMac/QuorCoreRules/current.sha256");
  EXPECT_EQ(hash, sha256_hex(bytes));
  TempDir daemon_root;
  std::filesystem::create_directories(daemon_root.path() / "var/lib");
  helper::rules::RuleStore store(daemon_root.path().string());
  const std::string chosen = store.select(
      helper::read_configuration({{"rulePackageHash", hash}, {"clientUID", user.uid()}}).configuration,
      "/nonexistent/installed.qvr");
  EXPECT_EQ(read_text(chosen), bytes);
  EXPECT_NE(chosen.find(daemon_root.path().string()), std::string::npos);  // the root-owned copy
}

}  // namespace
}  // namespace qv::app::rules
