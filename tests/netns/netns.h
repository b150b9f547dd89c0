#pragma once
// Test fixture: a network namespace made (and removed) by the test, optionally with a
// TUN device (IFF_TUN | IFF_NO_PI) inside it whose descriptor stays with the test
// process, so the test drives one end and the namespace's kernel the other.
// Needs root and /dev/net/tun; unavailable_reason() tells a test when to skip.

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qc::testing {

// Why namespace tests cannot run here, or nullopt when they can.
std::optional<std::string> netns_unavailable_reason();

// Runs a command through /bin/sh in the current namespace; returns its exit status.
int run_command(const std::string& command, std::string* output = nullptr);

class NetNamespace {
 public:
  // Creates a uniquely named namespace with its loopback up.
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }
  // `ip netns exec <ns> sh -c <command>`; returns the exit status.
  int run(const std::string& command, std::string* output = nullptr) const;
  // Calls fn on a new thread that has entered the namespace (sockets it opens live
  // there) and waits for it.
  void enter_and_call(const std::function<void()>& fn) const;
  // Same, but returns the running thread.
  std::thread spawn(std::function<void()> fn) const;

 private:
  std::string name_;
  int fd_ = -1;  // /var/run/netns/<name>, for setns
};

struct TunOptions {
  int mtu = 1500;
  std::string kernel_v4 = "10.200.0.1/24";       // the namespace's own address on the TUN
  std::string kernel_v6 = "fd00:200::1/64";
  std::vector<std::string> routes = {"198.18.0.0/15", "2001:db8::/32"};  // sent into the TUN
};

// A namespace plus a TUN device inside it. The routes send their traffic into the TUN,
// where the test's descriptor reads it.
class NetnsTun {
 public:
  explicit NetnsTun(const TunOptions& options = {});
  ~NetnsTun();
  NetnsTun(const NetnsTun&) = delete;
  NetnsTun& operator=(const NetnsTun&) = delete;

  NetNamespace& ns() { return ns_; }
  int fd() const { return fd_; }
  // Hands the descriptor over (the caller closes it).
  int release_fd();
  const std::string& device() const { return device_; }
  // `tc qdisc replace dev <tun> root netem <args>`, e.g. "loss 5% delay 10ms".
  void netem(const std::string& args);

 private:
  NetNamespace ns_;
  std::string device_;
  int fd_ = -1;
};

}  // namespace qc::testing
