#!/usr/bin/env bash
# A normal user who starts the demonstration is asked for administrator rights
# (pkexec or sudo), or told the exact command to type where neither is there;
# never only told to "run it as root". The user is a throw-away one, run
# through setpriv with a bare PATH that decides which of the tools it finds.
#
#   demo_rights_test.sh SOURCE_DIR
set -euo pipefail
source_dir="$(readlink -f "$1")"
[[ "$(id -u)" == 0 ]] || { echo "skipped: needs root to make a throw-away user"; exit 77; }

scratch="$(mktemp -d)"
chmod 0755 "$scratch"
user="qvrights$$x0"  # named after this process: see tests/support/sweep_leftovers.py
useradd -M -d "$scratch" -s /usr/sbin/nologin "$user"
trap 'userdel "$user" >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT

# A build holding the demonstration; never run, since the rights come first.
build="$scratch/build"
mkdir -p "$build/tests/system-road"
printf '#!/bin/sh\necho "demonstration ran without root"\nexit 99\n' >"$build/tests/system-road/quorvelin-window-demo"
chmod 0755 "$build/tests/system-road/quorvelin-window-demo"

# tool_dir NAME TOOL...: a PATH folder with only the tools named (and what the
# script itself runs).
tool_dir() {
  local dir="$scratch/$1"
  shift
  mkdir -p "$dir"
  for tool in dirname readlink id "$@"; do
    [[ -n "$(command -v "$tool")" ]] && ln -sf "$(command -v "$tool")" "$dir/$tool"
  done
  echo "$dir"
}

by_hand="su -c '/bin/bash $source_dir/scripts/demo.sh --build-dir $build'"
failures=0
# check NAME WANT_TEXT PATH [ENV...]: the demonstration started as the user
# ends without running, and what it printed holds WANT_TEXT and the command to
# type by hand.
check() {
  local name="$1" want="$2" path="$3"
  shift 3
  local out status=0
  out="$(setpriv --reuid "$user" --regid "$user" --clear-groups \
    env -i PATH="$path" HOME="$scratch" "$@" /bin/bash "$source_dir/scripts/demo.sh" --build-dir "$build" \
    </dev/null 2>&1)" || status=$?
  local problems=()
  ((status != 0)) || problems+=("ended with status 0")
  [[ "$out" != *"demonstration ran without root"* ]] || problems+=("ran the demonstration without root")
  [[ "$out" == *"$want"* ]] || problems+=("does not say: $want")
  [[ "$out" == *"$by_hand"* ]] || problems+=("does not say what to type: $by_hand")
  if ((${#problems[@]})); then
    printf 'FAIL %s: %s\n--- it printed:\n%s\n---\n' "$name" "$(IFS=';'; echo "${problems[*]}")" "$out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

check "neither pkexec nor sudo" "finds neither pkexec nor sudo" "$(tool_dir bare)"
# pkexec is there but no polkit answers on the system bus: not a way to root.
if gdbus introspect --system --dest org.freedesktop.PolicyKit1 \
    --object-path /org/freedesktop/PolicyKit1/Authority >/dev/null 2>&1; then
  echo "skip graphical session without polkit: polkit runs here"
else
  check "graphical session without polkit" "finds neither pkexec nor sudo" "$(tool_dir no-polkit pkexec gdbus)" DISPLAY=:99
fi
if command -v sudo >/dev/null 2>&1; then
  # sudo asks for a password it cannot read here, and refuses.
  check "sudo" "asking for administrator rights (sudo)" "$(tool_dir with-sudo sudo)"
else
  echo "skip sudo: not installed"
fi
((failures == 0))
