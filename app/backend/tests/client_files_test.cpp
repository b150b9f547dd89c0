// Client files and small helpers: the support directory, the log line, the
// settings file's exact bytes and its fallbacks, system programs, text rules.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <cctype>

#include "app/backend/files/client_files.h"
#include "app/backend/files/client_settings.h"
#include "app/backend/files/process.h"
#include "app/backend/files/text.h"
#include "kit/unicode_space.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh directory under /tmp as its home, handed to set_home_directory_for_tests
// so the files under test land there. TearDown passes an empty path back before removing the whole
// tree.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-home-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    set_home_directory_for_tests(home_);
  }
  void TearDown() override {
    set_home_directory_for_tests({});
    fs::remove_all(home_);
  }
  // Built from home_ independently of the code under test, so a changed support location fails the
  // comparisons below.
  fs::path support() const { return home_ / ".local/share/HalvoMac"; }
  // Reads in binary so newlines and exact bytes compare as written. An unopened file gives an
  // empty string.
  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Creates the parent directories first, so a test can plant a plain file where the support
  // directory itself would go.
  void write(const fs::path& p, const std::string& text) const {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  fs::path home_;
};

// Masking with 0777 drops the type bits, so 0700 means only the owner can read, write and enter.
// Removing the directory and calling again shows it is made on each call, not once.
TEST_F(TempHome, SupportDirectoryIsPrivateAndMadeOnEveryCall) {
  auto dir = app_support_dir();
  ASSERT_TRUE(dir.ok()) << dir.error;
  EXPECT_EQ(dir.dir, support());
  struct stat st {};
  ASSERT_EQ(stat(support().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(support());
  EXPECT_TRUE(app_support_dir().ok());
  EXPECT_TRUE(fs::is_directory(support()));
}

// A regular file at the support path makes directory creation fail with ENOTDIR. The exact message
// is pinned, and the log call after it only has to return without throwing.
TEST_F(TempHome, FileInPlaceOfTheDirectoryIsReported) {
  write(home_ / ".local/share/HalvoMac", "not a directory");
  auto dir = app_support_dir();
  EXPECT_EQ(dir.error, "创建运行目录失败：Not a directory");
  // The log swallows it.
  append_client_log("lost line");
}

// 2026-01-02T03:04:05Z: digits where the pattern has 9, the rest literal.
bool is_stamp(std::string_view s) {
  constexpr std::string_view pattern = "9999-99-99T99:99:99Z";
  if (s.size() != pattern.size()) return false;
  // A '9' in the pattern demands an ASCII digit and any other position must match literally. The
  // cast to unsigned char keeps isdigit defined for bytes above 127.
  for (size_t i = 0; i < s.size(); ++i) {
    if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != pattern[i]) return false;
  }
  return true;
}

TEST_F(TempHome, LogLinesAreStampedAndAppended) {
  append_client_log("application boot");
  append_client_log("renderer ready");
  const std::string text = read(support() / "client-native.log");
  // Each line is a 20-character stamp and one space before its text: 2*21 + 17 + 15 = 74 bytes. So
  // the first text starts at 20 and runs 18 bytes to 38, the second stamp spans 38 to 57, and the
  // second text begins at 58.
  ASSERT_EQ(text.size(), 2 * 21 + std::string("application boot\nrenderer ready\n").size()) << text;
  EXPECT_TRUE(is_stamp(text.substr(0, 20)));
  EXPECT_EQ(text.substr(20, 18), " application boot\n");
  EXPECT_TRUE(is_stamp(text.substr(38, 20)));
  EXPECT_EQ(text.substr(58), " renderer ready\n");
  EXPECT_TRUE(is_stamp(iso_now()));
}

// Compared byte for byte: two-space indent, fixed key order, null for an unset time and no
// trailing newline.
TEST_F(TempHome, SettingsFileBytes) {
  ClientSettings s;
  ASSERT_EQ(save_client_settings(s), "");
  EXPECT_EQ(read(support() / "settings.json"),
            "{\n  \"auto_update_rules\": true,\n  \"start_on_boot\": false,\n  \"last_rules_update_at\": null\n}");
  s.auto_update_rules = false;
  s.start_on_boot = true;
  s.last_rules_update_at = "2026-01-02T03:04:05Z";
  ASSERT_EQ(save_client_settings(s), "");
  EXPECT_EQ(read(support() / "settings.json"),
            "{\n  \"auto_update_rules\": false,\n  \"start_on_boot\": true,\n"
            "  \"last_rules_update_at\": \"2026-01-02T03:04:05Z\"\n}");
  const auto back = load_client_settings();
  EXPECT_FALSE(back.auto_update_rules);
  EXPECT_TRUE(back.start_on_boot);
  EXPECT_EQ(back.last_rules_update_at, "2026-01-02T03:04:05Z");
  // No temporary file is left beside it.
  size_t files = 0;
  // Exactly one entry after two saves means neither save left another file beside settings.json.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(support())) ++files;
  EXPECT_EQ(files, 1u);
}

// Every text must give all three defaults rather than a partial read. The truncated one already
// set auto_update_rules to false before it broke off.
TEST_F(TempHome, SettingsFallBackToDefaults) {
  const char* texts[] = {
      "{\"auto_update_rules\": false, \"start_on_boot\": tr",                        // truncated
      "not json",                                                                   // not JSON
      "{\"auto_update_rules\": false, \"last_rules_update_at\": \"x\"}",            // missing boolean
      "{\"auto_update_rules\": \"false\", \"start_on_boot\": true}",                // wrong type
      "{\"auto_update_rules\": false, \"start_on_boot\": true, \"start_on_boot\": true}",  // repeated key
      "[]",
  };
  for (auto text : texts) {
    SCOPED_TRACE(text);
    write(support() / "settings.json", text);
    const auto s = load_client_settings();
    EXPECT_TRUE(s.auto_update_rules);
    EXPECT_FALSE(s.start_on_boot);
    EXPECT_FALSE(s.last_rules_update_at);
  }
  // With no file at all, loading still falls back to the defaults.
  fs::remove(support() / "settings.json");
  EXPECT_TRUE(load_client_settings().auto_update_rules);
  // Keys in another order plus an unknown one still load, so fields are read by name and extras
  // are ignored.
  write(support() / "settings.json",
        "{\"start_on_boot\": true, \"auto_update_rules\": false, \"last_rules_update_at\": null, \"x\": 1}");
  const auto s = load_client_settings();
  EXPECT_FALSE(s.auto_update_rules);
  EXPECT_TRUE(s.start_on_boot);
  EXPECT_FALSE(s.last_rules_update_at);
}

// The cases fix run_capture's text. It is trimmed standard output, or standard error when output
// is empty. A failing run gives its output if there is any, else a message naming the program. A
// kill counts as failure, and an invalid byte becomes U+FFFD.
TEST(RunCapture, Outcomes) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"/bin/sh", {"-c", "printf '  hello \\n'"}, true, "hello"},
      {"/bin/sh", {"-c", "printf 'only err' >&2"}, true, "only err"},
      {"/bin/sh", {"-c", "printf out; printf err >&2"}, true, "out"},
      {"/bin/sh", {"-c", "exit 1"}, false, "/bin/sh 返回失败"},
      {"/bin/sh", {"-c", "echo why; exit 3"}, false, "why"},
      {"/bin/sh", {"-c", "kill -9 $$"}, false, "/bin/sh 返回失败"},
      {"/bin/sh", {"-c", "printf 'a\\377b'"}, true, "a\xEF\xBF\xBD" "b"},
      {"true", {}, true, ""},
      {"/no/such/program", {}, false, "/no/such/program 执行失败：No such file or directory"},
      // Arguments are never a command line: the text reaches the program as one argument.
      {"/bin/echo", {"$(id); rm -rf /"}, true, "$(id); rm -rf /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const auto r = run_capture(c.program, c.args);
    EXPECT_EQ(r.ok, c.ok) << r.text;
    EXPECT_EQ(r.text, c.text);
  }
}

// A 300 ms limit against a 30 second sleep. The second child closes its output at once, so end of
// output comes early, yet the limit still holds until the child itself exits.
TEST(RunCapture, TimeLimitKillsTheChild) {
  const auto r = run_capture("/bin/sleep", {"30"}, std::chrono::milliseconds(300));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "/bin/sleep 执行超时");
  // A child that closes its output but keeps running is held to the same limit.
  const auto r2 = run_capture("/bin/sh", {"-c", "exec >&- 2>&-; sleep 30"}, std::chrono::milliseconds(300));
  EXPECT_FALSE(r2.ok);
  EXPECT_EQ(r2.text, "/bin/sh 执行超时");
}

// posix_spawn does no PATH search, so argv[0] must be a full path. argv is taken by value so
// data() yields the mutable char pointers it needs. Failure gives -1.
pid_t spawn_child(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  return ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), nullptr) == 0 ? pid : -1;
}

// Blocks until `pid` has ended, leaving it unreaped.
void wait_ended(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the ended child unreaped, so only reap_later does the reaping. The loop retries
  // only on EINTR.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

// WNOHANG returns 0 only while the child is still running and unreaped. Once reaped elsewhere,
// waitpid fails with -1.
bool still_ours(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

// quick has ended but is unreaped when handed over, so reap_later reaps it at once, while running
// is kept. After running is killed, handing over one more child must also reap the earlier one,
// with no thread waiting in between.
TEST(ReapLater, HandedOverChildrenAreReapedOnceEndedWithoutAThread) {
  const pid_t running = spawn_child({"/bin/sleep", "30"});
  const pid_t quick = spawn_child({"/bin/true"});
  ASSERT_GT(running, 0);
  ASSERT_GT(quick, 0);
  wait_ended(quick);
  reap_later(running);
  reap_later(quick);
  EXPECT_EQ(::waitpid(quick, nullptr, WNOHANG), -1) << "an ended child is reaped when handed over";
  EXPECT_TRUE(still_ours(running)) << "a running child is kept";
  ::kill(running, SIGKILL);
  wait_ended(running);
  const pid_t next = spawn_child({"/bin/true"});
  ASSERT_GT(next, 0);
  wait_ended(next);
  reap_later(next);  // every hand-over looks at the earlier ones again
  EXPECT_EQ(::waitpid(running, nullptr, WNOHANG), -1);
  EXPECT_EQ(::waitpid(next, nullptr, WNOHANG), -1);
}

// Strings are trimmed, may carry a leading plus and must be all digits within int64. Zero,
// negatives, fractions, a number stored as a float even when whole, a value one past INT64_MAX,
// booleans, null and a null pointer all give nullopt.
TEST(TextRules, ParsePositiveI64) {
  using nlohmann::json;
  struct Case {
    json value;
    std::optional<int64_t> expected;
  };
  const Case cases[] = {
      {json(" +42 "), 42},
      {json("0"), std::nullopt},
      {json("-5"), std::nullopt},
      {json("4.2"), std::nullopt},
      {json("+"), std::nullopt},
      {json(""), std::nullopt},
      {json("12a"), std::nullopt},
      {json("9223372036854775807"), INT64_MAX},
      {json("9223372036854775808"), std::nullopt},
      {json("99999999999999999999999"), std::nullopt},
      {json("\xE3\x80\x80" "7\xC2\xA0"), 7},
      {json(3.0), std::nullopt},
      {json(7), 7},
      {json(0), std::nullopt},
      {json(-3), std::nullopt},
      {json::parse("9223372036854775808"), std::nullopt},
      {json::parse("9223372036854775807"), INT64_MAX},
      {json(true), std::nullopt},
      {json(nullptr), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_positive_i64(&c.value), c.expected) << c.value.dump();
  EXPECT_EQ(parse_positive_i64(nullptr), std::nullopt);
}

// xml_escape replaces all five markup characters and escapes the ampersand of an existing entity
// again. Trimming stops at an invalid byte, so edges that are not blanks are kept. A lead byte cut
// off at the end becomes one replacement.
TEST(TextRules, EscapeAndTrim) {
  EXPECT_EQ(xml_escape("a<b & 'c'"), "a&lt;b &amp; &apos;c&apos;");
  EXPECT_EQ(xml_escape("\"&amp;\">"), "&quot;&amp;amp;&quot;&gt;");
  EXPECT_EQ(qc::kit::trim_unicode_space("\xE3\x80\x80 a b\t\n\xE2\x80\xA8"), "a b");
  EXPECT_EQ(qc::kit::trim_unicode_space("   "), "");
  EXPECT_EQ(qc::kit::trim_unicode_space("\xFF x \xFF"), "\xFF x \xFF");
  EXPECT_EQ(utf8_lossy("ok\xC3"), "ok\xEF\xBF\xBD");
}

// Lossy decoding puts one U+FFFD for each byte that starts no well-formed
// sequence, and keeps every well-formed one as it is.
TEST(TextRules, LossyDecodingReplacesEachByteOfAMalformedSequence) {
  const std::string r = "\xEF\xBF\xBD";
  // The mixed case shows that a truncated sequence after a good character replaces only its own
  // two bytes, leaving the good character untouched.
  const struct {
    std::string bytes;
    std::string lossy;
  } cases[] = {
      {"\xC0\xAF", r + r},                    // overlong
      {"\xE0\x80\xAF", r + r + r},            // overlong
      {"\xED\xA0\x80", r + r + r},            // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},    // above U+10FFFF
      {"\xE4\xBD", r + r},                    // cut short
      {"\xE4\xBD\xA0\xE4\xBD", "\xE4\xBD\xA0" + r + r},
      {"a\xF0\x9F\x98\x80" "b", "a\xF0\x9F\x98\x80" "b"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the raw bytes in the trace, so a failing case can be told apart.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
    // Left as it is; the blanks around it go.
    EXPECT_EQ(qc::kit::trim_unicode_space(" " + c.bytes + "\xE3\x80\x80"), c.bytes);
  }
}

}  // namespace
}  // namespace qv::app
