#include "registry/connections.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "registry/cancellations.h"

namespace qc::registry {
namespace {

using runtime::StartError;

// A running connection's registry entry. Filled in as the connection runtime
// grows; for now nothing is ever registered.
struct RuntimeEntry {};

struct Registry {
  std::mutex lock;
  std::unordered_map<std::uint64_t, std::shared_ptr<RuntimeEntry>> entries;
};

Registry& registry() {
  static auto* instance = new Registry;
  return *instance;
}

std::shared_ptr<RuntimeEntry> find_entry(std::uint64_t handle) {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  auto found = r.entries.find(handle);
  return found == r.entries.end() ? nullptr : found->second;
}

std::string failure_document(std::string_view code, std::string_view message) {
  return nlohmann::json{{"error", {{"code", code}, {"message", message}}}, {"ok", false}}.dump();
}

std::string invalid_handle_document() {
  return failure_document("invalid_handle", "QuorCore runtime handle is invalid");
}

void close_descriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

StartResult start_connection_fd_cancellable(std::string_view /*profile*/,
                                            std::optional<std::string_view> /*smart_pool*/,
                                            std::optional<std::string_view> /*options*/, int fd,
                                            ProtectionCallback /*protection*/,
                                            std::uint64_t cancellation_id) {
  if (fd < 0) return qc::unexpected(StartError::invalid_configuration);
  if (cancellation_id != 0 && !find_start_cancellation(cancellation_id)) {
    close_descriptor(fd);
    return qc::unexpected(StartError::invalid_configuration);
  }
  // Connections cannot run yet: the connection runtime is not built.
  close_descriptor(fd);
  return qc::unexpected(StartError::runtime_setup_failed);
}

StartResult start_fd(std::string_view /*start_config_json*/, int fd,
                     ProtectionCallback /*protection*/) {
  if (fd < 0) return qc::unexpected(StartError::invalid_configuration);
  close_descriptor(fd);
  return qc::unexpected(StartError::runtime_setup_failed);
}

std::string status_json(std::uint64_t handle) {
  (void)find_entry(handle);
  return invalid_handle_document();
}

// No connection is ever registered yet, so every handle is unknown.
bool set_route_mode(std::uint64_t handle, std::string_view mode) {
  if (mode != "rule" && mode != "global") return false;
  return find_entry(handle) != nullptr;
}

bool network_changed(std::uint64_t handle) { return find_entry(handle) != nullptr; }

std::string update_connection(std::uint64_t handle, std::string_view /*profile*/,
                              std::optional<std::string_view> /*smart_pool*/,
                              std::string_view /*options*/, std::uint64_t /*cancellation_id*/) {
  (void)find_entry(handle);
  return invalid_handle_document();
}

bool stop(std::uint64_t handle) {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  return r.entries.erase(handle) != 0;
}

}  // namespace qc::registry
