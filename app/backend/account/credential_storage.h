#pragma once
// The session token and the device key outside the session file. The token
// lives in the Secret Service (the protected store) or, where that cannot be
// written, in the kernel keyring (the legacy store); the device key in one
// private PKCS#8 file. Earlier device-key generations have no Linux
// predecessor: their lookups always answer absent.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "app/core/result.h"
#include "app/native/keyring/secret_store.h"

namespace qv::app::account {

inline const native::ItemName kSessionTokenItem{"com.halvoran.cloud.macos.session-v1", "portal-bearer-token"};

// The two stores the token routines use; tests may hand in others.
struct TokenStores {
  native::SecretStore* protected_store;
  native::SecretStore* legacy_store;
};
TokenStores default_token_stores();
void set_token_stores_for_tests(std::optional<TokenStores> stores);

// The bytes as UTF-8 text, or the failure text.
quorvelin_core::Result<std::string> decode_token(const std::string& bytes);

// Stores a token that is not blank after trimming, deletes both items
// otherwise. Empty on success, else the failure text.
std::string store_session_token(const std::optional<std::string>& token);

// At start-up: the token from the stores, migrating a legacy one, else the
// session file's plaintext token moved into the stores.
std::optional<std::string> restore_session_token(const std::optional<std::string>& file_token);

// The generation-3 key file.
struct KeyFileRead {
  std::optional<std::string> bytes;  // absent when the file does not exist
  std::string error;                 // "<path>: <system text>" on other failures
};
KeyFileRead load_key_file(const std::filesystem::path& path);
// Through "<name>.tmp" (0600), fsync and rename. Empty on success.
std::string save_key_file(const std::filesystem::path& path, const std::string& bytes);
// Writes a new key file only where none exists: through a uniquely named
// "<name>.tmp.XXXXXX" (0600), fsync and link, so a creator that comes second
// leaves the first one's key in place.
struct KeyFileCreate {
  bool created = false;  // false with an empty error: a key file was already there
  std::string error;
};
KeyFileCreate create_key_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace qv::app::account
