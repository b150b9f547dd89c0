// The daemon's road in figures: start-to-connected through the daemon (a
// user's "start" request until its reply) next to the engine's own
// start-to-ready on the same servers in the same run, and the status round
// trip while connected (client -> daemon -> engine status -> reply), median and
// p99 over 1000 requests, with the CPU the client and the daemon spend per
// poll, then the daemon's CPU and wake-ups a second, per thread, while
// connected and idle (QV_IDLE_SECONDS, default 60; once without requests,
// once with a status poll a second). Needs root, /dev/net/tun, setpriv and
// uid 1000.
//
// The benchmark runs itself a second time as the user's client: the daemon
// admits only its configured application, so a copy of this executable is it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon-road/daemon_road_world.h"
#include "helper/client/helper_client.h"
#include "helper/service/tests/daemon_process.h"
#include "quorcore.h"
#include "support/process_cpu.h"
#include "support/thread_samples.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace testing = qv::helper::testing;

constexpr int kPolls = 1000;
constexpr int kStarts = 5;

double ms_since(Clock::time_point begun) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
}

std::string figures(std::vector<double> values, const char* unit) {
  std::sort(values.begin(), values.end());
  char text[160];
  std::snprintf(text, sizeof text, "min %.3f %s, median %.3f %s, p99 %.3f %s, max %.3f %s (%zu)", values.front(), unit,
                values[values.size() / 2], unit, values[values.size() * 99 / 100], unit, values.back(), unit,
                values.size());
  return text;
}

double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The daemon (with the engine inside it) over `window` while the client does
// `between` (nothing, or its polls): CPU and wake-ups a second, in all and per
// busy thread.
void measure_idle(pid_t daemon, std::chrono::seconds window, const char* label,
                  const std::function<void(Clock::time_point end)>& between) {
  const auto before = qc::testing::thread_samples(daemon);
  const auto begun = Clock::now();
  between(begun + window);
  const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  const auto use = qc::testing::thread_use(before, qc::testing::thread_samples(daemon), seconds);
  double cpu = 0, wakeups = 0;
  for (const auto& thread : use) {
    cpu += thread.cpu_seconds;
    wakeups += thread.wakeups_per_second;
  }
  std::printf("connected and idle %.0f s, %s: daemon and engine %.3f s CPU, %.1f wake-ups/s in %zu threads\n", seconds,
              label, cpu, wakeups, use.size());
  qc::testing::print_thread_use(use);
  std::fflush(stdout);
}

// The user's side: argv = --client SOCKET CONFIGURATION_FILE DAEMON_PID IDLE_SECONDS
int run_client(const std::string& socket, const std::string& configuration_file, pid_t daemon,
               std::chrono::seconds idle) {
  std::ifstream in(configuration_file);
  const json configuration = json::parse(in);
  qv::helper::HelperClientOptions options;
  options.socket_path = socket;
  qv::helper::HelperClient client(options);

  std::vector<double> starts;
  for (int i = 0; i < kStarts; ++i) {
    auto begun = Clock::now();
    json reply = client.call({{"action", "start"}, {"configuration", configuration}});
    starts.push_back(ms_since(begun));
    if (reply.value("connected", false) != true) {
      std::cout << "start failed: " << reply.dump() << std::endl;
      return 1;
    }
    if (i + 1 < kStarts) client.call({{"action", "stop"}});
  }
  std::cout << "start to connected through the daemon: " << figures(starts, "ms") << std::endl;

  const json status = {{"action", "status"}};
  for (int i = 0; i < 50; ++i) client.call(status);  // warm-up
  std::vector<double> polls;
  const double client_cpu = own_cpu_seconds();
  const double daemon_cpu = qc::testing::process_cpu_seconds(daemon);
  for (int i = 0; i < kPolls; ++i) {
    auto begun = Clock::now();
    json reply = client.call(status);
    polls.push_back(ms_since(begun) * 1000.0);
    if (reply.value("connected", false) != true) {
      std::cout << "status not connected: " << reply.dump() << std::endl;
      return 1;
    }
  }
  const double client_used = own_cpu_seconds() - client_cpu;
  const double daemon_used = qc::testing::process_cpu_seconds(daemon) - daemon_cpu;
  std::cout << "status round trip while connected: " << figures(polls, "us") << std::endl;
  std::printf("CPU per poll: client %.1f us, daemon %.1f us (clock ticks of %ld Hz)\n", client_used * 1e6 / kPolls,
              daemon_used * 1e6 / kPolls, ::sysconf(_SC_CLK_TCK));
  std::fflush(stdout);

  // Connected and idle: no request at all, then the application's pattern of
  // one status poll a second.
  std::this_thread::sleep_for(1s);  // the polls' after-effects settle
  measure_idle(daemon, idle, "no requests", [](Clock::time_point end) { std::this_thread::sleep_until(end); });
  measure_idle(daemon, idle, "a status poll a second", [&](Clock::time_point end) {
    for (auto next = Clock::now(); next < end; next += 1s) {
      std::this_thread::sleep_until(next);
      client.call(status);
    }
    std::this_thread::sleep_until(end);
  });
  client.call({{"action", "stop"}});
  return 0;
}

int32_t no_binding(int32_t, void*) { return 1; }

// The idle window: QV_IDLE_SECONDS, 60 s when unset.
int idle_seconds() {
  const char* text = std::getenv("QV_IDLE_SECONDS");
  const int seconds = text ? std::atoi(text) : 60;
  return seconds > 0 ? seconds : 60;
}

// The engine alone, inside the client namespace on a socket pair, with the
// configuration's profile and pool and the pack the daemon installed.
std::vector<double> engine_starts(qv::helper::road::DaemonRoadWorld& world, const json& configuration,
                                  const std::string& pack) {
  std::vector<double> took;
  world.client().enter_and_call([&] {
    const std::string options = json{{"routeMode", "rule"}, {"rulePackagePath", pack}}.dump();
    for (int i = 0; i < kStarts; ++i) {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) return;
      char* error = nullptr;
      auto begun = Clock::now();
      const auto handle = qc_runtime_start_connection_fd(
          configuration["profile"].get<std::string>().c_str(), configuration["smartPool"].get<std::string>().c_str(),
          options.c_str(), fds[0], &no_binding, nullptr, &error);
      const double ms = ms_since(begun);
      ::close(fds[1]);
      if (handle == 0) {
        std::cout << "engine start failed: " << (error ? error : "") << std::endl;
        if (error) qc_string_free(error);
        return;
      }
      took.push_back(ms);
      qc_runtime_stop(handle);
    }
  });
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--client") {
    return run_client(argv[2], argv[3], std::stoi(argv[4]), std::chrono::seconds(std::stoi(argv[5])));
  }
  if (::geteuid() != 0) {
    std::cerr << "skipped: needs root\n";
    return 0;
  }
  if (auto reason = qc::testing::netns_unavailable_reason()) {
    std::cerr << "skipped: " << *reason << "\n";
    return 0;
  }

  qv::helper::road::DaemonRoadWorld world;
  testing::ScratchDir dir;
  const std::string app = dir.install_executable("/proc/self/exe", "quorvelin");
  dir.write("resolv.conf", "nameserver 192.0.2.53\n");
  std::filesystem::create_directories(dir.file("run"));
  std::filesystem::create_directories(dir.file("state/var/lib"));
  dir.write("helper.conf", "application = " + app + "\nresolv_conf = " + dir.file("resolv.conf") +
                               "\nresolver_bus = unix:path=" + dir.file("no-bus") +
                               "\nruntime_directory = " + dir.file("run") + "\nstate_root = " + dir.file("state") +
                               "\n");
  const json configuration = world.configuration();
  dir.write("configuration.json", configuration.dump());
  const std::string socket = dir.file("run/helper.sock");

  testing::Child daemon({"/usr/bin/ip", "netns", "exec", world.client().name(), QV_HELPER_EXECUTABLE, "--config",
                         dir.file("helper.conf"), "--socket", socket});
  if (!testing::wait_for_listener(socket)) {
    std::cerr << "the daemon did not listen\n";
    return 1;
  }
  std::printf("daemon road, %u cores, REALITY and Hysteria 2 candidates in one pool\n",
              std::thread::hardware_concurrency());
  std::fflush(stdout);

  std::vector<std::string> argv_client = testing::as_user(1000);
  argv_client.insert(argv_client.end(),
                     {app, "--client", socket, dir.file("configuration.json"), std::to_string(daemon.pid()),
                      std::to_string(idle_seconds())});
  testing::Child client(argv_client);
  const auto client_status = client.wait(600s);

  // The engine alone, now that the daemon has installed its pack and stopped its tunnel.
  std::string pack;
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("state/var/lib/quorvelin/rules"))) {
    pack = entry.path().string();
  }
  auto own = engine_starts(world, configuration, pack);
  if (!own.empty()) std::cout << "engine's own start to ready:          " << figures(own, "ms") << std::endl;

  daemon.signal(SIGTERM);
  daemon.wait(120s);
  return client_status.value_or(1);
}
