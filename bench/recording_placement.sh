#!/usr/bin/env bash
# recording_placement.sh [BUILD_DIR]
# Where the recorder puts each side's audio against its capture time, on one audio server per run:
# PulseAudio, or PipeWire with its pipewire-pulse when ORVEL_AUDIO_SERVER=pipewire (run it once
# for each to set them side by side). A microphone and an output both play a click track; a second
# PulseAudio client reading each source tells when every click reached it. Scenes (SCENES, default
# "plain held paused"), each quiet and then under `stress-ng $STRESS` (LOADS, default "quiet stress";
# STRESS, default "--cpu 8"):
#  - plain: 5 takes of 8 s;
#  - held: 3 takes, the recorder held HOLD_SECONDS (default 1.5; kill -STOP / -CONT) 4 s in;
#  - held-stop: 3 takes, the recorder held HOLD_SECONDS 4 s in and the stop sent as it goes on;
#  - paused: 2 takes with a 2 s pause 4 s in.
# TAKES, when set, is the number of takes of every scene. With PAUSE_SECONDS set, one more take,
# quiet, pauses that long: the recorder's peak memory before, at the end of and after the pause
# (told also when the reference lost count of that take's clicks). KEEP, when set, names a folder
# that keeps each take's stem, the recorder's log and where its clicks stand, a folder per scene.
# Prints a line per take (per side: median and worst offset, clicks over 10 ms off, clicks missing
# from just after its stream joined the source, a join slack after the stream's announce,
# where its first sound stands in the stem after the start; the sides' offset; peak memory), a
# summary per scene, and all the summaries again at the end. Installs stress-ng when missing. The
# driver is tests/integration/recording/recording_placement_probe of BUILD_DIR (default: build).
set -euo pipefail

source "$(dirname "$0")/probe_session.sh" tests/integration/recording/recording_placement_probe "$@"
install_missing stress-ng stress-ng
scenes=${SCENES-plain held paused}
loads=${LOADS-quiet stress}
stress_args=${STRESS:---cpu 8}
hold_seconds=${HOLD_SECONDS:-1.5}
declare -A default_takes=([plain]=5 [held]=3 [held-stop]=3 [paused]=2)

stress= driver= follower=
stop_all() {
  # The probe leads a process group of its own: its audio server, players, readers and recorder go with it.
  [ -z "$driver" ] || { kill -- -"$driver" 2>/dev/null || true; wait "$driver" 2>/dev/null || true; }
  local pid
  for pid in $follower $stress; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  stress= driver= follower=
}
trap 'stop_all; cleanup' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

summaries=()
# run TITLE ARG...: one scene by the probe; its summary is kept for the end.
run() {
  local title=$1
  shift
  echo "=== $ORVEL_AUDIO_SERVER, $title"
  # Emptied before the follower opens it, so that it shows none of the last scene's lines.
  : >"$home/out"
  # Each scene's takes in a folder of their own, numbered as the scenes ran.
  local keep=${KEEP:+$KEEP/$((${#summaries[@]} + 1))-$2}
  HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" KEEP=$keep \
    setsid "$probe" "$@" >"$home/out" 2>"$home/probe.log" &
  driver=$!
  # Shown as it comes; waited for with `wait`, which a signal interrupts.
  tail -n +1 -f --pid="$driver" "$home/out" &
  follower=$!
  local status=0
  wait "$driver" || status=$?
  wait "$follower" || true
  driver= follower=
  if [ "$status" -ne 0 ]; then
    tail -n 30 "$home/probe.log" >&2
    exit 1
  fi
  summaries+=("$ORVEL_AUDIO_SERVER, $title: $(sed -n '/^summary/,$p' "$home/out" | sed 's/^summary: //')")
}

for load in $loads; do
  if [ "$load" = stress ]; then
    # shellcheck disable=SC2086 # the arguments as given
    stress-ng $stress_args --quiet &
    stress=$!
  fi
  label=$load
  [ "$load" = quiet ] || label="stress-ng $stress_args"
  for scene in $scenes; do
    takes=${TAKES:-${default_takes[$scene]}}
    case $scene in
    held*) run "$scene $hold_seconds s, $takes takes, $label" "$scene" "$takes" "$hold_seconds" ;;
    *) run "$scene, $takes takes, $label" "$scene" "$takes" ;;
    esac
  done
  stop_all
done
if [ -n "${PAUSE_SECONDS:-}" ]; then
  run "a pause of $PAUSE_SECONDS s, quiet" paused 1 "$PAUSE_SECONDS"
fi

echo "=== summaries"
printf '%s\n' "${summaries[@]}"
