// The tunnel flow tests' world: two namespaces, each with its own flow and
// device, joined by the flows themselves or by their bridges, with the
// threads, relays and traffic the tests put on them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helper/platform/linux/socket_pair_bridge.h"
#include "helper/platform/linux/tests/platform_test_support.h"
#include "helper/platform/linux/tun_flow.h"

namespace qv::helper::platform::linux_net::tun_flow_test {


using qc::testing::NetNamespace;
using Offload = TunFlow::Offload;

constexpr uint16_t kPort = 7350;

struct Side {
  NetNamespace ns;
  std::unique_ptr<TunFlow> flow;
  std::string address;  // 10.94.0.<n> on the device
  int socket = -1;      // UDP, bound to address:kPort

  ~Side() {
    if (socket >= 0) ::close(socket);
  }
};

inline sockaddr_in endpoint(const std::string& address) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  return to;
}

// Opens the side's flow, addresses its device and binds its socket; false on failure.
inline bool open_side(Side& side, Offload offload, const std::string& self, const std::string& other) {
  side.address = "10.94.0." + self;
  side.ns.enter_and_call([&] {
    int error = 0;
    side.flow = TunFlow::open(&error, offload);
    side.socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  });
  if (!side.flow || side.socket < 0) return false;
  const std::string dev = side.flow->name();
  if (side.ns.run("ip link set " + dev + " up && ip addr add " + side.address + "/32 dev " + dev +
                  " && ip route add 10.94.0." + other + "/32 dev " + dev) != 0) {
    return false;
  }
  // Room for every datagram of a case: they are taken only once all are sent.
  const int room = 8 << 20;
  if (setsockopt(side.socket, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room)) != 0) return false;
  const sockaddr_in self_end = endpoint(side.address);
  return ::bind(side.socket, reinterpret_cast<const sockaddr*>(&self_end), sizeof(self_end)) == 0;
}

// Every packet `from` reads is written into `to` on `from`'s reader thread.
inline void pump(TunFlow& from, TunFlow& to) {
  from.read_packets([&from, &to](std::span<const PacketView> packets) {
    to.write_packets(packets);
    pump(from, to);
  });
}

// An IPv4 packet from `source` to `target` of `protocol` with `rest` bytes
// after the header (filled with 0x5a), its header checksum done.
inline std::vector<uint8_t> ipv4_packet(const std::string& source, const std::string& target, uint8_t protocol,
                                        size_t rest) {
  std::vector<uint8_t> packet(20, 0);
  packet.resize(20 + rest, 0x5a);
  const size_t total = packet.size();
  uint8_t* p = packet.data();
  p[0] = 0x45;
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[6] = 0x40;  // DF
  p[8] = 64;
  p[9] = protocol;
  inet_pton(AF_INET, source.c_str(), p + 12);
  inet_pton(AF_INET, target.c_str(), p + 16);
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = uint8_t(~sum >> 8);
  p[11] = uint8_t(~sum);
  return packet;
}

// A whole IPv4/UDP packet from `source` to `target` (port kPort on both), its
// UDP checksum left out (0: none, which IPv4 allows).
inline std::vector<uint8_t> udp_packet(const std::string& source, const std::string& target, size_t payload) {
  std::vector<uint8_t> packet = ipv4_packet(source, target, 17, 8 + payload);
  uint8_t* udp = packet.data() + 20;
  udp[0] = udp[2] = uint8_t(kPort >> 8);
  udp[1] = udp[3] = uint8_t(kPort);
  udp[4] = uint8_t((8 + payload) >> 8);
  udp[5] = uint8_t(8 + payload);
  udp[6] = udp[7] = 0;
  return packet;
}

// A TCP segment with `payload` bytes of data at `sequence`, only ACK set,
// from `source_port` to kPort.
inline std::vector<uint8_t> tcp_segment(const std::string& source, const std::string& target, uint16_t source_port,
                                 uint32_t sequence, size_t payload) {
  std::vector<uint8_t> packet = ipv4_packet(source, target, 6, 20 + payload);
  uint8_t* tcp = packet.data() + 20;
  std::memset(tcp, 0, 20);
  tcp[0] = uint8_t(source_port >> 8);
  tcp[1] = uint8_t(source_port);
  tcp[2] = uint8_t(kPort >> 8);
  tcp[3] = uint8_t(kPort);
  for (int i = 0; i < 4; ++i) tcp[4 + i] = uint8_t(sequence >> (24 - 8 * i));
  tcp[11] = 1;  // acknowledgement 1
  tcp[12] = 5 << 4;
  tcp[13] = 0x10;
  tcp[14] = 0x02;  // window 512
  return packet;
}

// A number from the device's statistics (rx_packets: frames written to it).
inline long device_statistic(const Side& side, const std::string& name) {
  std::string out;
  side.ns.run("cat /sys/class/net/" + side.flow->name() + "/statistics/" + name, &out);
  return out.empty() ? -1 : std::stol(out);
}

// Datagrams waiting on the socket, taken.
inline int drain(int socket) {
  int count = 0;
  char buffer[2048];
  while (::recv(socket, buffer, sizeof(buffer), 0) >= 0) ++count;
  return count;
}

// Sends a datagram from one side's socket to an address (port kPort); true when the kernel took it.
inline bool send_datagram(const Side& from, const std::string& to, size_t bytes = 200) {
  const sockaddr_in target = endpoint(to);
  const std::vector<char> payload(bytes, 0);
  return ::sendto(from.socket, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                  sizeof(target)) > 0;
}
inline bool send_datagram(const Side& from, const Side& to) { return send_datagram(from, to.address); }

// A thread that borrows a flow's reads the way the packet-flow bridge does:
// it waits on the flow's readiness descriptor beside its own stop signal.
class Borrower {
 public:
  explicit Borrower(TunFlow& flow) : flow_(flow), stop_(eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Borrower() { finish(); }
  bool lent() const { return lent_; }
  std::thread::id id() const { return id_.load(); }
  // What ended the borrower's serving early, for a failure's message.
  std::string story() const {
    return "the flow took its reads back " + std::to_string(taken_back_) + " time(s), the borrower's wait failed " +
           std::to_string(wait_failed_) + " time(s)";
  }
  void finish() {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof(one));
    thread_.join();
    ::close(stop_);
  }

 private:
  void run() {
    id_ = std::this_thread::get_id();
    int ready = flow_.lend_reads();
    lent_ = ready >= 0;
    for (;;) {
      pollfd fds[2] = {{stop_, POLLIN, 0}, {ready, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) {
        ++wait_failed_;
        break;
      }
      if (fds[0].revents != 0) break;
      if (fds[1].revents != 0 && !flow_.serve_reads()) {
        ready = -1;
        ++taken_back_;
      }
    }
    flow_.return_reads();
  }

  TunFlow& flow_;
  const int stop_;
  std::atomic<bool> lent_{false};
  std::atomic<std::thread::id> id_{};
  std::atomic<int> taken_back_{0}, wait_failed_{0};
  std::thread thread_;
};

// Keeps sending datagrams between two sides' kernels, both ways, until stopped.
class Traffic {
 public:
  Traffic(const Side& a, const Side& b) {
    thread_ = std::thread([this, &a, &b] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!stop_ && std::chrono::steady_clock::now() < give_up) {
        sent_ += send_datagram(a, b) ? 1 : 0;
        sent_ += send_datagram(b, a) ? 1 : 0;
      }
    });
  }
  ~Traffic() {
    stop_ = true;
    thread_.join();
  }
  int sent() const { return sent_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// Joins two bridges' engine ends: what one receives, the other sends.
struct Relay {
  int a = -1, b = -1;
  int stop = eventfd(0, EFD_CLOEXEC);
  std::thread thread;
  void start(int end_a, int end_b) {
    a = end_a;
    b = end_b;
    thread = std::thread([this] {
      std::vector<uint8_t> buffer(65536);
      for (;;) {
        pollfd fds[3] = {{stop, POLLIN, 0}, {a, POLLIN, 0}, {b, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0 && errno != EINTR) return;
        if (fds[0].revents != 0) return;
        for (int from : {1, 2}) {
          if (fds[from].revents == 0) continue;
          const int to = from == 1 ? b : a;
          const ssize_t length = ::recv(fds[from].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
          if (length > 0) ::send(to, buffer.data(), size_t(length), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
      }
    });
  }
  void finish() {
    if (!thread.joinable()) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop, &one, sizeof(one));
    thread.join();
    ::close(a);
    ::close(b);
    uint64_t count;
    n = ::read(stop, &count, sizeof(count));
  }
  ~Relay() {
    finish();
    ::close(stop);
  }
};

// Makes the side's kernel hand its device `segments` TCP segments of `mss`
// bytes in offload frames, from a.address:41000 to 10.94.0.2:kPort, and
// nothing after them: the connection is set up in repair mode (no handshake;
// its peer does not exist) and the route is then made a black hole, so the
// device stays quiet. The socket, or -1 on failure.
inline int send_one_frame(Side& side, size_t segments, int mss) {
  const std::string dev = side.flow->name();
  if (side.ns.run("sysctl -qw net.ipv6.conf." + dev + ".disable_ipv6=1 && ip link set dev " + dev + " mtu " +
                  std::to_string(mss + 40) + " && ip route replace 10.94.0.2/32 dev " + dev + " initcwnd " +
                  std::to_string(segments + 10)) != 0) {
    return -1;
  }
  int s = -1;
  side.ns.enter_and_call([&] { s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  auto set = [&](int option, const void* value, socklen_t size) {
    return setsockopt(s, IPPROTO_TCP, option, value, size) == 0;
  };
  const int repair_on = TCP_REPAIR_ON, repair_off = TCP_REPAIR_OFF, send_queue = TCP_SEND_QUEUE,
            receive_queue = TCP_RECV_QUEUE, one = 1, zero = 0, send_buffer = 4 << 20;
  const uint32_t send_sequence = 1000, receive_sequence = 1;
  sockaddr_in self = endpoint(side.address);
  self.sin_port = htons(41000);
  const sockaddr_in peer = endpoint("10.94.0.2");
  const tcp_repair_opt mss_option{TCPOPT_MAXSEG, uint32_t(mss)};
  const tcp_repair_window window{1, 262144, 262144, 65535, 1};
  const std::vector<uint8_t> payload(segments * size_t(mss), 0x5a);
  const bool sent =
      s >= 0 && set(TCP_REPAIR, &repair_on, sizeof(int)) && set(TCP_REPAIR_QUEUE, &send_queue, sizeof(int)) &&
      set(TCP_QUEUE_SEQ, &send_sequence, sizeof(send_sequence)) &&
      set(TCP_REPAIR_QUEUE, &receive_queue, sizeof(int)) &&
      set(TCP_QUEUE_SEQ, &receive_sequence, sizeof(receive_sequence)) &&
      ::bind(s, reinterpret_cast<const sockaddr*>(&self), sizeof(self)) == 0 &&
      ::connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) == 0 &&
      set(TCP_REPAIR_OPTIONS, &mss_option, sizeof(mss_option)) && set(TCP_REPAIR_WINDOW, &window, sizeof(window)) &&
      set(TCP_REPAIR, &repair_off, sizeof(int)) &&
      // Corked, with room for all of it, the data goes out in large frames once uncorked.
      setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &send_buffer, sizeof(send_buffer)) == 0 &&
      set(TCP_CORK, &one, sizeof(one)) &&
      ::send(s, payload.data(), payload.size(), MSG_NOSIGNAL) == ssize_t(payload.size()) &&
      set(TCP_CORK, &zero, sizeof(zero)) &&
      side.ns.run("ip route replace blackhole 10.94.0.2/32") == 0;
  if (!sent && s >= 0) {
    ::close(s);
    s = -1;
  }
  return s;
}

// Makes one interleaving happen on demand through the flow's pause points: the
// reader, woken, is held before it looks at the reads until the borrower has
// reached a chosen point of its serving (between two reads of the device, or
// after a handler); the borrower then stays there until the reader has looked
// and gone back to waiting. Every hold is bounded: a failing flow cannot hang
// the test, it only leaves the interleaving undone.
class LateReader {
 public:
  // `borrower_between_reads` tells whether a pause between reads on this
  // thread is the chosen point.
  LateReader(TunFlow& flow, std::function<bool()> borrower_between_reads)
      : flow_(flow), borrower_between_reads_(std::move(borrower_between_reads)) {
    flow_.set_pause_hook(&hook_);
  }
  ~LateReader() {
    give_up();
    flow_.set_pause_hook(nullptr);
  }
  // The reader's next wake-up is held.
  void arm() {
    std::lock_guard guard(lock_);
    stage_ = Stage::armed;
  }
  // Whether the reader has looked while the borrower was held, since arm.
  bool done() {
    std::lock_guard guard(lock_);
    return stage_ == Stage::done;
  }
  // Nobody is held any longer, nor will be until the next arm.
  void give_up() {
    std::lock_guard guard(lock_);
    if (stage_ != Stage::done) stage_ = Stage::idle;
    changed_.notify_all();
  }
  // On the borrower at the chosen point: the held reader gets its turn now.
  void borrower_here() {
    std::unique_lock guard(lock_);
    if (stage_ != Stage::reader_held) return;
    move_to(Stage::borrower_held);
    changed_.wait_for(guard, kLimit, [this] { return stage_ != Stage::borrower_held; });
  }

 private:
  enum class Stage { idle, armed, reader_held, borrower_held, done };
  static constexpr std::chrono::seconds kLimit{60};

  void move_to(Stage stage) {
    stage_ = stage;
    changed_.notify_all();
  }
  void at(TunFlow::Pause point) {
    switch (point) {
      case TunFlow::Pause::reader_woken: {
        std::unique_lock guard(lock_);
        if (stage_ != Stage::armed) return;
        move_to(Stage::reader_held);
        changed_.wait_for(guard, kLimit, [this] { return stage_ != Stage::reader_held; });
        return;
      }
      case TunFlow::Pause::reader_waits: {
        std::lock_guard guard(lock_);
        if (stage_ == Stage::borrower_held) move_to(Stage::done);
        return;
      }
      case TunFlow::Pause::between_reads:
        if (borrower_between_reads_()) borrower_here();
        return;
    }
  }

  TunFlow& flow_;
  const std::function<bool()> borrower_between_reads_;
  std::mutex lock_;
  std::condition_variable changed_;
  Stage stage_ = Stage::idle;
  const TunFlow::PauseHook hook_ = [this](TunFlow::Pause point) { at(point); };
};

// A flow seen through what its users are promised: handlers never run two at
// a time, and while the reads are lent they complete on the borrower. After a
// handler of a full batch on the borrower (the bridge's handler has asked for
// the next packets by then) the late reader, if any, gets its turn.
class WatchedFlow final : public PacketFlow {
 public:
  WatchedFlow(TunFlow& flow, LateReader* late) : flow_(flow), late_(late) {}

  void read_packets(ReadHandler handler) override {
    flow_.read_packets([this, handler = std::move(handler)](std::span<const PacketView> packets) {
      if (running_.fetch_add(1) != 0) ++overlapping_;
      const bool on_borrower = std::this_thread::get_id() == borrower_.load();
      // A take-back inside serve_reads may let the reader serve before the call returns.
      if (borrower_.load() != std::thread::id() && !on_borrower && !borrower_serving_) ++elsewhere_;
      handler(packets);
      if (late_ && on_borrower && packets.size() == kBridgeBatch) late_->borrower_here();
      --running_;
    });
  }
  bool write_packets(std::span<const PacketView> packets) override { return flow_.write_packets(packets); }
  int lend_reads() override {
    const int ready = flow_.lend_reads();
    if (ready >= 0) borrower_ = std::this_thread::get_id();
    return ready;
  }
  bool serve_reads() override {
    borrower_serving_ = true;
    const bool kept = flow_.serve_reads();
    if (!kept) borrower_ = std::thread::id();
    borrower_serving_ = false;
    return kept;
  }
  void return_reads() override {
    borrower_ = std::thread::id();
    flow_.return_reads();
  }
  std::string story() const {
    return std::to_string(overlapping_) + " handler(s) ran beside another, " + std::to_string(elsewhere_) +
           " ran off the borrower while lent";
  }
  bool kept_promises() const { return overlapping_ == 0 && elsewhere_ == 0; }

 private:
  TunFlow& flow_;
  LateReader* const late_;
  std::atomic<int> running_{0}, overlapping_{0}, elsewhere_{0};
  std::atomic<std::thread::id> borrower_{};
  std::atomic<bool> borrower_serving_{false};
};

// One TCP connection from a side's kernel to the other's, carrying a counted
// pattern one way (byte i is i % 251) as fast as the kernels allow, checked as
// it arrives.
class BulkTcp {
 public:
  BulkTcp(const Side& from, const Side& to) {
    int listener = -1;
    to.ns.enter_and_call([&] { listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    sockaddr_in at = endpoint(to.address);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0 || ::listen(listener, 1) != 0) {
      ::close(listener);
      return;
    }
    from.ns.enter_and_call([&] { sender_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    // A silence this long fails the transfer instead of hanging it.
    const timeval limit{60, 0};
    setsockopt(sender_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (::connect(sender_, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) == 0) {
      receiver_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      setsockopt(receiver_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }
    ::close(listener);
    if (receiver_ < 0) return;
    writer_ = std::thread([this] { send_pattern(); });
    reader_ = std::thread([this] { check_pattern(); });
  }
  ~BulkTcp() {
    finish();
    if (sender_ >= 0) ::close(sender_);
    if (receiver_ >= 0) ::close(receiver_);
  }
  bool connected() const { return receiver_ >= 0; }
  long received() const { return received_; }
  // Stops sending; whether everything sent arrived, in order and unchanged.
  bool finish() {
    if (!writer_.joinable()) return false;
    stop_ = true;
    writer_.join();
    ::shutdown(sender_, SHUT_WR);
    reader_.join();
    return !mismatch_ && received_ == sent_;
  }
  std::string story() const {
    return std::to_string(received_) + " of " + std::to_string(sent_) + " bytes arrived" +
           (mismatch_ ? ", some changed" : "");
  }

 private:
  void send_pattern() {
    std::vector<uint8_t> chunk(64 * 1024);
    while (!stop_) {
      const long base = sent_;
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t((base + long(i)) % 251);
      const ssize_t n = ::send(sender_, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent_ += n;
    }
  }
  void check_pattern() {
    std::vector<uint8_t> chunk(64 * 1024);
    for (;;) {
      const ssize_t n = ::recv(receiver_, chunk.data(), chunk.size(), 0);
      if (n <= 0) return;
      const long base = received_;
      for (ssize_t i = 0; i < n; ++i) {
        if (chunk[size_t(i)] != uint8_t((base + i) % 251)) mismatch_ = true;
      }
      received_ += n;
    }
  }

  int sender_ = -1, receiver_ = -1;
  std::atomic<bool> stop_{false}, mismatch_{false};
  std::atomic<long> sent_{0}, received_{0};
  std::thread writer_, reader_;
};

class TunFlowThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = qc::testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
  }
};

}  // namespace qv::helper::platform::linux_net::tun_flow_test
