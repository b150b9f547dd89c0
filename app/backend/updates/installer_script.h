// The fixed installer script the update command writes beside the package and
// starts with /bin/sh. It waits until the application has exited, copies the
// verified bundle into an empty sibling of the installed one and puts it on
// the disk, swaps the two with a backup, flushes the folders the swap changed
// before the backup goes, starts the new version detached, and puts the
// backup back (starting the old version again) when any step after the first
// move fails.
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
# One swap at a time beside this installation (two installs started together).
exec 9<"$(dirname -- "$target_app")"
flock 9
stage=$(mktemp -d "$target_app.update.XXXXXX")
backup="$stage/previous.app"
candidate="$stage/Quorvelin.app"
moved_old=0
installed=0
start_app() {
  [ -x "$1/bin/quorvelin" ] || return 1
  setsid "$1/bin/quorvelin" </dev/null >/dev/null 2>&1 &
}
finish() {
  status=$?
  trap - EXIT HUP INT TERM
  if [ "$status" -ne 0 ] && [ "$moved_old" -eq 1 ]; then
    if [ "$installed" -eq 1 ]; then
      rm -rf -- "$target_app"
    fi
    mv -T -- "$backup" "$target_app"
    sync -- "$(dirname -- "$target_app")" "$stage" || true
    start_app "$target_app" || true
    echo "Quorvelin updater restored the previous bundle"
  fi
  rm -rf -- "$stage"
  exit "$status"
}
trap finish EXIT
trap 'exit 1' HUP INT TERM
cp -R -- "$source_app" "$candidate"
[ -f "$candidate/bundle.json" ]
[ -x "$candidate/bin/quorvelin" ]
# On the disk before the swap: else the file system may commit the renames
# before the content, and a power cut soon after leaves empty files.
find "$candidate" -exec sync -- {} +
mv -T -- "$target_app" "$backup"
moved_old=1
mv -T -- "$candidate" "$target_app"
installed=1
# The swap reaches the disk before the previous tree goes.
sync -- "$(dirname -- "$target_app")" "$stage"
start_app "$target_app"
echo "Quorvelin updater replaced bundle and relaunched"
)SH";

}  // namespace qv::app::updates
