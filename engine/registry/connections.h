#pragma once
// Starting, registering and stopping connections, and the calls that reach a
// running connection by its handle.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/expected.h"
#include "runtime/start_error.h"

namespace qc::registry {

// The daemon's socket-protection callback with its context; fn may be null.
struct ProtectionCallback {
  std::int32_t (*fn)(std::int32_t fd, void* context) = nullptr;
  void* context = nullptr;
};

using StartResult = qc::Expected<std::uint64_t, runtime::StartError>;

// Starts from profile, optional smart pool and optional options. The
// descriptor is the engine's from here on: closed on every failure except a
// negative one.
StartResult start_connection_fd_cancellable(std::string_view profile,
                                            std::optional<std::string_view> smart_pool,
                                            std::optional<std::string_view> options, int fd,
                                            ProtectionCallback protection,
                                            std::uint64_t cancellation_id);

// Starts from a complete start configuration document.
StartResult start_fd(std::string_view start_config_json, int fd, ProtectionCallback protection);

// The status document; the invalid-handle document for unknown handles.
std::string status_json(std::uint64_t handle);

bool set_route_mode(std::uint64_t handle, std::string_view mode);
bool network_changed(std::uint64_t handle);

// The update report or the update failure document.
std::string update_connection(std::uint64_t handle, std::string_view profile,
                              std::optional<std::string_view> smart_pool,
                              std::string_view options, std::uint64_t cancellation_id);

// Stops and joins a connection; false for an unknown handle.
bool stop(std::uint64_t handle);

}  // namespace qc::registry
