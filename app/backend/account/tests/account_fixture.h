/*
 * Test doubles and helpers that the account tests build on. MemoryStore keeps its items in a map
 * keyed "service/account", guarded by one mutex. While fail_status is set, every read, write and
 * remove returns that status as a StoreError and leaves the map untouched. RecordedStopper counts
 * its stop calls, and fails with its text whenever failure is set. TempHome creates a fresh
 * directory and points the app's home at it for its own lifetime.
 */
#pragma once
// Shared set-up of the account tests: a private home, the test service, an
// AppState that trusts the service's CA, token stores that never touch the
// machine's own keyrings, and a recorded stand-in for the daemon road.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/backend/account/credential_storage.h"
#include "app/backend/files/client_files.h"
#include "app/backend/state/app_state.h"
#include "peers/service/test_service.h"

namespace qv::app::account::testing {

namespace fs = std::filesystem;

// An in-memory secret store with a switch for each failure kind.
class MemoryStore : public native::SecretStore {
 public:
  native::ReadResult read(const native::ItemName& item) override {
    std::lock_guard lock(m);
    if (fail_status) return native::StoreError{"store refused", *fail_status};
    auto it = items.find(key(item));
    // A missing item comes back as an empty optional rather than an error, so a caller can tell an
    // absent item from a refused one.
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  native::WriteResult write(const native::ItemName& item, std::string_view bytes) override {
    std::lock_guard lock(m);
    if (fail_status) return native::StoreError{"store refused", *fail_status};
    items[key(item)] = std::string(bytes);
    return std::nullopt;
  }
  native::WriteResult remove(const native::ItemName& item) override {
    std::lock_guard lock(m);
    if (fail_status) return native::StoreError{"store refused", *fail_status};
    items.erase(key(item));
    return std::nullopt;
  }
  // Reads the session-token item without checking fail_status, so a test can still inspect it
  // while the store is switched to fail.
  std::optional<std::string> token() {
    std::lock_guard lock(m);
    auto it = items.find(key(kSessionTokenItem));
    return it == items.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // For service "s" and account "a" the key is "s/a".
  static std::string key(const native::ItemName& i) { return i.service + "/" + i.account; }

  std::mutex m;
  std::map<std::string, std::string> items;
  std::optional<int> fail_status;
};

// The tunnel's stop, recorded.
class RecordedStopper : public TunnelStopper {
 public:
  boost::asio::awaitable<quorvelin_core::Result<void>> stop() override {
    ++calls;
    co_return failure ? quorvelin_core::Result<void>::failure(*failure) : quorvelin_core::Result<void>::success();
  }
  std::atomic<int> calls{0};
  std::optional<std::string> failure;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/qv-account-XXXXXX";
    // mkdtemp rewrites the X's in the writable buffer and creates the directory. dir copies the
    // resulting path before tmpl goes out of scope.
    dir = mkdtemp(tmpl);
    set_home_directory_for_tests(dir);
  }
  ~TempHome() {
    // The override is cleared before the directory is removed.
    set_home_directory_for_tests({});
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when the removal fails.
    fs::remove_all(dir, ec);
  }
  fs::path support() const { return dir / ".local/share/HalvoMac"; }
  std::string log() const { return read_file(support() / "client-native.log"); }
  fs::path dir;
};

inline http::ClientSettings settings_for(const qv::testing::TestService& service) {
  auto s = http::default_client_settings();
  s.origin = service.origin();
  s.trust_anchors_pem = service.ca_pem();
  return s;
}

}  // namespace qv::app::account::testing
