#include "app/backend/updates/tree_swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "app/backend/updates/installed_update.h"

namespace qv::app::updates {

namespace fs = std::filesystem;

namespace {

bool something_at(const fs::path &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool directory_at(const fs::path &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The copy folders beside `place` as mkdtemp names them ("<app>.update.XXXXXX"), of `owner`.
std::vector<fs::path> left_copies(const fs::path &place, uid_t owner) {
  const std::string prefix = place.filename().string() + ".update.";
  std::vector<fs::path> out;
  std::error_code error;
  for (fs::directory_iterator it(place.parent_path(), error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    struct stat st;
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
        ::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner) {
      out.push_back(it->path());
    }
  }
  return out;
}

}  // namespace

bool flush_entry(const fs::path &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool flushed = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  errno = error;
  return flushed;
}

std::optional<std::string> flush_tree(const fs::path &tree) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(tree, fs::directory_options::none, error), end; !error && it != end;
       it.increment(error)) {
    if (!flush_entry(it->path())) return "保存更新包失败：" + std::string(std::strerror(errno));
  }
  if (error) return "保存更新包失败：" + error.message();
  if (!flush_entry(tree)) return "保存更新包失败：" + std::string(std::strerror(errno));
  return std::nullopt;
}

std::string file_system_type(const fs::path &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "未知";
  const std::string device = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line, type = "未知";
  while (std::getline(mounts, line)) {
    // "id parent major:minor root point options [optional...] - type source options"
    std::istringstream fields(line);
    std::string id, parent, numbers, field;
    if (!(fields >> id >> parent >> numbers) || numbers != device) continue;
    while (fields >> field && field != "-") {
    }
    if (fields >> field) type = field;
  }
  return type;
}

std::optional<SwapRefusal> exchange_refusal(const fs::path &dir) {
  const fs::path one = dir / "exchange-one", other = dir / "exchange-other";
  if (::mkdir(one.c_str(), 0700) != 0 || ::mkdir(other.c_str(), 0700) != 0) {
    const int error = errno;
    ::rmdir(one.c_str());
    return SwapRefusal{"创建更新临时目录失败：" + std::string(std::strerror(error))};
  }
  const int exchanged = ::renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
  const int error = errno;
  ::rmdir(one.c_str());
  ::rmdir(other.c_str());
  if (exchanged == 0) return std::nullopt;
  if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
    return SwapRefusal{"应用目录所在的文件系统（" + file_system_type(dir) +
                           "）不能一步交换两个目录，更新无法安装在这里，已安装的版本保持不变",
                       true};
  }
  return SwapRefusal{"无法在应用目录旁交换目录：" + std::string(std::strerror(error))};
}

bool exchange_trees(const fs::path &incoming, const fs::path &place) {
  return ::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, place.c_str(), RENAME_EXCHANGE) == 0;
}

bool flush_exchange(const fs::path &incoming, const fs::path &place) {
  return flush_entry(place.parent_path()) && flush_entry(incoming.parent_path());
}

bool whole_tree(const fs::path &tree, BundleLayout layout) {
  const auto version = bundle_version(tree);
  return version && !verify_update_bundle(tree, *version, layout);
}

BroughtBack bring_back(const fs::path &kept, const fs::path &place) {
  const bool moved = something_at(place)
                         ? exchange_trees(kept, place)
                         : ::renameat2(AT_FDCWD, kept.c_str(), AT_FDCWD, place.c_str(), RENAME_NOREPLACE) == 0;
  if (!moved) return BroughtBack::kFailed;
  return flush_exchange(kept, place) ? BroughtBack::kDone : BroughtBack::kNotFlushed;
}

LeftCopies clear_left_copies(const fs::path &place, BundleLayout layout, uid_t owner) {
  LeftCopies out;
  const std::vector<fs::path> copies = left_copies(place, owner);
  if (copies.empty()) return out;
  // An exchange a killed run left unflushed reaches the disk before what it moved aside goes.
  flush_entry(place.parent_path());
  bool flushed = true;  // every put-back reached the disk
  // With the place whole, nothing in a copy is needed any more; else a whole
  // tree a copy keeps (a cut may have left the place's files empty, an older
  // two-rename swap the place missing) comes back first.
  bool whole = whole_tree(place, layout);
  for (const fs::path &copy : copies) {
    for (const char *name : {"previous.app", "Quorvelin.app"}) {
      const fs::path kept = copy / name;
      if (whole || !directory_at(kept) || !whole_tree(kept, layout)) continue;
      const BroughtBack brought = bring_back(kept, place);
      if (brought == BroughtBack::kFailed) continue;
      flushed = flushed && brought == BroughtBack::kDone;
      out.brought_back = kept;
      whole = true;
    }
  }
  for (const fs::path &copy : copies) {
    std::error_code ignored;
    const bool holds_a_tree = something_at(copy / "previous.app") || something_at(copy / "failed.app") ||
                              something_at(copy / "Quorvelin.app");
    if (!whole && holds_a_tree) {
      for (const char *part : {kStagedPackage, kStagedSignature, "package"}) fs::remove_all(copy / part, ignored);
      out.kept = true;
    } else if (!flushed) {
      out.kept = true;
    } else {
      fs::remove_all(copy, ignored);
    }
  }
  out.cleared = static_cast<int>(copies.size());
  return out;
}

}  // namespace qv::app::updates
