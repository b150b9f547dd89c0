#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "helper/platform/linux/dns_settings.h"
#include "helper/platform/linux/netlink.h"

namespace qv::helper::platform::linux_net {
namespace {

constexpr char kMarker[] = "# Quorvelin VPN: the tunnel's DNS servers; the previous file returns when the tunnel closes";
// What stands in for the system's resolver file when it was lost and the
// system has none to link to: no servers (the resolver then asks the local
// host) until the network's manager writes the file again.
constexpr char kLostText[] =
    "# The system's own resolver file was lost while Quorvelin VPN's tunnel was up; it held only the\n"
    "# tunnel's servers, which are gone. The network's manager writes this file again when it reconnects.\n";
// The tunnel's own file, by its first line.
bool carries_marker(const std::string& content) { return content.rfind(kMarker, 0) == 0; }
// A resolver file is a few lines; anything much larger is not one.
constexpr size_t kMaxFileBytes = 64 * 1024;

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Text as a resolver reads it: printable bytes in any encoding, tabs and line
// breaks. NUL and the other control bytes never occur in one.
bool resolver_text(std::string_view bytes) {
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c != 0x7f) continue;
    if (c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
    return false;
  }
  return true;
}

// Why a file was not taken as a resolver file.
enum class Refusal { none, link, not_regular, not_roots, too_large, not_text, link_elsewhere, ours };

const char* refusal_text(Refusal refusal) {
  switch (refusal) {
    case Refusal::none:
      break;
    case Refusal::link:
      return "a symbolic link";
    case Refusal::not_regular:
      return "not a regular file";
    case Refusal::not_roots:
      return "not root's own file";
    case Refusal::too_large:
      return "larger than a resolver file";
    case Refusal::not_text:
      return "not text";
    case Refusal::link_elsewhere:
      return "a link to something other than a resolver file";
    case Refusal::ours:
      return "the tunnel's own file";
  }
  return "";
}

struct FileRead {
  int error = 0;  // the system's, when the file could not be looked at
  Refusal refusal = Refusal::none;
  std::string content;
  bool ok() const { return error == 0 && refusal == Refusal::none; }
};

// Reads a file the daemon did not write itself: never through a link at its
// end, never waiting (a FIFO or a device is looked at, not read), and only a
// regular file of resolver text within kMaxFileBytes. `roots_only` also wants
// it owned by root and without a second name.
FileRead read_resolver_file(const std::string& path, bool roots_only) {
  FileRead out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) {
      out.refusal = Refusal::link;
    } else {
      out.error = errno;
    }
    return out;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    out.error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    out.refusal = Refusal::not_regular;
  } else if (roots_only && (info.st_uid != 0 || info.st_nlink != 1)) {
    out.refusal = Refusal::not_roots;
  } else if (info.st_size > static_cast<off_t>(kMaxFileBytes)) {
    out.refusal = Refusal::too_large;
  } else {
    char buffer[4096];
    for (;;) {
      const ssize_t length = ::read(fd, buffer, sizeof(buffer));
      if (length < 0 && errno == EINTR) continue;
      if (length < 0) {
        out.error = errno;
        break;
      }
      if (length == 0) break;
      out.content.append(buffer, static_cast<size_t>(length));
      if (out.content.size() > kMaxFileBytes) {
        out.refusal = Refusal::too_large;
        break;
      }
    }
    if (out.ok() && !resolver_text(out.content)) out.refusal = Refusal::not_text;
  }
  ::close(fd);
  if (!out.ok()) out.content.clear();
  return out;
}

int read_link(const std::string& path, std::string* target) {
  char buffer[4096];
  ssize_t length = readlink(path.c_str(), buffer, sizeof(buffer));
  if (length < 0) return errno;
  if (static_cast<size_t>(length) >= sizeof(buffer)) return ENAMETOOLONG;
  target->assign(buffer, static_cast<size_t>(length));
  return 0;
}

// The target of a link of root's (the backup), read through the link itself.
FileRead read_roots_link(const std::string& path) {
  FileRead out;
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  struct stat info {};
  char buffer[4096];
  if (::fstat(fd, &info) != 0) {
    out.error = errno;
  } else if (!S_ISLNK(info.st_mode)) {
    out.error = EAGAIN;  // replaced while it was looked at
  } else if (info.st_uid != 0) {
    out.refusal = Refusal::not_roots;
  } else {
    const ssize_t length = ::readlinkat(fd, "", buffer, sizeof(buffer));
    if (length < 0) {
      out.error = errno;
    } else if (static_cast<size_t>(length) >= sizeof(buffer)) {
      out.refusal = Refusal::link_elsewhere;
    } else {
      out.content.assign(buffer, static_cast<size_t>(length));
    }
  }
  ::close(fd);
  return out;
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
  fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return EINVAL;
  }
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

bool below(const std::string& path, const std::string& directory) {
  const std::string prefix = directory.back() == '/' ? directory : directory + "/";
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

bool writable_by_others(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Follows `target` (a link's text, relative to `directory`) to where it finally
// leads, looking at every step without trusting a name: each directory on the
// way, each link and the file at the end must exist and be root's; a
// directory others may write must be sticky (so they cannot replace root's
// entries), and the file at the end must be one no one else may write. Only
// the final name may be missing, in a folder no one else may write, so root
// alone can make it. A folder missing on the way is refused: whoever makes it
// later (a user's /run/user/<uid> at login) would own what lies below it and
// where a ".." after it leads. The final path, or nullopt when a step fails.
std::optional<std::string> follow_roots_way(const std::string& directory, const std::string& target) {
  namespace fs = std::filesystem;
  constexpr int kMaxLinks = 16;
  std::vector<std::string> left;  // the steps still to take, the next one last
  const auto push = [&left](const std::string& path) {
    std::vector<std::string> steps;
    for (const auto& step : fs::path(path)) {
      const std::string name = step.string();
      if (!name.empty() && name != "/" && name != ".") steps.push_back(name);
    }
    left.insert(left.end(), steps.rbegin(), steps.rend());
  };
  push(target);
  if (fs::path(target).is_relative()) push(directory);
  if (!fs::path(directory).is_absolute()) return std::nullopt;

  std::string at = "/";
  struct stat here {};
  if (lstat("/", &here) != 0 || here.st_uid != 0 || writable_by_others(here)) return std::nullopt;
  int links = 0;
  while (!left.empty()) {
    const std::string name = left.back();
    left.pop_back();
    if (name == "..") {
      at = fs::path(at).parent_path().string();
      if (lstat(at.c_str(), &here) != 0) return std::nullopt;
      continue;
    }
    if (!S_ISDIR(here.st_mode)) return std::nullopt;
    const std::string next = at == "/" ? "/" + name : at + "/" + name;
    struct stat info {};
    if (lstat(next.c_str(), &info) != 0) {
      if (errno != ENOENT || !left.empty() || writable_by_others(here)) return std::nullopt;
      return next;
    }
    if (info.st_uid != 0) return std::nullopt;
    if (S_ISLNK(info.st_mode)) {
      std::string text;
      if (++links > kMaxLinks || read_link(next, &text) != 0 || text.empty()) return std::nullopt;
      if (fs::path(text).is_absolute()) {
        at = "/";
        if (lstat("/", &here) != 0) return std::nullopt;
      }
      push(text);
      continue;
    }
    if (writable_by_others(info) && S_ISDIR(info.st_mode) && !(info.st_mode & S_ISVTX)) return std::nullopt;
    if (!S_ISDIR(info.st_mode) && !(S_ISREG(info.st_mode) && left.empty())) return std::nullopt;
    if (S_ISREG(info.st_mode) && writable_by_others(info)) return std::nullopt;
    at = next;
    here = info;
  }
  return S_ISREG(here.st_mode) ? std::optional<std::string>(at) : std::nullopt;
}

}  // namespace

std::string ResolvConfDns::backup_path() const { return backup_directory_ + "/resolv.conf.backup"; }

bool ResolvConfDns::is_resolved_stub() const {
  std::string target;
  if (read_link(path_, &target) != 0) return false;
  return target.find("systemd/resolve/") != std::string::npos;
}

bool ResolvConfDns::is_resolver_link(const std::string& target) const {
  namespace fs = std::filesystem;
  if (target.empty() || target.find('\0') != std::string::npos) return false;
  const std::string beside = fs::path(directory_of(path_)).lexically_normal().string();
  const std::optional<std::string> end = follow_roots_way(beside, target);
  if (!end) return false;
  const std::string& normal = *end;
  if (normal == fs::path(path_).lexically_normal().string()) return false;
  const std::string name = fs::path(normal).filename().string();
  const std::string_view suffix = "resolv.conf";
  if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  return below(normal, "/run") || below(normal, "/var/run") || below(normal, "/etc") || below(normal, beside);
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
    // The first tunnel since the last restore keeps the system's own file,
    // as the restore will accept it back.
    const FileRead current = read_resolver_file(path_, false);
    int error = current.error;
    if (current.refusal == Refusal::link) {
      std::string target;
      error = read_link(path_, &target);
      if (error == 0 && !is_resolver_link(target)) {
        std::fprintf(stderr, "%s is %s: the tunnel leaves it alone\n", path_.c_str(),
                     refusal_text(Refusal::link_elsewhere));
        return EPERM;
      }
      if (error == 0) error = replace_with_link(backup_path(), target);
    } else if (current.refusal != Refusal::none) {
      std::fprintf(stderr, "%s is %s: the tunnel leaves it alone\n", path_.c_str(), refusal_text(current.refusal));
      return EINVAL;
    } else if (error == 0 && carries_marker(current.content)) {
      // An earlier tunnel's file whose backup is gone: no backup of the
      // system's is left to take, and the stop rebuilds one instead.
      std::fprintf(stderr, "%s still holds an earlier tunnel's servers: no backup taken\n", path_.c_str());
    } else if (error == 0) {
      error = replace_file(backup_path(), current.content);
    }
    if (error != 0) return error;
  }
  return replace_file(path_, content_for(servers));
}

int ResolvConfDns::rebuild(const std::vector<std::string>& system_files, std::string* how) const {
  for (const std::string& file : system_files) {
    if (file.empty() || !is_resolver_link(file)) continue;
    const FileRead found = read_resolver_file(file, true);
    if (!found.ok() || carries_marker(found.content)) continue;
    if (const int error = replace_with_link(path_, file); error != 0) return error;
    *how = "now a link to " + file;
    return 0;
  }
  *how = "rewritten without servers until the network's manager writes it again (reconnecting the network "
         "brings name resolution back)";
  return replace_file(path_, kLostText);
}

bool ResolvConfDns::holds_tunnel_servers() const {
  const FileRead current = read_resolver_file(path_, false);
  return current.ok() && carries_marker(current.content);
}

int ResolvConfDns::restore() const {
  const std::string backup = backup_path();
  struct stat seen {};
  if (lstat(backup.c_str(), &seen) != 0) return errno == ENOENT ? 0 : errno;
  // Someone else rewrote the file since our tunnel: theirs is newer than our backup.
  if (!holds_tunnel_servers()) return unlink(backup.c_str()) == 0 || errno == ENOENT ? 0 : errno;

  // The backup is read like any file the daemon did not write: whatever sits
  // there now may not be what the daemon left.
  FileRead saved = read_resolver_file(backup, true);
  bool link = saved.refusal == Refusal::link;
  if (link) {
    saved = read_roots_link(backup);
    if (saved.ok() && !is_resolver_link(saved.content)) saved.refusal = Refusal::link_elsewhere;
  } else if (saved.ok() && carries_marker(saved.content)) {
    saved.refusal = Refusal::ours;
  }
  if (saved.refusal != Refusal::none) {
    // Set aside, so neither this restore nor a later one ever installs it and
    // the next tunnel can keep a backup of its own.
    const std::string aside = backup + ".refused";
    const std::string kept = rename(backup.c_str(), aside.c_str()) == 0 ? "kept as " + aside : "left in place";
    std::fprintf(stderr, "the resolver backup %s is %s: not restored, %s\n", backup.c_str(),
                 refusal_text(saved.refusal), kept.c_str());
    return EINVAL;
  }
  if (saved.error != 0) return saved.error;
  const int error = link ? replace_with_link(path_, saved.content) : replace_file(path_, saved.content);
  if (error != 0) return error;
  return unlink(backup.c_str()) == 0 ? 0 : errno;
}

}  // namespace qv::helper::platform::linux_net
