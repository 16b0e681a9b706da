#!/usr/bin/env bash
# recording_loss.sh [BUILD_DIR]
# Audio a recording loses on a busy machine, under `stress-ng --cpu $(nproc)`, of a microphone that
# plays a click track (a click every 250 ms, numbered by its pitch, over a quiet hum), in two runs:
#  - RECORDINGS (default 20) recordings of SECONDS_EACH (default 10) s with the output playing the
#    click track too: the recording time the file does not cover at the start (up to its first
#    sound), at the stop and in between (from the clicks). Targets: median <= 50 ms, worst <= 200 ms.
#  - RECORDINGS recordings of START_SECONDS (default 4) s with the output idle, as a call begins:
#    the time from the start command being sent to the file's first audio of the microphone.
#    Targets: median <= 50 ms, worst <= 150 ms.
# Beside each, parecord records the same microphone from the moment the start command is sent to
# the moment the recorder is told to stop; its figures are printed beside the recorder's. The hum
# tells where a file's audio begins to the sample, silence the recorder puts ahead of it included.
# Installs stress-ng when missing. The driver is tests/integration/recording/recording_loss_probe
# of BUILD_DIR (default: build).
set -euo pipefail
recordings=${RECORDINGS:-20}
seconds=${SECONDS_EACH:-10}
start_seconds=${START_SECONDS:-4}
source "$(dirname "$0")/probe_session.sh" tests/integration/recording/recording_loss_probe "$@"
install_missing stress-ng stress-ng

# A microphone fed by a sink of its own, and an output, on the test services' daemon.
modules+=("$(pactl load-module module-null-sink sink_name=loss_feed rate=48000 channels=1 channel_map=mono \
  sink_properties=device.description=Loss_feed)")
modules+=("$(pactl load-module module-remap-source master=loss_feed.monitor source_name=loss_mic rate=48000 \
  channels=1 channel_map=mono master_channel_map=mono source_properties=device.description=Loss_microphone)")
modules+=("$(pactl load-module module-null-sink sink_name=loss_out rate=48000 \
  sink_properties=device.description=Loss_output)")

stress-ng --cpu "$(nproc)" --quiet &
stress=$!
trap 'kill "$stress" 2>/dev/null || true; wait "$stress" 2>/dev/null || true; cleanup' EXIT

# run OUTPUT SECONDS FIELD TITLE WORST_TARGET: the probe's recordings and the summary of the
# recorder's figure in field FIELD of their lines (parecord's follows it); fails when the recorder
# misses its targets.
run() {
  local output=$1 length=$2 field=$3 title=$4 worst_target=$5
  echo "$recordings recordings of $length s, output $output, under stress-ng --cpu $(nproc) ..."
  HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
    "$probe" "$output" loss_mic loss_feed loss_out "$recordings" "$length" 2>"$home/probe-$output.log" |
    tee "$home/report-$output.txt" || {
    tail -n 50 "$home/probe-$output.log" >&2
    exit 1
  }
  awk -v field="$field" -v title="$title" -v worst_target="$worst_target" '
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    /^void / { void++ }
    /^recording / {
      n++; ours[n] = $field; theirs[n] = $(field + 2)
      if (ours[n] > worst) worst = ours[n]
      if (theirs[n] > their_worst) their_worst = theirs[n]
    }
    END {
      if (n == 0) exit 1
      m = median(ours, n); pm = median(theirs, n)
      printf "%s, %d recordings (%d more void: the reference lost count of the clicks):\n", title, n, void
      printf "  recorder:  median %4.0f ms, worst %4.0f ms (targets: <= 50, <= %d)\n", m, worst, worst_target
      printf "  parecord:  median %4.0f ms, worst %4.0f ms\n", pm, their_worst
      exit !(m <= 50 && worst <= worst_target)
    }' "$home/report-$output.txt"
}

met=0
run playing "$seconds" 4 "lost per recording (start + stop), output playing" 200 || met=1
run idle "$start_seconds" 8 "lost at the start (from the command sent), output idle" 150 || met=1
exit "$met"
