#!/usr/bin/env bash
# The install script below a scratch root: the first run puts every file in
# place (root-owned application directory, the daemon and its engine through
# the daemon's installer, the socket enabled, the user's menu entry), the
# second run changes nothing (same files, same times), a build whose engine
# changed upgrades the engine the daemon loads, and --uninstall leaves nothing
# of it behind. The installed daemon runs from its installed place holding a
# tunnel while the uninstall runs: the uninstall stops it, and no device,
# address, route or DNS setting of it stays.
#
#   install_test.sh SOURCE_DIR BUILD_DIR INSTALLED_HELPER_ROAD
set -euo pipefail
source_dir="$1"
build_dir="$2"
helper_road="$3"
script="$source_dir/scripts/install.sh"

fail() { echo "FAIL: $*" >&2; exit 1; }
[[ "$(id -u)" == 0 ]] || { echo "skipped: needs root"; exit 0; }

scratch="$(mktemp -d /tmp/qv-install-test-XXXXXX)"
road_pid=
road_in=
cleanup() {
  # Its input closed, the road tool takes down what it started and ends.
  if [[ -n "$road_pid" ]]; then
    [[ -n "$road_in" ]] && exec {road_in}>&-
    wait "$road_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
chmod 0755 "$scratch"
root="$scratch/root"
mkdir -m 0755 "$root"
# The menu entry's owner: a user of this machine whose home lies below the root.
user=root
home="$root$(getent passwd root | cut -d: -f6)"
mkdir -p "$home"

# A build of our own to change: the files the install script takes from a build.
build="$scratch/build"
for file in app/shell/quorvelin app/shell/bundle.json helper/dist/quorvelin-helper engine/ffi/libquorcore.so \
    app/backend/updates/installer/quorvelin-update-install; do
  [[ -f "$build_dir/$file" ]] || fail "$file is not built"
  install -D -m "$(stat -c %a "$build_dir/$file")" "$build_dir/$file" "$build/$file"
done
install_it() { bash "$script" --build-dir "$build" --root "$root" --user "$user" "$@" 2>&1; }
# Runs a command in a private mount namespace where the root's /usr/libexec
# stands at /usr/libexec, as after an install below "/", so the installed
# helper finds its engine by the absolute path it was built with. Nothing
# outside that namespace sees the change.
in_installed_layout() {
  unshare --mount --propagation private -- /bin/sh -c 'mount --bind "$0/usr/libexec" /usr/libexec && exec "$@"' \
    "$root" "$@"
}

# Every file, link and directory below the root with what makes it differ.
snapshot() {
  (cd "$root" && find . -printf '%p %y %m %u %s %T@ %l\n' | sort)
}
checksums() {
  (cd "$root" && find . -type f -exec md5sum {} + | sort -k2)
}

first="$(install_it)" || fail "first install failed: $first"
echo "$first"

expect_file() { # path mode
  [[ -f "$root$1" && ! -L "$root$1" ]] || fail "$1 missing"
  [[ "$(stat -c '%a %u' "$root$1")" == "$2 0" ]] || fail "$1: $(stat -c '%a %u' "$root$1"), expected $2 root"
}
expect_file /opt/quorvelin/quorvelin 755
expect_file /opt/quorvelin/bundle.json 644
expect_file /opt/quorvelin/libexec/libquorcore.so.1 644
expect_file /opt/quorvelin/libexec/quorvelin-helper 755
expect_file /opt/quorvelin/libexec/quorvelin-helper-install 755
expect_file /opt/quorvelin/libexec/quorvelin-update-install 755
expect_file /opt/quorvelin/systemd/quorvelin-helper.socket 644
expect_file /opt/quorvelin/systemd/quorvelin-helper.service 644
expect_file /usr/libexec/quorvelin/quorvelin-helper 755
expect_file /usr/libexec/quorvelin/libquorcore.so.1 644
expect_file /etc/systemd/system/quorvelin-helper.socket 644
expect_file /etc/systemd/system/quorvelin-helper.service 644
expect_file /etc/quorvelin/helper.conf 644
[[ ! -e "$root/etc/ld.so.conf.d" ]] || fail "the loader's configuration was touched"
grep -qx 'application = /opt/quorvelin/quorvelin' "$root/etc/quorvelin/helper.conf" || fail "helper.conf names another application"
[[ -L "$root/etc/systemd/system/sockets.target.wants/quorvelin-helper.socket" ]] || fail "the socket is not enabled"
cmp -s "$build/app/shell/quorvelin" "$root/opt/quorvelin/quorvelin" || fail "the application differs from the build"
cmp -s "$build/engine/ffi/libquorcore.so" "$root/usr/libexec/quorvelin/libquorcore.so.1" || fail "the daemon's engine differs from the build"
# The installed helper looks for the engine in its installed folder, by that
# folder's absolute path, and nowhere else.
runpath="$(objdump -p "$root/usr/libexec/quorvelin/quorvelin-helper" | sed -n 's/^ *\(RUNPATH\|RPATH\) *//p')"
[[ "$runpath" == /usr/libexec/quorvelin ]] || fail "the installed helper searches its libraries in: $runpath"
# Started by anyone but root, the installed helper refuses with status 1, also
# when only its effective user is root (a setuid start: the loader's secure
# mode, where a search path relative to the program counts for nothing).
for ids in "--reuid=1000 --regid=1000 --clear-groups" "--ruid=1000"; do
  status=0
  # shellcheck disable=SC2086
  in_installed_layout setpriv $ids -- /usr/libexec/quorvelin/quorvelin-helper >/dev/null 2>&1 || status=$?
  [[ "$status" == 1 ]] || fail "the installed helper started with setpriv $ids ended with status $status, not the refusal 1"
done
entry="$home/.local/share/applications/quorvelin.desktop"
[[ -f "$entry" ]] || fail "no menu entry"
grep -qx 'Exec=/opt/quorvelin/quorvelin' "$entry" || fail "the menu entry does not start the installed application"
[[ -f "$home/.local/share/icons/hicolor/128x128/apps/quorvelin.png" ]] || fail "no menu icon"
# Nothing in the application directory is writable by anyone but root.
writable="$(find "$root/opt/quorvelin" -perm /022)"
[[ -z "$writable" ]] || fail "writable by others: $writable"

# Everything installed dated back to 2000, so a rewritten file or folder
# shows by its time at once.
find "$root" -exec touch -h -d @946684800 {} +
after_first="$(snapshot)"
sums_first="$(checksums)"
second="$(install_it)" || fail "second install failed: $second"
echo "$second"
[[ "$second" == *"nothing changed"* ]] || fail "the second run says it changed something: $second"
[[ "$(snapshot)" == "$after_first" ]] || fail "the second run changed files: $(diff <(echo "$after_first") <(snapshot) || true)"
[[ "$(checksums)" == "$sums_first" ]] || fail "the second run changed contents"

# A build whose engine changed (and nothing else): the engine the daemon
# loads is replaced, beside the same helper.
echo "# the next build of the engine" >>"$build/engine/ffi/libquorcore.so"
upgrade="$(install_it)" || fail "engine upgrade failed: $upgrade"
echo "$upgrade"
[[ "$upgrade" != *"nothing changed"* ]] || fail "the engine upgrade says nothing changed"
cmp -s "$build/engine/ffi/libquorcore.so" "$root/opt/quorvelin/libexec/libquorcore.so.1" || fail "the shipped engine was not replaced"
cmp -s "$build/engine/ffi/libquorcore.so" "$root/usr/libexec/quorvelin/libquorcore.so.1" || fail "the daemon still loads the old engine"
cmp -s "$build/helper/dist/quorvelin-helper" "$root/usr/libexec/quorvelin/quorvelin-helper" || fail "the helper changed"
[[ -z "$(find "$root" -name '*.new')" ]] || fail "temporary files left by the upgrade"
again="$(install_it)" || fail "install after the upgrade failed: $again"
[[ "$again" == *"nothing changed"* ]] || fail "the run after the upgrade changed something: $again"

# A tampered installed helper goes in again through the daemon's installer.
echo "# a tampered copy" >>"$root/usr/libexec/quorvelin/quorvelin-helper"
third="$(install_it)" || fail "repair failed: $third"
cmp -s "$build/helper/dist/quorvelin-helper" "$root/usr/libexec/quorvelin/quorvelin-helper" ||
  fail "the installed helper was not put back"

# Put the real engine back, run the installed daemon from where it was
# installed and connect through it; the uninstall runs while it is connected.
install -m 0644 "$build_dir/engine/ffi/libquorcore.so" "$build/engine/ffi/libquorcore.so"
out="$(install_it)" || fail "reinstalling the built engine failed: $out"
# The road starts the daemon through this, in the installed layout (only the
# daemon: the road's network namespaces stay where every other process sees them).
cat >"$scratch/installed-helper" <<END
#!/bin/sh
exec unshare --mount --propagation private -- /bin/sh -c \\
  'mount --bind "\$0/usr/libexec" /usr/libexec && exec "\$0/usr/libexec/quorvelin/quorvelin-helper" "\$@"' "$root" "\$@"
END
chmod 0755 "$scratch/installed-helper"
coproc ROAD { exec "$helper_road" "$scratch/installed-helper"; }
road_pid=$ROAD_PID
road_in=${ROAD[1]}
line=
read -r -t 400 line <&"${ROAD[0]}" || true
if [[ "$line" == "" ]] && ! kill -0 "$road_pid" 2>/dev/null; then
  status=0
  wait "$road_pid" || status=$?
  road_pid=
  [[ "$status" == 77 ]] || fail "the installed daemon's road did not start (status $status)"
  echo "skipped: the installed daemon holding a tunnel (no network namespaces here)"
  road_ran=0
else
  echo "road: $line"
  [[ "$line" == "connected "* ]] || fail "no tunnel through the installed daemon: $line"
  mapped="${line#connected * }"
  # (the installed folder, at its place in the daemon's mount namespace)
  [[ "$mapped" == /usr/libexec/quorvelin/libquorcore.so.1 ]] ||
    fail "the installed daemon runs the engine from $mapped"
  road_ran=1
fi

gone="$(bash "$script" --uninstall --root "$root" --user "$user" 2>&1)" || fail "uninstall failed: $gone"
echo "$gone"
if [[ "$road_ran" == 1 ]]; then
  echo go >&"$road_in"
  exec {road_in}>&-
  road_in=
  status=0
  wait "$road_pid" || status=$?
  road_pid=
  [[ "$status" == 0 ]] || fail "the uninstall left the daemon or its tunnel behind (status $status)"
fi
# Only the directories the test made itself remain.
left="$(cd "$root" && find . -mindepth 1 ! -type d)"
[[ -z "$left" ]] || fail "left after uninstall: $left"
for dir in opt/quorvelin usr/libexec/quorvelin etc/quorvelin var/lib/quorvelin etc/systemd/system/sockets.target.wants; do
  [[ ! -e "$root/$dir" ]] || fail "$dir left after uninstall"
done
# Uninstalling what is not there is fine too.
bash "$script" --uninstall --root "$root" --user "$user" >/dev/null || fail "second uninstall failed"
echo "PASS"
