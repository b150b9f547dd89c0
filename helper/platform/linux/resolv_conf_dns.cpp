#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "helper/platform/linux/dns_settings.h"
#include "helper/platform/linux/netlink.h"

namespace qv::helper::platform::linux_net {
namespace {

constexpr char kMarker[] = "# Quorvelin VPN: the tunnel's DNS servers; the previous file returns when the tunnel closes";
constexpr size_t kMaxFileBytes = 1 << 20;

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int read_file(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  out->clear();
  char buffer[4096];
  for (;;) {
    ssize_t length = ::read(fd, buffer, sizeof(buffer));
    if (length < 0 && errno == EINTR) continue;
    if (length < 0) {
      int error = errno;
      ::close(fd);
      return error;
    }
    if (length == 0) break;
    out->append(buffer, static_cast<size_t>(length));
    if (out->size() > kMaxFileBytes) {
      ::close(fd);
      return EFBIG;
    }
  }
  ::close(fd);
  return 0;
}

int write_all(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t written = ::write(fd, content.data() + done, content.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return written < 0 ? errno : EIO;
    done += static_cast<size_t>(written);
  }
  return fsync(fd) == 0 ? 0 : errno;
}

// Writes a temporary file beside path and renames it into place. A file that is
// a mount point (a bind-mounted resolv.conf, as in containers) cannot be renamed
// over; it is rewritten in place instead.
int replace_file(const std::string& path, const std::string& content) {
  std::string temporary = directory_of(path) + "/.quorvelin-resolv.tmp";
  unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno;
  int error = write_all(fd, content);
  ::close(fd);
  if (error == 0 && rename(temporary.c_str(), path.c_str()) == 0) return 0;
  if (error == 0) error = errno;
  unlink(temporary.c_str());
  if (error != EBUSY && error != EXDEV) return error;
  fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  error = write_all(fd, content);
  ::close(fd);
  return error;
}

int replace_with_link(const std::string& path, const std::string& target) {
  std::string temporary = directory_of(path) + "/.quorvelin-resolv.tmp";
  unlink(temporary.c_str());
  if (symlink(target.c_str(), temporary.c_str()) != 0) return errno;
  if (rename(temporary.c_str(), path.c_str()) == 0) return 0;
  int error = errno;
  unlink(temporary.c_str());
  return error;
}

int read_link(const std::string& path, std::string* target) {
  char buffer[4096];
  ssize_t length = readlink(path.c_str(), buffer, sizeof(buffer));
  if (length < 0) return errno;
  if (static_cast<size_t>(length) >= sizeof(buffer)) return ENAMETOOLONG;
  target->assign(buffer, static_cast<size_t>(length));
  return 0;
}

}  // namespace

std::string ResolvConfDns::backup_path() const { return backup_directory_ + "/resolv.conf.backup"; }

bool ResolvConfDns::is_resolved_stub() const {
  std::string target;
  if (read_link(path_, &target) != 0) return false;
  return target.find("systemd/resolve/") != std::string::npos;
}

std::string ResolvConfDns::content_for(const std::vector<std::string>& servers) {
  std::string content = std::string(kMarker) + "\n";
  for (const std::string& server : servers) content += "nameserver " + server + "\n";
  return content;
}

int ResolvConfDns::apply(const std::vector<std::string>& servers) const {
  for (const std::string& server : servers) {
    IpAddress address;
    if (!IpAddress::parse(server, &address)) return EINVAL;
  }
  if (mkdir(backup_directory_.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  struct stat backup {};
  if (lstat(backup_path().c_str(), &backup) != 0) {
    if (errno != ENOENT) return errno;
    // The first tunnel since the last restore keeps the system's own file.
    struct stat current {};
    if (lstat(path_.c_str(), &current) != 0) return errno;
    int error;
    if (S_ISLNK(current.st_mode)) {
      std::string target;
      error = read_link(path_, &target);
      if (error == 0) error = replace_with_link(backup_path(), target);
    } else {
      std::string content;
      error = read_file(path_, &content);
      if (error == 0) error = replace_file(backup_path(), content);
    }
    if (error != 0) return error;
  }
  return replace_file(path_, content_for(servers));
}

int ResolvConfDns::restore() const {
  struct stat backup {};
  if (lstat(backup_path().c_str(), &backup) != 0) return errno == ENOENT ? 0 : errno;
  // Someone else rewrote the file since our tunnel: theirs is newer than our backup.
  std::string current;
  bool ours = read_file(path_, &current) == 0 && current.rfind(kMarker, 0) == 0;
  int error = 0;
  if (ours) {
    if (S_ISLNK(backup.st_mode)) {
      std::string target;
      error = read_link(backup_path(), &target);
      if (error == 0) error = replace_with_link(path_, target);
    } else {
      std::string content;
      error = read_file(backup_path(), &content);
      if (error == 0) error = replace_file(path_, content);
    }
  }
  if (error != 0) return error;
  return unlink(backup_path().c_str()) == 0 ? 0 : errno;
}

}  // namespace qv::helper::platform::linux_net
