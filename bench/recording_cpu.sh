#!/usr/bin/env bash
# recording_cpu.sh [BUILD_DIR]
# CPU cost of recording one microphone and the loopback of one output for DURATION seconds
# (default 60) on the test services' PulseAudio, while a tone plays on that output:
#   - the recorder's own CPU time (user + system, all threads) over the recording, as a share of
#     one core (target < 2 %);
#   - what the audio server spends on top of the same period without a recording (target < 5 %).
# The recorder is tests/integration/recording/recording_probe of BUILD_DIR (default: build); build
# it optimised (the default build type). Starts the test services itself when none are running.
set -euo pipefail
duration=${DURATION:-60}
source "$(dirname "$0")/probe_session.sh" tests/integration/recording/recording_probe "$@"

# The daemon of this PULSE_SERVER: the pulseaudio whose runtime folder holds the socket.
socket=${PULSE_SERVER#unix:}
runtime=$(dirname "$socket")
daemon=""
for pid in $(pgrep -x pulseaudio); do
  if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "XDG_RUNTIME_DIR=$runtime"; then daemon=$pid; fi
done
[ -n "$daemon" ] || { echo "cannot find the PulseAudio daemon of $PULSE_SERVER" >&2; exit 1; }
ticks=$(getconf CLK_TCK)
daemon_cpu() { awk -v t="$ticks" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$daemon/stat"; }

modules+=("$(pactl load-module module-sine sink=speakers frequency=1000)")
sleep 1

echo "audio server alone for ${duration} s ..."
before=$(daemon_cpu)
sleep "$duration"
idle=$(awk -v a="$before" -v b="$(daemon_cpu)" 'BEGIN { print b - a }')

echo "recording the microphone and the loopback for ${duration} s ..."
before=$(daemon_cpu)
result=$(HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  "$probe" record "$duration" 2>"$home/probe.log") || {
  cat "$home/probe.log" >&2
  exit 1
}
busy=$(awk -v a="$before" -v b="$(daemon_cpu)" 'BEGIN { print b - a }')
read -r _ cpu _ wall <<<"$result"
echo "recorder threads (CPU seconds since the process started):"
grep '^thread ' "$home/probe.log" | sed 's/^/  /'

awk -v cpu="$cpu" -v wall="$wall" -v idle="$idle" -v busy="$busy" -v d="$duration" 'BEGIN {
  own = 100 * cpu / wall
  added = 100 * (busy - idle) / d
  printf "recorder CPU:           %6.2f %% of one core (%.2f s over %.1f s; target < 2 %%)\n", own, cpu, wall
  printf "audio server added CPU: %6.2f %% of one core (%.2f s recording, %.2f s alone; target < 5 %%)\n", added, busy, idle
  exit !(own < 2 && added < 5)
}'
