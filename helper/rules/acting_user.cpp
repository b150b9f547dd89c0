#include "helper/rules/acting_user.h"

#include <grp.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace qv::helper::rules {
namespace {

// The thread's own groups; glibc's setgroups would change every thread.
bool set_thread_groups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
}

std::vector<gid_t> groups_of(const std::string& name, gid_t gid) {
  std::vector<gid_t> groups(32);
  for (int attempt = 0; attempt < 8; ++attempt) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(name.c_str(), gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return groups;
    }
    groups.resize(static_cast<std::size_t>(count > static_cast<int>(groups.size()) ? count : 2 * groups.size()));
  }
  return {gid};
}

// setfsuid and setfsgid answer the previous value whether or not they changed
// it; asking again with an invalid id tells the current one.
uid_t current_fsuid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }
gid_t current_fsgid() { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

}  // namespace

ActingAsUser::ActingAsUser(uid_t uid, gid_t gid, const std::string& name) {
  const int count = ::getgroups(0, nullptr);
  if (count < 0) return;
  saved_groups_.resize(static_cast<std::size_t>(count));
  if (::getgroups(count, saved_groups_.data()) != count) return;
  saved_fsuid_ = current_fsuid();
  saved_fsgid_ = current_fsgid();
  // Groups first: once the file-system user id is no longer root's, the
  // process's capabilities to change them may be gone from the checks.
  if (!set_thread_groups(groups_of(name, gid))) return;
  ::setfsgid(gid);
  ::setfsuid(uid);
  active_ = true;
  if (current_fsgid() != gid || current_fsuid() != uid) {
    restore();
    active_ = false;
  }
}

void ActingAsUser::restore() {
  ::setfsuid(saved_fsuid_);
  ::setfsgid(saved_fsgid_);
  if (current_fsuid() != saved_fsuid_ || current_fsgid() != saved_fsgid_ || !set_thread_groups(saved_groups_))
    std::abort();
}

ActingAsUser::~ActingAsUser() {
  if (active_) restore();
}

}  // namespace qv::helper::rules
