#!/usr/bin/env bash
# recording_cpu.sh [BUILD_DIR]
# CPU cost of recording the test microphone and the loopback of `speakers` (where a tone plays)
# on the test services' PulseAudio, against two parecord processes recording the same two sources
# at 20 ms latency, which is what someone would run instead. ROUNDS rounds (default 3), each
# running the recorder and the peer for DURATION seconds (default 30), the order alternating from
# round to round. Each run prints its CPU as a share of one core (every thread, from a second
# after the recording started, so that both are measured recording and neither's start counts),
# what the audio server spent meanwhile, and the load average at its end; each round prints the
# recorder's ratio to the peer (target <= 1.25). The recorder's figure over its whole recording,
# start and stop included, is printed as well.
# The recorder is tests/integration/recording/recording_probe of BUILD_DIR (default: build); build
# it optimised (the default build type). Starts the test services itself when none are running.
set -euo pipefail
duration=${DURATION:-30}
rounds=${ROUNDS:-3}
target=1.25

source "$(dirname "$0")/probe_session.sh" tests/integration/recording/recording_probe "$@"
install_missing parecord pulseaudio-utils

# The daemon of this PULSE_SERVER: the pulseaudio whose runtime folder holds the socket.
socket=${PULSE_SERVER#unix:}
runtime=$(dirname "$socket")
daemon=""
for pid in $(pgrep -x pulseaudio); do
  if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "XDG_RUNTIME_DIR=$runtime"; then daemon=$pid; fi
done
[ -n "$daemon" ] || { echo "cannot find the PulseAudio daemon of $PULSE_SERVER" >&2; exit 1; }
# CPU seconds of the processes given, every thread, to the nanosecond (clock ticks are too coarse
# for a fraction of a second).
process_cpu() {
  local pid
  for pid in "$@"; do cat /proc/"$pid"/task/*/schedstat; done | awk '{ s += $1 } END { printf "%.4f", s / 1e9 }'
}
now() { date +%s.%N; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

modules+=("$(pactl load-module module-sine sink=speakers frequency=1000)")
sleep 1

# Both sources as the recorder opens them: the default source and the default sink's monitor, each
# in its own sample format, so the server converts nothing for either tool.
mic=$(pactl get-default-source)
monitor="$(pactl get-default-sink).monitor"
spec_args() {
  pactl list short sources | awk -v name="$1" '$2 == name {
    sub(/ch$/, "", $5); sub(/Hz$/, "", $6)
    printf "--format=%s --channels=%s --rate=%s\n", $4, $5, $6 }'
}
mic_spec=$(spec_args "$mic")
monitor_spec=$(spec_args "$monitor")

# The audio server's share of one core since server_since.
server_share() {
  awk -v a="$server_before" -v b="$(process_cpu "$daemon")" -v t0="$server_since" -v t1="$(now)" \
    'BEGIN { print (b - a) / (t1 - t0) }'
}

# Each run sets run_cpu, run_wall, run_server and run_load; the recorder's also run_whole (its share
# over the whole recording, start and stop included).
run_recorder() {
  local result
  server_before=$(process_cpu "$daemon") server_since=$(now)
  result=$(HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
    "$probe" record "$duration" 2>"$home/probe.log") || {
    cat "$home/probe.log" >&2
    exit 1
  }
  run_server=$(server_share)
  run_load=$(load)
  read -r _ run_cpu _ run_wall _ cpu _ wall <<<"$result"
  run_whole=$(awk -v c="$cpu" -v w="$wall" 'BEGIN { printf "%.2f %% of one core (%.2f s over %.1f s)", 100 * c / w, c, w }')
  echo "    threads (CPU seconds over the measured time):"
  grep '^thread ' "$home/probe.log" | awk '$4 > 0.0005' | sed 's/^/      /'
}

run_peer() {
  local start end pids cpu_before cpu_after
  # shellcheck disable=SC2086 # the sample format is three options
  parecord --latency-msec=20 -d "$mic" $mic_spec "$home/peer-mic.wav" &
  pids=($!)
  # shellcheck disable=SC2086
  parecord --latency-msec=20 -d "$monitor" $monitor_spec "$home/peer-speakers.wav" &
  pids+=($!)
  # Measured from a second on, once both record, as the recorder is.
  sleep 1
  server_before=$(process_cpu "$daemon") server_since=$(now)
  cpu_before=$(process_cpu "${pids[@]}")
  start=$(now)
  sleep "$duration"
  # Each clock read right after its CPU reading, at both ends alike.
  cpu_after=$(process_cpu "${pids[@]}")
  end=$(now)
  run_cpu=$(awk -v a="$cpu_before" -v b="$cpu_after" 'BEGIN { print b - a }')
  run_wall=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
  run_server=$(server_share)
  run_load=$(load)
  kill -INT "${pids[@]}"
  wait "${pids[@]}" || true
  rm -f "$home"/peer-*.wav
}

report() {  # NAME
  awk -v name="$1" -v cpu="$run_cpu" -v wall="$run_wall" -v server="$run_server" -v load="$run_load" 'BEGIN {
    printf "  %-24s %5.2f %% of one core (%.2f s over %.1f s); audio server meanwhile %5.2f %%; load average %s\n",
      name, 100 * cpu / wall, cpu, wall, 100 * server, load }'
}

share() { awk -v cpu="$run_cpu" -v wall="$run_wall" 'BEGIN { print cpu / wall }'; }

ratios=()
for ((round = 1; round <= rounds; round++)); do
  echo "round $round of $rounds (${duration} s per run):"
  for which in $( ((round % 2)) && echo "recorder peer" || echo "peer recorder"); do
    if [ "$which" = recorder ]; then
      run_recorder
      report "recorder"
      echo "    whole recording, start and stop included: $run_whole"
      recorder=$(share)
    else
      run_peer
      report "two parecord processes"
      peer=$(share)
    fi
  done
  ratio=$(awk -v a="$recorder" -v b="$peer" 'BEGIN { printf "%.2f", a / b }')
  ratios+=("$ratio")
  echo "  ratio recorder / parecord: ${ratio}x (target <= ${target}x)"
done

printf '%s\n' "${ratios[@]}" | sort -n | awk -v target="$target" '{ r[NR] = $1 } END {
  printf "ratios %s; median %.2fx, highest %.2fx (target <= %.2fx in every round)\n",
    "'"${ratios[*]}"'", r[int((NR + 1) / 2)], r[NR], target
  exit !(r[NR] <= target)
}'
