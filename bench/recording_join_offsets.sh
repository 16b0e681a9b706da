#!/usr/bin/env bash
# recording_join_offsets.sh [BUILD_DIR]
# Where a stream that joins a running recording lands against the others, on a PulseAudio daemon
# of the probe's own, TAKES (default 5) recordings per scene, quiet and then under
# `stress-ng --cpu 8`:
#  - late-output: the output's player starts 2 s into the recording; prints the output's click
#    offset less the microphone's.
#  - returning-mic: the microphone is unplugged 4 s in and plugged in again at 9 s; prints the
#    microphone's offset less the output's before the unplug and after the return.
# Each channel is measured against a reader of its own source (tests/support/click_track.h).
# Target: every offset within 10 ms. Installs stress-ng when missing. The driver is
# tests/integration/recording/recording_join_offset_probe of BUILD_DIR (default: build).
set -euo pipefail
takes=${TAKES:-5}
source "$(dirname "$0")/probe_session.sh" tests/integration/recording/recording_join_offset_probe "$@"
install_missing stress-ng stress-ng

stress=
stop_stress() {
  if [ -n "$stress" ]; then kill "$stress" 2>/dev/null || true; wait "$stress" 2>/dev/null || true; fi
  stress=
}
trap 'stop_stress; cleanup' EXIT

for load in quiet stress; do
  if [ "$load" = stress ]; then
    stress-ng --cpu 8 --quiet &
    stress=$!
  fi
  for scene in late-output returning-mic; do
    echo "$scene, $takes takes, $load:"
    HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
      "$probe" "$scene" "$takes" 2>"$home/probe-$scene-$load.log" || {
      tail -n 30 "$home/probe-$scene-$load.log" >&2
      exit 1
    }
  done
  stop_stress
done
