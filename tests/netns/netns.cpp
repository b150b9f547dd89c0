/*
 * Creates and removes network namespaces and TUN devices for tests by running ip, tc and sysctl
 * through popen. NetNamespace owns a named namespace and an open descriptor on it: shell commands
 * enter it through ip netns exec, and code in this process enters it on a separate thread that
 * calls setns. NetnsTun makes its own namespace, creates a TUN device in the current namespace,
 * moves it in and configures it there, keeping the device descriptor in this process.
 */
#include "netns/netns.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "support/leftovers.h"

namespace qc::testing {

namespace {
// Gives each namespace or device made by this process a distinct suffix.
std::atomic<int> g_counter{0};

// The whole process id: a sweep of what killed tests left reads it back
// (tests/support/sweep_leftovers.py).
std::string unique_suffix() { return std::to_string(getpid()) + "x" + std::to_string(g_counter++); }

void must(int status, const std::string& what) {
  if (status != 0) throw std::runtime_error("command failed (" + std::to_string(status) + "): " + what);
}
}  // namespace

// The prerequisites are checked in order; the first one missing is the reason returned.
std::optional<std::string> netns_unavailable_reason() {
  if (geteuid() != 0) return "needs root (network namespaces and TUN devices)";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is missing";
  if (run_command("ip -V >/dev/null 2>&1") != 0) return "iproute2 'ip' is missing";
  return std::nullopt;
}

int run_command(const std::string& command, std::string* output) {
  // stderr is merged into stdout, so the captured output includes error messages; a command ended
  // by a signal reports -1, the same as a popen failure.
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  std::string out;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  if (output) *output = out;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

NetNamespace::NetNamespace() {
  qv::testing::remove_leftovers_when_this_process_ends();
  // A namespace left behind by a killed run may hold a name this process
  // would make again (process ids are reused): take the next free one.
  std::string output;
  // Skips names whose netns file already exists and retries a failed ip netns add; the ninth
  // failure throws with ip's output. Each attempt takes a new counter value, so no name is tried
  // twice.
  for (int attempt = 0;; ++attempt) {
    name_ = "qvtest" + unique_suffix();
    if (access(("/var/run/netns/" + name_).c_str(), F_OK) == 0) continue;
    if (run_command("ip netns add " + name_, &output) == 0) break;
    if (attempt >= 8) throw std::runtime_error("command failed: ip netns add " + name_ + ": " + output);
  }
  // spawn() hands this descriptor to setns; the name alone cannot be used to enter the namespace
  // from a thread.
  fd_ = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot open namespace " + name_);
  must(run("ip link set lo up"), "lo up");
}

NetNamespace::~NetNamespace() {
  if (fd_ >= 0) close(fd_);
  // Processes left inside are killed before the namespace is deleted; both results are ignored, so
  // the destructor does not throw.
  run_command("ip netns pids " + name_ + " | xargs -r kill -9");
  run_command("ip netns del " + name_);
}

int NetNamespace::run(const std::string& command, std::string* output) const {
  std::string quoted;
  for (char c : command) {
    // Each single quote becomes '\'' (close, escaped quote, reopen), so the whole command reaches
    // sh -c as one argument.
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return run_command("ip netns exec " + name_ + " sh -c '" + quoted + "'", output);
}

std::thread NetNamespace::spawn(std::function<void()> fn) const {
  const int fd = fd_;
  return std::thread([fd, fn = std::move(fn)] {
    // setns changes only the calling thread's namespace, which is why fn runs on a fresh thread;
    // an exception thrown here escapes the thread function and terminates the process.
    if (setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns failed");
    fn();
  });
}

void NetNamespace::enter_and_call(const std::function<void()>& fn) const { spawn(fn).join(); }

NetnsTun::NetnsTun(const TunOptions& o) {
  device_ = "qvtun" + unique_suffix();
  // Cut to IFNAMSIZ - 1 characters, which leaves room for the terminating zero that the kernel's
  // name field needs.
  if (device_.size() >= IFNAMSIZ) device_.resize(IFNAMSIZ - 1);
  fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("open /dev/net/tun failed");
  ifreq ifr{};
  // With IFF_NO_PI, each read and write on the descriptor carries a bare IP packet with no extra
  // header in front.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, device_.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd_, TUNSETIFF, &ifr) != 0) {
    close(fd_);
    throw std::runtime_error("TUNSETIFF failed");
  }
  // The device is made here and moved into the namespace; the descriptor keeps working.
  must(run_command("ip link set " + device_ + " netns " + ns_.name()), "move tun");
  const std::string d = device_;
  // Reverse-path filtering is switched off, so packets from source addresses with no route back
  // through the TUN are not dropped.
  must(ns_.run("sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0"), "rp_filter");
  must(ns_.run("ip link set " + d + " mtu " + std::to_string(o.mtu) + " up"), "tun up");
  must(ns_.run("ip addr add " + o.kernel_v4 + " dev " + d), "tun v4 address");
  // nodad skips duplicate address detection, so the IPv6 address is usable at once; an empty
  // kernel_v6 leaves the device with IPv4 only.
  if (!o.kernel_v6.empty()) must(ns_.run("ip -6 addr add " + o.kernel_v6 + " dev " + d + " nodad"), "tun v6 address");
  for (const auto& r : o.routes) must(ns_.run("ip route add " + r + " dev " + d), "route " + r);
}

NetnsTun::~NetnsTun() {
  if (fd_ >= 0) close(fd_);
}

// Once the descriptor is handed over, the destructor no longer closes it.
int NetnsTun::release_fd() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void NetnsTun::netem(const std::string& args) {
  // replace rather than add, so a second call swaps out the existing root qdisc instead of
  // failing.
  must(ns_.run("tc qdisc replace dev " + device_ + " root netem " + args), "netem " + args);
}

}  // namespace qc::testing
