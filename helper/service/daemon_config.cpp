/*
 * Reads the daemon's configuration file into a DaemonConfig. The file is opened without following
 * a link, checked to be a regular file of at most 64 KiB (and, when asked, owned by root and not
 * writable by group or others), and read in one piece. Its text is then parsed line by line as
 * "key = value". Any failure sets `error` and returns nullopt. Keys the file leaves out keep the
 * defaults that DaemonConfig sets, and the resulting paths are checked last.
 */
#include "helper/service/daemon_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace qv::helper {
namespace {

// Strips spaces, tabs and carriage returns from both ends, so CRLF files parse like LF ones: "
// state_root = /x\r" becomes "state_root = /x". A line of only such characters gives the empty
// string.
std::string trim(const std::string& s) {
  auto begin = s.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  auto end = s.find_last_not_of(" \t\r");
  return s.substr(begin, end - begin + 1);
}

}  // namespace

std::optional<DaemonConfig> load_daemon_config(const std::string& path, std::string& error,
                                               bool require_root_owner) {
  constexpr off_t kMaxBytes = 64 * 1024;
  // With O_NOFOLLOW, a symbolic link as the last path component makes open fail, which is reported
  // the same way as a missing file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = "cannot open the daemon configuration";
    return std::nullopt;
  }
  struct stat info {};
  std::string text;
  // The size limit is checked before anything is read, so a huge file is never loaded. A
  // non-regular file also falls through to the generic read failure, not the ownership one.
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxBytes;
  if (ok && require_root_owner && (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    error = "the daemon configuration must be owned by root and writable only by root";
    ::close(fd);
    return std::nullopt;
  }
  if (ok) {
    text.resize(static_cast<std::size_t>(info.st_size));
    // One read must return the whole file; a short read is treated as failure instead of being
    // retried.
    ssize_t n = ::read(fd, text.data(), text.size());
    ok = n == info.st_size;
  }
  ::close(fd);
  if (!ok) {
    error = "cannot read the daemon configuration";
    return std::nullopt;
  }

  DaemonConfig config;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  // `number` counts every line, blanks and comments included, so error messages name the line as
  // it appears in the file. A key given twice keeps its last value.
  while (std::getline(lines, line)) {
    ++number;
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    // The split is at the first '=', so a value may itself contain '=': "resolver_bus =
    // unix:path=/run/bus" gives key "resolver_bus" and value "unix:path=/run/bus".
    auto equals = line.find('=');
    if (equals == std::string::npos) {
      error = "line " + std::to_string(number) + " of the daemon configuration is not key = value";
      return std::nullopt;
    }
    std::string key = trim(line.substr(0, equals));
    std::string value = trim(line.substr(equals + 1));
    std::string* target = key == "application"         ? &config.application
                          : key == "resolv_conf"       ? &config.resolv_conf
                          : key == "resolver_bus"      ? &config.resolver_bus
                          : key == "runtime_directory" ? &config.runtime_directory
                          : key == "state_root"        ? &config.state_root
                                                       : nullptr;
    if (!target) {
      error = "unknown key on line " + std::to_string(number) + " of the daemon configuration";
      return std::nullopt;
    }
    *target = value;
  }
  if (config.application.empty() || config.application[0] != '/') {
    error = "the daemon configuration names no absolute application path";
    return std::nullopt;
  }
  // resolv_conf and runtime_directory must be non-empty and absolute, so an explicit empty value
  // overriding their defaults is refused. state_root may stay empty, meaning no prefix.
  // resolver_bus is not checked here.
  for (const std::string* path : {&config.resolv_conf, &config.runtime_directory, &config.state_root}) {
    if (path != &config.state_root && path->empty()) {
      error = "paths in the daemon configuration must be absolute";
      return std::nullopt;
    }
    if (!path->empty() && (*path)[0] != '/') {
      error = "paths in the daemon configuration must be absolute";
      return std::nullopt;
    }
  }
  return config;
}

}  // namespace qv::helper
