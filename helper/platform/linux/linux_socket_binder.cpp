/*
 * Binds engine sockets to the physical interface the path monitor last reported and keeps the
 * state behind that choice. Monitor updates arrive in update, which either records why no
 * interface is usable or stores the chosen name and index, adds a history entry and may call the
 * change handler. The first successful update, or stop if none came, posts a one-shot signal that
 * wait_until_ready takes, so a waiter wakes instead of running to its timeout. bind copies the
 * interface under state_lock_, makes the socket calls without it and counts each outcome.
 */
#include "helper/platform/linux/linux_socket_binder.h"

#include <errno.h>
#include <sys/socket.h>

#include <chrono>

#include "helper/platform/platform_error.h"

namespace qv::helper::platform::linux_net {
namespace {

// Wall-clock milliseconds for each history entry's atMs, so values jump if the system clock is
// set.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Name:type pairs joined by commas for a failure message; empty when the path lists no interfaces.
std::string available_text(const NetworkPath& path) {
  std::string text;
  for (const PathInterface& candidate : path.available) {
    if (!text.empty()) text += ",";
    text += candidate.name + ":" + interface_type_text(candidate.type);
  }
  return text;
}

}  // namespace

LinuxSocketBinder::LinuxSocketBinder(AddressReader read_addresses) : read_addresses_(std::move(read_addresses)) {}

LinuxSocketBinder::~LinuxSocketBinder() { stop(); }

void LinuxSocketBinder::start_without_monitor() {
  std::lock_guard guard(state_lock_);
  started_ = true;
}

void LinuxSocketBinder::start_monitoring() {
  {
    std::lock_guard guard(state_lock_);
    // started_ is set before the monitor runs, so a second call returns here. If the monitor fails
    // to start, started_ stays true and only last_failure_ is recorded, so wait_until_ready times
    // out and quotes that reason.
    if (started_) return;
    started_ = true;
  }
  if (int error = monitor_.start([this](const NetworkPath& path) { update(path); }); error != 0) {
    std::lock_guard guard(state_lock_);
    last_failure_ = "path monitor errno=" + std::to_string(error);
  }
}

void LinuxSocketBinder::post_initial_interface() {
  {
    std::lock_guard guard(state_lock_);
    ++initial_interface_count_;
  }
  // Notified after the lock is released; the count, not the notification, carries the signal, so a
  // wait that begins later still sees it.
  initial_interface_.notify_all();
}

void LinuxSocketBinder::record_transition(const char* event, const NetworkPath& path, const std::string& name,
                                          uint32_t index, const char* type) {
  // Covers every field but the time, so a repeat of the newest state adds nothing. The caller must
  // hold state_lock_; both callers do.
  std::string signature = std::string(event) + "|" + path_status_text(path.status) + "|" + name + "|" +
                          std::to_string(index) + "|" + type + "|" +
                          (path.expensive ? "expensive" : "not_expensive") + "|" +
                          (path.constrained ? "constrained" : "not_constrained");
  if (signature == last_transition_signature_) return;
  last_transition_signature_ = std::move(signature);
  while (transition_history_.size() >= kTransitionHistoryLimit) transition_history_.pop_front();
  transition_history_.push_back({{"atMs", now_ms()},
                                 {"event", event},
                                 {"status", path_status_text(path.status)},
                                 {"interfaceName", name},
                                 {"interfaceIndex", index},
                                 {"interfaceType", type},
                                 {"isExpensive", path.expensive},
                                 {"isConstrained", path.constrained}});
}

void LinuxSocketBinder::record_path_failure(const std::string& detail, const NetworkPath& path, const char* event) {
  std::lock_guard guard(state_lock_);
  // The interface chosen earlier is kept, so bind keeps using it, and its absence is reported only
  // while no interface has ever been chosen.
  if (interface_index_ == 0) last_failure_ = detail;
  record_transition(event, path, "", 0, "none");
}

void LinuxSocketBinder::update(const NetworkPath& path) {
  if (path.status != PathStatus::satisfied) {
    record_path_failure(std::string("path status=") + path_status_text(path.status), path, "unavailable");
    return;
  }
  std::optional<PathInterface> chosen = choose_physical_interface(path);
  if (!chosen) {
    record_path_failure("no physical interface in [" + available_text(path) + "]", path, "no_physical_interface");
    return;
  }
  // The address list is read before the lock is taken.
  PhysicalNetwork network{chosen->name, chosen->index, network_addresses(read_addresses_(), chosen->name)};

  bool signalled_before;
  bool report;
  std::function<void()> handler;
  {
    std::lock_guard guard(state_lock_);
    // Updates arriving after stop change nothing.
    if (stopped_) return;
    interface_name_ = chosen->name;
    interface_index_ = chosen->index;
    last_failure_.clear();
    record_transition("available", path, chosen->name, chosen->index, interface_type_text(chosen->type));
    // The flag makes the signal post at most once per binder, whether from here or from stop.
    signalled_before = initial_interface_signalled_;
    initial_interface_signalled_ = true;
    report = network_changes_.observe(network);
    handler = network_change_handler_;
  }
  if (!signalled_before) post_initial_interface();
  // The handler is copied under the lock and called outside it.
  if (report && handler) handler();
}

void LinuxSocketBinder::wait_until_ready(std::chrono::duration<double> timeout) {
  std::unique_lock guard(state_lock_);
  // Once an interface is known, waits return at once without taking the signal.
  if (started_ && !stopped_ && interface_index_ != 0) return;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  // Takes the single post. When stop made it, stopped_ is set and the call throws even if an
  // interface was chosen.
  bool signalled = initial_interface_.wait_until(guard, deadline, [this] { return initial_interface_count_ > 0; });
  if (signalled) {
    --initial_interface_count_;
    if (interface_index_ != 0 && !stopped_) return;
    throw PlatformError::socket_binding("QuorCore 没有可用的物理网络接口");
  }
  std::string message = "QuorCore 等待物理网络接口超时";
  if (!last_failure_.empty()) message += "（" + last_failure_ + "）";
  throw PlatformError::socket_binding(message);
}

bool LinuxSocketBinder::bind(int32_t fd) {
  std::string failure;
  std::string name;
  uint32_t index = 0;
  if (fd < 0) {
    failure = "invalid socket fd";
  } else {
    std::lock_guard guard(state_lock_);
    if (started_ && !stopped_ && interface_index_ != 0) {
      name = interface_name_;
      index = interface_index_;
    } else {
      failure = "physical interface unavailable";
    }
  }
  if (failure.empty()) {
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    // Confirms the descriptor is a socket and reads its family; only IPv4 and IPv6 sockets are
    // bound.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      failure = "getsockname errno=" + std::to_string(errno);
    } else if (local.ss_family != AF_INET && local.ss_family != AF_INET6) {
      failure = "unsupported socket family=" + std::to_string(local.ss_family);
    } else {
      int value = static_cast<int>(index);
      // The option takes the index as an int; e.g. index 3 binds the socket to interface #3.
      if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof(value)) != 0) {
        failure = "bind interface " + name + "#" + std::to_string(index) + " errno=" + std::to_string(errno);
      }
    }
  }
  // Counters and last_failure_ change under the lock, after all socket calls are done.
  std::lock_guard guard(state_lock_);
  if (failure.empty()) {
    ++successful_bindings_;
    return true;
  }
  ++failed_bindings_;
  last_failure_ = std::move(failure);
  return false;
}

bool LinuxSocketBinder::begin_reporting(std::function<void()> on_network_change) {
  std::lock_guard guard(state_lock_);
  // A handler is not installed before start or after stop; otherwise the tracker's own result is
  // returned.
  if (!started_ || stopped_) return false;
  network_change_handler_ = std::move(on_network_change);
  return network_changes_.start_listening();
}

nlohmann::json LinuxSocketBinder::diagnostics() const {
  std::lock_guard guard(state_lock_);
  nlohmann::json history = nlohmann::json::array();
  for (const nlohmann::json& entry : transition_history_) history.push_back(entry);
  return {{"interfaceName", interface_name_},
          {"interfaceIndex", interface_index_},
          {"successfulBindings", successful_bindings_},
          {"failedBindings", failed_bindings_},
          {"lastFailure", last_failure_},
          {"networkChangesReported", network_changes_.reports()},
          {"transitionHistory", std::move(history)}};
}

void LinuxSocketBinder::stop() {
  bool signalled_before;
  {
    std::lock_guard guard(state_lock_);
    // Repeated calls, or a call before start, do nothing.
    if (!started_ || stopped_) return;
    stopped_ = true;
    network_changes_.stop_listening();
    network_change_handler_ = nullptr;
    signalled_before = initial_interface_signalled_;
    initial_interface_signalled_ = true;
  }
  // Called with the lock released, because the monitor thread's update takes state_lock_.
  monitor_.stop();
  if (!signalled_before) post_initial_interface();
}

}  // namespace qv::helper::platform::linux_net
