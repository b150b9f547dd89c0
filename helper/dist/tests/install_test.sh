#!/bin/bash
# The helper installer against temporary root directories: what it installs
# (owners, modes, the helper with its engine, units, configuration,
# enablement), what it refuses, and the installed units checked with
# systemd-analyze verify.
set -u
INSTALLER=${1:?installer path}
SOURCE_DIR=$(cd "$(dirname "$INSTALLER")" && pwd)
failures=0
scratch=$(mktemp -d /tmp/qv-install-XXXXXX)
chmod 0755 "$scratch"
trap 'rm -rf "$scratch"' EXIT

check() { # description, command...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# A root directory laid out as the application package leaves it.
new_root() {
  local root
  root=$(mktemp -d "$scratch/root-XXXXXX")
  chmod 0755 "$root"
  install -d -m 0755 "$root/opt/quorvelin/libexec" "$root/opt/quorvelin/systemd"
  install -m 0755 /bin/true "$root/opt/quorvelin/libexec/quorvelin-helper"
  echo "engine of the first build" >"$root/opt/quorvelin/libexec/libquorcore.so.1"
  install -m 0644 "$SOURCE_DIR/quorvelin-helper.socket" "$SOURCE_DIR/quorvelin-helper.service" "$root/opt/quorvelin/systemd/"
  echo "$root"
}

file_is() { # path owner:group mode
  [ -f "$1" ] && [ "$(stat -c %U:%G "$1")" = "$2" ] && [ "$(stat -c %a "$1")" = "$3" ]
}

# --- a fresh install
root=$(new_root)
check "installer succeeds" "$INSTALLER" --root "$root"
check "helper installed root:root 0755" file_is "$root/usr/libexec/quorvelin/quorvelin-helper" root:root 755
check "helper is the shipped one" cmp -s /bin/true "$root/usr/libexec/quorvelin/quorvelin-helper"
check "engine installed beside the helper root:root 0644" file_is "$root/usr/libexec/quorvelin/libquorcore.so.1" root:root 644
check "engine is the shipped one" cmp -s "$root/opt/quorvelin/libexec/libquorcore.so.1" "$root/usr/libexec/quorvelin/libquorcore.so.1"
for unit in quorvelin-helper.socket quorvelin-helper.service; do
  check "$unit written 0644" file_is "$root/etc/systemd/system/$unit" root:root 644
  check "$unit unchanged" cmp -s "$SOURCE_DIR/$unit" "$root/etc/systemd/system/$unit"
done
check "configuration names the application" grep -qx "application = /opt/quorvelin/quorvelin" "$root/etc/quorvelin/helper.conf"
check "configuration root-owned 0644" file_is "$root/etc/quorvelin/helper.conf" root:root 644
check "socket enabled" test -L "$root/etc/systemd/system/sockets.target.wants/quorvelin-helper.socket"
check "no temporary files left" test -z "$(find "$root" -name '*.new')"
if command -v systemd-analyze >/dev/null && [ -d /lib/systemd/system ]; then
  # verify resolves the units' dependencies (sockets.target, ...) inside the root.
  install -d "$root/usr/lib/systemd"
  cp -a /lib/systemd/system "$root/usr/lib/systemd/"
  out=$(systemd-analyze verify --root="$root" quorvelin-helper.socket quorvelin-helper.service 2>&1)
  check "systemd-analyze verify is clean" test -z "$(echo "$out" | grep -i quorvelin)"
  [ -z "$(echo "$out" | grep -i quorvelin)" ] || echo "$out"
  sec=$(systemd-analyze security --offline=yes --root="$root" quorvelin-helper.service 2>/dev/null | tail -1)
  echo "info: $sec"
else
  echo "skip: systemd-analyze missing"
fi

# --- an upgrade replaces the helper and the engine together
install -m 0755 /bin/false "$root/opt/quorvelin/libexec/quorvelin-helper"
echo "engine of the second build" >"$root/opt/quorvelin/libexec/libquorcore.so.1"
check "upgrade succeeds" "$INSTALLER" --root "$root"
check "upgraded helper in place" cmp -s /bin/false "$root/usr/libexec/quorvelin/quorvelin-helper"
check "upgraded engine in place" cmp -s "$root/opt/quorvelin/libexec/libquorcore.so.1" "$root/usr/libexec/quorvelin/libquorcore.so.1"
check "no temporary files left after the upgrade" test -z "$(find "$root" -name '*.new')"
# --- an engine-only change is an upgrade too
echo "engine of the third build" >"$root/opt/quorvelin/libexec/libquorcore.so.1"
check "engine-only upgrade succeeds" "$INSTALLER" --root "$root"
check "changed engine in place" cmp -s "$root/opt/quorvelin/libexec/libquorcore.so.1" "$root/usr/libexec/quorvelin/libquorcore.so.1"

# --- refusals: nothing is installed
refused() { # description, arrange-command, installer command line (evaluated with $root set)
  local what=$1 arrange=$2 command=$3
  root=$(new_root)
  eval "$arrange"
  if eval "$command" >"$scratch/out" 2>&1; then
    echo "FAILED: $what was accepted"
    failures=$((failures + 1))
  elif [ -e "$root/usr/libexec/quorvelin" ] || [ -e "$root/etc/quorvelin" ] || [ -e "$root/etc/systemd" ]; then
    echo "FAILED: $what installed something"
    failures=$((failures + 1))
  else
    echo "ok: refused: $what ($(tail -1 "$scratch/out"))"
  fi
}
run='"$INSTALLER" --root "$root"'
refused "helper owned by a user" 'chown 1000 "$root/opt/quorvelin/libexec/quorvelin-helper"' "$run"
refused "helper writable by its group" 'chmod 0775 "$root/opt/quorvelin/libexec/quorvelin-helper"' "$run"
refused "helper writable by others" 'chmod 0757 "$root/opt/quorvelin/libexec/quorvelin-helper"' "$run"
refused "helper is a symbolic link" 'ln -sf /bin/true "$root/opt/quorvelin/libexec/quorvelin-helper"' "$run"
refused "package directory writable by others" 'chmod 0777 "$root/opt/quorvelin/libexec"' "$run"
refused "engine owned by a user" 'chown 1000 "$root/opt/quorvelin/libexec/libquorcore.so.1"' "$run"
refused "engine writable by others" 'chmod 0646 "$root/opt/quorvelin/libexec/libquorcore.so.1"' "$run"
refused "engine is a symbolic link" 'ln -sf /bin/true "$root/opt/quorvelin/libexec/libquorcore.so.1"' "$run"
refused "engine missing" 'rm "$root/opt/quorvelin/libexec/libquorcore.so.1"' "$run"
refused "unit owned by a user" 'chown 1000 "$root/opt/quorvelin/systemd/quorvelin-helper.service"' "$run"
refused "unit missing" 'rm "$root/opt/quorvelin/systemd/quorvelin-helper.socket"' "$run"
refused "unknown argument" ':' "$run --force"
refused "relative root" ':' '"$INSTALLER" --root relative'
refused "--root through pkexec" ':' "PKEXEC_UID=1000 $run"
refused "not root" 'chmod 0755 "$scratch"' "setpriv --reuid=1000 --regid=1000 --clear-groups -- $run"
# The same layout is accepted, so the refusals above are about their one change.
check "control: an untouched layout is accepted" eval "root=\$(new_root); $run >/dev/null"

echo "$failures failure(s)"
[ "$failures" = 0 ]
