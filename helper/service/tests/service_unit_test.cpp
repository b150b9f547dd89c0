// The socket server, peer checks, configuration and listener in one process:
// the test process is both the daemon (on its own loop thread) and the client
// (the application's client library), over a real Unix socket.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "helper/client/helper_client.h"
#include "helper/service/daemon_config.h"
#include "helper/service/listener.h"
#include "helper/service/peer_identity.h"
#include "helper/service/service_server.h"
#include "helper/service/tests/scripted_handler.h"

namespace qv::helper {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct TempDir {
  std::string path;
  TempDir() {
    char pattern[] = "/tmp/qv-service-XXXXXX";
    path = ::mkdtemp(pattern);
    ::chmod(path.c_str(), 0755);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string write(const std::string& name, const std::string& text, unsigned mode = 0644) const {
    std::ofstream(path + "/" + name) << text;
    ::chmod((path + "/" + name).c_str(), mode);
    return path + "/" + name;
  }
};

std::string self_executable() { return fs::read_symlink("/proc/self/exe").string(); }

TEST(PeerIdentity, UidMinComesFromLoginDefs) {
  TempDir dir;
  struct Case {
    const char* text;
    uint32_t expected;
  };
  const Case cases[] = {
      {"UID_MIN 1000\n", 1000},        {"# UID_MIN 5\nUID_MIN\t\t 2000\n", 2000},
      {"UID_MIN 0\n", 1000},           {"UID_MIN lots\n", 1000},
      {"UID_MAX 60000\n", 1000},       {"UID_MIN 500 trailing\n", 500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uid_min_from_login_defs(dir.write("login.defs", c.text)), c.expected) << c.text;
  }
  EXPECT_EQ(uid_min_from_login_defs(dir.path + "/absent"), 1000u);
}

TEST(PeerIdentity, NormalUsersLieBetweenUidMinAndUidMax) {
  TempDir dir;
  struct Case {
    const char* text;
    uint32_t min, max;
  };
  const Case cases[] = {
      {"", 1000, 60000},
      {"UID_MIN 1000\nUID_MAX 60000\n", 1000, 60000},
      {"UID_MAX\t 29999\n", 1000, 29999},
      {"UID_MAX 0\n", 1000, 60000},
      {"UID_MAX many\n", 1000, 60000},
      {"# UID_MAX 5\nUID_MIN 500\n", 500, 60000},
  };
  for (const auto& c : cases) {
    const UidRange range = uid_range_from_login_defs(dir.write("login.defs", c.text));
    EXPECT_EQ(range.min, c.min) << c.text;
    EXPECT_EQ(range.max, c.max) << c.text;
  }
  const UidRange range;
  for (uint32_t refused : {0u, 999u, 60001u, 65534u, 4294967295u}) EXPECT_FALSE(range.contains(refused)) << refused;
  for (uint32_t admitted : {1000u, 60000u}) EXPECT_TRUE(range.contains(admitted)) << admitted;
}

TEST(PeerIdentity, ExecutableMustBeTheConfiguredFile) {
  TempDir dir;
  const std::string self = self_executable();
  const std::string copy = dir.path + "/copy";
  fs::copy_file(self, copy);
  fs::create_symlink(self, dir.path + "/link");
  EXPECT_TRUE(is_allowed_executable("/proc/self/exe", self, ::geteuid()));
  EXPECT_FALSE(is_allowed_executable("/proc/self/exe", copy, ::geteuid()));
  EXPECT_FALSE(is_allowed_executable("/proc/self/exe", dir.path + "/link", ::geteuid()));
  EXPECT_FALSE(is_allowed_executable("/proc/self/exe", "", ::geteuid()));
}

TEST(DaemonConfig, ReadsTheApplicationAndRefusesTheRest) {
  TempDir dir;
  struct Case {
    const char* text;
    const char* application;  // nullptr: refused
  };
  const Case cases[] = {
      {"application = /opt/quorvelin/quorvelin\n", "/opt/quorvelin/quorvelin"},
      {"# comment\n\n  application=/a/b  \r\n", "/a/b"},
      {"", nullptr},
      {"application = relative/path\n", nullptr},
      {"application /a\n", nullptr},
      {"application = /a\nsocket = /b\n", nullptr},
      {"application = /a\nresolv_conf = etc/resolv.conf\n", nullptr},
      {"application = /a\nruntime_directory =\n", nullptr},
      {"application = /a\nstate_root = var\n", nullptr},
  };
  for (const auto& c : cases) {
    std::string error;
    auto config = load_daemon_config(dir.write("helper.conf", c.text), error, /*require_root_owner=*/false);
    if (c.application) {
      ASSERT_TRUE(config) << c.text << error;
      EXPECT_EQ(config->application, c.application);
    } else {
      EXPECT_FALSE(config) << c.text;
      EXPECT_FALSE(error.empty());
    }
  }
  std::string error;
  auto full = load_daemon_config(
      dir.write("full.conf",
                "application = /a\nresolv_conf = /r\nresolver_bus = unix:path=/b\nruntime_directory = /run/x\n"
                "state_root = /s\n"),
      error, false);
  ASSERT_TRUE(full) << error;
  EXPECT_EQ(full->resolv_conf, "/r");
  EXPECT_EQ(full->resolver_bus, "unix:path=/b");
  EXPECT_EQ(full->runtime_directory, "/run/x");
  EXPECT_EQ(full->state_root, "/s");
  auto defaults = load_daemon_config(dir.write("min.conf", "application = /a\n"), error, false);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->resolv_conf, "/etc/resolv.conf");
  EXPECT_EQ(defaults->resolver_bus, "");
  EXPECT_EQ(defaults->runtime_directory, "/run/quorvelin");
  EXPECT_EQ(defaults->state_root, "");
  EXPECT_FALSE(load_daemon_config(dir.path + "/absent", error, false));
  EXPECT_FALSE(load_daemon_config(dir.path, error, false));  // a directory
  fs::create_symlink(dir.path + "/helper.conf", dir.path + "/link.conf");
  EXPECT_FALSE(load_daemon_config(dir.path + "/link.conf", error, false));
  if (::geteuid() == 0) {
    EXPECT_TRUE(load_daemon_config(dir.write("ok.conf", "application = /a\n", 0644), error));
    EXPECT_FALSE(load_daemon_config(dir.write("open.conf", "application = /a\n", 0664), error));
  }
}

TEST(Listener, BindsOnlyInADirectoryNobodyElseCanChange) {
  TempDir dir;
  std::string error;
  int fd = bind_listener(dir.path + "/run/helper.sock", error);
  ASSERT_GE(fd, 0) << error;
  struct stat info {};
  ASSERT_EQ(::stat((dir.path + "/run/helper.sock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat((dir.path + "/run").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  ::close(fd);
  // A stale socket is replaced.
  fd = bind_listener(dir.path + "/run/helper.sock", error);
  EXPECT_GE(fd, 0) << error;
  ::close(fd);

  dir.write("run/not-a-socket", "x");
  EXPECT_EQ(bind_listener(dir.path + "/run/not-a-socket", error), -1);
  ::chmod((dir.path + "/run").c_str(), 0777);
  EXPECT_EQ(bind_listener(dir.path + "/run/helper.sock", error), -1);
  fs::create_directory(dir.path + "/real");
  fs::create_directory_symlink(dir.path + "/real", dir.path + "/linked");
  EXPECT_EQ(bind_listener(dir.path + "/linked/helper.sock", error), -1);
  EXPECT_EQ(bind_listener("relative.sock", error), -1);
}

TEST(Listener, NotActivatedWithoutVariablesForThisProcess) {
  std::string error;
  ::setenv("LISTEN_PID", std::to_string(::getpid() + 1).c_str(), 1);
  ::setenv("LISTEN_FDS", "1", 1);
  EXPECT_FALSE(activated_listener(error));
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  ::setenv("LISTEN_FDS", "2", 1);
  EXPECT_FALSE(activated_listener(error));
  EXPECT_FALSE(error.empty());
}

// A server on its own loop thread with the scripted handler; the client is the
// application's library in this same process, so the peer is this executable.
class InProcessService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    int fd = bind_listener(dir_.path + "/run/helper.sock", error);
    ASSERT_GE(fd, 0) << error;
    ServiceServerOptions options;
    options.application = self_executable();
    options.uid_min = ::geteuid() == 0 ? 0 : ::geteuid();
    options.uid_max = std::max<uint32_t>(options.uid_max, ::geteuid());
    server_ = std::make_unique<ServiceServer>(io_, fd, options, handler_);
    server_->start();
    loop_ = std::thread([this] {
      auto guard = boost::asio::make_work_guard(io_);
      io_.run();
    });
    HelperClientOptions client_options;
    client_options.socket_path = dir_.path + "/run/helper.sock";
    client_options.daemon_uid = ::geteuid();
    client_ = std::make_unique<HelperClient>(client_options);
  }
  void TearDown() override {
    client_.reset();
    std::promise<void> closed;
    boost::asio::post(io_, [&] {
      server_.reset();
      closed.set_value();
    });
    closed.get_future().wait();
    io_.stop();
    loop_.join();
  }

  TempDir dir_;
  boost::asio::io_context io_;
  testing::ScriptedHandler handler_;
  std::unique_ptr<ServiceServer> server_;
  std::thread loop_;
  std::unique_ptr<HelperClient> client_;
};

TEST_F(InProcessService, RepliesFromOtherThreadsReachTheirCallers) {
  // Held requests are answered from another thread, out of order with the rest.
  std::vector<std::promise<json>> held(5);
  for (auto& p : held) client_->send({{"action", "hold"}}, [&p](json r) { p.set_value(std::move(r)); });
  EXPECT_EQ(client_->call({{"action", "ping"}}), (json{{"status", "stopped"}}));
  EXPECT_EQ(client_->call({{"action", "release"}}), (json{{"releasedCount", 5}}));
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held[i].get_future().get(), (json{{"released", i + 1}}));
  }
}

TEST_F(InProcessService, ManyThreadsShareOneClient) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        json reply = client_->call({{"action", "echo"}});
        if (reply.contains("id")) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 32);
  EXPECT_EQ(client_->call({{"action", "echo"}})["id"], 33);
}

}  // namespace
}  // namespace qv::helper
