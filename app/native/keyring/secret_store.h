#pragma once
// Where the application keeps its secrets on Linux: the Secret Service
// (libsecret, the protected store) first, the kernel's user keyring
// (libkeyutils, the fallback store) second; never a plain file.
//
// Both stores hold generic passwords named by a service and an account. No
// operation ever prompts: a locked Secret Service collection is an error
// (kLocked), never a dialog, and a session without a Secret Service answers
// kUnavailable, which callers treat as "use the fallback store, quietly".
// Every operation of either store is serialised by one process-wide lock.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qv::native {

struct StoreError {
  std::string message;
  int status = 0;
  // "message (status)".
  std::string display() const;
};

// Status values with a meaning of their own.
inline constexpr int kStatusNotFound = -25300;     // reads answer absent, deletes are done
inline constexpr int kStatusUnavailable = -34018;  // no Secret Service here: use the fallback quietly
inline constexpr int kStatusLocked = -25308;       // the collection is locked; no prompt was shown
inline constexpr int kStatusFailed = -25293;       // any other failure

struct ItemName {
  std::string service;
  std::string account;
};

// Bytes, absent (nullopt inside), or an error.
using ReadResult = std::variant<std::optional<std::string>, StoreError>;
// nullopt when done.
using WriteResult = std::optional<StoreError>;

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual ReadResult read(const ItemName& item) = 0;
  virtual WriteResult write(const ItemName& item, std::string_view bytes) = 0;
  virtual WriteResult remove(const ItemName& item) = 0;
};

// The Secret Service on the session bus (libsecret's service-level calls).
SecretStore& secret_service_store();
// The kernel's user keyring.
SecretStore& kernel_keyring_store();

// Tests only: a prefix that keeps concurrent tests' kernel keys apart.
void set_kernel_key_prefix_for_tests(std::string prefix);

}  // namespace qv::native
