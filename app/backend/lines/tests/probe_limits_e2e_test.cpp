// A measuring pass over many lines never has more than 64 connects in flight.
// The listener's accept queue is full, so every connect hangs for its whole
// time-out; the SYNs that reach the listener are counted from the wire
// (a packet socket on the loopback interface, kernel time stamps), so the
// count does not depend on how the test's own threads are scheduled. The
// socket's filter keeps only those SYNs: other tests moving bulk data over
// loopback at the same time would otherwise overflow its queue.

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "app/backend/lines/local_latencies.h"
#include "app/backend/lines/tests/loopback_peers.h"

namespace qv::app::lines {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// First SYN time (kernel stamp) of every client port that connects to `port`.
class SynCounter {
 public:
  explicit SynCounter(std::uint16_t port) : port_(port) {
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd_ < 0) return;
    if (!keep_only_syns()) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    int buffer = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_IP);
    address.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    reader_ = std::thread([this] { read_loop(); });
  }
  ~SynCounter() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  std::map<std::uint16_t, std::chrono::nanoseconds> first_syns() {
    std::lock_guard guard(mutex_);
    return first_;
  }

  // The most first-SYNs that fall within any window of `width`.
  std::size_t most_within(std::chrono::nanoseconds width) {
    std::vector<std::chrono::nanoseconds> times;
    for (const auto& [port, at] : first_syns()) times.push_back(at);
    std::sort(times.begin(), times.end());
    std::size_t most = 0;
    for (std::size_t i = 0, j = 0; i < times.size(); ++i) {
      while (times[i] - times[j] >= width) ++j;
      most = std::max(most, i - j + 1);
    }
    return most;
  }

 private:
  // IPv4 TCP to our port with SYN set and ACK clear; everything else is
  // dropped in the kernel.
  bool keep_only_syns() {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),  // protocol
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 0, 6),
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),  // x = IP header length
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),   // destination port
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, port_, 0, 3),
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 13),  // flags
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, TH_SYN | TH_ACK),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TH_SYN, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_RET | BPF_K, 256),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    return ::setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
  }

  void read_loop() {
    unsigned char packet[256];
    char control[256];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_ll from{};
      iovec io{packet, sizeof packet};
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof from;
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd_, &message, 0);
      if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(tcphdr))) continue;
      if (from.sll_pkttype == PACKET_OUTGOING) continue;  // loopback shows each packet twice
      const auto* ip = reinterpret_cast<const iphdr*>(packet);
      if (ip->protocol != IPPROTO_TCP) continue;
      const auto* tcp = reinterpret_cast<const tcphdr*>(packet + ip->ihl * 4);
      if (ntohs(tcp->dest) != port_ || !tcp->syn || tcp->ack) continue;
      std::chrono::nanoseconds at{0};
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec stamp;
          std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
          at = std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
        }
      }
      std::lock_guard guard(mutex_);
      first_.try_emplace(ntohs(tcp->source), at);
    }
  }

  std::uint16_t port_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::map<std::uint16_t, std::chrono::nanoseconds> first_;
};

json hanging_lines(std::uint16_t port, int count) {
  json lines = json::array();
  for (int i = 0; i < count; ++i) {
    lines.push_back({{"id", "line-" + std::to_string(i)}, {"endpoint", "127.0.0.1:" + std::to_string(port)}});
  }
  return {{"connection", {{"lines", lines}}}};
}

// Runs a pass with the given width and answers the most connects seen within
// two thirds of the connect time-out: a slot cannot start two connects in that
// time, even when a loaded machine sends one slot's first SYN late.
std::size_t most_in_flight(std::size_t width, json* lines_out = nullptr) {
  testing::FullBacklogListener listener;
  SynCounter counter(listener.port());
  if (!counter.ok()) return 0;
  LocalLatencyCache cache([] { return std::optional<std::filesystem::path>(); });
  LatencyProbeOptions options;
  options.cache = &cache;
  const auto window = options.connect_timeout * 2 / 3;
  options.max_in_flight = width;
  options.report = [](json) {};
  json payload = enrich_app_payload_with_local_latencies(hanging_lines(listener.port(), 200), false, false, options);
  if (lines_out) *lines_out = payload["connection"]["lines"];
  // The reader thread may take the last packets a while after the pass ends
  // on a loaded machine: wait for all 200, with a bound.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (counter.first_syns().size() < 200u && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(counter.first_syns().size(), 200u) << "every line is probed once";
  return counter.most_within(window);
}

TEST(LatencyProbeLimits, NeverMoreThan64LinesAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a packet socket";
  json lines;
  std::size_t limited = most_in_flight(64, &lines);
  EXPECT_GT(limited, 0u);
  EXPECT_LE(limited, 64u);
  for (const json& line : lines) {
    EXPECT_EQ(line["latencyStatus"], "tcp_timeout") << line.dump();
    EXPECT_EQ(line["latencyError"], "Connection timed out");
  }
  // The counter sees a pass without the limit for what it is.
  EXPECT_GT(most_in_flight(200), 64u);
}

}  // namespace
}  // namespace qv::app::lines
