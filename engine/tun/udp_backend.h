#pragma once
// UDP backends: one task per outbound that carries the datagrams the dispatch
// hands it over the outbound's UDP sessions (the UDP relay) and brings the
// answers back. Hand-offs never wait.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "kit/channel.h"
#include "kit/task_set.h"
#include "tun/diagnostics.h"
#include "tun/outbound.h"
#include "tun/udp_types.h"

namespace qc::tun {

// The task of one backend; dropping it aborts the task.
class UdpTask {
 public:
  UdpTask(boost::asio::any_io_executor executor, std::string name,
          boost::asio::awaitable<std::optional<std::string>> body)
      : set_(std::make_unique<kit::TaskSet>(std::move(executor))) {
    id_ = set_->spawn(std::move(name), std::move(body));
  }
  kit::TaskId id() const noexcept { return id_; }
  kit::TaskSet& set() noexcept { return *set_; }

 private:
  std::unique_ptr<kit::TaskSet> set_;
  kit::TaskId id_ = 0;
};

struct UdpBackend {
  kit::ChannelSender<TunUdpDatagram> input;
  kit::ChannelReceiver<TunUdpDatagram> output;
  std::unique_ptr<UdpTask> task;
};

// Receives (setup time, success) of each flow a backend opens.
using SampleObserver = contract::UdpSetupObserver;

UdpBackend spawn_udp_backend(boost::asio::any_io_executor executor, TunOutbound outbound,
                             const UdpBackendSettings& settings, SampleObserver observer = {});

// A channel capacity kept between 1 and 65536.
std::size_t bounded(std::size_t capacity);


// Largest UDP payload one IPv4 / IPv6 packet can carry.
inline std::size_t max_udp_payload(bool ipv4) { return ipv4 ? 65535 - 20 - 8 : 65535 - 8; }

}  // namespace qc::tun
