// quorvelin-update-install: the installed product's own installer of
// application updates. It ships root-owned in <app>/libexec and the
// application starts it as
//   pkexec <app>/libexec/quorvelin-update-install STAGING PID
// It replaces the directory it lies in (<app>, /opt/quorvelin when installed)
// and nothing else; the staging directory the user prepared is only read:
//   0. before it writes anything it leaves the terminal it may have been
//      started from (^C, ^Z or closing the terminal can no longer end or stop
//      it half-way), and it runs alone: while one run holds the lock beside
//      <app> ("<app>.update-lock", root's), a second is refused; copies earlier
//      runs left beside <app> ("<app>.update.XXXXXX") are removed first;
//      while <app> is not whole (as a power cut left it when updates were not
//      flushed), a whole tree one of them holds is first put back, with its
//      daemon, and a tree that is not whole either stays, for the
//      administrator (tree_swap.h: the rule every swap here follows);
//   1. the staging directory and its package and signature must be the asking
//      user's (PKEXEC_UID), reached without following links; a package over
//      the one package bound (kLargestPackageBytes) is refused before a byte
//      of it is copied;
//   2. a file system that cannot exchange two folders in one step (NFS, vfat,
//      some FUSE ones, older ZFS) is refused, naming its type, after a trial
//      in a root-owned directory beside <app>; the package is copied into
//      that directory and its signature checked against the pinned key in
//      the same pass, a piece of 1 MiB at a time; only that copy is unpacked
//      (safely, from the file), checked (layout, a version newer than the
//      installed one) and flushed to the disk, every file and folder of it;
//   3. "ready" on standard output tells the application to exit; the installer
//      waits for PID (at most two minutes, else it changes nothing);
//   4. the new tree and <app> exchange names in one step, so <app> is at every
//      instant the old tree or the new one, and both folders are flushed
//      before the old tree is removed (a power cut at any moment leaves the
//      whole old or the whole new tree); a newer daemon or engine inside
//      goes on to the daemon's own installer; the application is started
//      again as the user, in the user's session (the display and bus of the
//      exited application);
//   5. any failure after the exchange puts the previous tree back the same way
//      (and brings the daemon in line with it) and starts it.
//   Steps 4 and 5 run in a child: killed on the way, the run itself keeps the
//   whole tree that is in place, brings the daemon to it, clears the copy and
//   starts the application as a finished update does.
// Everything it does is appended to "install.log" in the staging directory.
#pragma once

#include <string>

namespace qv::app::updates {

// The whole run; returns the process's exit status. `stop_at` (tests' build
// only, else null) names a stage of the swap where the run stops itself
// (SIGSTOP) for a test to kill it there: "swap", "swapped", "daemon", "relaunch".
int run_root_installer(int argc, char **argv, const std::string &public_key_hex, const char *stop_at = nullptr);

}  // namespace qv::app::updates
