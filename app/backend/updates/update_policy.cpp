/*
 * Holds the policy the update commands read: the build-time domains and signing key by default, or
 * a test's replacement kept under a mutex; each current_update_policy call returns its own copy.
 */
#include "app/backend/updates/update_policy.h"

#include <mutex>

namespace qv::app::updates {

namespace {
std::mutex policy_mutex;
std::optional<UpdatePolicy> policy_override;
}  // namespace

UpdatePolicy default_update_policy() {
  UpdatePolicy policy;
  policy.allowed_domains = {QV_UPDATE_DOMAIN_1, QV_UPDATE_DOMAIN_2};
  policy.signing_public_key_hex = QV_UPDATE_PUBLIC_KEY;
  return policy;
}

void set_update_policy_for_tests(std::optional<UpdatePolicy> policy) {
  std::lock_guard lock(policy_mutex);
  policy_override = std::move(policy);
}

UpdatePolicy current_update_policy() {
  std::lock_guard lock(policy_mutex);
  return policy_override ? *policy_override : default_update_policy();
}

std::optional<std::filesystem::path> current_app_bundle() {
  // A policy's install_dir wins without looking at the executable; a failed read of /proc/self/exe
  // gives none.
  if (auto dir = current_update_policy().install_dir) return dir;
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  auto bundle = exe.parent_path().parent_path();
  if (exe.parent_path().filename() != "bin" || bundle.extension() != ".app") return std::nullopt;
  return bundle;
}

}  // namespace qv::app::updates
