#!/usr/bin/env bash
# recording_loss.sh [BUILD_DIR]
# Audio lost at the start and the stop of a recording on a busy machine: RECORDINGS (default 20)
# recordings of SECONDS (default 10) each under `stress-ng --cpu $(nproc)`, of a microphone and an
# output that both play a click track (a click every 250 ms, numbered by its pitch). Beside each,
# parecord records the same microphone from the moment the recorder answers its start to the
# moment it is told to stop. Per recording: the recording time the file does not cover, from the
# clicks. Targets for the recorder: median <= 50 ms, worst <= 200 ms; parecord's figures beside it.
# Installs stress-ng when missing. The driver is tests/integration/recording/recording_loss_probe
# of BUILD_DIR (default: build).
set -euo pipefail
recordings=${RECORDINGS:-20}
seconds=${SECONDS_EACH:-10}
if ! command -v stress-ng >/dev/null; then
  echo "installing stress-ng ..." >&2
  apt-get install -y --no-install-recommends stress-ng >/dev/null
fi
source "$(dirname "$0")/probe_session.sh" tests/integration/recording/recording_loss_probe "$@"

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

echo "$recordings recordings of $seconds s under stress-ng --cpu $(nproc) ..."
HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  "$probe" loss_mic loss_feed loss_out "$recordings" "$seconds" 2>"$home/probe.log" | tee "$home/report.txt" || {
  tail -n 50 "$home/probe.log" >&2
  exit 1
}
awk '
  function median(a, n,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  /^recording / {
    n++; ours[n] = $4; theirs[n] = $6
    if ($4 > worst) worst = $4
    if ($6 > their_worst) their_worst = $6
  }
  END {
    if (n == 0) exit 1
    m = median(ours, n); pm = median(theirs, n)
    printf "lost per recording (start + stop), %d recordings:\n", n
    printf "  recorder:  median %4.0f ms, worst %4.0f ms (targets: <= 50, <= 200)\n", m, worst
    printf "  parecord:  median %4.0f ms, worst %4.0f ms\n", pm, their_worst
    exit !(m <= 50 && worst <= 200)
  }' "$home/report.txt"
