// The quit hold: the exit gate in process, and the quit question road in a
// real process (the probe) that gets SIGTERM, SIGINT and SIGHUP.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <atomic>
#include <thread>

#include "app/backend/daemon/quit_hold.h"
#include "app/backend/daemon/tests/channel_fixture.h"
#include "app/backend/daemon/tunnel_stop.h"
#include "app/backend/tasks/awaiting.h"

namespace qv::app::daemon {
namespace {

using json = nlohmann::json;
using testing::ChannelFixture;
using testing::TestDaemon;

// Stands in for the application and records what the quit hold asks of it instead of acting on it.
// The fields are atomic so the test thread can poll them while another thread writes them.
class RecordingApp : public AppHandle {
 public:
  // Keeps the last exit code and counts the calls, so a test can tell a single exit from a doubled
  // one.
  void request_exit(int code) override {
    exit_code = code;
    ++exits;
  }
  void show_main_window() override { ++shown; }
  std::atomic<int> exits{0};
  // -1 means the application was never asked to exit, since every code these tests expect is 0.
  std::atomic<int> exit_code{-1};
  std::atomic<int> shown{0};
};

// Checks the condition every 50 ms for up to 600 tries, about 30 seconds in all. Returns false if
// the condition never held.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 600; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Daemon script that leaves every "stop" unanswered (nullopt), so the test can answer it later by
// its request id. Anything else gets an empty reply at once.
std::optional<std::string> hold_stops(const json& request, uint64_t) {
  if (request.value("action", "") == "stop") return std::nullopt;
  return TestDaemon::reply({});
}

TEST(ExitGate, HoldsEveryExitUntilOneStopSucceeded) {
  ChannelFixture f(hold_stops);
  // Clears the global quit-hold state, exit_gate included, so an earlier test cannot leak into
  // this one. The reset at the end does the same for the next test.
  reset_quit_hold_for_tests();
  RecordingApp app;
  EXPECT_FALSE(exit_requested(app));
  // The first held exit must have sent exactly one stop to the daemon.
  ASSERT_TRUE(f.daemon.wait_for("stop", 1));
  EXPECT_FALSE(exit_requested(app));  // a stop runs: held, no second stop
  EXPECT_EQ(exit_gate.load(), 1);
  // Answering the pending stop with a plain reply is what releases the hold.
  f.daemon.answer(f.daemon.requests()[0].first, TestDaemon::reply({}));
  ASSERT_TRUE(eventually([&] { return app.exits.load() == 1; }));
  EXPECT_EQ(app.exit_code.load(), 0);
  // Gate 2 means the stop was confirmed, so later exit requests are let through rather than held.
  EXPECT_EQ(exit_gate.load(), 2);
  EXPECT_TRUE(exit_requested(app));  // the application's own exit passes
  EXPECT_EQ(f.daemon.actions(), std::vector<std::string>{"stop"});
  reset_quit_hold_for_tests();
}

TEST(QuitHandler, IsInstalledOnceAndOnlyFromTheGuiThread) {
  reset_quit_hold_for_tests();
  RecordingApp app;
  // Nothing owns the default main context here, so this is no GUI thread.
  ASSERT_FALSE(g_main_context_is_owner(g_main_context_default()));
  // The first call fails because no thread owns the default context. The second still reports the
  // handler as already installed, so the failed attempt counts as the one installation.
  EXPECT_EQ(install_quit_handler(app).message(), "Could not install the macOS VPN exit handler");
  EXPECT_EQ(install_quit_handler(app).message(), "VPN exit handler was already installed");
  reset_quit_hold_for_tests();
}

TEST(ExitGate, AFailedStopIsReportedAndTheNextExitTriesAgain) {
  std::atomic<int> stops{0};
  ChannelFixture f([&stops](const json& request, uint64_t) {
    // `++stops == 1` makes only the first stop fail. Every later stop gets a success reply.
    if (request.value("action", "") == "stop" && ++stops == 1) {
      return TestDaemon::reply({{"ok", false}, {"error", "无法停止"}});
    }
    return TestDaemon::reply({});
  });
  reset_quit_hold_for_tests();
  RecordingApp app;
  EXPECT_FALSE(exit_requested(app));
  // After the failed stop the main window is shown and the gate drops back to 0. The hold is then
  // open for a new attempt instead of staying held.
  ASSERT_TRUE(eventually([&] { return app.shown.load() == 1 && exit_gate.load() == 0; }));
  EXPECT_EQ(app.exits.load(), 0);
  // The daemon's error text appears in the client log, unchanged, after a fixed prefix.
  EXPECT_NE(f.client_log().find("app exit VPN cleanup unconfirmed: 无法停止\n"), std::string::npos);
  // This second exit starts a fresh stop, which succeeds and leads to exit 0.
  EXPECT_FALSE(exit_requested(app));
  ASSERT_TRUE(eventually([&] { return app.exits.load() == 1; }));
  // Two stops in total, one per held exit.
  EXPECT_EQ(stops.load(), 2);
  reset_quit_hold_for_tests();
}

TEST(TunnelStopper, SignOutStopsThroughTheChannel) {
  ChannelFixture f([](const json& request, uint64_t) {
    if (request.value("action", "") == "stop") return TestDaemon::reply({{"ok", false}, {"error", "停止失败"}});
    return TestDaemon::reply({});
  });
  auto stopper = tunnel_stopper();
  // block_on runs the coroutine to completion on this thread. The coroutine turns the result into
  // "stopped" or the error message, so the daemon's error text should come back unchanged.
  const std::string failure = block_on([](std::shared_ptr<TunnelStopper> s) -> boost::asio::awaitable<std::string> {
    auto stopped = co_await s->stop();
    co_return stopped.ok() ? std::string("stopped") : stopped.message();
  }(stopper));
  EXPECT_EQ(failure, "停止失败");
  ASSERT_EQ(f.daemon.requests().size(), 1u);
  EXPECT_EQ(f.daemon.requests()[0].second["action"], "stop");
  // The stop carries an intent field; its value is not checked here.
  EXPECT_TRUE(f.daemon.requests()[0].second.contains("intent"));
}

// ---- the probe process ----------------------------------------------------------

class Probe {
 public:
  // Forks and execs the quit probe, passing the fixture's socket, installed-marker path and home
  // through the environment. The child's stdout goes into a pipe the parent reads. If pipe2 fails,
  // pid_ and out_ stay -1.
  Probe(const std::string& socket, const std::string& installed, const std::string& home) {
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the exec'd program. The dup2 copy on fd 1 does not
    // carry the flag, so only stdout survives the exec.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    // In the child, a failed execl ends with _exit(127), which skips the atexit handlers and stdio
    // flushing inherited from the test process.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::setenv("QV_PROBE_SOCKET", socket.c_str(), 1);
      ::setenv("QV_PROBE_INSTALLED", installed.c_str(), 1);
      ::setenv("QV_PROBE_HOME", home.c_str(), 1);
      ::execl(QV_QUIT_PROBE, QV_QUIT_PROBE, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // Because the parent's write end is closed, reads reach end of file once the probe exits.
    out_ = out[0];
  }
  // Kills and reaps any probe that wait() never saw exit, so no child outlives its test.
  ~Probe() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // Waits (bounded) for `word` on the probe's output.
  bool saw(const std::string& word) {
    // Waits up to 100 ms per round for input, for at most 600 rounds, and stops early once `word`
    // appears. Output accumulates across calls, so a word seen by an earlier call still counts.
    for (int i = 0; i < 600 && output_.find(word) == std::string::npos; ++i) {
      pollfd ready{out_, POLLIN, 0};
      if (::poll(&ready, 1, 100) > 0) {
        char buffer[256];
        ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n > 0) output_.append(buffer, static_cast<std::size_t>(n));
      }
    }
    return output_.find(word) != std::string::npos;
  }
  void signal(int number) const { ::kill(pid_, number); }
  // Polls waitpid without blocking every 50 ms until `bound` passes. It returns nullopt while the
  // probe still runs, which the tests use to show the probe stayed alive.
  std::optional<int> wait(std::chrono::seconds bound) {
    for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // A normal exit gives its exit status. Death by a signal becomes 128 plus the signal
        // number, e.g. SIGKILL gives 137, so it can never be mistaken for 0.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  // Set once the child is reaped, so the destructor does not kill or wait on a process id that may
  // already be reused.
  std::optional<int> status_;
};

TEST(QuitQuestion, SignalWhileConnectedWaitsForTheConfirmedStopThenExitsZero) {
  ChannelFixture f(hold_stops);
  Probe probe(f.daemon.socket_path(), f.scratch.file("installed"), f.home.path());
  // "ready" is printed only after the quit handler was installed on the main loop, so every signal
  // sent after this reaches the hold.
  ASSERT_TRUE(probe.saw("ready"));
  probe.signal(SIGTERM);
  ASSERT_TRUE(f.daemon.wait_for("stop", 1));
  // Further questions while one is pending are held, not doubled.
  probe.signal(SIGHUP);
  probe.signal(SIGINT);
  // Within a second the probe has not exited, and no second stop was sent.
  EXPECT_FALSE(probe.wait(std::chrono::seconds(1)).has_value());
  EXPECT_EQ(f.daemon.actions(), std::vector<std::string>{"stop"});
  f.daemon.answer(f.daemon.requests()[0].first, TestDaemon::reply({}));
  EXPECT_EQ(probe.wait(std::chrono::seconds(30)), std::optional<int>(0));
  EXPECT_EQ(f.daemon.actions(), std::vector<std::string>{"stop"});
}

TEST(QuitQuestion, WhileDisconnectedTheQuitIsAnsweredAtOnce) {
  // Without the installed helper, the quit is allowed without asking the daemon anything.
  ChannelFixture f(hold_stops, /*installed=*/false);
  Probe probe(f.daemon.socket_path(), f.scratch.file("installed"), f.home.path());
  ASSERT_TRUE(probe.saw("ready"));
  probe.signal(SIGINT);
  EXPECT_EQ(probe.wait(std::chrono::seconds(30)), std::optional<int>(0));
  EXPECT_TRUE(f.daemon.requests().empty());
}

TEST(QuitQuestion, AFailedStopKeepsTheApplicationRunningAndAskingAgainRetries) {
  std::atomic<int> stops{0};
  ChannelFixture f([&stops](const json& request, uint64_t) {
    if (request.value("action", "") == "stop" && ++stops == 1) {
      return TestDaemon::reply({{"ok", false}, {"error", "无法停止"}});
    }
    return TestDaemon::reply({});
  });
  Probe probe(f.daemon.socket_path(), f.scratch.file("installed"), f.home.path());
  ASSERT_TRUE(probe.saw("ready"));
  probe.signal(SIGTERM);
  // "window shown" comes from show_main_window: the failed stop brought the window up, and the
  // probe keeps running.
  ASSERT_TRUE(probe.saw("window shown"));
  EXPECT_FALSE(probe.wait(std::chrono::seconds(1)).has_value());
  // A second question retries the stop; it succeeds and the probe exits 0 after two stops in
  // total.
  probe.signal(SIGTERM);
  EXPECT_EQ(probe.wait(std::chrono::seconds(30)), std::optional<int>(0));
  EXPECT_EQ(stops.load(), 2);
}

}  // namespace
}  // namespace qv::app::daemon
