// How an update puts a new application tree in place, for both installs (the
// root installer of /opt/quorvelin and the per-user script). One rule keeps
// an update whole on the disk:
//   1. the new tree is flushed, every file and folder of it, before it is
//      swapped in (a tree renamed into place before its content is written
//      may be found empty after a power cut);
//   2. the swap is one exchange of two names, so the application's place
//      holds at every instant the old tree or the new one, never neither;
//   3. both folders the exchange changed are flushed before anything of the
//      tree that left is removed;
//   4. a tree comes back only the same way (bring_back).
// A power cut or a kill at any moment thus leaves the whole old or the whole
// new tree in place. What a run leaves beside the place ("<app>.update.XXXXXX",
// as mkdtemp names it) the next run clears (clear_left_copies).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/backend/updates/package_checks.h"

namespace qv::app::updates {

// Puts one file or folder on the disk, reached without following a link.
bool flush_entry(const std::filesystem::path &path);

// Puts every file and folder of `tree` on the disk; the failure text, or nothing.
std::optional<std::string> flush_tree(const std::filesystem::path &tree);

// The type of the file system `path` lies on, as the mount table names it.
std::string file_system_type(const std::filesystem::path &path);

// Why a swap cannot be done beside the application.
struct SwapRefusal {
  std::string text;              // shown to the user
  bool where_installed = false;  // the file system itself cannot: trying again there can only fail again
};

// Whether the file system of `dir` can exchange two folders in one step,
// tried with two folders made (and removed) inside `dir`, which lies beside
// the application's place. The refusal, or nothing; a file system that
// cannot (NFS, vfat, some FUSE ones) is named by its type.
std::optional<SwapRefusal> exchange_refusal(const std::filesystem::path &dir);

// `incoming` and `place` exchange names in one step; false (errno set) when
// they could not. Both must exist.
bool exchange_trees(const std::filesystem::path &incoming, const std::filesystem::path &place);

// Puts the folders of both names of an exchange on the disk; false (errno
// set) when it could not, and then nothing of either tree may be removed.
bool flush_exchange(const std::filesystem::path &incoming, const std::filesystem::path &place);

// The tree at `tree` is whole for `layout`: its description and everything
// the layout holds.
bool whole_tree(const std::filesystem::path &tree, BundleLayout layout);

// How bringing a tree into the place went.
enum class BroughtBack {
  kDone,        // in place and on the disk
  kNotFlushed,  // in place, but the exchange may not have reached the disk: keep what left
  kFailed,      // nothing moved (errno set)
};

// Brings the tree at `kept` into `place` the one way trees come back: one
// exchange (one rename when nothing is at `place`, as an interrupted
// two-rename swap of older versions left it), flushed. The tree that was at
// `place` is then at `kept`.
BroughtBack bring_back(const std::filesystem::path &kept, const std::filesystem::path &place);

struct LeftCopies {
  int cleared = 0;                   // copy folders found (and removed, unless kept)
  std::filesystem::path brought_back;  // the whole tree a copy held, now in place (empty: none)
  bool kept = false;                 // some were kept: the place is still not whole, or a flush failed
};

// Clears the copy folders earlier runs left beside `place` that `owner` owns.
// While `place` is not whole for `layout` (or missing), a whole tree one of
// them holds ("previous.app" or "Quorvelin.app") is brought back first; when
// none is whole either, the trees stay (their package copies go) for someone
// to look at. Call it holding the installs' lock, before the run makes its own.
LeftCopies clear_left_copies(const std::filesystem::path &place, BundleLayout layout, uid_t owner);

}  // namespace qv::app::updates
