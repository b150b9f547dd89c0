#!/usr/bin/env bash
# The whole system in figures (root): the application's window idle, the time
# from a connect request to connected through the real daemon and engine, the
# CPU the daemon (engine inside) uses while connected and idle with a status
# poll every second as the page makes, and, in the same run, the engine's own
# start time on the same test servers (daemon_road_bench, when built).
#
#   bash bench/system/system_bench.sh BUILD_DIR [SECONDS]
set -euo pipefail
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build_dir="$(readlink -f "${1:?usage: system_bench.sh BUILD_DIR [SECONDS]}")"
seconds="${2:-60}"

echo "=== the system, idle for $seconds s"
bash "$source_dir/scripts/demo.sh" --build-dir "$build_dir" --measure "$seconds" | grep -E '^figure:|FAIL'

if [[ -x "$build_dir/daemon_road_bench" ]]; then
  echo "=== the engine's own start next to the daemon's (same machine, same run)"
  "$build_dir/daemon_road_bench"
else
  echo "=== daemon_road_bench is not built (configure with -DQV_BUILD_BENCH=ON) for the engine's own start time"
fi
