#pragma once
// The Linux socket binder: a PathMonitor picks the physical interface, and
// every socket the engine hands over is bound to it with SO_BINDTOIFINDEX, so
// its traffic leaves through that interface whatever the tunnel's routes say.
// Keeps a bounded history of path transitions for diagnostics and reports
// changes of the physical network (interface, index or address set).
//
// Threads: the monitor thread runs path updates and the change handler; the
// lifecycle thread starts, waits, reads diagnostics and stops; engine threads
// call bind concurrently. state_lock_ is never held across a socket call, the
// address-list read, the wait or the handler.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "helper/platform/linux/network_path.h"
#include "helper/platform/linux/path_monitor.h"
#include "helper/platform/socket_binder.h"

namespace qv::helper::platform::linux_net {

inline constexpr size_t kTransitionHistoryLimit = 64;

class LinuxSocketBinder final : public SocketBinder {
 public:
  using AddressReader = std::function<std::vector<InterfaceAddress>()>;

  explicit LinuxSocketBinder(AddressReader read_addresses = system_interface_addresses);
  ~LinuxSocketBinder() override;

  void start_monitoring() override;
  void wait_until_ready(std::chrono::duration<double> timeout) override;
  bool bind(int32_t fd) override;
  bool begin_reporting(std::function<void()> on_network_change) override;
  nlohmann::json diagnostics() const override;
  void stop() override;

  // One path update, as the monitor delivers it (public for tests that drive
  // the binder with paths of their own; call only after start, or with
  // start_without_monitor).
  void update(const NetworkPath& path);
  // Marks the binder started without running the monitor (tests).
  void start_without_monitor();

 private:
  void record_path_failure(const std::string& detail, const NetworkPath& path, const char* event);
  // Adds a history entry when its signature differs from the newest one.
  void record_transition(const char* event, const NetworkPath& path, const std::string& name, uint32_t index,
                         const char* type);
  void post_initial_interface();

  const AddressReader read_addresses_;
  PathMonitor monitor_;
  mutable std::mutex state_lock_;
  std::condition_variable initial_interface_;
  int initial_interface_count_ = 0;  // a semaphore: posted once, taken by a wait
  bool started_ = false;
  bool stopped_ = false;
  bool initial_interface_signalled_ = false;
  std::string interface_name_;
  uint32_t interface_index_ = 0;
  uint64_t successful_bindings_ = 0;
  uint64_t failed_bindings_ = 0;
  std::string last_failure_;
  std::deque<nlohmann::json> transition_history_;
  std::string last_transition_signature_;
  NetworkChangeTracker network_changes_;
  std::function<void()> network_change_handler_;
};

}  // namespace qv::helper::platform::linux_net
