#!/usr/bin/env bash
# Start at login from the installed application: scripts/install.sh below a
# scratch root puts the start-at-login command (a small program calling the
# application's command) where the application goes, /opt/quorvelin/quorvelin.
# Run from there, switching start at login on writes the autostart entry that
# starts that installed application; off removes it. Run from the build tree,
# the same command refuses and writes nothing.
#
#   installed_start_at_login_test.sh SOURCE_DIR TOOL ENGINE INSTALLABLE_HELPER
set -euo pipefail
source_dir="$1"
tool="$2"
engine="$3"
helper="$4"

fail() { echo "FAIL: $*" >&2; exit 1; }
[[ "$(id -u)" == 0 ]] || { echo "skipped: needs root"; exit 0; }

scratch="$(mktemp -d /tmp/qv-start-at-login-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"
root="$scratch/root"
mkdir -m 0755 "$root"
home="$root$(getent passwd root | cut -d: -f6)"
mkdir -p "$home"
entry="$home/.config/autostart/com.halvoran.cloud.macos.autostart.desktop"

# A build whose application is the command program.
build="$scratch/build"
install -D -m 0755 "$tool" "$build/app/shell/quorvelin"
install -D -m 0644 /dev/null "$build/app/shell/bundle.json"
install -D -m 0755 "$helper" "$build/helper/dist/quorvelin-helper"
install -D -m 0644 "$engine" "$build/engine/ffi/libquorcore.so"
# The update installer is not used here: any program stands in for it.
install -D -m 0755 "$tool" "$build/app/backend/updates/installer/quorvelin-update-install"
out="$(bash "$source_dir/scripts/install.sh" --build-dir "$build" --root "$root" --user root 2>&1)" ||
  fail "install failed: $out"
installed="$root/opt/quorvelin/quorvelin"
[[ -x "$installed" ]] || fail "no installed application"

# Each case: the program to run, on or off, its status, its message, whether the entry exists after.
check() { # program state status message entry_exists
  local answer status=0
  answer="$("$1" "$home" "$2" 2>&1)" || status=$?
  [[ "$status" == "$3" ]] || fail "$1 $2: status $status ($answer)"
  [[ "$answer" == "$4" ]] || fail "$1 $2: answered \"$answer\", expected \"$4\""
  if [[ "$5" == yes ]]; then
    [[ -f "$entry" ]] || fail "$1 $2: no autostart entry"
  else
    [[ ! -e "$entry" ]] || fail "$1 $2: an autostart entry was left: $(cat "$entry")"
  fi
}
check "$tool" on 1 "当前运行环境不是 .app，无法写入开机启动项" no
check "$installed" on 0 "开机后台守护运行已开启" yes
grep -qxF "Exec=\"$installed\" --background" "$entry" ||
  fail "the entry does not start the installed application: $(cat "$entry")"
check "$installed" off 0 "开机后台守护运行已关闭" no
check "$installed" on 0 "开机后台守护运行已开启" yes
check "$tool" off 0 "开机后台守护运行已关闭" no
echo "PASS"
