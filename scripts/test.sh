#!/usr/bin/env bash
# Builds and runs every test: the optimised build without the unit test
# programs ("system": the end-to-end and other tests), the ASan+UBSan build
# (unit tests), the TSan build (concurrency tests) and bounded fuzzing. Unit
# tests thus run once, under the sanitizers, and the slowest build of the run
# compiles no test program twice.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="$(nproc)"
# With QV_PRUNE_BUILDS=1 each configuration's build tree goes once its tests
# have run, so the whole run needs the disk of one tree (ccache keeps reuse).
prune="${QV_PRUNE_BUILDS:-0}"

bash scripts/install-deps.sh

# CI builds a fresh clone in a new folder: paths relative to the tree and no
# working-directory hash let ccache reuse objects from earlier clones.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true

failed=()
failed_tests=()
# Each configuration's build and test time, with the machine's load beside it,
# printed at the very end: a slow run shows where its time went.
timings=()
load() { cut -d' ' -f1-3 /proc/loadavg; }
seconds_since() { echo $((SECONDS - $1)); }
# Compiler cache hits and misses so far (both 0 without ccache): a
# configuration's share tells a cold cache from a warm one.
ccache_counts() {
  ccache --print-stats 2>/dev/null | awk '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hits += $2 }
    $1 == "cache_miss" { misses += $2 }
    END { print hits + 0, misses + 0 }' || echo "0 0"
}
ccache_since() {
  local before_hits before_misses hits misses
  read -r before_hits before_misses <<<"$1"
  read -r hits misses <<<"$(ccache_counts)"
  echo "ccache $((hits - before_hits)) hits $((misses - before_misses)) misses"
}
# The essentials of each failed test's output, shown again at the very end.
summary="$(mktemp)"
trap 'rm -f "$summary"' EXIT

# From ctest's log, the failure lines of one test (with a little context), or
# its last lines when it printed none.
failure_excerpt() {
  local log="$1" name="$2"
  awk -v name="$name" '
    $0 ~ "^[0-9]+/[0-9]+ Test: " && $3 == name { inside = 1; next }
    inside && /^<end of output>/ { exit }
    inside { print }' "$log" >"$summary.one"
  if grep -q -E 'Failure|FAILED|Error|error:' "$summary.one"; then
    grep -E -A4 'Failure|FAILED|Error|error:' "$summary.one" | head -60
  else
    tail -30 "$summary.one"
  fi
  rm -f "$summary.one"
}
run_preset() {
  local preset="$1"
  local start build_time test_time test_ok=1 cache_before cache
  echo "=== $preset build"
  start=$SECONDS
  cache_before="$(ccache_counts)"
  cmake --preset "$preset" >/dev/null
  if ! cmake --build --preset "$preset" -j "$jobs"; then
    failed+=("$preset build")
    timings+=("$(printf '%-8s build %5ss (failed)  load %s  %s' "$preset" "$(seconds_since "$start")" "$(load)" \
      "$(ccache_since "$cache_before")")")
    [[ "$prune" == 1 ]] && rm -rf "build/$preset"
    return
  fi
  build_time=$(seconds_since "$start")
  cache="$(ccache_since "$cache_before")"
  echo "=== $preset tests"
  start=$SECONDS
  ctest --preset "$preset" -j "$jobs" --no-tests=ignore --output-on-failure || test_ok=0
  test_time=$(seconds_since "$start")
  timings+=("$(printf '%-8s build %5ss  tests %5ss%s  load %s  %s' "$preset" "$build_time" "$test_time" \
    "$( ((test_ok)) || echo ' (failed)')" "$(load)" "$cache")")
  if ((!test_ok)); then
    failed+=("$preset tests")
    # CI shows the end of the log: keep the names of what failed for the summary.
    local list="build/$preset/Testing/Temporary/LastTestsFailed.log"
    local log="build/$preset/Testing/Temporary/LastTest.log"
    if [[ -f "$list" ]]; then
      while read -r line; do
        failed_tests+=("$preset: $line")
        { echo "--- $preset: $line"; [[ -f "$log" ]] && failure_excerpt "$log" "${line#*:}"; } >>"$summary"
      done <"$list"
    fi
  fi
  if [[ "$prune" == 1 ]]; then
    rm -rf "build/$preset"
  fi
}

# Every configuration runs even after a failure, so one run shows everything.
run_preset system
run_preset asan
run_preset tsan
run_preset fuzz
echo "=== times on $jobs cores (load: 1, 5, 15 minutes, at the end of each configuration)"
printf '%s\n' "${timings[@]}"
echo "total ${SECONDS}s"
if ((${#failed[@]})); then
  if ((${#failed_tests[@]})); then
    echo "=== what the failed tests printed"
    cat "$summary"
    printf '=== failed test: %s\n' "${failed_tests[@]}"
  fi
  echo "=== failed: ${failed[*]}"
  exit 1
fi
echo "=== all test builds passed"
