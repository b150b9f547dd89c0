#include "registry/packet_adapter.h"

#include <unistd.h>

#include <utility>

namespace qc::registry {
namespace {

PacketAdapter::AttachedTask map_outcome(DataPlane::DescriptorTask task) {
  bool stopped = co_await std::move(task);
  if (stopped) co_return Expected<void, runtime::StartError>();
  co_return unexpected(runtime::StartError::connection_failed);
}

// Closes the descriptor unless it was handed on; so an attachment dropped
// before it ran still closes it.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The data plane owns the descriptor from here on, on success and on failure.
PacketAdapter::Attachment attach_descriptor(OwnedFd fd, std::unique_ptr<DataPlane> data_plane,
                                            kit::WatchReceiver<bool> stop) {
  auto task = co_await std::move(*data_plane).run_on_descriptor(fd.release(), std::move(stop));
  if (!task) co_return unexpected(runtime::StartError::runtime_setup_failed);
  co_return map_outcome(std::move(*task));
}

PacketAdapter::Attachment refuse() { co_return unexpected(runtime::StartError::runtime_setup_failed); }

}  // namespace

UnixPacketAdapter::~UnixPacketAdapter() {
  if (fd_ >= 0) ::close(fd_);
}

PacketAdapter::Attachment UnixPacketAdapter::attach(std::unique_ptr<DataPlane> data_plane,
                                                    kit::WatchReceiver<bool> stop) {
  int fd = std::exchange(fd_, -1);
  if (fd < 0 || !data_plane) {
    if (fd >= 0) ::close(fd);
    return refuse();
  }
  OwnedFd owned(fd);
  return attach_descriptor(std::move(owned), std::move(data_plane), std::move(stop));
}

}  // namespace qc::registry
