#pragma once
// Where the engine's rule pack comes from. The daemon installs its embedded
// pack once as a root-owned file named by its SHA-256 under
// <root>/var/lib/quorvelin/rules, and for every start or update chooses the
// pack the engine loads: the user's downloaded pack named by
// "rulePackageHash" (owner, size and hash verified), else the installed one.
//
// The engine never reads the user's file: the verified bytes, read once from
// the checked descriptor, are copied into a root-owned file beside the
// installed pack, and that copy's path is what the engine gets. A request that
// names a user pack never falls back to the installed one.
//
// Nothing the user names can make the daemon wait: the path is looked up with
// the user's own rights and without following a final link, only a regular
// file is opened (without blocking), and it is read with a size and a time
// bound. Copies are kept only while the engine uses them: keep_only removes
// every copy but the one in use, so the directory holds at most the installed
// pack, the pack in use and the one being tried.
//
// Every root path takes a prefix (empty in the daemon) so tests can run in a
// scratch directory; user home directories always come from the password
// database.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "helper/protocol/configuration.h"

namespace qv::helper::rules {

inline constexpr std::size_t kMinPackBytes = 41;
inline constexpr std::size_t kMaxPackBytes = 32u * 1024u * 1024u;
// Client user ids below this never own a rule pack the daemon will use.
inline constexpr std::uint64_t kFirstClientUid = 500;
// Under a user's home directory.
inline constexpr const char* kUserPackDirectory = ".local/share/HalvoMac/QuorCoreRules";

class RuleStore {
 public:
  explicit RuleStore(std::string root_prefix = {});

  // <root>/var/lib/quorvelin and <root>/var/lib/quorvelin/rules.
  std::string state_directory() const;
  std::string rules_directory() const;

  // Installs `embedded` (once; later calls only verify) and returns its path.
  // `real_uid` is the process's real user id. Throws DaemonError (3001 texts,
  // or the system's error for a failed write, sync, close or read).
  std::string install(std::span<const std::uint8_t> embedded, uid_t real_uid) const;

  // The path for the options' "rulePackagePath": `installed_path` when the
  // configuration names no user pack, else the root-owned copy of the verified
  // user pack. Throws DaemonError.
  std::string select(const Configuration& configuration, const std::string& installed_path) const;

  // The copy the last successful select made ("" when it chose the installed pack).
  std::string last_copy() const;
  // Removes every user-pack copy (and any half-written one) except `in_use`,
  // which may be "" to remove them all. The installed pack is never touched.
  void keep_only(const std::string& in_use) const { keep_only(in_use, ""); }
  // The same, keeping two copies ("" names none).
  void keep_only(const std::string& in_use, const std::string& also) const;

  // Tests only: runs after the user pack's descriptor was opened and checked,
  // before its bytes are read, with the user pack's path.
  std::function<void(const std::string&)> after_user_pack_checked;

 private:
  void ensure_directories() const;
  std::string copy_verified(const std::string& hash, std::span<const std::uint8_t> bytes) const;

  std::string root_prefix_;
  struct LastCopy {
    std::mutex mutex;
    std::string path;
  };
  // Shared by copies of the store (the engine's chooser holds one).
  std::shared_ptr<LastCopy> last_copy_;
};

// 64 lowercase hexadecimal digits of the SHA-256 of `bytes`.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace qv::helper::rules
