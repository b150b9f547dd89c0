#!/usr/bin/env bash
# The self-contained demonstration `run.sh` falls back to: everything on this
# machine, nothing of it left running afterwards.
#
# The test service, and the REALITY and Hysteria 2 test servers, in a
# namespace standing for the internet; the helper daemon in a namespace
# standing for this machine; the application's window on a virtual display
# (Xvfb, a private session bus and keyring) as a throw-away user. Through the
# page it signs in with an e-mail code, connects, fetches a page through the
# tunnel with the user's curl, prints the status the page shows and the path
# of a screenshot, then disconnects and quits; the network is as before.
#
#   bash scripts/demo.sh [--build-dir DIR] [--measure SECONDS]
#
# --measure (the system benchmark, bench/system) also prints the time from the
# click on the connect button to "connected" on the page, and the CPU the
# application, the daemon and the engine use together while connected and
# idle over SECONDS.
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
demo="$build_dir/tests/system-road/quorvelin-window-demo"
[[ -x "$demo" ]] || { echo "demo.sh: $demo is missing; build first" >&2; exit 1; }
if [[ "$(id -u)" != 0 ]]; then
  # Network namespaces, a throw-away user and the daemon: only root makes them.
  echo "demo.sh: the demonstration makes network namespaces and a throw-away user, and runs the daemon, as root"
  source "$root/scripts/root-rights.sh"
  again=("$(readlink -f "${BASH_SOURCE[0]}")" --build-dir "$build_dir")
  ((measure > 0)) && again+=(--measure "$measure")
  exec_as_root demo.sh "${again[@]}"
fi

echo "demo: the whole product on this machine, through the application's window"
status=0
if ((measure > 0)); then "$demo" --hold "$measure" || status=$?; else "$demo" || status=$?; fi
case "$status" in
  0) echo "demo: done; nothing left running" ;;
  77) echo "demo: skipped: this machine lacks what the demonstration needs (see above)" ;;
  *) echo "demo: FAILED (status $status)" >&2 ;;
esac
exit "$status"
