/*
 * Turns the daemon's descriptor-based start requests into start configurations and hands them to
 * start_config_fd, which owns the descriptor from then on. The cancellable form first looks up the
 * shared cancellation token by id. Every early failure closes the descriptor, except when the
 * descriptor is negative.
 */
#include "registry/connections.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "registry/cancellations.h"
#include "registry/lifecycle.h"
#include "registry/runtime_entry.h"
#include "registry/status_document.h"
#include "runtime/profile_start_config.h"

namespace qc::registry {
namespace {

using runtime::StartError;

void close_descriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

StartResult start_connection_fd_cancellable(std::string_view profile, std::optional<std::string_view> smart_pool,
                                            std::optional<std::string_view> options, int fd,
                                            ProtectionCallback protection, std::uint64_t cancellation_id) {
  // A negative descriptor is refused before anything else and, having nothing to close, is left
  // alone.
  if (fd < 0) return unexpected(StartError::invalid_configuration);
  contract::CancellationToken token;
  // Id 0 means no cancellation and keeps the default token; a nonzero id that is missing from the
  // cancellations table fails the start and closes the descriptor.
  if (cancellation_id != 0) {
    auto shared = find_start_cancellation(cancellation_id);
    if (!shared) {
      close_descriptor(fd);
      return unexpected(StartError::invalid_configuration);
    }
    token = *shared;
  }
  // The last argument tells the configuration builder whether a protection callback was given.
  auto start = runtime::profile_start_config(profile, smart_pool, options, protection.fn != nullptr);
  if (!start) {
    close_descriptor(fd);
    return unexpected(start.error());
  }
  // From here start_config_fd wraps the descriptor in an adapter, which closes it on its own
  // failure paths.
  return start_config_fd(start->config, fd, protection, std::move(token));
}

StartResult start_fd(std::string_view start_config_json, int fd, ProtectionCallback protection) {
  if (fd < 0) return unexpected(StartError::invalid_configuration);
  auto config = runtime::read_start_config(start_config_json);
  if (!config) {
    close_descriptor(fd);
    return unexpected(StartError::invalid_configuration);
  }
  return start_config_fd(*config, fd, protection, contract::CancellationToken());
}

}  // namespace qc::registry
