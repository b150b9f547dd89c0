#!/usr/bin/env bash
# Two or more builds of the test application, measured by window_idle_bench in
# turn in one session (A B A B ...), each run pinned to the cores that were the
# least busy just before it, and the medians of each build. On a shared
# machine the load moves between runs; alternating spreads it over the builds
# alike, and the counts that do not follow the load (redraws, pixels, sleeps)
# show what changed.
#
#   bash bench/system/window_idle_compare.sh build/system before=/path/a after=/path/b [runs]
#
# QV_IDLE_SECONDS (default 60) is each state's length, QV_IDLE_CORES (default
# 2) how many cores a run gets, or QV_IDLE_PIN (a taskset list, e.g. 0,1) the
# same cores for every run, so runs of different sessions compare. Each run's
# whole output is kept in $QV_IDLE_LOGS (default build/system/window-idle-logs).
set -euo pipefail

usage() {
  echo "usage: $0 BUILD_DIR LABEL=APP LABEL=APP... [RUNS]" >&2
  exit 2
}
[ $# -ge 2 ] || usage
build=$1
shift
labels=() apps=() runs=3
for arg in "$@"; do
  case $arg in
    *=*) labels+=("${arg%%=*}") apps+=("${arg#*=}") ;;
    *[!0-9]* | '') usage ;;
    *) runs=$arg ;;
  esac
done
[ ${#labels[@]} -ge 1 ] || usage
bench=$build/window_idle_bench
[ -x "$bench" ] || { echo "$bench is not built" >&2; exit 1; }
cores=${QV_IDLE_CORES:-2}
logs=${QV_IDLE_LOGS:-$build/window-idle-logs}
mkdir -p "$logs"

# The `cores` least busy cores over one second, as a taskset list.
quiet_cores() {
  local before after
  before=$(grep '^cpu[0-9]' /proc/stat)
  sleep 1
  after=$(grep '^cpu[0-9]' /proc/stat)
  paste <(echo "$before") <(echo "$after") | awk -v n="$cores" '{
      half = NF / 2; busy0 = 0; busy1 = 0
      for (i = 2; i <= half; i++) { busy0 += $i; busy1 += $(half + i) }
      idle = ($(half + 5) + $(half + 6)) - ($5 + $6)
      total = busy1 - busy0
      print (total > 0 ? idle / total : 1), substr($1, 4)
    }' | sort -k1,1gr | head -n "$cores" | awk '{print $2}' | sort -n | paste -sd, -
}

results=$logs/results.txt
: >"$results"
for run in $(seq 1 "$runs"); do
  for i in "${!labels[@]}"; do
    label=${labels[$i]} app=${apps[$i]}
    pin=${QV_IDLE_PIN:-$(quiet_cores)}
    load_before=$(cut -d' ' -f1 /proc/loadavg)
    log=$logs/$label-$run.log
    QV_IDLE_APP=$app taskset -c "$pin" "$bench" >"$log" 2>&1 || { echo "run $run of $label failed, see $log" >&2; continue; }
    load_after=$(cut -d' ' -f1 /proc/loadavg)
    for state in shown hidden; do
      line=$(grep "^summary $state:" "$log" || true)
      [ -n "$line" ] && echo "$label $run $state cores=$pin load=$load_before/$load_after ${line#*: }" >>"$results"
    done
    grep "^$label $run " "$results" || true
  done
done

# The median of each figure, per build and state.
echo
echo "medians over $runs run(s) a build, per minute:"
awk '{
    key = $1 " " $3
    for (i = 6; i <= NF; i++) { split($i, kv, "="); values[key, kv[1], ++count[key, kv[1]]] = kv[2]; names[kv[1]] = 1 }
    keys[key] = 1
  }
  END {
    for (key in keys) {
      line = key ":"
      for (name in names) {
        n = count[key, name]
        if (!n) continue
        for (i = 1; i <= n; i++) v[i] = values[key, name, i]
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
        median = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
        line = line " " name "=" median
      }
      print line
    }
  }' "$results" | sort
