// Reselection end to end: a pool of two REALITY test-server candidates, each
// behind a delaying relay, carries kernel TCP connections from a namespace
// through a real TUN device. Slowing the active candidate while traffic runs
// makes the pool's monitor switch; the pool's status shows it; once the
// hourly cap is spent, a slow candidate is kept.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/endpoint.h"
#include "dataplane_harness.h"
#include "delay-relay/delay_relay.h"
#include "kit/loop.h"
#include "prepare/candidate_preparation.h"
#include "prepare/pool_members.h"
#include "reselect/reselect_engine.h"
#include "road/road_fixture.h"
#include "tun/fd_runner.h"
#include "outbounds/vless_outbound.h"
#include "tun/pool.h"
#include "tun/tun_runtime.h"

namespace qc::reselect {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kSlow = 150ms;  // per forwarded chunk: a set-up then takes several times this

runtime::VerificationConfig road_verification() { return {"trace.test", 80, "/cdn-cgi/trace"}; }

// Short settings so a whole degrade-probe-confirm-switch cycle takes about a second.
WatchSpec quick_spec() {
  runtime::ReselectParameters p;
  p.tick_ms = 100;
  p.window_ms = 3000;  // holds min_samples set-ups even when they are slow
  p.sustain_ms = 300;
  p.min_samples = 3;
  p.baseline_samples = 3;
  p.degrade_percent = 180;
  p.degrade_extra_ms = 100;
  p.degrade_absolute_ms = 2000;
  p.failure_percent = 50;
  p.probe_samples = 1;
  p.probe_timeout_ms = 5000;
  p.confirm_rounds = 2;
  p.round_gap_ms = 100;
  p.startup_dwell_ms = 300;
  p.switch_dwell_ms = 300;
  p.no_better_backoff_ms = 300;
  p.max_switches_per_hour = 2;
  p.return_hold_ms = 0;  // the test switches back to the first candidate
  return WatchSpec{road_verification(), p, ReselectScope::country};
}

struct Candidate {
  std::string id;
  std::string uri;
  std::uint16_t relay_port;
};

// The data plane with a pool outbound and its members on an engine loop of
// its own. Made after the road world, so its loop thread lives on the host side.
class PooledEngine {
 public:
  PooledEngine(int tun_fd, std::vector<Candidate> candidates) : loop_("reselect-e2e") {
    std::promise<std::string> started;
    auto ready = started.get_future();
    asio::co_spawn(loop_.executor(), run(tun_fd, std::move(candidates), std::move(started)), asio::detached);
    if (ready.wait_for(60s) != std::future_status::ready) throw std::runtime_error("engine start timed out");
    const std::string failure = ready.get();
    if (!failure.empty()) throw std::runtime_error("engine start: " + failure);
  }

  ~PooledEngine() {
    loop_.handle().invoke([this] {
      if (members_) members_->close();
      if (shutdown_) shutdown_->send(true);
    });
    if (finished_.valid()) finished_.wait_for(20s);
    loop_.handle().invoke([this] {
      members_.reset();
      pool_.reset();
    });
    loop_.stop();
    loop_.join();
  }

  void watch(const WatchSpec& spec) {
    loop_.handle().invoke([&] { prepare::PoolMembers::watch(members_, spec, loop_.executor()); });
  }
  tun::TunOutboundPool& pool() { return *pool_; }
  prepare::PoolMembers& members() { return *members_; }

 private:
  asio::awaitable<void> run(int fd, std::vector<Candidate> candidates, std::promise<std::string> started) {
    prepare::CandidatePreparationContext context{
        .dns_servers = {},
        .verification = road_verification(),
        .required_exit_country = std::nullopt,
        .client = {.timeout = *contract::TimeoutPolicy::create(3s, 3s, 60s),
                   .initial_padding_bytes = 256,
                   .socket_protector = nullptr,
                   .hysteria2_trust_anchors = nullptr}};
    std::vector<std::pair<tun::TunOutbound, runtime::CandidateIdentity>> prepared;
    for (const auto& candidate : candidates) {
      auto endpoint = core::parse_endpoint(candidate.uri);
      if (!endpoint) {
        started.set_value("bad endpoint URI");
        co_return;
      }
      // The relay's address stands in for the server's: every byte passes the relay.
      const asio::ip::tcp::endpoint address(asio::ip::make_address("127.0.0.1"), candidate.relay_port);
      auto result = co_await prepare::prepare_endpoint(std::move(*endpoint), address, nullptr, context);
      if (!result) {
        started.set_value("candidate " + candidate.id + " did not prepare");
        co_return;
      }
      prepared.emplace_back(std::move(result->outbound),
                            runtime::CandidateIdentity{candidate.id, candidate.id, result->exit_country});
    }
    auto pool = tun::TunOutboundPool::create({prepared[0].first});
    if (!pool) {
      started.set_value("pool refused");
      co_return;
    }
    pool_ = *pool;
    members_ = prepare::PoolMembers::create(pool_, prepared[0].second);
    for (std::size_t i = 1; i < prepared.size(); ++i) {
      if (!prepare::PoolMembers::join(members_, prepared[i].first, prepared[i].second)) {
        started.set_value("join refused");
        co_return;
      }
    }
    auto runtime = co_await tun::TunRuntime::start(tun::TunOutbound::pool(pool_), tun::testing::test_config());
    if (!runtime) {
      ::close(fd);
      started.set_value(runtime.error().message());
      co_return;
    }
    shutdown_ = (*runtime)->shutdown_sender();
    auto runner = co_await tun::TunFdRunner::from_owned_fd(fd, std::move(*runtime));
    if (!runner) {
      started.set_value(runner.error().message());
      co_return;
    }
    std::promise<void> finished;
    finished_ = finished.get_future();
    started.set_value("");
    // Only its end matters: teardown stops it and waits for it.
    (void)co_await tun::TunFdRunner::run(std::move(*runner));
    finished.set_value();
  }

  kit::Loop loop_;
  std::shared_ptr<tun::TunOutboundPool> pool_;
  std::shared_ptr<prepare::PoolMembers> members_;
  std::shared_ptr<kit::WatchSender<bool>> shutdown_;
  std::future<void> finished_;
};

// Kernel TCP connections from the client namespace, one after another, each
// one HTTP request to the direct address, which the pool carries to the
// proxy servers' loopback sink.
class Traffic {
 public:
  explicit Traffic(qc::testing::NetNamespace& ns) : thread_(ns.spawn([this] { loop(); })) {}
  ~Traffic() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t answered() const { return answered_.load(); }
  std::uint64_t failed() const { return failed_.load(); }

 private:
  void loop() {
    for (int i = 0; i < 100000 && !stop_; ++i) {
      (fetch() ? answered_ : failed_).fetch_add(1);
      std::this_thread::sleep_for(20ms);
    }
  }
  static bool fetch() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in sink{};
    sink.sin_family = AF_INET;
    sink.sin_port = htons(80);
    ::inet_pton(AF_INET, road::kDirectAddress, &sink.sin_addr);
    std::string response;
    const std::string request = "GET / HTTP/1.0\r\nHost: direct.test\r\n\r\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sink), sizeof sink) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return response.find("sink") != std::string::npos;
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> answered_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::thread thread_;
};

// Successful set-ups through the candidate recorded at or after `since_ms`.
std::size_t successes_of(const tun::TunOutboundPool& pool, std::uint64_t index, std::uint64_t since_ms = 0) {
  const auto samples = pool.samples_since(since_ms);
  return static_cast<std::size_t>(std::count_if(samples.begin(), samples.end(), [&](const tun::SetupSample& s) {
    return s.index == index && s.success;
  }));
}

// The median set-up time of the candidate's last `count` successful samples.
std::uint32_t recent_median(const tun::TunOutboundPool& pool, std::uint64_t index, std::size_t count) {
  std::vector<std::uint32_t> times;
  const auto samples = pool.samples_since(0);
  for (auto it = samples.rbegin(); it != samples.rend() && times.size() < count; ++it) {
    if (it->index == index && it->success) times.push_back(it->duration_ms);
  }
  return median(std::move(times));
}

// A dial that succeeded on the old candidate but began before a switch must
// not undo the switch; a failover dial (the active candidate failed, another
// worked) still moves the pool.
TEST(ReselectPool, DialThatBeganBeforeASwitchLeavesTheSwitchInPlace) {
  // Candidates whose clients these pool operations never reach.
  tun::TunOutboundPool pool({outbounds::vless(nullptr), outbounds::vless(nullptr),
                             outbounds::vless(nullptr)});
  ASSERT_TRUE(pool.switch_active(0, 0, 1));
  pool.dialed(0, 0, 0);  // began while 0 was active, succeeded on 0
  EXPECT_EQ(pool.active_index(), 1u);
  pool.dialed(0, 1, 2);  // began on 1, which failed; 2 worked
  EXPECT_EQ(pool.active_index(), 2u);
  pool.dialed(0, 1, 0);  // began on 1 before the move to 2
  EXPECT_EQ(pool.active_index(), 2u);
  pool.network_changed();
  pool.dialed(0, 0, 1);  // the old network's dial
  EXPECT_EQ(pool.active_index(), 0u);
}

// For failure messages: the pool, its reselection status and its last samples.
std::string describe(const tun::TunOutboundPool& pool) {
  const auto status = pool.reselect_status();
  std::string out = pool.debug_string() + " switches=" + std::to_string(status.switches) +
                    " scope=" + std::to_string(status.scope) + " idle=" + std::to_string(status.idle) +
                    " last_probe=" + std::string(status.last_probe.value_or("-")) + "@" +
                    std::to_string(status.last_probe_ms.value_or(0)) + " now=" +
                    std::to_string(pool.now_ms()) + " samples:";
  const auto samples = pool.samples_since(0);
  for (std::size_t i = samples.size() > 12 ? samples.size() - 12 : 0; i < samples.size(); ++i) {
    const auto& s = samples[i];
    out += " " + std::to_string(s.index) + "@" + std::to_string(s.at_ms) + ":" + std::to_string(s.duration_ms) +
           (s.success ? "" : "!");
  }
  return out;
}

TEST(ReselectRoad, SlowActiveCandidateIsLeftAndTheHourlyCapHolds) {
  if (auto reason = qc::testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
  road::RoadWorld world;
  auto& first = world.add_reality("r1");
  auto& second = world.add_reality("r2");
  delay_relay::DelayRelay relay_first(first.port), relay_second(second.port);
  PooledEngine engine(world.take_tun_fd(),
                      {{"r1", first.uri, relay_first.port()}, {"r2", second.uri, relay_second.port()}});
  tun::TunOutboundPool& pool = engine.pool();
  ASSERT_EQ(pool.len(), 2u);
  ASSERT_EQ(engine.members().metas().size(), 2u);
  EXPECT_EQ(pool.reselect_status().scope, 4);  // no monitor yet

  const WatchSpec spec = quick_spec();
  engine.watch(spec);
  Traffic traffic(world.client());
  const auto eventually = [](const std::function<bool()>& condition) { return road::eventually(condition, 30s); };

  // Healthy first candidate: connections go through it and fix its baseline.
  ASSERT_TRUE(eventually([&] { return successes_of(pool, 0) >= 6; }));
  EXPECT_EQ(pool.reselect_status().scope, static_cast<std::uint8_t>(ReselectScope::country));
  EXPECT_EQ(pool.reselect_status().switches, 0u);
  EXPECT_EQ(pool.active_index(), 0u);

  // The first candidate turns slow: the monitor probes, confirms and switches.
  relay_first.set_delay(kSlow);
  ASSERT_TRUE(eventually([&] { return pool.reselect_status().switches == 1; })) << describe(pool);
  tun::ReselectStatus status = pool.reselect_status();
  ASSERT_TRUE(status.last_switch.has_value());
  EXPECT_EQ(status.last_switch->from, 0u);
  EXPECT_EQ(status.last_switch->to, 1u);
  EXPECT_EQ(status.last_probe, "switched");
  EXPECT_EQ(status.last_probe_ms, status.last_switch->at_ms);
  EXPECT_EQ(pool.active_index(), 1u);
  // What the status document reads: the active member and the reselection figures.
  const auto snapshot = engine.members().snapshot();
  ASSERT_TRUE(snapshot.active.has_value());
  EXPECT_EQ(snapshot.active->candidate_id, "r2");
  EXPECT_EQ(snapshot.active->exit_country_code, "DE");
  const auto reading = engine.members().reselect_reading();
  EXPECT_EQ(reading.switches, 1u);
  EXPECT_EQ(reading.last_probe, "switched");
  EXPECT_EQ(reading.scope, static_cast<std::uint8_t>(ReselectScope::country));
  // New connections take the second candidate.
  const std::size_t second_before = successes_of(pool, 1);
  ASSERT_TRUE(eventually([&] { return successes_of(pool, 1) >= second_before + 6; }));

  // Now the second turns slow and the first recovers: the pool switches back.
  const std::uint64_t second_phase_ms = pool.now_ms();
  relay_second.set_delay(kSlow);
  relay_first.set_delay(0ms);
  ASSERT_TRUE(eventually([&] { return pool.reselect_status().switches == 2; })) << describe(pool);
  status = pool.reselect_status();
  // The slow set-ups the monitor saw before it switched back.
  const auto slow_before_switch = successes_of(pool, 1, second_phase_ms) - successes_of(pool, 1, status.last_switch->at_ms + 1);
  EXPECT_EQ(status.last_switch->from, 1u);
  EXPECT_EQ(status.last_switch->to, 0u);
  EXPECT_EQ(pool.active_index(), 0u);
  EXPECT_EQ(engine.members().snapshot().active->candidate_id, "r1");
  // The first candidate's new baseline comes from fast set-ups.
  ASSERT_TRUE(eventually([&] { return successes_of(pool, 0, status.last_switch->at_ms) >= 6; }));

  // Two switches within the hour: the slow first candidate is kept. Once
  // the active candidate's recent set-ups are slow enough that the monitor
  // would otherwise probe, it makes twice as many slow set-ups as the monitor
  // needed for the last switch (six at least), and nothing moves.
  relay_first.set_delay(kSlow);
  relay_second.set_delay(0ms);
  const auto last_probe = status.last_probe_ms;
  ASSERT_TRUE(eventually([&] { return recent_median(pool, 0, 3) >= kSlow.count(); })) << describe(pool);
  const std::uint64_t held_from_ms = pool.now_ms();
  const std::size_t held_setups = std::max<std::size_t>(2 * slow_before_switch, 6);
  ASSERT_TRUE(road::eventually([&] { return successes_of(pool, 0, held_from_ms) >= held_setups; }, 120s))
      << "the slow candidate did not make " << held_setups << " set-ups: " << describe(pool);
  status = pool.reselect_status();
  EXPECT_EQ(status.switches, 2u);
  EXPECT_EQ(status.last_probe_ms, last_probe);  // not even a probe round
  EXPECT_EQ(pool.active_index(), 0u);

  // Switching never cost a connection.
  EXPECT_GT(traffic.answered(), 20u);
  EXPECT_EQ(traffic.failed(), 0u);
}

}  // namespace
}  // namespace qc::reselect
