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
// swap_in does 1 to 3. A power cut or a kill at any moment thus leaves the
// whole old or the whole new tree in place. What a run leaves beside the
// place (its stage, "<app>.update.XXXXXX" as mkdtemp names it) the next run
// clears.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/backend/updates/package_checks.h"

namespace qv::app::updates {

// A run's stage beside the place: the place's name with this and six characters.
inline constexpr const char *kStageInfix = ".update.";
// The tree a stage brings in; once exchanged, the tree that left.
inline constexpr const char *kIncomingTree = "Quorvelin.app";
// The root installer's name for the tree that left.
inline constexpr const char *kPreviousTree = "previous.app";
// The per-user run marks the stage it made as its own with this empty file of
// the user's, right when it makes it: beside a user's application a folder
// may only look like a stage.
inline constexpr const char *kStageMark = ".quorvelin-stage";

// The mkdtemp template of a stage beside `place`.
std::string stage_template(const std::filesystem::path &place);

// Puts one file or folder on the disk, reached without following a link.
bool flush_entry(const std::filesystem::path &path);

// Puts every file and folder of `tree` on the disk; a link in it goes to the
// disk with its folder and is never followed. The failure text, or nothing.
std::optional<std::string> flush_tree(const std::filesystem::path &tree);

// The type of the file system `path` lies on, as the mount table names it.
std::string file_system_type(const std::filesystem::path &path);

// Why a swap cannot be done beside the application.
struct SwapRefusal {
  std::string text;  // shown to the user
  // Where the application lives cannot (trying again there can only fail
  // again): the reason of the list (where_installed.h), from which the page
  // gives the one instruction that fits; none for a failure of this try.
  const char *where_installed = nullptr;
};

// Whether the file system of `dir` can exchange two folders in one step,
// tried with two folders made (and removed) inside `dir`, which lies beside
// the application's place. The refusal, or nothing; a file system that
// cannot (NFS, vfat, some FUSE ones) is named by its type.
std::optional<SwapRefusal> exchange_refusal(const std::filesystem::path &dir);

// Whether a rename can move `place` itself, looked at without moving it: not
// when it is a mount of its own (a bind mount included), a folder of an
// overlay's lower layer (unless the overlay follows renamed folders), or it
// or its folder may not change or only grow. The refusal (where_installed,
// with the reason for each), or nothing.
std::optional<SwapRefusal> place_refusal(const std::filesystem::path &place);

// `incoming` and `place` exchange names in one step; false (errno set) when
// they could not. Both must exist.
bool exchange_trees(const std::filesystem::path &incoming, const std::filesystem::path &place);

// Puts the folders of both names of an exchange on the disk; false (errno
// set) when it could not, and then nothing of either tree may be removed.
bool flush_exchange(const std::filesystem::path &incoming, const std::filesystem::path &place);

// How a swap or a put-back went.
enum class Swapped {
  kDone,        // in place and on the disk
  kNotFlushed,  // in place, but the exchange may not have reached the disk: keep what left
  kFailed,      // nothing moved
};
struct SwapOutcome {
  Swapped how = Swapped::kFailed;
  std::string failure;  // what went wrong, unless kDone
};

// Swaps the new tree at `incoming` into `place`: flushed, exchanged in one
// step, both folders flushed. The tree that was in place is then at `incoming`.
SwapOutcome swap_in(const std::filesystem::path &incoming, const std::filesystem::path &place);

// Brings the tree at `kept` (already on the disk) into `place` the one way
// trees come back: one exchange (one rename when nothing is at `place`, as an
// interrupted two-rename swap of older versions left it), flushed. The tree
// that was at `place` is then at `kept`.
SwapOutcome bring_back(const std::filesystem::path &kept, const std::filesystem::path &place);

// The tree at `tree` is whole for `layout`: its description and everything
// the layout holds, and every file its description lists with its content.
bool whole_tree(const std::filesystem::path &tree, BundleLayout layout);

struct LeftCopies {
  int cleared = 0;                   // copy folders found (and removed, unless kept)
  std::filesystem::path brought_back;  // the whole tree a copy held, now in place (empty: none)
  bool kept = false;                 // some were kept: the place is still not whole, or a flush failed
};

// The root installer's clearing beside its root-only place: every copy folder
// of `owner`'s that earlier runs left. While `place` is not whole for
// `layout` (or missing), a whole tree one of them holds ("previous.app" or
// "Quorvelin.app") is brought back first; when none is whole either, the
// trees stay (their package copies go) for someone to look at. Call it
// holding the installs' lock, before the run makes its own.
LeftCopies clear_left_copies(const std::filesystem::path &place, BundleLayout layout, uid_t owner);

// The per-user clearing beside the user's application, the same way for the
// stages a run marked (kStageMark, `owner`'s) alone, all but `own` (this
// run's); and a tree comes back only when its description lists its files and
// it holds every one of them. Anything else beside the place stays as it is.
LeftCopies clear_marked_stages(const std::filesystem::path &place, uid_t owner,
                               const std::filesystem::path &own = {});

}  // namespace qv::app::updates
