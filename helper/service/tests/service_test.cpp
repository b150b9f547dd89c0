// The daemon's process entry and socket server as real processes: the daemon
// (with the scripted handler) runs as root on a socket in a scratch directory,
// clients run the configured application binary (or another one) as uid 1000
// through setpriv, or as root.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "helper/protocol/constants.h"
#include "helper/service/tests/daemon_process.h"

namespace qv::helper::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr uint32_t kUser = 1000;
const std::string kRefusal(kRefusalText);

std::string refusal_frame(uint64_t id) { return "frame " + std::to_string(id) + " " + kRefusal; }

// Parses "frame ID BODY" into the id and the JSON body.
std::pair<uint64_t, json> parse_frame(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  uint64_t id = 0;
  in >> word >> id;
  std::string body;
  std::getline(in, body);
  return {id, json::parse(body, nullptr, false)};
}

class HelperService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon and clients as other users";
    app_ = dir_.install_executable(QV_PROBE_CLIENT, "quorvelin");
    other_ = dir_.install_executable(QV_PROBE_CLIENT, "other-client");
    dir_.write("helper.conf", "# test daemon\napplication = " + app_ + "\n");
    ::mkdir(dir_.file("run").c_str(), 0755);
    socket_ = dir_.file("run/helper.sock");
  }

  std::vector<std::string> daemon_argv() const {
    return {QV_SCRIPTED_DAEMON, "--config", dir_.file("helper.conf"), "--socket", socket_};
  }

  void start_daemon() {
    ChildOptions options;
    options.environment["QV_TEST_CLEANUP_MARKER"] = dir_.file("cleaned");
    options.environment["QV_TEST_SHUTDOWN_MARKER"] = dir_.file("shutdown");
    daemon_ = std::make_unique<Child>(daemon_argv(), options);
    ASSERT_TRUE(wait_for_listener(socket_)) << "daemon did not listen";
  }

  // A client process running `exe` as `uid` (0: root, no setpriv).
  std::unique_ptr<Child> client(uint32_t uid = kUser, const std::string& exe = {}, int short_timeout_ms = 0) {
    std::vector<std::string> argv = uid == 0 ? std::vector<std::string>{} : as_user(uid);
    argv.push_back(exe.empty() ? app_ : exe);
    argv.push_back(socket_);
    if (short_timeout_ms > 0) argv.push_back(std::to_string(short_timeout_ms));
    ChildOptions options;
    options.pipes = true;
    return std::make_unique<Child>(argv, options);
  }

  void TearDown() override {
    if (daemon_) {
      daemon_->signal(SIGTERM);
      EXPECT_EQ(daemon_->wait(60s), 0);
    }
  }

  ScratchDir dir_;
  std::string app_, other_, socket_;
  std::unique_ptr<Child> daemon_;
};

TEST_F(HelperService, OnlyTheApplicationRunByANormalUserIsAdmitted) {
  start_daemon();
  struct Case {
    const char* who;
    uint32_t uid;
    bool configured_binary;
    bool admitted;
  };
  // Refusals change nothing, so the one admitted client comes last.
  const Case cases[] = {
      {"root running the application", 0, true, false},
      {"a normal user running another binary", kUser, false, false},
      {"nobody, above UID_MAX, running the application", 65534, true, false},
      {"a normal user running the application", kUser, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    auto peer = client(c.uid, c.configured_binary ? app_ : other_);
    ASSERT_EQ(peer->ask("open a"), "ok");
    ASSERT_EQ(peer->ask(R"(send a 77 {"action":"echo"})"), "ok");
    std::string answer = peer->ask("recv a");
    if (c.admitted) {
      EXPECT_EQ(answer, R"(frame 77 {"euid":1000,"id":1,"size":17})");
    } else {
      EXPECT_EQ(answer, refusal_frame(77));
    }
  }
}

TEST_F(HelperService, OneOwnerAtATimeAndRequestIdsNeverReset) {
  start_daemon();
  auto peer = client();
  ASSERT_EQ(peer->ask("open a"), "ok");
  ASSERT_EQ(peer->ask("open b"), "ok");
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(peer->ask(R"(send a 5 {"action":"echo"})"), "ok");
    EXPECT_EQ(parse_frame(peer->ask("recv a")).second["id"], i);
  }
  // "a" has nothing pending but still owns the daemon.
  ASSERT_EQ(peer->ask(R"(send b 6 {"action":"echo"})"), "ok");
  EXPECT_EQ(peer->ask("recv b"), refusal_frame(6));
  ASSERT_EQ(peer->ask("close a"), "ok");
  // Once the daemon has seen "a" go, "b" is admitted and carries on the ids.
  std::string answer;
  for (int attempt = 0; attempt < 100; ++attempt) {
    ASSERT_EQ(peer->ask(R"(send b 7 {"action":"echo"})"), "ok");
    answer = peer->ask("recv b");
    if (answer != refusal_frame(7)) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(parse_frame(answer).second["id"], 4);
  EXPECT_EQ(parse_frame(answer).first, 7u);
}

TEST_F(HelperService, AtMost32RepliesPending) {
  start_daemon();
  auto peer = client();
  ASSERT_EQ(peer->ask("open a"), "ok");
  for (int i = 1; i <= 31; ++i) ASSERT_EQ(peer->ask("send a " + std::to_string(i) + R"( {"action":"hold"})"), "ok");
  ASSERT_EQ(peer->ask(R"(send a 32 {"action":"status","delayMs":4000})"), "ok");
  ASSERT_EQ(peer->ask(R"(send a 33 {"action":"echo"})"), "ok");
  EXPECT_EQ(peer->ask("recv a"), refusal_frame(33));
  // When the delayed status is answered one slot frees up.
  EXPECT_EQ(peer->ask("recv a"), R"(frame 32 {"status":"stopped"})");
  ASSERT_EQ(peer->ask(R"(send a 34 {"action":"release"})"), "ok");
  std::set<uint64_t> released;
  for (int i = 0; i < 32; ++i) released.insert(parse_frame(peer->ask("recv a")).first);
  EXPECT_EQ(released.size(), 32u);
  EXPECT_TRUE(released.count(34));
  EXPECT_FALSE(released.count(33));
}

TEST_F(HelperService, MessageBodiesAreCheckedAndTheConnectionStaysUsable) {
  start_daemon();
  auto peer = client();
  ASSERT_EQ(peer->ask("open a"), "ok");
  struct Case {
    const char* what;
    std::string command;
    bool admitted;
  };
  const Case cases[] = {
      {"exactly 1 MiB", "sendsize a 1 1048576", true},
      {"one byte more", "sendsize a 2 1048577", false},
      {"invalid UTF-8", "sendhex a 3 7b22616374696f6e223a226563686f222c2278223a22ff227d", false},
      {"a surrogate", "sendhex a 4 7b22616374696f6e223a226563686f222c2278223a22eda080227d", false},
      {"an ordinary request after them", R"(send a 5 {"action":"echo"})", true},
  };
  int admitted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(peer->ask(c.command), "ok");
    std::string answer = peer->ask("recv a", 120s);
    auto [id, body] = parse_frame(answer);
    if (c.admitted) {
      EXPECT_EQ(body["id"], ++admitted) << answer;
    } else {
      EXPECT_EQ(answer.substr(answer.find(' ', 6) + 1), kRefusal);
    }
  }
  // A declared length beyond what may be skipped ends the connection.
  ASSERT_EQ(peer->ask("sendheader a 9 16777217"), "ok");
  EXPECT_EQ(peer->ask("recv a"), "closed");
}

// The executable is checked at every message, not only at accept: a process
// that connected as the application and then ran another program with the
// connection is refused from then on.
TEST_F(HelperService, PeerThatRunsAnotherProgramIsRefusedFromThenOn) {
  start_daemon();
  auto peer = client();
  ASSERT_EQ(peer->ask("open a"), "ok");
  ASSERT_EQ(peer->ask(R"(send a 1 {"action":"echo"})"), "ok");
  EXPECT_EQ(peer->ask("recv a"), R"(frame 1 {"euid":1000,"id":1,"size":17})");
  ASSERT_EQ(peer->ask("handover " + other_), "ok");
  ASSERT_EQ(peer->ask(R"(send a 2 {"action":"echo"})"), "ok");
  EXPECT_EQ(peer->ask("recv a"), refusal_frame(2));
}

TEST_F(HelperService, NoReplyExceedsTheMessageLimit) {
  start_daemon();
  auto peer = client();
  ASSERT_EQ(peer->ask("open a"), "ok");
  ASSERT_EQ(peer->ask(R"(send a 1 {"action":"sized","bytes":1048576})"), "ok");
  const std::string full = peer->ask("recv a");
  EXPECT_EQ(full.size(), std::string("frame 1 ").size() + 1048576) << full.substr(0, 80);
  ASSERT_EQ(peer->ask(R"(send a 2 {"action":"sized","bytes":1048577})"), "ok");
  EXPECT_EQ(peer->ask("recv a"), refusal_frame(2));
  ASSERT_EQ(peer->ask(R"(send a 3 {"action":"echo"})"), "ok");
  EXPECT_EQ(parse_frame(peer->ask("recv a")).second["id"], 3);
}

// A connection that does not complete a message in time is closed, whoever
// holds it; the application's connection, once it has spoken, may wait
// between messages.
TEST_F(HelperService, SilentAndHalfFinishedConnectionsAreClosed) {
  start_daemon();
  auto app = client();
  ASSERT_EQ(app->ask("open owner"), "ok");
  ASSERT_EQ(app->ask(R"(send owner 1 {"action":"echo"})"), "ok");
  ASSERT_EQ(parse_frame(app->ask("recv owner")).second["id"], 1);
  struct Case {
    const char* who;
    std::unique_ptr<Child> peer;
    const char* sends;  // nullptr: nothing
  };
  Case cases[] = {
      {"the application, silent", client(), nullptr},
      {"the application, half a message", client(), "sendheader c 5 100"},
      {"another user's program, silent", client(kUser + 1, other_), nullptr},
      {"root, half a message", client(0), "sendheader c 6 100"},
  };
  for (auto& c : cases) {
    ASSERT_EQ(c.peer->ask("open c"), "ok") << c.who;
    if (c.sends) {
      ASSERT_EQ(c.peer->ask(c.sends), "ok") << c.who;
    }
  }
  for (auto& c : cases) EXPECT_EQ(c.peer->ask("recv c"), "closed") << c.who;
  // All of them waited out the limit; the application's connection is still served.
  ASSERT_EQ(app->ask(R"(send owner 2 {"action":"echo"})"), "ok");
  EXPECT_EQ(parse_frame(app->ask("recv owner")).second["id"], 2);
}

// Another user cannot lock the application out, however many connections he
// holds or makes, and whichever program he runs.
TEST_F(HelperService, AnotherUsersFloodLeavesTheApplicationServed) {
  start_daemon();
  for (const std::string& flooder : {other_, app_}) {
    SCOPED_TRACE(flooder);
    auto hostile = client(kUser + 1, flooder);
    EXPECT_NE(hostile->ask("hold 80"), "held 0");
    ASSERT_EQ(hostile->ask("churn start"), "ok");
    {
      auto app = client();
      EXPECT_EQ(app->ask(R"(call {"action":"ping"})"), R"(reply {"status":"stopped"})");
      EXPECT_EQ(app->ask(R"(call {"action":"start"})"), R"(reply {"status":"connected"})");
    }
    EXPECT_NE(hostile->ask("churn stop"), "churned 0");
  }
}

TEST_F(HelperService, OwnerLeavingStopsTheTunnel) {
  start_daemon();
  auto peer = client();
  ASSERT_EQ(peer->ask("open a"), "ok");
  ASSERT_EQ(peer->ask(R"(send a 1 {"action":"start"})"), "ok");
  ASSERT_EQ(peer->ask("recv a"), R"(frame 1 {"status":"connected"})");
  ASSERT_EQ(peer->ask("close a"), "ok");
  ASSERT_EQ(peer->ask("open b"), "ok");
  std::vector<std::string> seen;
  for (int attempt = 0; attempt < 400 && (seen.empty() || seen.back() != "stopped"); ++attempt) {
    ASSERT_EQ(peer->ask(R"(send b 2 {"action":"status"})"), "ok");
    auto [id, body] = parse_frame(peer->ask("recv b"));
    if (body.contains("status") && (seen.empty() || seen.back() != body["status"])) seen.push_back(body["status"]);
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"disconnecting", "stopped"}));
}

TEST_F(HelperService, ClientTimeOutWhileTheDaemonCarriesOn) {
  start_daemon();
  auto peer = client(kUser, app_, /*short_timeout_ms=*/500);
  EXPECT_EQ(peer->ask(R"(call {"action":"status","delayMs":3000})"),
            R"(reply {"error":"VPN 操作尚未确认，请重试","ok":false})");
  // The same connection keeps working; the late status reply is dropped.
  auto answer = peer->ask(R"(call {"action":"echo"})");
  EXPECT_EQ(answer, R"(reply {"euid":1000,"id":2,"size":17})");
}

TEST_F(HelperService, ProcessEntryExitCodes) {
  struct Case {
    const char* what;
    std::function<void(ScratchDir&)> arrange;
    uint32_t uid;
    int exit_code;
    bool cleaned;
  };
  const Case cases[] = {
      {"not root", [](ScratchDir&) {}, kUser, 1, false},
      {"configuration missing", [](ScratchDir& d) { ::unlink(d.file("helper.conf").c_str()); }, 0, 2, true},
      {"configuration writable by others", [](ScratchDir& d) { ::chmod(d.file("helper.conf").c_str(), 0666); }, 0, 2,
       true},
      {"unknown key", [](ScratchDir& d) { d.write("helper.conf", "application = /x\nallow = all\n"); }, 0, 2, true},
      {"relative application", [](ScratchDir& d) { d.write("helper.conf", "application = quorvelin\n"); }, 0, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    scratch.write("helper.conf", "application = " + app_ + "\n");
    c.arrange(scratch);
    std::vector<std::string> argv = c.uid == 0 ? std::vector<std::string>{} : as_user(c.uid);
    for (auto arg : {std::string(QV_SCRIPTED_DAEMON), std::string("--config"), scratch.file("helper.conf"),
                     std::string("--socket"), scratch.file("run/helper.sock")}) {
      argv.push_back(arg);
    }
    ChildOptions options;
    options.environment["QV_TEST_CLEANUP_MARKER"] = scratch.file("cleaned");
    Child daemon(argv, options);
    EXPECT_EQ(daemon.wait(60s), c.exit_code);
    EXPECT_EQ(::access(scratch.file("cleaned").c_str(), F_OK) == 0, c.cleaned);
    EXPECT_NE(::access(scratch.file("run/helper.sock").c_str(), F_OK), 0);
  }
}

TEST_F(HelperService, TerminationStopsTheTunnelBeforeExit) {
  start_daemon();
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait(60s), 0);
  EXPECT_EQ(::access(dir_.file("shutdown").c_str(), F_OK), 0);
  EXPECT_EQ(::access(dir_.file("cleaned").c_str(), F_OK), 0);
}

TEST_F(HelperService, SocketActivation) {
  if (::access("/usr/bin/systemd-socket-activate", X_OK) != 0) GTEST_SKIP() << "systemd-socket-activate missing";
  // systemd-socket-activate binds the socket and starts the daemon on the first
  // connection, passing the listener as descriptor 3.
  std::vector<std::string> argv = {"/usr/bin/systemd-socket-activate", "-l", socket_};
  for (const auto& arg : daemon_argv()) argv.push_back(arg);
  argv.back() = dir_.file("unused.sock");  // the daemon must not bind its own
  ChildOptions options;
  options.environment["QV_TEST_SHUTDOWN_MARKER"] = dir_.file("shutdown");
  daemon_ = std::make_unique<Child>(argv, options);
  // This first connection (as root, refused later) also starts the daemon.
  ASSERT_TRUE(wait_for_listener(socket_));
  // What SocketMode=0666 of the socket unit does.
  ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0);
  auto peer = client();
  EXPECT_EQ(peer->ask(R"(call {"action":"ping"})"), R"(reply {"status":"stopped"})");
  EXPECT_EQ(peer->ask(R"(call {"action":"echo"})"), R"(reply {"euid":1000,"id":2,"size":17})");
  EXPECT_NE(::access(dir_.file("unused.sock").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace qv::helper::testing
