#!/usr/bin/env bash
# The whole system in figures (root: namespaces, /dev/net/tun, Xvfb, a
# throw-away user): through the application's real window, the time from the
# click on the connect button to the page showing "connected", and the CPU the
# application (with its web processes), the daemon and the engine inside it
# use together while connected and idle, the page polling the status every
# second; in the same run, the engine's own start time on the same test
# servers (daemon_road_bench, when built).
#
#   bash bench/system/system_bench.sh BUILD_DIR [SECONDS]
set -euo pipefail
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build_dir="$(readlink -f "${1:?usage: system_bench.sh BUILD_DIR [SECONDS]}")"
seconds="${2:-60}"

echo "=== load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "=== the system through its window, connected and idle for $seconds s"
bash "$source_dir/scripts/demo.sh" --build-dir "$build_dir" --measure "$seconds" | grep -E '^figure:|FAIL'

if [[ -x "$build_dir/daemon_road_bench" ]]; then
  echo "=== the engine's own start next to the daemon's (same machine, same run)"
  "$build_dir/daemon_road_bench"
else
  echo "=== daemon_road_bench is not built (configure with -DQV_BUILD_BENCH=ON) for the engine's own start time"
fi
echo "=== load after: $(cut -d' ' -f1-3 /proc/loadavg)"
