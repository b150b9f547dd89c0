// The `quorvelin` executable as a user runs it: a throw-away user's desktop
// session (Xvfb, session bus, gnome-keyring). Close hides the window, the tray
// item's Activate shows it, a second launch shows the first instance's window
// and exits, "Quit" (Ctrl+Q, or the application's quit action on the bus)
// ends it, --background starts hidden, and the session token is restored
// from the keyring before the window exists.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "gui_session.h"
#include "user_session.h"
#include "x11_probe.h"

namespace qv::shell {
namespace {

using testing::UserSession;

bool wait_for(const std::function<bool()> &condition, int timeout_ms = 120000) {
  for (int waited = 0; waited <= timeout_ms; waited += 50) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class ShellProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
    session_ = std::make_unique<UserSession>();
  }

  pid_t launch(const std::vector<std::string> &extra = {}) {
    if (app_path_.empty()) app_path_ = session_->stage_executable(QV_QUORVELIN_EXE);
    std::vector<std::string> args = {app_path_};
    args.insert(args.end(), extra.begin(), extra.end());
    return session_->spawn(args, session_->home() + "/run/quorvelin.log");
  }

  testing::WindowInfo window_of(pid_t pid) {
    setenv("DISPLAY", session_->display().c_str(), 1);
    return testing::find_window("Quorvelin", pid);
  }

  // Gives up at once when the application has ended: its window won't come.
  bool wait_viewable(pid_t pid, bool viewable) {
    bool ended = false;
    const bool seen = wait_for([&] {
      auto w = window_of(pid);
      if (w.id != 0 && w.viewable == viewable) return true;
      siginfo_t info{};
      ended = waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
      return ended;
    });
    return seen && !ended;
  }

  int activate_tray(pid_t pid) {
    std::string out;
    return session_->run({"gdbus", "call", "--session", "--dest",
                          "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1", "--object-path",
                          "/StatusNotifierItem", "--method", "org.kde.StatusNotifierItem.Activate", "0", "0"},
                         &out);
  }

  std::unique_ptr<UserSession> session_;
  std::string app_path_;
};

TEST_F(ShellProcessTest, CloseHidesTrayShowsSecondLaunchShowsAndExits) {
  pid_t app = launch();
  ASSERT_TRUE(wait_viewable(app, true)) << testing::read_text(session_->home() + "/run/quorvelin.log");
  auto window = window_of(app);
  EXPECT_EQ(window.width, 420);
  EXPECT_EQ(window.height, 792);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // let the page paint
  std::string shot = testing::GuiSession::artifact_dir() + "/quorvelin-window.png";
  EXPECT_TRUE(testing::capture_window_png(window.id, shot));

  // A close request hides; the process and its tray item stay.
  ASSERT_TRUE(testing::send_close_request(window.id));
  ASSERT_TRUE(wait_viewable(app, false));
  EXPECT_EQ(UserSession::wait_exit(app, 500), -1) << "closing must not end the application";

  // The tray item's Activate (a left click in the tray host) shows it again.
  EXPECT_EQ(activate_tray(app), 0);
  EXPECT_TRUE(wait_viewable(app, true));
  std::string out;
  session_->run({"gdbus", "call", "--session", "--dest", "org.kde.StatusNotifierItem-" + std::to_string(app) + "-1",
                 "--object-path", "/StatusNotifierItem", "--method", "org.freedesktop.DBus.Properties.GetAll",
                 "org.kde.StatusNotifierItem"},
                &out);
  EXPECT_NE(out.find("'ToolTip': <('quorvelin-tray-symbolic', @a(iiay) [], 'Quorvelin', '')>"), std::string::npos) << out;
  EXPECT_NE(out.find("'Title': <''>"), std::string::npos) << out;
  EXPECT_NE(out.find("'ItemIsMenu': <false>"), std::string::npos) << out;

  // Hidden again, a second launch brings the first instance's window back and ends.
  ASSERT_TRUE(testing::send_close_request(window_of(app).id));
  ASSERT_TRUE(wait_viewable(app, false));
  pid_t second = launch();
  EXPECT_EQ(UserSession::wait_exit(second, 120000), 0);
  EXPECT_TRUE(wait_viewable(app, true));
  EXPECT_EQ(window_of(second).id, 0ul) << "the second launch must not open a window of its own";

  // A second launch at login (--background) leaves the window as it is.
  ASSERT_TRUE(testing::send_close_request(window_of(app).id));
  ASSERT_TRUE(wait_viewable(app, false));
  pid_t at_login = launch({"--background"});
  EXPECT_EQ(UserSession::wait_exit(at_login, 120000), 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(window_of(app).viewable);

  kill(app, SIGTERM);
  EXPECT_EQ(UserSession::wait_exit(app, 120000), 0);
}

TEST_F(ShellProcessTest, QuitFromTheWindowAndFromTheDesktopEndsTheApplication) {
  // Ctrl+Q in the window. No tunnel is up, so the held quit question is
  // answered at once.
  pid_t app = launch();
  ASSERT_TRUE(wait_viewable(app, true)) << testing::read_text(session_->home() + "/run/quorvelin.log");
  const std::string window = std::to_string(window_of(app).id);
  std::string out;
  EXPECT_EQ(session_->run({"xdotool", "windowfocus", "--sync", window, "key", "--clearmodifiers", "ctrl+q"}, &out), 0)
      << out;
  EXPECT_EQ(UserSession::wait_exit(app, 120000), 0) << testing::read_text(session_->home() + "/run/quorvelin.log");

  // The desktop's quit: the application's "quit" action over the session bus,
  // here with the window closed to the tray.
  app = launch();
  ASSERT_TRUE(wait_viewable(app, true));
  ASSERT_TRUE(testing::send_close_request(window_of(app).id));
  ASSERT_TRUE(wait_viewable(app, false));
  EXPECT_EQ(session_->run({"gdbus", "call", "--session", "--dest", "com.halvoran.cloud.macos", "--object-path",
                           "/com/halvoran/cloud/macos", "--method", "org.gtk.Actions.Activate", "quit", "[]", "{}"},
                          &out),
            0)
      << out;
  EXPECT_EQ(UserSession::wait_exit(app, 120000), 0);
}

TEST_F(ShellProcessTest, BackgroundStartKeepsTheWindowHidden) {
  pid_t app = launch({"--background"});
  ASSERT_TRUE(wait_for([&] { return window_of(app).id != 0; }))
      << testing::read_text(session_->home() + "/run/quorvelin.log");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(window_of(app).viewable);
  // Started at login: the output goes to the two autostart logs.
  EXPECT_TRUE(std::filesystem::exists(session_->support_dir() + "/autostart.out.log"));
  EXPECT_TRUE(std::filesystem::exists(session_->support_dir() + "/autostart.err.log"));
  EXPECT_EQ(activate_tray(app), 0);
  EXPECT_TRUE(wait_viewable(app, true));
  UserSession::stop(app);
}

TEST_F(ShellProcessTest, SessionTokenIsRestoredFromTheKeyringBeforeTheWindowOpens) {
  struct Case {
    const char *name;
    const char *keyring_token;  // null: keyring empty
    const char *file_token;
    const char *expected_keyring;
  } cases[] = {
      {"plaintext token moves into the keyring", nullptr, "file-token-1", "file-token-1"},
      {"keyring token wins over the file", "kept-token-2", "file-token-2", "kept-token-2"},
      {"blank file token stores nothing", nullptr, "   ", "<none>"},
  };
  const std::string support = session_->support_dir();
  const std::string token_tool = session_->stage_executable(QV_TOKEN_TOOL_EXE);
  // The keyring answers once its login collection is unlocked; on a busy
  // machine that can take a while after the daemon appears on the bus.
  std::string out;
  ASSERT_TRUE(wait_for([&] { return session_->run({token_tool, "read"}, &out) == 0; })) << out;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.keyring_token) {
      ASSERT_EQ(session_->run({token_tool, "write", c.keyring_token}, &out), 0) << out;
    } else {
      ASSERT_EQ(session_->run({token_tool, "clear"}, &out), 0) << out;
    }
    nlohmann::ordered_json file = {{"email", "user@example.com"}, {"session_token", c.file_token},
                                   {"selected_line_id", "line-9"}, {"country_preference", " us "},
                                   {"route_mode", ""}};
    session_->write_user_file(support + "/session.json", file.dump());
    session_->write_user_file(support + "/config.json", "{\"stale\":true}");
    std::filesystem::remove(support + "/client-native.log");

    pid_t app = launch();
    ASSERT_TRUE(wait_viewable(app, true)) << testing::read_text(session_->home() + "/run/quorvelin.log");
    ASSERT_TRUE(wait_for([&] {
      return testing::read_text(support + "/client-native.log").find("event=Finished") != std::string::npos;
    }));
    UserSession::stop(app);

    ASSERT_EQ(session_->run({token_tool, "read"}, &out), 0) << out;
    EXPECT_EQ(out, c.expected_keyring) << testing::read_text(session_->home() + "/run/quorvelin.log");
    auto rewritten = nlohmann::json::parse(testing::read_text(support + "/session.json"), nullptr, false);
    ASSERT_TRUE(rewritten.is_object());
    EXPECT_FALSE(rewritten.contains("session_token")) << rewritten.dump();
    EXPECT_EQ(rewritten.value("email", ""), "user@example.com");
    EXPECT_FALSE(std::filesystem::exists(support + "/config.json"));

    // The client log: the boot line first, then the page's two load events.
    std::string log = testing::read_text(support + "/client-native.log");
    auto boot = log.find("application boot");
    auto started = log.find("page load label=main event=Started url=quorvelin://app/index.html");
    auto finished = log.find("page load label=main event=Finished url=quorvelin://app/index.html");
    ASSERT_NE(boot, std::string::npos) << log;
    ASSERT_NE(started, std::string::npos) << log;
    ASSERT_NE(finished, std::string::npos) << log;
    EXPECT_LT(boot, started);
    EXPECT_LT(started, finished);
  }
}

// The web view's own data and cache directories are the user's alone, even
// where ~/.local/share and ~/.cache let others look in (as useradd and many
// desktops leave them).
TEST_F(ShellProcessTest, WebViewDataStaysPrivateUnderAnOpenDataDirectory) {
  const std::string share = session_->home() + "/.local/share";
  const std::string cache = session_->home() + "/.cache";
  session_->write_user_file(share + "/.keep", "");
  session_->write_user_file(cache + "/.keep", "");
  chmod(share.c_str(), 0755);
  chmod(cache.c_str(), 0755);
  pid_t app = launch();
  const std::string support = session_->support_dir();
  ASSERT_TRUE(wait_for([&] {
    return testing::read_text(support + "/client-native.log").find("event=Finished") != std::string::npos;
  })) << testing::read_text(session_->home() + "/run/quorvelin.log");
  std::vector<std::string> checked;
  for (const std::string &parent : {share, cache}) {
    for (const auto &entry : std::filesystem::directory_iterator(parent)) {
      if (!entry.is_directory()) continue;
      struct stat info {};
      ASSERT_EQ(lstat(entry.path().c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 077, 0u) << entry.path() << " is open to others";
      checked.push_back(entry.path().filename().string());
    }
  }
  // Besides the application's own folder, the web view's were there to check.
  EXPECT_GE(checked.size(), 3u) << nlohmann::json(checked);
  UserSession::stop(app);
}

}  // namespace
}  // namespace qv::shell
