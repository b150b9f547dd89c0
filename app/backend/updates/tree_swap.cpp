#include "app/backend/updates/tree_swap.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "app/backend/updates/installed_update.h"
#include "app/backend/updates/where_installed.h"

namespace qv::app::updates {

namespace fs = std::filesystem;

namespace {

// What older root installers moved aside under this name.
constexpr const char *kOlderFailedTree = "failed.app";

bool something_at(const fs::path &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool directory_at(const fs::path &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string system_error(int error) { return std::strerror(error); }

// The stage carries the run's mark: `owner`'s own empty file, no link.
bool marked(const fs::path &stage, uid_t owner) {
  struct stat st;
  return ::lstat((stage / kStageMark).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner &&
         st.st_nlink == 1;
}

// Which folders beside the place a clearing takes for a run's, and which
// trees in them it may bring back.
struct ClearingRules {
  BundleLayout layout;
  uid_t owner;
  bool marked_only;  // only stages a run marked; a tree comes back only whole by its list of files
  fs::path own;      // this run's own stage, left alone
};

// The copy folders beside `place` as mkdtemp names them ("<app>.update.XXXXXX"), of `rules.owner`.
std::vector<fs::path> left_copies(const fs::path &place, const ClearingRules &rules) {
  const std::string prefix = place.filename().string() + kStageInfix;
  std::vector<fs::path> out;
  std::error_code error;
  for (fs::directory_iterator it(place.parent_path(), error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    struct stat st;
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
        ::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == rules.owner &&
        (!rules.marked_only || marked(it->path(), rules.owner)) &&
        (rules.own.empty() || name != rules.own.filename().string())) {
      out.push_back(it->path());
    }
  }
  return out;
}

// Removes a copy folder with the mark last, once nothing else of it is left:
// a removal cut short leaves it marked, for the next run to find and clear.
// (In the folder's own order the mark may come first.)
void remove_copy(const fs::path &copy) {
  std::error_code error;
  bool emptied = true;
  for (fs::directory_iterator it(copy, error), end; !error && it != end; it.increment(error)) {
    std::error_code not_removed;
    if (it->path().filename() != kStageMark) fs::remove_all(it->path(), not_removed);
    emptied = emptied && !not_removed;
  }
  if (error || !emptied) return;
  fs::remove(copy / kStageMark, error);
  fs::remove(copy, error);
}

// A tree a clearing may bring back.
bool may_come_back(const fs::path &tree, const ClearingRules &rules) {
  return directory_at(tree) && (!rules.marked_only || describes_its_files(tree)) && whole_tree(tree, rules.layout);
}

LeftCopies clear(const fs::path &place, const ClearingRules &rules) {
  LeftCopies out;
  const std::vector<fs::path> copies = left_copies(place, rules);
  if (copies.empty()) return out;
  // An exchange a killed run left unflushed reaches the disk before what it moved aside goes.
  flush_entry(place.parent_path());
  bool flushed = true;  // every put-back reached the disk
  // With the place whole, nothing in a copy is needed any more; else a whole
  // tree a copy keeps (a cut may have left the place's files empty, an older
  // two-rename swap the place missing) comes back first.
  bool whole = whole_tree(place, rules.layout);
  for (const fs::path &copy : copies) {
    for (const char *name : {kPreviousTree, kIncomingTree}) {
      const fs::path kept = copy / name;
      if (whole || !may_come_back(kept, rules)) continue;
      const SwapOutcome brought = bring_back(kept, place);
      if (brought.how == Swapped::kFailed) continue;
      flushed = flushed && brought.how == Swapped::kDone;
      out.brought_back = kept;
      whole = true;
    }
  }
  for (const fs::path &copy : copies) {
    std::error_code ignored;
    const bool holds_a_tree = something_at(copy / kPreviousTree) || something_at(copy / kOlderFailedTree) ||
                              something_at(copy / kIncomingTree);
    if (!whole && holds_a_tree) {
      for (const char *part : {kStagedPackage, kStagedSignature, "package"}) fs::remove_all(copy / part, ignored);
      out.kept = true;
    } else if (!flushed) {
      out.kept = true;
    } else {
      remove_copy(copy);
    }
  }
  out.cleared = static_cast<int>(copies.size());
  return out;
}

// Undoes the octal escapes of the mount table ("\040" for a blank).
std::string unescape_mount_text(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' && text[i + 2] >= '0' &&
        text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The mount table's line of the mount with `id`.
struct MountEntry {
  std::string root;     // the folder of the file system the mount shows
  std::string point;    // where it is mounted
  std::string type;
  std::vector<std::string> options;  // of the file system, unescaped
};

std::optional<MountEntry> mount_entry(std::uint64_t id) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    // "id parent major:minor root point options [optional...] - type source options"
    std::istringstream fields(line);
    std::string number, parent, device, root, point, options, field, source, super;
    if (!(fields >> number >> parent >> device >> root >> point >> options) || number != std::to_string(id)) continue;
    while (fields >> field && field != "-") {
    }
    MountEntry entry{unescape_mount_text(root), unescape_mount_text(point), {}, {}};
    if (!(fields >> entry.type >> source >> super)) return std::nullopt;
    std::istringstream parts(super);
    while (std::getline(parts, field, ',')) entry.options.push_back(unescape_mount_text(field));
    return entry;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> mount_id(const fs::path &path) {
  struct statx st;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &st) != 0 || !(st.stx_mask & STATX_MNT_ID)) {
    return std::nullopt;
  }
  return st.stx_mnt_id;
}

// The folders of an overlay's lower layers, as its options name them
// ("lowerdir=a:b" with "\:" for a colon in a name, or "lowerdir+=a" each).
std::vector<fs::path> lower_layers(const MountEntry &overlay) {
  std::vector<fs::path> out;
  for (const std::string &option : overlay.options) {
    if (option.rfind("lowerdir+=", 0) == 0) {
      out.emplace_back(option.substr(10));
    } else if (option.rfind("lowerdir=", 0) == 0) {
      std::string layer;
      for (size_t i = 9; i < option.size(); ++i) {
        if (option[i] == '\\' && i + 1 < option.size()) {
          layer += option[++i];
        } else if (option[i] == ':') {
          out.emplace_back(layer);
          layer.clear();
        } else {
          layer += option[i];
        }
      }
      if (!layer.empty()) out.emplace_back(layer);
    }
  }
  return out;
}

// Whether the overlay moves folders of its lower layers by a rename (it
// records where they came from): its own option, else the system's default.
bool overlay_follows_renamed_folders(const MountEntry &overlay) {
  for (const std::string &option : overlay.options) {
    if (option.rfind("redirect_dir=", 0) == 0) return option == "redirect_dir=on";
  }
  std::ifstream fallback("/sys/module/overlay/parameters/redirect_dir");
  std::string value;
  return fallback >> value && value == "Y";
}

bool opaque_upper(const fs::path &upper) {
  char value[2] = {};
  for (const char *name : {"trusted.overlay.opaque", "user.overlay.opaque"}) {
    if (::lgetxattr(upper.c_str(), name, value, sizeof value) > 0 && value[0] == 'y') return true;
  }
  return false;
}

// `place` on an overlay is a folder its lower layers hold (merged or lower
// alone), which the overlay cannot rename; a folder made in the upper layer
// alone (or hiding the lower one) can be. Layers the mount table names but
// this process cannot see (another mount namespace's) tell nothing.
bool lower_layer_folder(const fs::path &place, std::uint64_t id) {
  const auto overlay = mount_entry(id);
  if (!overlay || overlay->type != "overlay" || overlay_follows_renamed_folders(*overlay)) return false;
  std::error_code error;
  const fs::path real = fs::canonical(place, error);
  if (error) return false;
  const fs::path inside = fs::path(overlay->root) / real.lexically_relative(overlay->point);
  for (const std::string &option : overlay->options) {
    if (option.rfind("upperdir=", 0) == 0 && opaque_upper(fs::path(option.substr(9)) / inside.relative_path())) {
      return false;
    }
  }
  for (const fs::path &layer : lower_layers(*overlay)) {
    if (directory_at(layer / inside.relative_path())) return true;
  }
  return false;
}

// The folder may not change, or only grow: a rename cannot take anything out of it.
bool fixed_folder(const fs::path &dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  const bool got = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  ::close(fd);
  return got && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL));
}

SwapOutcome failed(const std::string &what) { return {Swapped::kFailed, what}; }

// Flushes both folders of the exchange just made.
SwapOutcome flushed_exchange(const fs::path &incoming, const fs::path &place) {
  if (flush_exchange(incoming, place)) return {Swapped::kDone, ""};
  return {Swapped::kNotFlushed, system_error(errno)};
}

}  // namespace

std::string stage_template(const fs::path &place) { return place.string() + kStageInfix + "XXXXXX"; }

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
    // A link is a name in its folder, which is flushed as a folder of the tree.
    if (it->is_symlink(error) || error) continue;
    if (!flush_entry(it->path())) return "保存更新包失败：" + system_error(errno);
  }
  if (error) return "保存更新包失败：" + error.message();
  if (!flush_entry(tree)) return "保存更新包失败：" + system_error(errno);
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
    return SwapRefusal{"创建更新临时目录失败：" + system_error(error)};
  }
  const int exchanged = ::renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
  const int error = errno;
  ::rmdir(one.c_str());
  ::rmdir(other.c_str());
  if (exchanged == 0) return std::nullopt;
  if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
    return SwapRefusal{"应用目录所在的文件系统（" + file_system_type(dir) +
                           "）不能一步交换两个目录，更新无法安装在这里，已安装的版本保持不变",
                       where_installed::kCannotSwap};
  }
  return SwapRefusal{"无法在应用目录旁交换目录：" + system_error(error)};
}

std::optional<SwapRefusal> place_refusal(const fs::path &place) {
  const fs::path absolute = fs::absolute(place);
  const fs::path folder = absolute.parent_path();
  const auto id = mount_id(absolute), folder_id = mount_id(folder);
  struct stat st, folder_st;
  const bool own_mount = id && folder_id ? *id != *folder_id
                                         : ::lstat(absolute.c_str(), &st) == 0 &&
                                               ::stat(folder.c_str(), &folder_st) == 0 && st.st_dev != folder_st.st_dev;
  if (own_mount) {
    return SwapRefusal{"应用目录是单独挂载的文件系统，无法整体替换，更新无法安装在这里，已安装的版本保持不变",
                       where_installed::kOwnMount};
  }
  struct statfs fs_info;
  if (id && ::statfs(absolute.c_str(), &fs_info) == 0 && fs_info.f_type == OVERLAYFS_SUPER_MAGIC &&
      lower_layer_folder(absolute, *id)) {
    return SwapRefusal{"应用目录位于 overlay 文件系统的下层，无法整体替换，更新无法安装在这里，已安装的版本保持不变",
                       where_installed::kOverlayLowerLayer};
  }
  if (fixed_folder(absolute) || fixed_folder(folder)) {
    return SwapRefusal{"应用目录或其所在的目录被设为不可更改，无法整体替换，更新无法安装在这里，已安装的版本保持不变",
                       where_installed::kFixedFolder};
  }
  return std::nullopt;
}

bool exchange_trees(const fs::path &incoming, const fs::path &place) {
  return ::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, place.c_str(), RENAME_EXCHANGE) == 0;
}

bool flush_exchange(const fs::path &incoming, const fs::path &place) {
  return flush_entry(place.parent_path()) && flush_entry(incoming.parent_path());
}

SwapOutcome swap_in(const fs::path &incoming, const fs::path &place) {
  if (auto unflushed = flush_tree(incoming)) return failed(*unflushed);
  if (!exchange_trees(incoming, place)) return failed(system_error(errno));
  return flushed_exchange(incoming, place);
}

SwapOutcome bring_back(const fs::path &kept, const fs::path &place) {
  const bool moved = something_at(place)
                         ? exchange_trees(kept, place)
                         : ::renameat2(AT_FDCWD, kept.c_str(), AT_FDCWD, place.c_str(), RENAME_NOREPLACE) == 0;
  if (!moved) return failed(system_error(errno));
  return flushed_exchange(kept, place);
}

bool whole_tree(const fs::path &tree, BundleLayout layout) {
  const auto version = bundle_version(tree);
  return version && !verify_update_bundle(tree, *version, layout);
}

LeftCopies clear_left_copies(const fs::path &place, BundleLayout layout, uid_t owner) {
  return clear(place, {layout, owner, false, {}});
}

LeftCopies clear_marked_stages(const fs::path &place, uid_t owner, const fs::path &own) {
  return clear(place, {BundleLayout::kSelfContained, owner, true, own});
}

}  // namespace qv::app::updates
