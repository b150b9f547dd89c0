/*
 * Keeps each secret as a "user" key in the kernel's user keyring, described as
 * prefix:service:account, and hands out one shared instance through kernel_keyring_store(). Every
 * operation holds secret_store_lock() for its whole run. The prefix has its own mutex because
 * tests may replace it.
 */
#include <keyutils.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/native/keyring/secret_store.h"
#include "app/native/keyring/store_lock.h"

namespace qv::native {
namespace {

std::mutex prefix_mutex;
std::string key_prefix = "quorvelin";

std::string description(const ItemName& item) {
  std::lock_guard lock(prefix_mutex);
  return key_prefix + ":" + item.service + ":" + item.account;
}

StoreError errno_error(const char* what) {
  // errno is saved first because strerror and the string building may change it; ENOKEY maps to
  // not-found and any other error to failed.
  const int e = errno;
  return StoreError{std::string(what) + ": " + std::strerror(e), e == ENOKEY ? kStatusNotFound : kStatusFailed};
}

// The key's serial in the user keyring, 0 when there is none.
std::variant<key_serial_t, StoreError> find(const std::string& desc) {
  const long id = keyctl_search(KEY_SPEC_USER_KEYRING, "user", desc.c_str(), 0);
  if (id >= 0) return static_cast<key_serial_t>(id);
  // Missing, expired and revoked keys all count as absent, so read answers nullopt and remove
  // succeeds.
  if (errno == ENOKEY || errno == EKEYEXPIRED || errno == EKEYREVOKED) return key_serial_t{0};
  return errno_error("kernel keyring search failed");
}

class KernelKeyringStore : public SecretStore {
 public:
  ReadResult read(const ItemName& item) override {
    std::lock_guard lock(secret_store_lock());
    auto found = find(description(item));
    if (auto* e = std::get_if<StoreError>(&found)) return *e;
    const key_serial_t id = std::get<key_serial_t>(found);
    if (id == 0) return std::optional<std::string>();
    void* buffer = nullptr;
    const long n = keyctl_read_alloc(id, &buffer);
    if (n < 0) return errno_error("kernel keyring read failed");
    std::string out(static_cast<const char*>(buffer), static_cast<size_t>(n));
    // The buffer from keyctl_read_alloc is zeroed before it is freed, so the secret does not stay
    // behind in freed heap memory.
    std::memset(buffer, 0, static_cast<size_t>(n));
    std::free(buffer);
    return std::optional<std::string>(std::move(out));
  }

  WriteResult write(const ItemName& item, std::string_view bytes) override {
    std::lock_guard lock(secret_store_lock());
    const std::string desc = description(item);
    // add_key updates the payload of an existing key with the same type and description in that
    // keyring, so one call both creates and updates.
    const key_serial_t id = add_key("user", desc.c_str(), bytes.data(), bytes.size(), KEY_SPEC_USER_KEYRING);
    if (id < 0) return errno_error("kernel keyring write failed");
    // Readable by this user's later processes, which may not possess the user keyring.
    if (keyctl_setperm(id, KEY_POS_ALL | KEY_USR_ALL) < 0) return errno_error("kernel keyring permission failed");
    return std::nullopt;
  }

  WriteResult remove(const ItemName& item) override {
    std::lock_guard lock(secret_store_lock());
    auto found = find(description(item));
    if (auto* e = std::get_if<StoreError>(&found)) return *e;
    const key_serial_t id = std::get<key_serial_t>(found);
    if (id == 0) return std::nullopt;
    // Found: unlink it; the outcome of the removal itself is not checked.
    if (keyctl_invalidate(id) < 0) keyctl_unlink(id, KEY_SPEC_USER_KEYRING);
    return std::nullopt;
  }
};

}  // namespace

SecretStore& kernel_keyring_store() {
  static KernelKeyringStore store;
  return store;
}

void set_kernel_key_prefix_for_tests(std::string prefix) {
  std::lock_guard lock(prefix_mutex);
  key_prefix = std::move(prefix);
}

}  // namespace qv::native
