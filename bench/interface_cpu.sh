#!/usr/bin/env bash
# interface_cpu.sh [BUILD_DIR]
# The whole program's CPU (its own process and the web view's processes) while it records the
# test microphone and the loopback of "speakers" with the home screen's live spectrum showing and
# the pointer resting on the Stop button (moved there as by the click on Start), then with the
# window hidden, against Audacity recording the microphone with its window shown, on the
# same display and audio server. Two voices speak all along, one into the microphone, one into
# "speakers", so every band moves. ROUNDS rounds (default 3), alternating program and Audacity,
# DURATION seconds per run (default 20); each run prints its figure (% of one core, split per
# process) and the load average at its end, each round the ratio.
# Target: the program shown at most Audacity's figure (ratio <= 1.0) in every round.
# Starts the test services itself when none are running.
set -euo pipefail

source "$(dirname "$0")/probe_session.sh" bench/interface_cpu_probe "$@"
install_missing audacity audacity
program="$build/orvel-recorder"
duration=${DURATION:-20}
rounds=${ROUNDS:-3}
mkdir -m 700 "$home/runtime"
scratch_env=(env HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
  XDG_RUNTIME_DIR="$home/runtime")

# wait_until SECONDS CMD...: true once CMD succeeds, false after SECONDS.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# The microphone's steady tone is muted while the voices speak.
sine=$(pactl list short sink-inputs | awk '$4 == "module-sine.c" { print $1; exit }')
players=()
stop_speech() {
  for p in "${players[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -z "$sine" ] || pactl set-sink-input-mute "$sine" 0 >/dev/null 2>&1 || true
  cleanup
}
trap stop_speech EXIT
[ -z "$sine" ] || pactl set-sink-input-mute "$sine" 1

text="The quarterly review starts with the numbers from the northern region, where sales grew by eleven
per cent. Next we look at the delays in shipping, which cost us two weeks in March, and at the plan
to hire three more people for the warehouse before the summer. Any questions so far? Then let us
move on to the budget for next year, the new office, and the customer survey."
# Endless speech: each loop ends when its player is stopped (the pipe breaks).
speak() {
  local sink=$1
  shift
  espeak-ng "$@" --stdout "$text" | tail -c +45 >"$home/$sink.raw"
  while cat "$home/$sink.raw"; do :; done | pacat --raw --format=s16le --rate=22050 --channels=1 -d "$sink" &
  players+=($!)
}
speak mic_feed -v en-us -s 165
speak speakers -v en-gb+f3 -s 150 -p 60

figure() { awk '/^total / { print $2 }' <<<"$1" | sed -n "${2}p"; }
load() { awk '/load average/ { print $3 }' <<<"$1" | sed -n "${2}p"; }

# Audacity with prefs that skip its welcome dialog and record one mono channel from the default
# source ("mic"), its window shown; recording starts with its key, R.
audacity_window() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$1" --name '^Audacity$'); do
    # The start-up splash's title begins with the same word.
    if [ "$(xdotool getwindowname "$w")" = Audacity ]; then echo "$w"; return 0; fi
  done
  return 1
}
audacity_run() {
  local profile="$home/audacity"
  rm -rf "$profile"
  mkdir -p "$profile/config/audacity" "$profile/projects"
  cat >"$profile/config/audacity/audacity.cfg" <<EOF
PrefsVersion=1.1.1r1
[Version]
Major=3
Minor=2
Micro=4
[GUI]
ShowSplashScreen=0
[Directories]
TempDir=$profile/projects
[AudioIO]
Host=ALSA
RecordingDevice=default
RecordChannels=1
EOF
  HOME="$profile" XDG_CONFIG_HOME="$profile/config" XDG_DATA_HOME="$profile/data" XDG_CACHE_HOME="$profile/cache" \
    XDG_RUNTIME_DIR="$home/runtime" audacity >"$profile/log" 2>&1 &
  local pid=$!
  local window
  if ! wait_until 60 audacity_window "$pid" || ! window=$(audacity_window "$pid") ||
    ! xdotool windowfocus "$window" ||
    ! xdotool key r ||
    ! wait_until 30 bash -c "pactl list source-outputs | grep -q 'application.process.id = \"$pid\"'"; then
    echo "Audacity did not start recording" >&2
    tail -n 20 "$profile/log" >&2
    kill -9 "$pid" 2>/dev/null || true
    return 1
  fi
  sleep 2
  "$probe" --process "$pid" "$duration" "Audacity recording the microphone, window shown"
  kill -9 "$pid"
  wait "$pid" 2>/dev/null || true
}

summary=()
for round in $(seq "$rounds"); do
  echo "=== round $round"
  ours=$("${scratch_env[@]}" "$probe" "$program" "$duration") || { echo "$ours"; exit 1; }
  echo "$ours"
  peer=$(audacity_run) || exit 1
  echo "$peer"
  shown=$(figure "$ours" 1) hidden=$(figure "$ours" 2) theirs=$(figure "$peer" 1)
  summary+=("$(printf 'round %d: program shown %6.2f %% (load %s), hidden %6.2f %% (load %s); Audacity %6.2f %% (load %s); shown/Audacity %.2fx' \
    "$round" "$shown" "$(load "$ours" 1)" "$hidden" "$(load "$ours" 2)" "$theirs" "$(load "$peer" 1)" \
    "$(awk -v a="$shown" -v b="$theirs" 'BEGIN { print a / b }')")")
done
printf '%s\n' "${summary[@]}"
