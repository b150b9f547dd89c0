#!/usr/bin/env bash
# The install script below a scratch root: the first run puts every file in
# place (root-owned application directory, the daemon through its installer,
# the socket enabled, the user's menu entry), the second run changes nothing
# (same files, same times), and --uninstall leaves nothing of it behind.
#
#   install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir="$1"
build_dir="$2"
script="$source_dir/scripts/install.sh"

fail() { echo "FAIL: $*" >&2; exit 1; }
[[ "$(id -u)" == 0 ]] || { echo "skipped: needs root"; exit 0; }

scratch="$(mktemp -d /tmp/qv-install-test-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"
root="$scratch/root"
mkdir -m 0755 "$root"
# The menu entry's owner: a user of this machine whose home lies below the root.
user=root
home="$root$(getent passwd root | cut -d: -f6)"
mkdir -p "$home"

# Every file, link and directory below the root with what makes it differ.
snapshot() {
  (cd "$root" && find . -printf '%p %y %m %u %s %T@ %l\n' | sort)
}
checksums() {
  (cd "$root" && find . -type f -exec md5sum {} + | sort -k2)
}

first="$(bash "$script" --build-dir "$build_dir" --root "$root" --user "$user" 2>&1)" ||
  fail "first install failed: $first"
echo "$first"

expect_file() { # path mode
  [[ -f "$root$1" && ! -L "$root$1" ]] || fail "$1 missing"
  [[ "$(stat -c '%a %u' "$root$1")" == "$2 0" ]] || fail "$1: $(stat -c '%a %u' "$root$1"), expected $2 root"
}
expect_file /opt/quorvelin/quorvelin 755
expect_file /opt/quorvelin/bundle.json 644
expect_file /opt/quorvelin/lib/libquorcore.so.1 644
expect_file /opt/quorvelin/libexec/quorvelin-helper 755
expect_file /opt/quorvelin/libexec/quorvelin-helper-install 755
expect_file /opt/quorvelin/systemd/quorvelin-helper.socket 644
expect_file /opt/quorvelin/systemd/quorvelin-helper.service 644
expect_file /usr/libexec/quorvelin/quorvelin-helper 755
expect_file /etc/systemd/system/quorvelin-helper.socket 644
expect_file /etc/systemd/system/quorvelin-helper.service 644
expect_file /etc/quorvelin/helper.conf 644
expect_file /etc/ld.so.conf.d/quorvelin.conf 644
grep -qx 'application = /opt/quorvelin/quorvelin' "$root/etc/quorvelin/helper.conf" || fail "helper.conf names another application"
[[ -L "$root/etc/systemd/system/sockets.target.wants/quorvelin-helper.socket" ]] || fail "the socket is not enabled"
cmp -s "$build_dir/app/shell/quorvelin" "$root/opt/quorvelin/quorvelin" || fail "the application differs from the build"
entry="$home/.local/share/applications/quorvelin.desktop"
[[ -f "$entry" ]] || fail "no menu entry"
grep -qx 'Exec=/opt/quorvelin/quorvelin' "$entry" || fail "the menu entry does not start the installed application"
[[ -f "$home/.local/share/icons/hicolor/128x128/apps/quorvelin.png" ]] || fail "no menu icon"
# Nothing in the application directory is writable by anyone but root.
writable="$(find "$root/opt/quorvelin" -perm /022)"
[[ -z "$writable" ]] || fail "writable by others: $writable"

after_first="$(snapshot)"
sums_first="$(checksums)"
sleep 1.1  # a rewritten file would carry a later time
second="$(bash "$script" --build-dir "$build_dir" --root "$root" --user "$user" 2>&1)" ||
  fail "second install failed: $second"
echo "$second"
[[ "$second" == *"nothing changed"* ]] || fail "the second run says it changed something: $second"
[[ "$(snapshot)" == "$after_first" ]] || fail "the second run changed files: $(diff <(echo "$after_first") <(snapshot) || true)"
[[ "$(checksums)" == "$sums_first" ]] || fail "the second run changed contents"

# A changed helper in the build goes in again through the daemon's installer.
echo "# a tampered copy" >>"$root/usr/libexec/quorvelin/quorvelin-helper"
third="$(bash "$script" --build-dir "$build_dir" --root "$root" --user "$user" 2>&1)" || fail "repair failed: $third"
cmp -s "$build_dir/$(cd "$build_dir" && find helper -name quorvelin-helper -type f -perm -u+x -print -quit)" \
  "$root/usr/libexec/quorvelin/quorvelin-helper" || fail "the installed helper was not put back"

gone="$(bash "$script" --uninstall --root "$root" --user "$user" 2>&1)" || fail "uninstall failed: $gone"
echo "$gone"
# Only the directories the test made itself remain.
left="$(cd "$root" && find . -mindepth 1 ! -type d)"
[[ -z "$left" ]] || fail "left after uninstall: $left"
for dir in opt/quorvelin usr/libexec/quorvelin etc/quorvelin var/lib/quorvelin; do
  [[ ! -e "$root/$dir" ]] || fail "$dir left after uninstall"
done
# Uninstalling what is not there is fine too.
bash "$script" --uninstall --root "$root" --user "$user" >/dev/null || fail "second uninstall failed"
echo "PASS"
