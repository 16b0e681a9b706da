#!/usr/bin/env bash
# The embedded page's cost: its compressed size per kind of file (goal: under 300 KiB in all),
# and the time from exec to the page's first command over the bridge, median of five cold starts,
# against the placeholder page in the same run (goal: at most 1.5 times the placeholder).
# Needs a display: scripts/with-test-services bench/page_start.sh [build folder]
set -euo pipefail
build=${1:-build}
real=$build/bench/page_start_probe_orvel_page
placeholder=$build/bench/page_start_probe_orvel_placeholder_page
runs=5

echo "compressed page (Brotli), per kind of file:"
"$real" --sizes | awk '
  $1 == "total" { printf "  %-8s %8.1f KiB  (goal < 300 KiB: %s)\n", "total", $2 / 1024, ($2 < 300 * 1024 ? "met" : "MISSED"); next }
  { printf "  %-8s %8.1f KiB  in %d files\n", $1, $3 / 1024, $2 }'

# Milliseconds from exec to the first command, in a fresh home (no web view cache) each time.
first_command_ms() {
  local home
  home=$(mktemp -d)
  local start first
  start=$(date +%s%N)
  first=$(HOME=$home XDG_CACHE_HOME=$home/cache XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config \
    timeout 60 "$1" 2>/dev/null)
  rm -rf "$home"
  [ -n "$first" ] || { echo "no command from $1 within 60 s" >&2; exit 1; }
  echo $(((first - start) / 1000000))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

real_times=() placeholder_times=()
for _ in $(seq $runs); do
  placeholder_times+=("$(first_command_ms "$placeholder")")
  real_times+=("$(first_command_ms "$real")")
done
real_median=$(printf '%s\n' "${real_times[@]}" | median)
placeholder_median=$(printf '%s\n' "${placeholder_times[@]}" | median)
echo "exec to first command, median of $runs cold starts:"
echo "  placeholder page: ${placeholder_median} ms  (${placeholder_times[*]})"
echo "  program's page:   ${real_median} ms  (${real_times[*]})"
awk -v r="$real_median" -v p="$placeholder_median" \
  'BEGIN { printf "  ratio %.2f (goal <= 1.5: %s)\n", r / p, (r <= 1.5 * p ? "met" : "MISSED") }'
