// Rule-pack installation and selection against real files, as root, in a
// scratch prefix; the user's packs belong to a user made with useradd.

#include "helper/rules/rule_store.h"
#include "helper/protocol/configuration.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "helper/errors/daemon_error.h"

// Passed to posix_spawn so useradd and userdel inherit the test's own environment.
extern char** environ;

namespace qv::helper::rules {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Spawns argv[0] by its absolute path (posix_spawn does not search PATH) and waits for it. It
// answers the exit code, or -1 when the spawn or waitpid fails or the child ends by a signal.
// `argv` is taken by value so the char pointers stay valid for the whole call.
int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Byte i is seed + 31*i truncated to 8 bits, so seed 7 gives 7, 38, 69, ... Packs of equal size
// but different seeds differ, which gives the selection tests distinct hashes and names.
Bytes pack_of(std::size_t size, std::uint8_t seed = 7) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 31);
  return bytes;
}

// The mode is set after the file is closed, so the requested bits hold whatever the umask is and
// whether or not the file already existed.
void write_file(const fs::path& path, const Bytes& bytes, mode_t mode = 0600) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as empty bytes.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The description of the DaemonError `fn` throws, or "" when it returns.
template <typename Fn>
std::string failure_of(Fn&& fn) {
  // Only DaemonError is caught; any other exception escapes and fails the test.
  try {
    fn();
    return "";
  } catch (const DaemonError& error) {
    return error.what();
  }
}

// A fresh temporary directory per instance, removed with all its contents on destruction; removal
// errors are ignored.
class Scratch {
 public:
  Scratch() {
    // mkdtemp replaces the XXXXXX in place, so it needs the mutable buffer of `pattern`. The
    // directory it makes has mode 0700.
    std::string pattern = (fs::temp_directory_path() / "qv-rules-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// ---- installation ---------------------------------------------------------------------------

class RulePackInstallation : public ::testing::Test {
 protected:
  // Every case checks root ownership or chowns to other users, so it cannot run unprivileged.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the installed files";
    fs::create_directories(scratch_.root() / "var/lib");  // as on every system
  }
  Scratch scratch_;
  // Declared after scratch_, so the scratch root already exists when the store is constructed with
  // it as prefix.
  RuleStore store_{scratch_.root().string()};
};

// The installed name is the lowercase SHA-256 hex of the bytes under var/lib/quorvelin/rules. The
// state and rules directories must not be writable by group or others.
TEST_F(RulePackInstallation, WritesOnceAsRootOwned0600AndFindsItAgain) {
  const Bytes pack = pack_of(1000);
  const std::string path = store_.install(pack, 0);
  EXPECT_EQ(path, (scratch_.root() / "var/lib/quorvelin/rules" / (sha256_hex(pack) + ".qvr")).string());
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(path), pack);
  for (const char* dir : {"var/lib/quorvelin", "var/lib/quorvelin/rules"}) {
    struct stat d {};
    ASSERT_EQ(::lstat((scratch_.root() / dir).c_str(), &d), 0);
    EXPECT_TRUE(S_ISDIR(d.st_mode));
    EXPECT_EQ(d.st_mode & 022, 0u);
  }

  // A second daemon start checks the same file and writes nothing.
  const ino_t inode = info.st_ino;
  const auto modified = info.st_mtim;
  EXPECT_EQ(store_.install(pack, 0), path);
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_ino, inode);
  EXPECT_EQ(info.st_mtim.tv_nsec, modified.tv_nsec);
}

// 40 bytes is refused and 41 accepted, so the lower bound lies between them. kMaxPackBytes is
// accepted and one more is refused. A caller uid of 1000 gets a separate authorization failure,
// not a size one.
TEST_F(RulePackInstallation, EmbeddedSizeBoundsAndRootRights) {
  struct Case {
    std::size_t size;
    uid_t uid;
    std::string failure;
  };
  const Case cases[] = {
      {40, 0, "VPN 服务缺少规则包"},
      {41, 0, ""},
      {kMaxPackBytes, 0, ""},
      {kMaxPackBytes + 1, 0, "VPN 服务缺少规则包"},
      {0, 0, "VPN 服务缺少规则包"},
      {100, 1000, "VPN 服务没有获得系统授权"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes pack = pack_of(c.size);
    EXPECT_EQ(failure_of([&] { store_.install(pack, c.uid); }), c.failure);
  }
}

TEST_F(RulePackInstallation, ExistingFileUnderThePackNameIsCheckedNeverReplaced) {
  const Bytes pack = pack_of(500);
  const fs::path path = scratch_.root() / "var/lib/quorvelin/rules" / (sha256_hex(pack) + ".qvr");
  Bytes changed = pack;
  changed[250] ^= 0x01;
  Bytes longer = pack;
  longer.push_back(0);
  struct Case {
    const char* name;
    Bytes content;
    mode_t mode;
    std::string failure;
  };
  // Mode 0644 passes while 0666 and 0620 fail, so only group or other write bits are refused on an
  // existing file. Extra bytes and a changed byte give two different failures.
  const Case cases[] = {
      {"identical, mode 0600", pack, 0600, ""},
      {"identical, mode 0644", pack, 0644, ""},
      {"identical, mode 0666", pack, 0666, "VPN 规则校验失败"},
      {"identical, mode 0620", pack, 0620, "VPN 规则校验失败"},
      {"one byte more", longer, 0600, "VPN 规则校验失败"},
      {"one changed byte", changed, 0600, "VPN 规则内容校验失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.content, c.mode);
    ::chmod(path.c_str(), c.mode);
    EXPECT_EQ(failure_of([&] { store_.install(pack, 0); }), c.failure);
    // Every refusal leaves the existing file untouched; install never overwrites it.
    EXPECT_EQ(read_file(path), c.content) << "the file stays as it was";
  }

  // Foreign owner.
  write_file(path, pack, 0600);
  // A file under the pack's name owned by another uid fails like one with bad mode bits.
  ASSERT_EQ(::chown(path.c_str(), 1234, 1234), 0);
  EXPECT_EQ(failure_of([&] { store_.install(pack, 0); }), "VPN 规则校验失败");
  // A symbolic link under the pack's name is not opened.
  fs::remove(path);
  // The link points at a file with the right content, so the failure shows the name is not
  // followed, not that the content was checked.
  write_file(scratch_.root() / "elsewhere.qvr", pack);
  fs::create_symlink(scratch_.root() / "elsewhere.qvr", path);
  EXPECT_EQ(failure_of([&] { store_.install(pack, 0); }), "无法读取 VPN 规则");
}

// Any unsafe state or rules directory gives one directory failure. Only an unbuildable parent
// (var/lib being a file) gives the install failure instead.
TEST_F(RulePackInstallation, DirectoryRules) {
  const Bytes pack = pack_of(300);
  const fs::path state = scratch_.root() / "var/lib/quorvelin";
  const fs::path rules = state / "rules";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string failure;
  };
  const Case cases[] = {
      {"rules directory is a symbolic link to a directory",
       [&] {
         fs::create_directories(state);
         fs::create_directories(scratch_.root() / "real-rules");
         ::chmod((scratch_.root() / "real-rules").c_str(), 0755);
         fs::create_symlink(scratch_.root() / "real-rules", rules);
       },
       "VPN 服务目录校验失败"},
      {"group-writable state directory",
       [&] {
         fs::create_directories(rules);
         ::chmod(state.c_str(), 0775);
       },
       "VPN 服务目录校验失败"},
      {"rules directory owned by someone else",
       [&] {
         fs::create_directories(rules);
         ::chmod(rules.c_str(), 0755);
         ASSERT_EQ(::chown(rules.c_str(), 1234, 1234), 0);
       },
       "VPN 服务目录校验失败"},
      {"rules path is a file",
       [&] {
         fs::create_directories(state);
         write_file(rules, pack_of(3));
       },
       "VPN 服务目录校验失败"},
      {"parent cannot be created",
       [&] {
         fs::create_directories(scratch_.root() / "var");
         write_file(scratch_.root() / "var/lib", pack_of(3));
       },
       "无法安装 VPN 规则"},
  };
  // Each case starts from a clean tree. var/lib is recreated for all but the case whose arrange
  // step must put a file there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(scratch_.root() / "var", ignored);
    fs::remove_all(scratch_.root() / "real-rules", ignored);
    if (std::string(c.name) != "parent cannot be created") fs::create_directories(scratch_.root() / "var/lib");
    c.arrange();
    EXPECT_EQ(failure_of([&] { store_.install(pack, 0); }), c.failure);
  }
}

// ---- selection ------------------------------------------------------------------------------

// A user made for these tests, removed at the end.
class TestUser {
 public:
  // The name carries the pid, so parallel test processes do not collide. useradd gets -M (no home
  // made), -N (no own group) and a nologin shell.
  explicit TestUser(const fs::path& home) : name_("qvrule" + std::to_string(::getpid()) + "x0") {
    run({"/usr/sbin/userdel", name_});  // a leftover of an earlier crashed run
    // Other tests may hold the password file's lock for a moment: retry, bounded.
    bool made = false;
    // 40 attempts 250 ms apart wait about ten seconds at most before giving up.
    for (int attempt = 0; attempt < 40 && !made; ++attempt) {
      made = run({"/usr/sbin/useradd", "-M", "-N", "-d", home.string(), "-s", "/usr/sbin/nologin", name_}) == 0;
      if (!made) ::usleep(250 * 1000);
    }
    // When useradd never succeeds, uid_ stays empty and every selection test skips.
    if (!made) return;
    if (const passwd* entry = ::getpwnam(name_.c_str())) uid_ = entry->pw_uid;
  }
  // Only a user that was actually created is deleted, with the same bounded retry.
  ~TestUser() {
    if (!uid_) return;
    for (int attempt = 0; attempt < 40 && run({"/usr/sbin/userdel", name_}) != 0; ++attempt) ::usleep(250 * 1000);
  }
  std::optional<uid_t> uid() const { return uid_; }

 private:
  std::string name_;
  std::optional<uid_t> uid_;
};

class RulePackSelection : public ::testing::Test {
 protected:
  // The user and scratch tree are made once for the whole suite. Without root or useradd, both
  // pointers stay null and SetUp skips each test.
  static void SetUpTestSuite() {
    if (::geteuid() != 0 || ::access("/usr/sbin/useradd", X_OK) != 0) return;
    scratch_ = new Scratch();
    // The user reaches his packs with his own rights: the way there is open.
    ::chmod(scratch_->root().c_str(), 0755);
    user_ = new TestUser(scratch_->root() / "home");
  }
  static void TearDownTestSuite() {
    delete user_;
    delete scratch_;
    user_ = nullptr;
    scratch_ = nullptr;
  }
  // The uid must be at least kFirstClientUid, since client uids below it are refused.
  // prefix/var/lib and the copies in it persist between tests; only the user's pack directory is
  // cleared.
  void SetUp() override {
    if (!user_ || !user_->uid()) GTEST_SKIP() << "needs root and useradd";
    uid_ = *user_->uid();
    ASSERT_GE(uid_, kFirstClientUid);
    store_ = std::make_unique<RuleStore>((scratch_->root() / "prefix").string());
    fs::create_directories(scratch_->root() / "prefix/var/lib");
    std::error_code ignored;
    fs::remove_all(pack_directory(), ignored);
  }

  // Lies under the home given to useradd, inside the 0755 scratch root, so the test user can reach
  // it.
  fs::path pack_directory() const { return scratch_->root() / "home/.local/share/HalvoMac/QuorCoreRules"; }

  // Places a pack owned by the test user (or `owner`), answers its hash.
  std::string place(const Bytes& bytes, std::optional<uid_t> owner = std::nullopt, mode_t mode = 0600) {
    // Group 100 is used for every placed file; the owner defaults to the test user.
    const std::string hash = sha256_hex(bytes);
    const fs::path path = pack_directory() / (hash + ".qvr");
    write_file(path, bytes, mode);
    EXPECT_EQ(::chown(path.c_str(), owner.value_or(uid_), 100), 0);
    return hash;
  }

  // A null `uid` means the test user's uid. Any other JSON value, including text, negatives or
  // numbers beyond 32 bits, is passed through as given so the parser's refusals can be tested.
  nlohmann::json configuration(const std::string& hash, nlohmann::json uid = nullptr) const {
    return {{"rulePackageHash", hash}, {"clientUID", uid.is_null() ? nlohmann::json(uid_) : uid}};
  }

  static Scratch* scratch_;
  static TestUser* user_;
  uid_t uid_ = 0;
  std::unique_ptr<RuleStore> store_;
};
Scratch* RulePackSelection::scratch_ = nullptr;
TestUser* RulePackSelection::user_ = nullptr;

// The copy must live in the store's own rules directory, owned by root with mode 0600. The user's
// file has mode 0666, which selection accepts.
TEST_F(RulePackSelection, VerifiedUserPackReachesTheEngineAsARootOwnedCopy) {
  const Bytes pack = pack_of(4096, 3);
  const std::string hash = place(pack, std::nullopt, 0666);  // the user's own mode bits are not examined
  const std::string path = store_->select(read_configuration(configuration(hash)).configuration, "/installed.qvr");
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(store_->rules_directory()));
  EXPECT_EQ(path.find(scratch_->root().string() + "/home"), std::string::npos) << "never the user's path";
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(path), pack);
  // Selecting again (the start after its check) gives the same verified copy.
  EXPECT_EQ(store_->select(read_configuration(configuration(hash)).configuration, "/installed.qvr"), path);
  EXPECT_EQ(read_file(path), pack);
}

// A missing, empty, null, numeric or array hash all select the installed path exactly as it was
// passed in.
TEST_F(RulePackSelection, InstalledPackWhenNoUserPackIsNamed) {
  const nlohmann::json cases[] = {
      nlohmann::json::object(),
      {{"rulePackageHash", ""}},
      {{"rulePackageHash", nullptr}},
      {{"rulePackageHash", 5}},
      {{"rulePackageHash", nlohmann::json::array()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dump());
    EXPECT_EQ(store_->select(read_configuration(c).configuration, "/installed.qvr"), "/installed.qvr");
  }
}

// Each refusal throws instead of quietly returning the installed pack. The fixtures are a valid
// pack, a 40-byte pack, a pack owned by another uid, a name whose content hashes differently, a
// symbolic link and a directory.
TEST_F(RulePackSelection, RefusalsNeverFallBack) {
  const Bytes pack = pack_of(2000, 9);
  const std::string hash = place(pack);
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string unknown = sha256_hex(pack_of(2000, 10));
  const Bytes small = pack_of(40, 11);
  const std::string small_hash = place(small);
  const Bytes foreign = pack_of(3000, 12);
  const std::string foreign_hash = place(foreign, uid_ - 1);  // e.g. 999 against 1000
  const Bytes wrong_content = pack_of(2000, 13);
  const std::string claimed = sha256_hex(pack_of(2000, 14));
  write_file(pack_directory() / (claimed + ".qvr"), wrong_content);
  ASSERT_EQ(::chown((pack_directory() / (claimed + ".qvr")).c_str(), uid_, 100), 0);
  const std::string linked = sha256_hex(pack_of(2000, 15));
  fs::create_symlink(pack_directory() / (hash + ".qvr"), pack_directory() / (linked + ".qvr"));
  const std::string directory_hash = sha256_hex(pack_of(2000, 16));
  fs::create_directories(pack_directory() / (directory_hash + ".qvr"));
  ::chown((pack_directory() / (directory_hash + ".qvr")).c_str(), uid_, 100);

  struct Case {
    const char* name;
    nlohmann::json configuration;
    std::string failure;
  };
  // Malformed hashes and client uids share one message. A missing pack and a link share a second,
  // bad file properties a third, and a content mismatch a fourth. 4294967296 + 1000 checks that a
  // uid wrapping to 1000 in 32 bits is refused.
  const Case cases[] = {
      {"upper-case hex", configuration(upper), "规则包归属无效"},
      {"63 digits", configuration(hash.substr(1)), "规则包归属无效"},
      {"65 digits", configuration(hash + "0"), "规则包归属无效"},
      {"not hex", configuration(std::string(64, 'g')), "规则包归属无效"},
      {"client uid 499", configuration(hash, 499), "规则包归属无效"},
      {"client uid 0", configuration(hash, 0), "规则包归属无效"},
      {"client uid negative", configuration(hash, -1000), "规则包归属无效"},
      {"client uid beyond 32 bits", configuration(hash, 4294967296ull + 1000), "规则包归属无效"},
      {"client uid as text", configuration(hash, "1000"), "规则包归属无效"},
      {"client uid without a passwd entry", configuration(hash, 3999999999u), "规则包归属无效"},
      {"missing pack", configuration(unknown), "已下载的规则包不可用，请更新规则后重试"},
      {"symbolic link", configuration(linked), "已下载的规则包不可用，请更新规则后重试"},
      {"40 bytes", configuration(small_hash), "规则包文件校验失败"},
      {"owned by another user", configuration(foreign_hash), "规则包文件校验失败"},
      {"a directory", configuration(directory_hash), "规则包文件校验失败"},
      {"content differs from its name", configuration(claimed), "规则包哈希不一致"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of([&] { store_->select(read_configuration(c.configuration).configuration, "/installed.qvr"); }), c.failure);
  }
  // The valid pack still passes after all refusals, so those refusals come from each case and not
  // from a broken fixture.
  EXPECT_EQ(failure_of([&] { store_->select(read_configuration(configuration(hash)).configuration, "/installed.qvr"); }), "");
}

// after_user_pack_checked runs between the check and the copy. Renaming a new file over the name
// swaps the directory entry, yet the copy still holds the checked bytes while the user's path now
// holds `other`.
TEST_F(RulePackSelection, PackReplacedAfterItsCheckStillGivesTheVerifiedBytes) {
  const Bytes pack = pack_of(8192, 21);
  const std::string hash = place(pack);
  const Bytes other = pack_of(8192, 22);
  bool replaced = false;
  store_->after_user_pack_checked = [&](const std::string& path) {
    // Another file takes the name between the check and the copy.
    const fs::path swap = fs::path(path).parent_path() / "swap.tmp";
    write_file(swap, other);
    ::chown(swap.c_str(), uid_, 100);
    fs::rename(swap, path);
    replaced = true;
  };
  const std::string copy = store_->select(read_configuration(configuration(hash)).configuration, "/installed.qvr");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(read_file(copy), pack);
  EXPECT_EQ(read_file(pack_directory() / (hash + ".qvr")), other);

  // An in-place rewrite after the check is caught by the hash of what was read.
  store_->after_user_pack_checked = [&](const std::string& path) {
    // This writes into the same inode in place, so the bytes read after the check no longer match
    // the name.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(100);
    f.put('\x55');
  };
  const std::string hash2 = place(pack_of(8192, 23));
  EXPECT_EQ(failure_of([&] { store_->select(read_configuration(configuration(hash2)).configuration, "/installed.qvr"); }), "规则包哈希不一致");
}

// Nothing the user names can make the daemon wait: a FIFO (or any file that
// is not a regular one) is refused without being opened for reading.
TEST_F(RulePackSelection, FifoOrDeviceNamedAsThePackIsRefusedAtOnce) {
  // select runs on another thread with a 20-second bound, so a blocking open shows up as a test
  // failure rather than a hang.
  const std::string hash = sha256_hex(pack_of(2000, 31));
  const fs::path fifo = pack_directory() / (hash + ".qvr");
  fs::create_directories(pack_directory());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::chown(fifo.c_str(), uid_, 100), 0);
  auto selection = std::async(std::launch::async, [&] {
    return failure_of([&] { store_->select(read_configuration(configuration(hash)).configuration, "/installed.qvr"); });
  });
  if (selection.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "select waited on the FIFO";
    // A writer lets the blocked open go on, so the test can end.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  EXPECT_EQ(selection.get(), "规则包文件校验失败");
}

// Where the user cannot go himself, the daemon finds nothing either: a pack
// in a directory only root may search is reported as missing, exactly as a
// pack that is not there, so the answer tells the user nothing.
TEST_F(RulePackSelection, PackWhereTheUserCannotLookIsNeverFound) {
  // The pack lies in a root-owned 0700 directory that the user's pack directory links to. A
  // present pack and an absent one must give the same message.
  const fs::path hidden = scratch_->root() / "root-only";
  fs::create_directories(hidden);
  ASSERT_EQ(::chmod(hidden.c_str(), 0700), 0);
  const Bytes pack = pack_of(3000, 41);
  const std::string present = sha256_hex(pack);
  write_file(hidden / (present + ".qvr"), pack);
  ASSERT_EQ(::chown((hidden / (present + ".qvr")).c_str(), uid_, 100), 0);
  const std::string absent = sha256_hex(pack_of(3000, 42));
  // The user points his pack directory there.
  fs::create_directories(pack_directory().parent_path());
  fs::create_directory_symlink(hidden, pack_directory());
  struct Case {
    const char* name;
    std::string hash;
  };
  const Case cases[] = {{"a pack that is there", present}, {"a pack that is not", absent}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of([&] { store_->select(read_configuration(configuration(c.hash)).configuration, "/installed.qvr"); }),
              "已下载的规则包不可用，请更新规则后重试");
  }
  // Once the user may search it, the same pack is found (and checked).
  ASSERT_EQ(::chown(hidden.c_str(), uid_, 100), 0);
  EXPECT_EQ(failure_of([&] { store_->select(read_configuration(configuration(present)).configuration, "/installed.qvr"); }), "");
  fs::remove(pack_directory());
}

// keep_only("") first clears copies left by earlier tests in the shared prefix. Each select makes
// a new copy and records it as last_copy. keep_only then removes every copy but the one named, and
// never the installed pack.
TEST_F(RulePackSelection, OnlyTheCopyInUseStays) {
  store_->keep_only("");  // what the suite's other cases left
  const std::string installed = store_->install(pack_of(500, 51), 0);
  std::vector<std::string> copies;
  for (std::uint8_t seed = 52; seed < 55; ++seed) {
    copies.push_back(store_->select(read_configuration(configuration(place(pack_of(2000, seed)))).configuration, installed));
    EXPECT_EQ(store_->last_copy(), copies.back());
  }
  const auto names = [&] {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(store_->rules_directory())) found.insert(entry.path().string());
    return found;
  };
  EXPECT_EQ(names(), (std::set<std::string>{installed, copies[0], copies[1], copies[2]}));
  store_->keep_only(copies[1]);
  EXPECT_EQ(names(), (std::set<std::string>{installed, copies[1]}));
  store_->keep_only("");
  EXPECT_EQ(names(), (std::set<std::string>{installed}));
  // Choosing the installed pack leaves no copy to keep.
  EXPECT_EQ(store_->select(read_configuration(nlohmann::json::object()).configuration, installed), installed);
  EXPECT_EQ(store_->last_copy(), "");
}

}  // namespace
}  // namespace qv::helper::rules
