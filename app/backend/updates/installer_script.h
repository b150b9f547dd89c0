// The fixed installer script the update command writes beside the package and
// starts with /bin/sh. It waits until the application has exited, takes the
// installs' lock beside the application (its own: nothing it starts keeps
// it), clears what earlier runs left there, copies the verified bundle into
// an empty sibling, and swaps the two with the package's own
// libexec/quorvelin-tree-swap as tree_swap.h says: on the disk first, one
// exchange, flushed. It starts the new version detached; when any step fails
// once the application has exited, the previous tree is put back the same
// way when the new one is already in place, and the application in place is
// started again.
// Every value arrives as its own argument: nothing is evaluated as shell text.
//
// Arguments: app_pid source_app target_app log mount_path (always empty here).
#pragma once

namespace qv::app::updates {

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
swap="$source_app/libexec/quorvelin-tree-swap"
stage=
keep_stage=0
# Nothing started from here keeps the lock: the next update must not wait for it.
start_app() {
  [ -x "$1/bin/quorvelin" ] || return 1
  setsid "$1/bin/quorvelin" </dev/null >/dev/null 2>&1 9<&- &
}
# One exchange with the application's place. The tool's 2: in place, but not
# known to be on the disk, so the tree that left stays for the next run.
swap_in() {
  "$swap" exchange "$1" "$target_app" && return 0
  [ $? -eq 2 ] || return 1
  keep_stage=1
}
finish() {
  status=$?
  trap - EXIT HUP INT TERM
  if [ "$status" -ne 0 ]; then
    # The new tree is in place when the place holds the package's description
    # and the stage no longer does: it goes back by the same one exchange.
    if [ -n "$stage" ] && cmp -s -- "$source_app/bundle.json" "$target_app/bundle.json" &&
      ! cmp -s -- "$source_app/bundle.json" "$stage/Quorvelin.app/bundle.json"; then
      if swap_in "$stage/Quorvelin.app"; then
        echo "Quorvelin updater restored the previous bundle"
      fi
    fi
    # The application exited for this update: it comes back either way.
    start_app "$target_app" || true
  fi
  if [ -n "$stage" ] && [ "$keep_stage" -eq 0 ]; then
    rm -rf -- "$stage"
  fi
  exit "$status"
}
trap finish EXIT
trap 'exit 1' HUP INT TERM
# One swap at a time beside this installation (two installs started together).
exec 9<"$(dirname -- "$target_app")"
flock 9
"$swap" tidy "$target_app"
stage=$(mktemp -d "$target_app.update.XXXXXX")
candidate="$stage/Quorvelin.app"
cp -R -- "$source_app" "$candidate"
[ -f "$candidate/bundle.json" ]
[ -x "$candidate/bin/quorvelin" ]
swap_in "$candidate"
start_app "$target_app"
echo "Quorvelin updater replaced bundle and relaunched"
)SH";

}  // namespace qv::app::updates
