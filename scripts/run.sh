#!/usr/bin/env bash
# Installs what is missing, builds what it runs and starts Quorvelin.
#
# With a graphical session and a service configured (QV_SERVICE_ORIGIN, and
# QV_TRUST_ANCHORS_FILE when its certificate is not signed by a public root),
# the application is installed (scripts/install.sh) and started. Otherwise a
# self-contained demonstration runs instead (scripts/demo.sh).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# Only what the product and the demonstration need; the test command
# (scripts/test.sh) installs the test tools.
bash scripts/install-deps.sh --run

demonstration=0
[[ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" || -z "${QV_SERVICE_ORIGIN:-}" ]] && demonstration=1

configure=(--preset default)
[[ -n "${QV_SERVICE_ORIGIN:-}" ]] && configure+=("-DQV_SERVICE_ORIGIN=$QV_SERVICE_ORIGIN")
[[ -n "${QV_TRUST_ANCHORS_FILE:-}" ]] && configure+=("-DQV_TRUST_ANCHORS_FILE=$QV_TRUST_ANCHORS_FILE")
cmake "${configure[@]}" >/dev/null
# Only what runs: the application, the helper as installed and the engine; or
# the demonstration, which brings the test peers it starts (the test service's
# window build, the helper, the engine, the REALITY and Hysteria 2 servers).
if ((demonstration)); then
  targets=(quorvelin-window-demo quorcore)
else
  targets=(quorvelin quorvelin-helper-dist quorcore)
fi
cmake --build --preset default -j "$(nproc)" --target "${targets[@]}"

if ((demonstration)); then
  if [[ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
    echo "run.sh: no graphical session here, so this is the demonstration on a virtual display"
  else
    echo "run.sh: no service configured (set QV_SERVICE_ORIGIN), so this is the demonstration"
  fi
  exec bash scripts/demo.sh --build-dir "$root/build/default"
fi

bash scripts/install.sh --build-dir "$root/build/default"

# Without a service manager nothing starts the helper on demand: run it for
# as long as the application runs.
helper_pid=
if [[ ! -d /run/systemd/system && "$(id -u)" == 0 ]]; then
  /usr/libexec/quorvelin/quorvelin-helper &
  helper_pid=$!
  trap '[[ -n "$helper_pid" ]] && kill -TERM "$helper_pid" 2>/dev/null && wait "$helper_pid" || true' EXIT
fi

echo "run.sh: starting Quorvelin against $QV_SERVICE_ORIGIN"
if [[ "$(id -u)" == 0 && -n "${SUDO_USER:-}" ]]; then
  # The helper serves normal users only: the application runs as the person.
  runuser -u "$SUDO_USER" -- /opt/quorvelin/quorvelin
else
  /opt/quorvelin/quorvelin
fi
