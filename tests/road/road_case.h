#pragma once
// The road tests' fixture: a world per test, starts through the C interface
// whose handles are stopped at the end, and the small helpers the cases share.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorcore.h"
#include "road/road_fixture.h"

namespace qc::road {

// One live candidate per pool.
inline const nlohmann::json kLivePools = nlohmann::json::parse(R"([
  {"tag": "main", "candidateIds": ["r1"], "default": true},
  {"tag": "pool-b", "candidateIds": ["h1"], "ruleSets": ["pool-b-set"]}])");

inline const nlohmann::json kTwoPools = nlohmann::json::parse(R"([
  {"tag": "main", "candidateIds": ["r-dead", "r1"], "default": true},
  {"tag": "pool-b", "candidateIds": ["h1"], "ruleSets": ["pool-b-set"]}])");

// The engine's end of a datagram socket pair; the test keeps the other end.
struct SocketPair {
  int engine = -1, ours = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) == 0) engine = fds[0], ours = fds[1];
  }
  ~SocketPair() {
    if (ours >= 0) ::close(ours);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  // True once the engine closed its end: a send then finds no peer.
  bool engine_end_closed() const { return ::send(ours, "x", 1, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED; }
};

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = qc::testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
    world_ = std::make_unique<RoadWorld>();
  }
  void TearDown() override {
    for (auto handle : handles_) qc_runtime_stop(handle);
    world_.reset();
  }

  // A start whose handle the test stops at the end; code receives the error code on failure.
  std::uint64_t keep(std::uint64_t handle, char* error, std::string* code) {
    const std::string failure = error_code(error);
    if (code) *code = failure;
    if (handle != 0) handles_.push_back(handle);
    return handle;
  }
  std::uint64_t start_routed(const std::vector<std::string>& ids, const nlohmann::json& pools, int fd,
                             const std::string& options = RoadWorld::options(), std::uint64_t cancellation = 0,
                             std::string* code = nullptr, std::uint64_t startup_wait_ms = 15000) {
    char* error = nullptr;
    const auto handle = qc_runtime_start_connection_fd_cancellable(
        world_->profile(ids).c_str(), RoadWorld::smart_pool(pools, startup_wait_ms).c_str(), options.c_str(), fd,
        &Protection::callback, &world_->protection(), cancellation, &error);
    return keep(handle, error, code);
  }
  std::uint64_t start_config(const std::string& config, int fd, std::string* code = nullptr) {
    char* error = nullptr;
    const auto handle = qc_runtime_start_fd(config.c_str(), fd, &Protection::callback, &world_->protection(), &error);
    return keep(handle, error, code);
  }
  // REALITY server r1 for the main pool, Hysteria 2 server h1 for pool-b; started on the TUN device.
  std::uint64_t start_live_pools(std::string* code) {
    world_->add_reality("r1");
    world_->add_hysteria("h1");
    return start_routed({"r1", "h1"}, kLivePools, world_->take_tun_fd(), RoadWorld::options(), 0, code);
  }
  bool stop(std::uint64_t handle) {
    std::erase(handles_, handle);
    return qc_runtime_stop(handle);
  }
  static nlohmann::json status(std::uint64_t handle) { return take_json(qc_runtime_status_json(handle)); }

  std::unique_ptr<RoadWorld> world_;
  std::vector<std::uint64_t> handles_;
};

inline std::set<std::string> keys_of(const nlohmann::json& object) {
  std::set<std::string> keys;
  for (const auto& item : object.items()) keys.insert(item.key());
  return keys;
}

inline bool in_fake_range(const std::string& address) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return std::sscanf(address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) == 4 && a == 198 && (b == 18 || b == 19);
}

}  // namespace qc::road
