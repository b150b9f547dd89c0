#pragma once
// Where a connection's packets enter and leave: given the prepared data plane
// on the connection thread, an adapter returns the task that carries packets
// until the connection stops.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kit/expected.h"
#include "kit/watch.h"
#include "registry/prepared_runtime.h"
#include "runtime/start_error.h"

namespace qc::registry {

class PacketAdapter {
 public:
  // Success when the stop signal ended it; a StartError when the data plane failed.
  using AttachedTask = boost::asio::awaitable<Expected<void, runtime::StartError>>;
  using Attachment = boost::asio::awaitable<Expected<AttachedTask, runtime::StartError>>;

  virtual ~PacketAdapter() = default;
  // How long the start call waits beyond the startup deadline.
  virtual std::chrono::nanoseconds attachment_budget() const { return {}; }
  // Called once, on the connection's loop; fails with runtime setup failed.
  // The adapter gives up what it holds at the call, not when the result runs.
  virtual Attachment attach(std::unique_ptr<DataPlane> data_plane, kit::WatchReceiver<bool> stop) = 0;
};

// The engine's end of the packet datagram socket. Dropped unattached, it
// closes the descriptor.
class UnixPacketAdapter final : public PacketAdapter {
 public:
  explicit UnixPacketAdapter(int fd) : fd_(fd) {}
  UnixPacketAdapter(const UnixPacketAdapter&) = delete;
  UnixPacketAdapter& operator=(const UnixPacketAdapter&) = delete;
  ~UnixPacketAdapter() override;

  Attachment attach(std::unique_ptr<DataPlane> data_plane, kit::WatchReceiver<bool> stop) override;

 private:
  int fd_;
};

}  // namespace qc::registry
