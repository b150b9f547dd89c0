// Status round trip through the helper socket: the application's client
// library -> frame -> the daemon's server (admission, pending table) -> request
// handler -> reply hop to the loop -> frame -> client, 1000 times in a row as
// the application's once-a-second poll would, and the CPU both sides spend per
// poll. Two handlers: one answering on the loop (the stored state), one
// answering from another thread (a status merged on the lifecycle's queue).
// Baseline, side by side: the same request and reply bytes over a bare
// socketpair with no daemon in between.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helper/client/helper_client.h"
#include "helper/protocol/frame.h"
#include "helper/service/listener.h"
#include "helper/service/service_server.h"

namespace {

using namespace qv::helper;
using Clock = std::chrono::steady_clock;
// Number of timed requests in each bench; every bench first sends 50 more untimed ones as warm-up,
// so each connection carries 1050 requests in all.
constexpr int kRounds = 1000;

// A connected tunnel's status reply as the dispatcher sends it (about 700 bytes).
std::string status_reply() {
  // Built and serialised again on each call, so the daemon benches pay the JSON dump on every
  // reply, while the socketpair baseline encodes it once before its loop.
  nlohmann::json state = {
      {"ok", true}, {"status", "connected"}, {"connected", true}, {"connecting", false}, {"engine", "quorcore"},
      {"error", ""}, {"routeMode", "rule"}, {"countryPreference", ""}, {"coreVersion", "1.0.0"},
      {"coreReady", true}, {"activeCandidateId", "reality-1"}, {"exitCountryCode", "DE"},
      {"quorCoreSocketBinding", {{"interface", "eth0"}, {"bound", 1234}, {"failed", 0}}},
      {"tcpSessionFailures", 0}, {"tcpPolicyBlocks", 0}, {"generation", 3},
      {"sample", {{"interfaceName", "qv0"}, {"downloadBytes", 123456789}, {"uploadBytes", 98765432}}},
      {"helperProtocol", 1}, {"helperBuild", 206}, {"networkClean", false}, {"egressOk", true},
      {"egressMessage", "connected"}};
  return state.dump();
}

// Answers inside request() itself, so the reply is produced on the io_context thread that
// delivered the request.
class LoopHandler : public RequestHandler {
 public:
  void request(std::string, uint32_t, uint64_t id, Reply reply) override { reply(id, status_reply()); }
  void owner_gone() override {}
  void shutdown(std::function<void()> done) override { done(); }
};

// Answers from a worker thread, as replies from the lifecycle's queue do.
class QueueHandler : public RequestHandler {
 public:
  // worker_ is the last member, so the mutex, condition variable, queue and stop_ are all
  // constructed before the thread starts in run().
  QueueHandler() : worker_([this] { run(); }) {}
  ~QueueHandler() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    worker_.join();
  }
  // Only queues the id and its Reply under the lock and wakes the worker; the answer is produced
  // on the worker thread in arrival order.
  void request(std::string, uint32_t, uint64_t id, Reply reply) override {
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back(id, std::move(reply));
    }
    wake_.notify_one();
  }
  void owner_gone() override {}
  void shutdown(std::function<void()> done) override { done(); }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      // The predicate makes this wait correct against spurious wake-ups, and against a notify that
      // came before the worker began waiting.
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // stop_ is checked before the queue, so once the destructor sets it the worker returns even
      // if entries are still queued.
      if (stop_) return;
      auto [id, reply] = std::move(queue_.front());
      queue_.pop_front();
      // The lock is released while the reply runs, so request() can queue the next entry without
      // waiting for the reply hop.
      lock.unlock();
      reply(id, status_reply());
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<uint64_t, Reply>> queue_;
  bool stop_ = false;
  std::thread worker_;
};

// Process-wide user plus system time: in bench_daemon this covers the client, the io_context
// thread and the queue worker together, as both sides live in this one process.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// With 1000 sorted samples the median is element 500 and p99 is element 990; cpu is divided by
// kRounds for a per-poll figure.
void report(const char* name, std::vector<double> micros, double cpu) {
  std::sort(micros.begin(), micros.end());
  std::printf("%-34s median %7.1f us   p99 %7.1f us   max %7.1f us   cpu/poll %6.1f us\n", name,
              micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.back(), cpu * 1e6 / kRounds);
}

// Runs a real ServiceServer and HelperClient in this process over a fresh socket in a temporary
// directory, with the server's loop on its own thread.
void bench_daemon(const char* name, RequestHandler& handler) {
  char pattern[] = "/tmp/qv-bench-XXXXXX";
  std::string dir = ::mkdtemp(pattern);
  ::chmod(dir.c_str(), 0755);
  std::string error;
  int fd = bind_listener(dir + "/run/helper.sock", error);
  if (fd < 0) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return;
  }
  boost::asio::io_context io;
  ServiceServerOptions options;
  // Admission is set to this very executable and every uid, since the client making the calls is
  // this same process.
  options.application = std::filesystem::read_symlink("/proc/self/exe").string();
  options.uid_min = 0;  // the bench is its own client, whoever runs it
  options.uid_max = 0xffffffffu;
  auto server = std::make_unique<ServiceServer>(io, fd, options, handler);
  server->start();
  // Keeps io.run() from returning while the server has no pending work, between client calls.
  auto guard = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  {
    HelperClientOptions client_options;
    client_options.socket_path = dir + "/run/helper.sock";
    client_options.daemon_uid = ::geteuid();
    HelperClient client(client_options);
    const nlohmann::json request = {{"action", "status"}};
    for (int i = 0; i < 50; ++i) client.call(request);  // warm-up
    std::vector<double> micros;
    const double cpu_before = cpu_seconds();
    for (int i = 0; i < kRounds; ++i) {
      auto begin = Clock::now();
      auto reply = client.call(request);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
      if (!reply.value("connected", false)) std::fprintf(stderr, "unexpected reply %s\n", reply.dump().c_str());
    }
    report(name, micros, cpu_seconds() - cpu_before);
  }
  std::promise<void> closed;
  // The server is destroyed on the loop thread that runs its handlers, and the promise makes this
  // thread wait for that before the guard is dropped and the loop is stopped.
  boost::asio::post(io, [&] {
    server.reset();
    closed.set_value();
  });
  closed.get_future().wait();
  guard.reset();
  io.stop();
  loop.join();
  std::filesystem::remove_all(dir);
}

void bench_socketpair() {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  // Both frames carry id 1 and are encoded once, so the baseline moves the same bytes with no JSON
  // work per round.
  const std::string request = encode_frame(1, R"({"action":"status"})");
  const std::string reply = encode_frame(1, status_reply());
  std::thread echo([&] {
    std::vector<char> buffer(65536);
    for (int i = 0; i < kRounds + 50; ++i) {
      std::size_t got = 0;
      while (got < request.size()) got += static_cast<std::size_t>(::read(fds[1], buffer.data(), buffer.size()));
      [[maybe_unused]] ssize_t n = ::write(fds[1], reply.data(), reply.size());
    }
  });
  std::vector<char> buffer(65536);
  std::vector<double> micros;
  double cpu_before = 0;
  // The first 50 rounds are warm-up: CPU is sampled from round 50 and only rounds 50 to 1049 are
  // timed, giving 1000 samples; the echo thread's CPU is counted too.
  for (int i = 0; i < kRounds + 50; ++i) {
    if (i == 50) cpu_before = cpu_seconds();
    auto begin = Clock::now();
    [[maybe_unused]] ssize_t n = ::write(fds[0], request.data(), request.size());
    std::size_t got = 0;
    while (got < reply.size()) got += static_cast<std::size_t>(::read(fds[0], buffer.data(), buffer.size()));
    if (i >= 50) micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  report("baseline: bare socketpair", micros, cpu_seconds() - cpu_before);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace

int main() {
  std::printf("status round trip, %d requests in a row, %u cores\n", kRounds, std::thread::hardware_concurrency());
  bench_socketpair();
  // Each handler outlives its bench_daemon call, which destroys the server before returning; the
  // queue handler's worker stays until main returns.
  LoopHandler loop_handler;
  bench_daemon("daemon, answered on the loop", loop_handler);
  QueueHandler queue_handler;
  bench_daemon("daemon, answered from a queue", queue_handler);
  return 0;
}
