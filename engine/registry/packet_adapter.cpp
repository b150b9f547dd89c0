#include "registry/packet_adapter.h"

#include <unistd.h>

#include <utility>

namespace qc::registry {
namespace {

PacketAdapter::AttachedTask map_outcome(runtime::DataPlane::DescriptorTask task) {
  bool stopped = co_await std::move(task);
  if (stopped) co_return Expected<void, runtime::StartError>();
  co_return unexpected(runtime::StartError::connection_failed);
}

}  // namespace

UnixPacketAdapter::~UnixPacketAdapter() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<PacketAdapter::AttachedTask, runtime::StartError> UnixPacketAdapter::attach(
    std::unique_ptr<runtime::DataPlane> data_plane, kit::WatchReceiver<bool> stop) {
  int fd = std::exchange(fd_, -1);
  if (fd < 0 || !data_plane) {
    if (fd >= 0) ::close(fd);
    return unexpected(runtime::StartError::runtime_setup_failed);
  }
  // From here the data plane owns the descriptor, on success and on failure.
  auto task = std::move(*data_plane).run_on_descriptor(fd, std::move(stop));
  if (!task) return unexpected(runtime::StartError::runtime_setup_failed);
  return map_outcome(std::move(*task));
}

}  // namespace qc::registry
