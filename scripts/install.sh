#!/usr/bin/env bash
# Installs Quorvelin from a build tree, or removes it with --uninstall.
#
#   bash scripts/install.sh [--build-dir DIR] [--uninstall] [--root DIR] [--user NAME]
#
# What goes where:
#   /opt/quorvelin/                    the application directory, root-owned:
#     quorvelin, bundle.json           the application (back end and page inside)
#     libexec/quorvelin-helper         the helper daemon, the engine it runs
#     libexec/libquorcore.so.1         and their installer, which root runs
#     libexec/quorvelin-helper-install from here, so nobody but root may
#     libexec/quorvelin-update-install write this directory (the second
#                                      installer replaces the application
#                                      directory with a signed update)
#     systemd/*.socket, *.service
#     share/icons/…                    the icons
#   ~/.local/share/applications/quorvelin.desktop and ~/.local/share/icons/…
#                                      the menu entry and icons of the user
#   the daemon (units, /usr/libexec/quorvelin with the helper and the engine,
#   /etc/quorvelin) through /opt/quorvelin/libexec/quorvelin-helper-install,
#   the only thing that puts the engine where the helper loads it
#
# Run as a normal user, the script asks for root through pkexec where the
# desktop session has polkit, else through sudo. A second run with the same
# build changes nothing. --uninstall removes all of the above, the units and
# /var/lib/quorvelin. --root DIR puts every system path below DIR (packaging
# and tests; the daemon is then only enabled, not started).
set -euo pipefail
umask 022

script="$(readlink -f "${BASH_SOURCE[0]}")"
source_dir="$(cd "$(dirname "$script")/.." && pwd)"
build_dir="$source_dir/build/default"
mode=install
root=
user_name=
while (($#)); do
  case "$1" in
    --build-dir) build_dir="$(readlink -f "$2")"; shift 2 ;;
    --uninstall) mode=uninstall; shift ;;
    --root) root="${2%/}"; shift 2 ;;
    --user) user_name="$2"; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/{/^#/p}' "$script"; exit 0 ;;
    *) echo "install.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done

say() { echo "install.sh: $*"; }
fail() { echo "install.sh: $*" >&2; exit 1; }

# --- Root ---------------------------------------------------------------------
if [[ "$(id -u)" != 0 ]]; then
  args=(--build-dir "$build_dir" --user "$(id -un)")
  [[ "$mode" == uninstall ]] && args+=(--uninstall)
  [[ -n "$root" ]] && args+=(--root "$root")
  source "$source_dir/scripts/root-rights.sh"
  exec_as_root install.sh "$script" "${args[@]}"
fi

# The user whose menu gets the entry: the one who asked for root, else root.
if [[ -z "$user_name" ]]; then
  user_name="${SUDO_USER:-}"
  if [[ -z "$user_name" && -n "${PKEXEC_UID:-}" ]]; then
    user_name="$(getent passwd "$PKEXEC_UID" | cut -d: -f1)"
  fi
  user_name="${user_name:-root}"
fi
getent passwd "$user_name" >/dev/null || fail "no such user: $user_name"
user_home="$(getent passwd "$user_name" | cut -d: -f6)"
[[ -n "$root" ]] && user_home="$root$user_home"
# Files in the user's home are written as the user, so a link planted there
# cannot point root's writes anywhere else.
as_user() {
  if [[ "$user_name" == root ]]; then "$@"; else setpriv --reuid="$user_name" --regid="$user_name" --init-groups -- "$@"; fi
}

if [[ -n "$root" ]]; then
  [[ "$root" == /* && -d "$root" ]] || fail "--root needs an existing absolute directory"
fi
prefix="$root/opt/quorvelin"
# Where an earlier layout told the loader about the engine.
ld_conf="$root/etc/ld.so.conf.d/quorvelin.conf"
helper_files=("$root/usr/libexec/quorvelin" "$root/etc/quorvelin" "$root/var/lib/quorvelin")
units=(quorvelin-helper.socket quorvelin-helper.service)
unit_dir="$root/etc/systemd/system"
desktop_entry="$user_home/.local/share/applications/quorvelin.desktop"
user_icons=(32x32/apps/quorvelin.png 128x128/apps/quorvelin.png scalable/apps/quorvelin.svg
  symbolic/apps/quorvelin-tray-symbolic.svg)
systemd_running() { [[ -z "$root" && -d /run/systemd/system ]]; }

changed=0
# Puts `source` at `dest` with `mode` (root-owned), only when it differs.
place() {
  local source="$1" dest="$2" file_mode="$3"
  if [[ -f "$dest" && ! -L "$dest" ]] && cmp -s "$source" "$dest" &&
     [[ "$(stat -c '%a %u %g' "$dest")" == "${file_mode#0} 0 0" ]]; then
    return 0
  fi
  install -d -o root -g root -m 0755 "$(dirname "$dest")"
  install -o root -g root -m "$file_mode" "$source" "$dest.new"
  mv -f "$dest.new" "$dest"
  changed=1
}
# The same for a file of the user's.
place_user() {
  local source="$1" dest="$2"
  if [[ -f "$dest" && ! -L "$dest" ]] && cmp -s "$source" "$dest"; then return 0; fi
  as_user install -d -m 0755 "$(dirname "$dest")"
  as_user install -m 0644 "$source" "$dest.new"
  as_user mv -f "$dest.new" "$dest"
  changed=1
}

# Whether a process still runs: one that has ended but that its parent has
# not collected yet (a zombie) does not.
still_running() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  stat="${stat##*) }"
  [[ -n "$stat" && "${stat:0:1}" != Z ]]
}

# A helper started by hand from the installed path (no service manager, or
# run.sh), also one whose file an upgrade has replaced since, is asked to stop
# (it stops the tunnel and restores the network on SIGTERM) and waited for.
stop_helpers_by_path() {
  local installed="$root/usr/libexec/quorvelin/quorvelin-helper" exe pid running
  for exe in /proc/[0-9]*/exe; do
    running="$(readlink "$exe" 2>/dev/null)" || continue
    [[ "$running" == "$installed" || "$running" == "$installed (deleted)" ]] || continue
    pid="${exe#/proc/}"; pid="${pid%/exe}"
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 1 450); do still_running "$pid" || break; sleep 0.2; done
  done
}

uninstall() {
  if systemd_running; then
    systemctl disable --now "${units[@]}" >/dev/null 2>&1 || true
  fi
  stop_helpers_by_path
  for unit in "${units[@]}"; do
    rm -f "$unit_dir/$unit" "$unit_dir/sockets.target.wants/$unit"
  done
  rmdir "$unit_dir/sockets.target.wants" 2>/dev/null || true
  systemd_running && systemctl daemon-reload
  local loader_told=0
  [[ -e "$ld_conf" ]] && loader_told=1
  rm -rf "${helper_files[@]}" "$prefix" "$ld_conf"
  [[ -z "$root" ]] && rm -rf /run/quorvelin
  [[ -z "$root" && "$loader_told" == 1 ]] && ldconfig
  as_user rm -f "$desktop_entry"
  for icon in "${user_icons[@]}"; do as_user rm -f "$user_home/.local/share/icons/hicolor/$icon"; done
  say "removed"
}

if [[ "$mode" == uninstall ]]; then
  uninstall
  exit 0
fi

# --- Install --------------------------------------------------------------------
app="$build_dir/app/shell/quorvelin"
bundle="$build_dir/app/shell/bundle.json"
# The helper as installed: it loads the engine from /usr/libexec/quorvelin.
helper="$build_dir/helper/dist/quorvelin-helper"
engine="$build_dir/engine/ffi/libquorcore.so"
update_installer="$build_dir/app/backend/updates/installer/quorvelin-update-install"
for file in "$app" "$bundle" "$helper" "$engine" "$update_installer"; do
  [[ -f "$file" ]] || fail "missing from the build ($build_dir): $file; build it first"
done
engine_name=libquorcore.so.1
soname="$(objdump -p "$engine" | sed -n 's/^ *SONAME *//p')"
[[ "$soname" == "$engine_name" ]] || fail "the engine's name is ${soname:-missing}, the helper's installer takes $engine_name"
desktop_dir="$source_dir/app/shell/desktop"
dist_dir="$source_dir/helper/dist"

install -d -o root -g root -m 0755 "$prefix" "$prefix/libexec" "$prefix/systemd"
place "$app" "$prefix/quorvelin" 0755
place "$bundle" "$prefix/bundle.json" 0644
place "$engine" "$prefix/libexec/$engine_name" 0644
place "$helper" "$prefix/libexec/quorvelin-helper" 0755
place "$dist_dir/quorvelin-helper-install" "$prefix/libexec/quorvelin-helper-install" 0755
place "$update_installer" "$prefix/libexec/quorvelin-update-install" 0755
for unit in "${units[@]}"; do place "$dist_dir/$unit" "$prefix/systemd/$unit" 0644; done
icon_sources=("$desktop_dir/icons/quorvelin-32.png" "$desktop_dir/icons/quorvelin-128.png"
  "$desktop_dir/icons/quorvelin.svg" "$desktop_dir/icons/quorvelin-tray-symbolic.svg")
for i in "${!user_icons[@]}"; do
  place "${icon_sources[$i]}" "$prefix/share/icons/hicolor/${user_icons[$i]}" 0644
done

# An earlier layout kept the engine in lib/ and told the loader about it.
if [[ -e "$ld_conf" || -e "$prefix/lib" ]]; then
  rm -rf "$ld_conf" "$prefix/lib"
  [[ -z "$root" ]] && ldconfig
  changed=1
fi

# The menu entry starts the installed application.
entry_text="$(mktemp)"
trap 'rm -f "$entry_text"' EXIT
sed 's|^Exec=quorvelin$|Exec=/opt/quorvelin/quorvelin|' "$desktop_dir/quorvelin.desktop" >"$entry_text"
place_user "$entry_text" "$desktop_entry"
for i in "${!user_icons[@]}"; do
  place_user "${icon_sources[$i]}" "$user_home/.local/share/icons/hicolor/${user_icons[$i]}"
done

# The daemon goes in through its own installer, and only when something of it
# differs from what is installed (the installer stops a running helper; its
# socket starts the new one).
daemon_current=1
for file in quorvelin-helper "$engine_name"; do
  cmp -s "$prefix/libexec/$file" "$root/usr/libexec/quorvelin/$file" || daemon_current=0
done
for unit in "${units[@]}"; do cmp -s "$prefix/systemd/$unit" "$unit_dir/$unit" || daemon_current=0; done
grep -qx 'application = /opt/quorvelin/quorvelin' "$root/etc/quorvelin/helper.conf" 2>/dev/null || daemon_current=0
if [[ -n "$root" ]]; then
  [[ -L "$unit_dir/sockets.target.wants/quorvelin-helper.socket" ]] || daemon_current=0
elif systemd_running; then
  systemctl is-enabled --quiet quorvelin-helper.socket 2>/dev/null || daemon_current=0
fi
if [[ "$daemon_current" == 0 ]]; then
  if [[ -n "$root" ]]; then
    "$prefix/libexec/quorvelin-helper-install" --root "$root"
  else
    "$prefix/libexec/quorvelin-helper-install"
  fi
  changed=1
fi

if [[ "$changed" == 0 ]]; then
  say "already installed; nothing changed"
else
  say "installed /opt/quorvelin (menu entry for $user_name)"
fi
systemd_running || [[ -n "$root" ]] ||
  say "no systemd here: start the helper by hand with /usr/libexec/quorvelin/quorvelin-helper"
