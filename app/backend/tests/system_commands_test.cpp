// Opening links and copying text with the real desktop tools: xdg-open with a
// recorder as the browser, xclip against a private Xvfb display.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/backend/system/system_commands.h"

// Passed to posix_spawn so that Xvfb gets this test's environment.
extern char** environ;

namespace qv::app::system {
namespace {

namespace fs = std::filesystem;

// std::get throws if the result holds another alternative, and that fails the test instead of
// letting it compare wrong text.
std::string answer(const CommandResult& r) { return std::get<BridgeResponse>(r).to_json(); }

// The expected replies are serialised with the same to_json, so the tests compare exact strings.
std::string failure(const std::string& message) {
  return BridgeResponse::fail(message).to_json();
}

std::string success(const std::string& message) {
  BridgeResponse r;
  r.ok = true;
  r.message = message;
  return r.to_json();
}

// If the file is missing the read yields an empty string, so a browser that never ran shows up as
// a mismatch.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-system-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

using OpenExternalUrl = ScratchDir;

TEST_F(OpenExternalUrl, LaunchesTheBrowserWithTheNormalisedUrl) {
  const fs::path out = dir_ / "opened";
  const fs::path recorder = dir_ / "browser";
  // Records the argument count and then each argument on its own line. Writing to .tmp and then
  // renaming means the waiting loop never sees a half-written file.
  std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " << out << ".tmp && mv " << out << ".tmp "
                          << out << "\n";
  fs::permissions(recorder, fs::perms::owner_all);
  setenv("BROWSER", recorder.c_str(), 1);
  // Clears the variables a desktop session sets, so xdg-open does not pass the link to a desktop's
  // own opener.
  for (auto v : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"}) unsetenv(v);

  struct Case {
    const char* url;
    const char* opened;
  };
  // The first case expects surrounding whitespace trimmed, the scheme lowercased and $(id) passed
  // through literally. The second expects "/" appended to an empty path. The leading "1" means
  // exactly one argument reached the browser.
  const Case cases[] = {
      {"  HTTPS://example.com/pay?id=1&x=$(id)#top \n", "https://example.com/pay?id=1&x=$(id)#top"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    fs::remove(out);
    EXPECT_EQ(answer(open_external_url(c.url)), success("已打开浏览器"));
    // The browser starts after the call returns, so this polls for up to 600 × 50 ms = 30 s.
    for (int i = 0; i < 600 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read_file(out), std::string("1\n") + c.opened + "\n");
  }
}

// The browser a link starts may outlive the application by hours: it gets
// the standard descriptors and nothing else the application holds, such as
// the lock an update script handed it.
TEST_F(OpenExternalUrl, TheBrowserGetsNoDescriptorOfTheApplication) {
  // A descriptor number above 0–2, so only a non-standard descriptor is tested. Neither open nor
  // dup2 sets close-on-exec on it.
  constexpr int kHeld = 57;
  const int lock = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);  // inherited, as the script's lock is
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::dup2(lock, kHeld), kHeld);
  ::close(lock);
  const fs::path out = dir_ / "descriptors";
  const fs::path recorder = dir_ / "browser";
  // $$ is the script's own process, so this checks what the browser itself inherited.
  std::ofstream(recorder) << "#!/bin/sh\nif [ -e /proc/$$/fd/" << kHeld << " ]; then r=held; else r=free; fi\n"
                          << "echo $r > " << out << ".tmp && mv " << out << ".tmp " << out << "\n";
  fs::permissions(recorder, fs::perms::owner_all);
  setenv("BROWSER", recorder.c_str(), 1);
  for (auto v : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"}) unsetenv(v);
  EXPECT_EQ(answer(open_external_url("https://example.com/")), success("已打开浏览器"));
  for (int i = 0; i < 600 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::close(kHeld);
  EXPECT_EQ(read_file(out), "free\n");
}

TEST(OpenExternalUrlRefusals, OnlyHttpAndHttps) {
  for (auto url : {"file:///etc/passwd", "javascript:alert(1)", "mailto:a@example.com", "ftp://example.com/x",
                   "not a url", "", "   ", "//example.com/x", "example.com"}) {
    EXPECT_EQ(answer(open_external_url(url)), failure("链接无效，仅允许打开 HTTP/HTTPS 地址")) << url;
  }
}

TEST_F(OpenExternalUrl, MissingOpenerIsReported) {
  // PATH becomes only the empty scratch directory, so the opener cannot be found; it is restored
  // before any assertion runs.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", dir_.c_str(), 1);
  const auto r = answer(open_external_url("https://example.com"));
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(r, failure("无法打开浏览器：No such file or directory"));
}

// A private X display for the clipboard round trip.
class Clipboard : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    // If the test is skipped, TearDown still runs, but xvfb_ stays -1 and no kill is sent.
    if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/xclip", X_OK) != 0) {
      GTEST_SKIP() << "Xvfb or xclip is not installed";
    }
    int fds[2];
    // Both pipe ends are close-on-exec; only the dup2 copy on descriptor 3 survives the exec into
    // Xvfb.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // -displayfd makes Xvfb choose a free display and write its number, followed by a newline, to
    // descriptor 3.
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24", nullptr};
    ASSERT_EQ(posix_spawn(&xvfb_, "/usr/bin/Xvfb", &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // With our write end closed, an Xvfb that dies early gives EOF, an empty number, and a failed
    // assertion.
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty());
    setenv("DISPLAY", (":" + number).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      int status;
      waitpid(xvfb_, &status, 0);
    }
    ScratchDir::TearDown();
  }
  std::string paste() {
    const fs::path out = dir_ / "pasted";
    const std::string cmd = "xclip -o -selection clipboard > " + out.string();
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_file(out);
  }
  pid_t xvfb_ = -1;
};

TEST_F(Clipboard, RoundTripsTheExactText) {
  // The first text checks quotes, $(...) and a trailing newline arrive unchanged. The single space
  // checks that text which is only whitespace is still copied.
  for (std::string text : {"已复制 text with 'quotes' and $(no shell)\n", " "}) {
    EXPECT_EQ(answer(copy_to_clipboard(text)), success("已复制"));
    EXPECT_EQ(paste(), text);
  }
}

TEST_F(Clipboard, Refusals) {
  EXPECT_EQ(answer(copy_to_clipboard("")), failure("复制内容为空"));
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", dir_.c_str(), 1);
  const auto missing = answer(copy_to_clipboard("x"));
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(missing, failure("无法访问剪贴板：No such file or directory"));
  setenv("DISPLAY", ":4242", 1);  // nothing there: xclip fails
  // It may end before or after taking the text: a broken pipe or its exit status.
  const auto failed = answer(copy_to_clipboard("x"));
  EXPECT_TRUE(failed == failure("剪贴板工具退出异常：exit status: 1") ||
              failed == failure("写入剪贴板失败：Broken pipe"))
      << failed;
}

}  // namespace
}  // namespace qv::app::system
