// quorvelin-update-install: the installed product's own installer of
// application updates. It ships root-owned in <app>/libexec and the
// application starts it as
//   pkexec <app>/libexec/quorvelin-update-install STAGING PID
// It replaces the directory it lies in (<app>, /opt/quorvelin when installed)
// and nothing else; the staging directory the user prepared is only read:
//   1. the staging directory and its package and signature must be the asking
//      user's (PKEXEC_UID), reached without following links;
//   2. the package and signature are copied into a root-owned directory beside
//      <app>, and only that copy is checked (signature against the pinned key,
//      safe unpacking, layout, a version newer than the installed one) and
//      installed;
//   3. "ready" on standard output tells the application to exit; the installer
//      waits for PID (at most two minutes, else it changes nothing);
//   4. <app> is renamed to a backup and the new tree into its place; a newer
//      daemon or engine inside goes on to the daemon's own installer; the
//      application is started again as the user, in the user's session (the
//      display and bus of the exited application);
//   5. any failure after the first rename puts the backup back (and the
//      previous daemon when it had been replaced) and starts that again.
// Everything it does is appended to "install.log" in the staging directory.
#pragma once

#include <string>

namespace qv::app::updates {

// The whole run; returns the process's exit status.
int run_root_installer(int argc, char **argv, const std::string &public_key_hex);

}  // namespace qv::app::updates
