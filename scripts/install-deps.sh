#!/usr/bin/env bash
# Installs the Debian packages the project needs and the npm packages its
# build and tests use. Safe to run again: it only installs what is missing.
#
#   bash scripts/install-deps.sh          # everything, test tools included
#   bash scripts/install-deps.sh --run    # only what building and running the
#                                         # product and the demonstration need
#
# scripts/deps/*.apt list what the build, the product and the demonstration
# need; scripts/deps/test/*.apt what only the tests need (a browser for the
# page tests, a packet analyser, second VPN peers, ...).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
scope=all
case "${1:-}" in
  "") ;;
  --run) scope=run ;;
  *) echo "install-deps.sh: unknown argument: $1" >&2; exit 2 ;;
esac

lists=("$root"/scripts/deps/*.apt)
[[ "$scope" == all ]] && lists+=("$root"/scripts/deps/test/*.apt)
mapfile -t wanted < <(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq -o DPkg::Lock::Timeout=900
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -o DPkg::Lock::Timeout=900 -y -qq \
    --no-install-recommends "${missing[@]}"
fi

# npm packages: the page's build (web-ui) always; the tests' oracles (any other
# folder with a package-lock.json) only for everything.
npm_dirs=("$root/web-ui")
if [[ "$scope" == all ]]; then
  while IFS= read -r lock; do
    npm_dirs+=("$(dirname "$lock")")
  done < <(find "$root/tests" "$root/engine" -name package-lock.json -not -path '*/node_modules/*' 2>/dev/null)
fi
for dir in "${npm_dirs[@]}"; do
  lock="$dir/package-lock.json"
  [[ -f "$lock" ]] || continue
  if [[ ! -d "$dir/node_modules" || "$lock" -nt "$dir/node_modules" ]]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$dir/node_modules"
  fi
done
