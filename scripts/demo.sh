#!/usr/bin/env bash
# The self-contained demonstration `run.sh` falls back to: everything on this
# machine, nothing of it left running afterwards.
#
#  1. The application's window on a virtual display (Xvfb, a private session
#     bus, no network of its own), photographed once the page is up.
#  2. The tunnel: REALITY and Hysteria 2 test servers in a namespace standing
#     for the internet, the helper daemon in a namespace standing for this
#     machine, a user's client asking it to connect, a page fetched through
#     the tunnel, the status, the disconnect and the network as before.
#
#   bash scripts/demo.sh [--build-dir DIR] [--measure SECONDS]
#
# --measure (the system benchmark, bench/system) also prints the CPU the
# window's processes use idle over SECONDS, and the connect time and the
# daemon's CPU while connected and idle over SECONDS.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$root/build/default"
measure=0
while (($#)); do
  case "$1" in
    --build-dir) build_dir="$(readlink -f "$2")"; shift 2 ;;
    --measure) measure="$2"; shift 2 ;;
    *) echo "demo.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done
[[ "$(id -u)" == 0 ]] || { echo "demo.sh: the demonstration makes network namespaces: run it as root" >&2; exit 1; }
app="$build_dir/app/shell/quorvelin"
road="$build_dir/tests/system-road/quorvelin-tunnel-demo"
for file in "$app" "$road"; do
  [[ -x "$file" ]] || { echo "demo.sh: $file is missing; build first" >&2; exit 1; }
done
artifacts="$build_dir/artifacts/demo"
mkdir -p "$artifacts"
scratch="$(mktemp -d /tmp/quorvelin-demo-XXXXXX)"
chmod 0755 "$scratch"

pids=()
cleanup() {
  local pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid="${pids[$i]}"
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

# --- 1. The window --------------------------------------------------------------
echo "demo: starting the application on a virtual display"
Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp >"$scratch/display" 2>"$scratch/xvfb.log" &
pids+=($!)
display=
for _ in $(seq 1 150); do
  display="$(head -n1 "$scratch/display" 2>/dev/null || true)"
  [[ -n "$display" ]] && break
  sleep 0.2
done
[[ -n "$display" ]] || { echo "demo: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display"
dbus-daemon --session --nofork --nopidfile --address="unix:path=$scratch/bus" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [[ -S "$scratch/bus" ]] && break; sleep 0.2; done
mkdir -m 0700 -p "$scratch/home" "$scratch/home/run"
# The demonstration's application has its own empty network: nothing it
# tries to reach leaves this machine.
env -i HOME="$scratch/home" PATH=/usr/bin:/bin DISPLAY="$DISPLAY" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/bus" XDG_RUNTIME_DIR="$scratch/home/run" \
  GDK_BACKEND=x11 NO_AT_BRIDGE=1 LANG=C.UTF-8 WEBKIT_DISABLE_DMABUF_RENDERER=1 \
  unshare -n "$app" >"$scratch/app.log" 2>&1 &
pids+=($!)
app_pid=$!
window=
for _ in $(seq 1 300); do
  window="$(xdotool search --onlyvisible --name '^Quorvelin$' 2>/dev/null | head -n1 || true)"
  [[ -n "$window" ]] && break
  sleep 0.2
done
if [[ -z "$window" ]]; then
  echo "demo: the window did not appear; its log:" >&2
  cat "$scratch/app.log" >&2
  exit 1
fi
# The page paints shortly after the window maps.
sleep 5
shot="$artifacts/window.png"
import -display "$DISPLAY" -window "$window" "$shot" 2>/dev/null ||
  import -display "$DISPLAY" -window root "$shot"
echo "demo: the window as it shows: $shot"

# CPU seconds (user + system) of a process and everything below it.
tree_cpu() {
  local pid="$1" total=0 child stat
  stat="$(cat "/proc/$pid/stat" 2>/dev/null)" || { echo 0; return; }
  stat="${stat##*) }"
  read -r -a fields <<<"$stat"
  total=$((fields[11] + fields[12]))
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
    total=$((total + $(tree_cpu "$child")))
  done
  echo "$total"
}
if ((measure > 0)); then
  ticks="$(getconf CLK_TCK)"
  before="$(tree_cpu "$app_pid")"
  sleep "$measure"
  after="$(tree_cpu "$app_pid")"
  awk -v used="$((after - before))" -v ticks="$ticks" -v wall="$measure" 'BEGIN {
    printf "figure: application window (with its web processes), idle: %.2f s CPU in %d s (%.2f %% of one core)\n",
      used / ticks, wall, 100 * used / ticks / wall }'
fi

# --- 2. The tunnel -----------------------------------------------------------------
echo "demo: connecting through the helper daemon to the test servers"
if ((measure > 0)); then "$road" --hold "$measure"; else "$road"; fi
echo "demo: done; nothing left running"
