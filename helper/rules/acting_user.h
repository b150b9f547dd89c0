#pragma once
// Lets the calling thread reach files as a given user would: its file-system
// user and group ids and its supplementary groups become the user's (and the
// file-system capabilities drop with them) for as long as the object lives.
// The daemon uses it to find a path a user named, so that a path the user
// could not reach himself reveals nothing, not even whether a file is there.
//
// Linux changes these credentials per thread (the raw calls, not the C
// library's process-wide setgroups), so nothing else in the process is
// affected. Restoring root's credentials cannot fail for a root process; if it
// ever did the process stops rather than carry on with a user's rights.

#include <sys/types.h>

#include <string>
#include <vector>

namespace qv::helper::rules {

class ActingAsUser {
 public:
  // `name` finds the user's supplementary groups; `gid` is the primary group.
  ActingAsUser(uid_t uid, gid_t gid, const std::string& name);
  ~ActingAsUser();
  ActingAsUser(const ActingAsUser&) = delete;
  ActingAsUser& operator=(const ActingAsUser&) = delete;

  // False when the thread could not take the user's credentials (the caller
  // must then not touch the path at all).
  explicit operator bool() const { return active_; }

 private:
  void restore();

  bool active_ = false;
  std::vector<gid_t> saved_groups_;
  uid_t saved_fsuid_ = 0;
  gid_t saved_fsgid_ = 0;
};

}  // namespace qv::helper::rules
