#!/usr/bin/env bash
# start_frames.sh [BUILD_DIR]
# Whether the window keeps painting at a recording's start: in the real program's window, with a
# counter in the page repainted at every frame, the longest stretch without a frame from a real
# click on "Ready to Record" to 0.5 s after the start's answer. The peer is a `status_recording`
# call from the page in the same run (from the call to 0.5 s after its answer): the least a
# command costs the window. ROUNDS rounds (default 6) of one call and one start each, first on a
# quiet machine, then under `stress-ng --cpu 8`; prints each figure, then min/median/max.
# Targets: every start's longest gap <= 100 ms quiet; under stress, the starts' worst at most 1.5x
# the status calls' worst.
# Starts the test services itself when none are running.
set -euo pipefail

source "$(dirname "$0")/probe_session.sh" bench/start_frames_probe "$@"
install_missing stress-ng stress-ng
program="$build/orvel-recorder"
rounds=${ROUNDS:-6}
mkdir -m 700 "$home/runtime"
scratch_env=(env HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
  XDG_RUNTIME_DIR="$home/runtime")

stress=
stop_stress() {
  [ -z "$stress" ] || { kill "$stress" 2>/dev/null || true; wait "$stress" 2>/dev/null || true; }
  cleanup
}
trap stop_stress EXIT

# min/median/max of the first figure after `$1` on each line.
spread() {
  awk -v what="$1" '$1 == what { print $2 }' | sort -n |
    awk '{ v[NR] = $1 } END { if (NR) printf "min %d, median %d, max %d ms (%d)", v[1], v[int((NR + 1) / 2)], v[NR], NR }'
}
worst() { awk -v what="$1" '$1 == what && $2 > m { m = $2 } END { print m + 0 }'; }

run() {
  local label=$1 out
  echo "=== $label"
  out=$("${scratch_env[@]}" "$probe" "$program" "$rounds") || { echo "$out"; exit 1; }
  echo "$out"
  eval "${label}_out=\$out"
}

run quiet
stress-ng --cpu 8 --quiet &
stress=$!
sleep 2
run stressed

echo "=== summary (longest gap without a frame)"
echo "quiet:    start $(spread start <<<"$quiet_out"); status call $(spread status <<<"$quiet_out")"
echo "stressed: start $(spread start <<<"$stressed_out"); status call $(spread status <<<"$stressed_out")"
quiet_worst=$(worst start <<<"$quiet_out")
start_worst=$(worst start <<<"$stressed_out") status_worst=$(worst status <<<"$stressed_out")
awk -v q="$quiet_worst" -v s="$start_worst" -v p="$status_worst" 'BEGIN {
  printf "quiet start worst %d ms (target <= 100: %s)\n", q, (q <= 100 ? "met" : "MISSED")
  printf "stressed start worst / status call worst: %d / %d = %.2fx (target <= 1.5: %s)\n", s, p, s / p, (s <= 1.5 * p ? "met" : "MISSED")
}'
