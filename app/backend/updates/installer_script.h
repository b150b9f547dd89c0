// The fixed installer script the update command writes beside the package and
// starts with /bin/sh. It waits until the application has exited, takes the
// installs' lock in the user's own updates folder (its own: nothing it starts
// keeps it; waited for a bounded time), makes its stage beside the
// application and marks it as its own at once, copies the verified bundle
// into it, and runs the bundle's quorvelin-tree-swap from a copy in the stage
// (the application's own file system: the package's folder may allow nothing
// to run). The tool clears what earlier runs left and swaps
// the trees as tree_swap.h says: on the disk first, one exchange, flushed. The
// new version is started detached, and from then on nothing undoes the run.
// When a step fails before that, the previous tree comes back by one
// exchange when the new one is already in place, the application in place is
// started again, and while the update is not in place "not-installed" in the
// staging folder says which step failed, for the next start to tell.
// Every value arrives as its own argument: nothing is evaluated as shell text.
//
// Arguments: app_pid source_app target_app log mount_path (always empty here).
#pragma once

namespace qv::app::updates {

// The record the script leaves in the staging folder (the log's) when the
// update was not installed: one line, the step that failed ("lock", "copy",
// "swap", "start" or "interrupted").
inline constexpr const char *kNotInstalledRecord = "not-installed";

inline constexpr const char *kInstallerScript = R"SH(#!/bin/sh
set -eu
app_pid=$1
source_app=$2
target_app=$3
log=$4
mount_path=${5:-}
exec >>"$log" 2>&1
echo "Quorvelin updater waiting for application exit"
attempts=0
while kill -0 "$app_pid" 2>/dev/null; do
  attempts=$((attempts + 1))
  if [ "$attempts" -ge 120 ]; then
    exit 1
  fi
  sleep 1
done
stage=
tool=
keep_stage=0
started=0
step=copy
record="$(dirname -- "$log")/not-installed"
# Started with the signals' own actions, and without the lock: the next
# update must not wait for what this one started.
start_app() {
  [ -x "$1/bin/quorvelin" ] || return 1
  (trap - HUP TERM; exec setsid "$1/bin/quorvelin" </dev/null >/dev/null 2>&1 9<&-) &
}
# One exchange with the application's place by the tool. Its 2: in place, but
# not known to be on the disk, so the tree that left stays for the next run.
swap() {
  "$tool" "$1" "$2" "$target_app" && return 0
  [ $? -eq 2 ] || return 1
  keep_stage=1
}
finish() {
  status=$?
  trap - EXIT
  trap '' HUP INT TERM
  if [ "$status" -ne 0 ] && [ "$started" -eq 0 ]; then
    # The new tree is in place when the place holds the package's description
    # and the stage no longer does: the previous one comes back by one exchange.
    if [ -n "$tool" ] && cmp -s -- "$source_app/bundle.json" "$target_app/bundle.json" &&
      ! cmp -s -- "$source_app/bundle.json" "$stage/Quorvelin.app/bundle.json"; then
      if swap bring-back "$stage/Quorvelin.app"; then
        echo "Quorvelin updater restored the previous bundle"
      else
        keep_stage=1
        echo "Quorvelin updater kept the previous bundle in $stage"
      fi
    fi
    if ! cmp -s -- "$source_app/bundle.json" "$target_app/bundle.json"; then
      printf '%s\n' "$step" >"$record" || true
    fi
    # The application exited for this update: it comes back either way.
    start_app "$target_app" || true
  fi
  if [ -n "$stage" ] && [ "$keep_stage" -eq 0 ]; then
    # The tree first, the mark last: a removal cut short leaves the stage
    # marked, for the next run to clear.
    find "$stage" -mindepth 1 -maxdepth 1 ! -name .quorvelin-stage -exec rm -rf -- {} + &&
      rm -f -- "$stage/.quorvelin-stage" && rmdir -- "$stage" || true
  fi
  exit "$status"
}
trap finish EXIT
trap 'step=interrupted; exit 1' HUP INT TERM
# One swap at a time (two installs started together) under the user's own
# lock: a file only the user may open, in the user's updates folder (the one
# holding the log's). Any account that can open a file can hold a lock on it,
# and the application's folder may be open to others. The wait is bounded:
# the application has exited, and the version in place starts again rather
# than never.
step=lock
lock="$(dirname -- "$(dirname -- "$log")")/install.lock"
[ -O "$(dirname -- "$lock")" ] && [ ! -L "$(dirname -- "$lock")" ] && [ ! -L "$lock" ]
umask_before=$(umask)
umask 077
exec 9>>"$lock"
umask "$umask_before"
[ -f "$lock" ] && [ -O "$lock" ] && chmod 600 -- "$lock"
if ! flock -w 120 9; then
  echo "Quorvelin updater gave up: another update still holds the installs' lock"
  exit 1
fi
step=copy
stage=$(mktemp -d "$target_app.update.XXXXXX")
: >"$stage/.quorvelin-stage"
candidate="$stage/Quorvelin.app"
cp -R -- "$source_app" "$candidate"
[ -f "$candidate/bundle.json" ]
[ -x "$candidate/bin/quorvelin" ]
cp -- "$candidate/libexec/quorvelin-tree-swap" "$stage/quorvelin-tree-swap"
tool="$stage/quorvelin-tree-swap"
"$tool" clear "$target_app" "$stage"
step=swap
swap exchange "$candidate"
step=start
# Once the new version is started the run is done: no signal undoes it.
trap '' HUP INT TERM
start_app "$target_app"
started=1
echo "Quorvelin updater replaced bundle and relaunched"
)SH";

}  // namespace qv::app::updates
