/*
 * Keeps the session token in two secret stores and the device key in a private file. Token writes
 * go to the protected store first, and to the legacy store only when that write fails. Reads try
 * the protected store, then the legacy one (copying a token found there across), then a plaintext
 * token handed in from the session file. The store pair is read under a mutex so tests can swap
 * it. Key files are read with a size cap and written through a temporary file that is fsynced
 * before rename or link gives it its final name.
 */
#include "app/backend/account/credential_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include "app/backend/files/client_files.h"
#include "app/backend/files/text.h"
#include "kit/unicode_space.h"

namespace qv::app::account {
namespace {

// Guards test_stores; stores() copies the pair under it, so a swap by set_token_stores_for_tests
// never lands in the middle of a read.
std::mutex stores_mutex;
std::optional<TokenStores> test_stores;

TokenStores stores() {
  std::lock_guard lock(stores_mutex);
  return test_stores.value_or(default_token_stores());
}

// The bytes count as valid only when utf8_lossy hands them back unchanged.
bool valid_utf8(const std::string& s) { return utf8_lossy(s) == s; }

}  // namespace

TokenStores default_token_stores() {
  return {&native::secret_service_store(), &native::kernel_keyring_store()};
}

void set_token_stores_for_tests(std::optional<TokenStores> s) {
  std::lock_guard lock(stores_mutex);
  test_stores = s;
}

quorvelin_core::Result<std::string> decode_token(const std::string& bytes) {
  using R = quorvelin_core::Result<std::string>;
  if (!valid_utf8(bytes)) return R::failure("macOS Keychain 中的登录凭证编码无效");
  return R::success(bytes);
}

std::string store_session_token(const std::optional<std::string>& token) {
  const auto dir = app_support_dir();
  if (!dir.ok()) return dir.error;
  const auto s = stores();
  // A missing token and one that is blank after trimming both take the delete path below; a saved
  // token is always the trimmed text.
  const std::string trimmed(token ? qc::kit::trim_unicode_space(*token) : std::string_view());
  if (!trimmed.empty()) {
    const auto written = s.protected_store->write(kSessionTokenItem, trimmed);
    // A null result means the protected write worked; the legacy item is then removed so a later
    // restore cannot pick up an older token there, and a failed removal is only logged.
    if (!written) {
      if (auto stale = s.legacy_store->remove(kSessionTokenItem)) {
        append_client_log("stale legacy session token could not be removed: " + stale->display());
      }
      return {};
    }
    // Unavailable is the expected status where the protected store cannot be used, so only other
    // failures are logged before falling back.
    if (written->status != native::kStatusUnavailable) {
      append_client_log("protected keychain write failed, falling back to legacy keychain: " + written->display());
    }
    if (auto legacy = s.legacy_store->write(kSessionTokenItem, trimmed)) {
      return "保存 macOS 登录凭证失败：" + legacy->display();
    }
    return {};
  }
  std::string failures;
  // A store that cannot be reached may still hold the token: that is a failure too.
  if (auto e = s.protected_store->remove(kSessionTokenItem)) failures = "受保护钥匙串：" + e->display();
  if (auto e = s.legacy_store->remove(kSessionTokenItem)) {
    if (!failures.empty()) failures += "；";
    failures += "登录钥匙串：" + e->display();
  }
  if (failures.empty()) return {};
  return "删除 macOS 登录凭证失败：" + failures;
}

std::optional<std::string> restore_session_token(const std::optional<std::string>& file_token) {
  const auto s = stores();
  std::optional<std::string> token;
  std::string failure;
  bool decided = false;

  // The read yields an optional value or a StoreError. Found bytes settle the outcome even when
  // they fail to decode, so the legacy store is skipped then; an empty result or an error falls
  // through to it.
  auto read = s.protected_store->read(kSessionTokenItem);
  if (auto* bytes = std::get_if<std::optional<std::string>>(&read); bytes && *bytes) {
    auto decoded = decode_token(**bytes);
    if (decoded.ok()) token = decoded.value();
    else failure = decoded.message();
    decided = true;
  } else if (auto* e = std::get_if<native::StoreError>(&read)) {
    if (e->status == native::kStatusUnavailable) {
      append_client_log("protected keychain unavailable for this build, using legacy keychain");
    } else {
      append_client_log("protected keychain read failed, trying legacy keychain: " + e->display());
    }
  }

  // A legacy token is copied into the protected store, and the legacy item is removed only after
  // that write succeeds. A legacy read error settles the outcome as a failure.
  if (!decided) {
    auto legacy = s.legacy_store->read(kSessionTokenItem);
    if (auto* bytes = std::get_if<std::optional<std::string>>(&legacy); bytes && *bytes) {
      auto decoded = decode_token(**bytes);
      if (!decoded.ok()) {
        failure = decoded.message();
      } else {
        token = decoded.value();
        const auto moved = s.protected_store->write(kSessionTokenItem, *token);
        if (!moved) {
          if (auto e = s.legacy_store->remove(kSessionTokenItem)) {
            append_client_log("legacy session token could not be removed after migration: " + e->display());
          }
          append_client_log("session token migrated to protected keychain");
        } else if (moved->status != native::kStatusUnavailable) {
          append_client_log("session token migration to protected keychain failed: " + moved->display());
        }
      }
      decided = true;
    } else if (auto* e = std::get_if<native::StoreError>(&legacy)) {
      failure = "读取 macOS 登录凭证失败：" + e->display();
      decided = true;
    }
  }

  // Reached only when neither store held a token or failed: a non-blank plaintext file token is
  // used only if store_session_token accepts it.
  if (!decided && file_token && !qc::kit::trim_unicode_space(*file_token).empty()) {
    const std::string err = store_session_token(*file_token);
    if (err.empty()) {
      token = *file_token;
    } else {
      std::cerr << "[security] 迁移明文登录凭证失败，已要求重新登录：" << err << "\n";
    }
  }

  // Any recorded failure drops whatever token was found, so the user must sign in again.
  if (!failure.empty()) {
    append_client_log("session token restore failed: " + failure);
    std::cerr << "[security] Keychain 登录凭证不可用，已要求重新登录：" << failure << "\n";
    token.reset();
  }
  return token;
}

KeyFileRead load_key_file(const std::filesystem::path& path) {
  KeyFileRead out;
  // O_NOFOLLOW makes open fail on a symbolic link. A missing file (ENOENT) returns neither bytes
  // nor error, meaning no key yet.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno != ENOENT) out.error = path.string() + ": " + std::strerror(errno);
    return out;
  }
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // Interrupted reads are retried; once more than 1 << 20 = 1048576 bytes have been read, the
    // file is refused with EFBIG.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = path.string() + ": " + std::strerror(errno);
      close(fd);
      return out;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > (1u << 20)) {
      out.error = path.string() + ": " + std::strerror(EFBIG);
      close(fd);
      return out;
    }
  }
  close(fd);
  out.bytes = std::move(bytes);
  return out;
}

namespace {

// Writes all bytes to an open file, sets 0600 and flushes; closes it in every case.
std::string fill_key_file(int fd, const std::string& tmp, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write returning 0 made no progress and is reported as EIO instead of looping forever.
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      close(fd);
      return tmp + ": " + std::strerror(e);
    }
    done += static_cast<size_t>(n);
  }
  // fchmod sets 0600 even where the umask narrowed the open mode or the file already existed;
  // fsync puts the bytes on disk before the file gets its final name.
  if (fchmod(fd, 0600) != 0 || fsync(fd) != 0) {
    const int e = errno;
    close(fd);
    return tmp + ": " + std::strerror(e);
  }
  if (close(fd) != 0) return tmp + ": " + std::strerror(errno);
  return {};
}

}  // namespace

std::string save_key_file(const std::filesystem::path& path, const std::string& bytes) {
  const std::string tmp = path.string() + ".tmp";
  // The fixed temporary name is truncated if present; rename then replaces any existing key file
  // in one step.
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return tmp + ": " + std::strerror(errno);
  if (auto err = fill_key_file(fd, tmp, bytes); !err.empty()) return err;
  if (rename(tmp.c_str(), path.c_str()) != 0) return path.string() + ": " + std::strerror(errno);
  return {};
}

KeyFileCreate create_key_file(const std::filesystem::path& path, const std::string& bytes) {
  std::string tmp = path.string() + ".tmp.XXXXXX";
  // mkostemp fills in the XXXXXX suffix and creates the file exclusively, so concurrent creators
  // never share a temporary.
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return {false, tmp + ": " + std::strerror(errno)};
  if (auto err = fill_key_file(fd, tmp, bytes); !err.empty()) {
    unlink(tmp.c_str());
    return {false, err};
  }
  // link() never replaces: exactly one creator wins the name.
  const int linked = link(tmp.c_str(), path.c_str());
  // errno is saved before unlink can overwrite it. The temporary name is removed in every outcome,
  // and on success the key stays reachable through the hard link at path. EEXIST means another
  // creator won.
  const int e = errno;
  unlink(tmp.c_str());
  if (linked == 0) return {true, {}};
  if (e == EEXIST) return {false, {}};
  return {false, path.string() + ": " + std::strerror(e)};
}

}  // namespace qv::app::account
