#include "helper/rules/rule_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "helper/errors/daemon_error.h"
#include "helper/rules/acting_user.h"

namespace qv::helper::rules {
namespace {

// Closes a descriptor on every path out of a scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's failure.
  int close_now() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

bool group_or_other_writable(mode_t mode) { return (mode & 022) != 0; }

// Reads exactly `size` bytes within `time_bound`; a read error throws the
// system's error, a file that ends early, goes on or is too slow gives nullopt.
std::optional<std::vector<std::uint8_t>> read_exactly(int fd, std::size_t size,
                                                      std::chrono::milliseconds time_bound = std::chrono::seconds(10)) {
  constexpr std::size_t kChunk = 1u << 20;
  const auto deadline = std::chrono::steady_clock::now() + time_bound;
  std::vector<std::uint8_t> bytes(size + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    const ssize_t got = ::read(fd, bytes.data() + filled, std::min(kChunk, bytes.size() - filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      // Nothing a user names may make the daemon wait for data.
      if (errno == EAGAIN) return std::nullopt;
      throw posix_error(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled != size) return std::nullopt;
  bytes.resize(size);
  return bytes;
}

void write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw posix_error(errno);
    }
    written += static_cast<std::size_t>(put);
  }
}

bool is_lower_hex_64(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

struct Account {
  std::string name;
  gid_t gid = 0;
  std::string home;
};

// The password database's entry of `uid` with an absolute home, or nullopt.
std::optional<Account> account_of(uid_t uid) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/' ||
        found->pw_name == nullptr)
      return std::nullopt;
    return Account{found->pw_name, found->pw_gid, found->pw_dir};
  }
  return std::nullopt;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Root's copies of user packs, and the temporary files they are written through.
bool is_user_copy_name(const char* name) {
  return std::strncmp(name, "user-", 5) == 0 || std::strncmp(name, ".user-", 6) == 0;
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32)
    throw daemon_error(text::kRulesContentCheck);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

RuleStore::RuleStore(std::string root_prefix)
    : root_prefix_(std::move(root_prefix)), last_copy_(std::make_shared<LastCopy>()) {
  while (!root_prefix_.empty() && root_prefix_.back() == '/') root_prefix_.pop_back();
}

std::string RuleStore::state_directory() const { return root_prefix_ + "/var/lib/quorvelin"; }
std::string RuleStore::rules_directory() const { return state_directory() + "/rules"; }

void RuleStore::ensure_directories() const {
  for (const std::string& directory : {state_directory(), rules_directory()}) {
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) throw daemon_error(text::kCannotInstallRules);
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0 || info.st_uid != 0 || !S_ISDIR(info.st_mode) ||
        group_or_other_writable(info.st_mode))
      throw daemon_error(text::kDirectoryCheck);
  }
}

std::string RuleStore::install(std::span<const std::uint8_t> embedded, uid_t real_uid) const {
  if (real_uid != 0) throw daemon_error(text::kNotAuthorized);
  if (embedded.data() == nullptr || embedded.size() < kMinPackBytes || embedded.size() > kMaxPackBytes)
    throw daemon_error(text::kBundledPackMissing);
  const std::string path = rules_directory() + "/" + sha256_hex(embedded) + ".qvr";
  ensure_directories();

  const int created = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (created >= 0) {
    Descriptor file(created);
    write_all(file.get(), embedded);
    if (::fsync(file.get()) != 0) throw posix_error(errno);
    if (file.close_now() != 0) throw posix_error(errno);
  } else if (errno != EEXIST) {
    throw daemon_error(text::kCannotSaveRules);
  }

  // Named by its content: an existing file counts only when it is exactly the embedded pack.
  Descriptor check(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (check.get() < 0) throw daemon_error(text::kCannotReadRules);
  struct stat info {};
  if (::fstat(check.get(), &info) != 0 || info.st_uid != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) != embedded.size() || group_or_other_writable(info.st_mode))
    throw daemon_error(text::kRulesCheck);
  const auto bytes = read_exactly(check.get(), embedded.size());
  if (!bytes || !std::equal(bytes->begin(), bytes->end(), embedded.begin(), embedded.end()))
    throw daemon_error(text::kRulesContentCheck);
  return path;
}

std::string RuleStore::select(const Configuration& configuration, const std::string& installed_path) const {
  if (!configuration.rule_package_hash || configuration.rule_package_hash->empty()) {
    std::lock_guard lock(last_copy_->mutex);
    last_copy_->path.clear();
    return installed_path;
  }
  const std::string& hash = *configuration.rule_package_hash;
  if (!is_lower_hex_64(hash)) throw daemon_error(text::kRulePackOwnership);

  // The daemon set the user id to the peer's; one that is no 32-bit number never reads.
  if (!configuration.client_uid) throw daemon_error(text::kRulePackOwnership);
  const std::uint64_t uid = *configuration.client_uid;
  if (uid < kFirstClientUid) throw daemon_error(text::kRulePackOwnership);
  const auto account = account_of(static_cast<uid_t>(uid));
  if (!account) throw daemon_error(text::kRulePackOwnership);

  std::string path = account->home;
  if (path.back() != '/') path.push_back('/');
  path += std::string(kUserPackDirectory) + "/" + hash + ".qvr";

  // The path is looked up with the user's own rights: where the user cannot
  // go, the daemon answers as if there were nothing (it never tells whether a
  // file exists in a directory the user cannot search). The lookup opens
  // nothing for reading, so no kind of file can make it wait.
  int found = -1;
  {
    ActingAsUser as_user(static_cast<uid_t>(uid), account->gid, account->name);
    if (as_user) found = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }
  Descriptor located(found);
  struct stat seen {};
  if (located.get() < 0 || ::fstat(located.get(), &seen) != 0 || S_ISLNK(seen.st_mode))
    throw daemon_error(text::kUserPackUnavailable);
  const auto acceptable = [uid](const struct stat& info) {
    return info.st_uid == static_cast<uid_t>(uid) && S_ISREG(info.st_mode) &&
           info.st_size >= static_cast<off_t>(kMinPackBytes) && info.st_size <= static_cast<off_t>(kMaxPackBytes);
  };
  if (!acceptable(seen)) throw daemon_error(text::kUserPackFileCheck);

  // Only a regular file of the user's is opened for reading, without waiting
  // and without following a link, and it must be the file the user reached.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) throw daemon_error(text::kUserPackUnavailable);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !same_file(info, seen)) throw daemon_error(text::kUserPackUnavailable);
  if (!acceptable(info)) throw daemon_error(text::kUserPackFileCheck);
  if (after_user_pack_checked) after_user_pack_checked(path);
  // One bounded read of the checked descriptor: these bytes are hashed and copied.
  const auto bytes = read_exactly(file.get(), static_cast<std::size_t>(info.st_size));
  if (!bytes) throw daemon_error(text::kUserPackFileCheck);
  if (sha256_hex(*bytes) != hash) throw daemon_error(text::kUserPackHashMismatch);
  std::string copy = copy_verified(hash, *bytes);
  {
    std::lock_guard lock(last_copy_->mutex);
    last_copy_->path = copy;
  }
  return copy;
}

std::string RuleStore::last_copy() const {
  std::lock_guard lock(last_copy_->mutex);
  return last_copy_->path;
}

void RuleStore::keep_only(const std::string& in_use, const std::string& also) const {
  const std::string directory = rules_directory();
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> doomed;
  while (const dirent* entry = ::readdir(listing)) {
    if (!is_user_copy_name(entry->d_name)) continue;
    std::string path = directory + "/" + entry->d_name;
    if (path != in_use && path != also) doomed.push_back(std::move(path));
  }
  ::closedir(listing);
  for (const std::string& path : doomed) ::unlink(path.c_str());
}

std::string RuleStore::copy_verified(const std::string& hash, std::span<const std::uint8_t> bytes) const {
  ensure_directories();
  const std::string directory = rules_directory();
  const std::string final_path = directory + "/user-" + hash + ".qvr";
  std::string temporary = directory + "/.user-" + hash + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) throw daemon_error(text::kCannotSaveRules);
  Descriptor file(fd);
  try {
    if (::fchmod(file.get(), 0600) != 0) throw posix_error(errno);
    write_all(file.get(), bytes);
    if (::fsync(file.get()) != 0) throw posix_error(errno);
    if (file.close_now() != 0) throw posix_error(errno);
    // The rename replaces an older copy at once; an engine that opened it keeps its bytes.
    if (::rename(temporary.c_str(), final_path.c_str()) != 0) throw posix_error(errno);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  return final_path;
}

}  // namespace qv::helper::rules
