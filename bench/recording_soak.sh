#!/usr/bin/env bash
# recording_soak.sh [BUILD_DIR]
# A long recording under device churn on the test services' PulseAudio: the microphone (a 440 Hz
# tone) and the loopback of one of two outputs (1000 Hz and 1500 Hz tones) for DURATION seconds
# (default 1800). Every 60 s the microphone is unloaded and loaded again 2 s later; every 90 s the
# recorded output is swapped. Reports the stem's duration against the wall clock, every silent
# stretch over 200 ms in either channel with the churn it follows (and whether it began within
# that churn's 3 s switch window), how much of each channel is audio and how much silence, resident
# memory and open descriptors after the start and before the stop, and every error notice the page
# was sent.
# Needs pactl and parec (pulseaudio-utils).
# The driver is tests/integration/recording/recording_soak_probe of BUILD_DIR (default: build);
# its log is kept in LOG when set (it logs every chunk pushed: tens of MB for 30 min).
set -euo pipefail
duration=${DURATION:-1800}
source "$(dirname "$0")/probe_session.sh" tests/integration/recording/recording_soak_probe "$@"
modules+=("$(pactl load-module module-null-sink sink_name=speakers_b rate=48000 \
  sink_properties=device.description=Speakers_B)")
modules+=("$(pactl load-module module-sine sink=speakers frequency=1000)")
modules+=("$(pactl load-module module-sine sink=speakers_b frequency=1500)")
# A null sink with no reader on its monitor renders 2 s at a time, so a stream that starts on the
# monitor gets its first data up to 2 s late (0.4-2 s measured, against 0.05 s): at every output
# swap and microphone reload the gaps would show the test sink, not the recorder. A 20 ms reader
# on each monitor keeps the sinks at a short latency, as a call playing to them does.
readers=()
for sink in speakers speakers_b mic_feed; do
  parec --latency-msec=20 --raw -d "$sink.monitor" >/dev/null &
  readers+=($!)
done
trap 'kill "${readers[@]}" 2>/dev/null || true; cleanup' EXIT
sleep 2  # what the sinks rendered ahead before the readers came plays out
pactl list sinks | awk '/Name:/ { name = $2 } /Latency:/ { print "sink", name, "latency", $2, "us, configured", $5, "us" }'

echo "recording for ${duration} s with device churn ..."
log=${LOG:-$home/probe.log}
HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  "$probe" "$duration" speakers speakers_b 2>"$log" | tee "$home/report.txt" || {
  tail -n 200 "$log" >&2
  exit 1
}
awk '
  /^wall_seconds/ { printf "stem %.3f s for %.3f s of wall clock (%.3f s short)\n", $4, $2, $2 - $4 }
  /^rss_kib/ { rss = $7 } /^fds/ { fds = $7 }
  /^gap / { if ($0 ~ /no churn|outside its switch window/) lost++ }
  END {
    printf "memory growth %d KiB (limit 5120), descriptor growth %d (limit 0), gaps outside a switch window of their device: %d\n",
      rss, fds, lost
    exit !(rss < 5120 && fds <= 0 && lost == 0)
  }' "$home/report.txt"
