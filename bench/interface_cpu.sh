#!/usr/bin/env bash
# interface_cpu.sh [BUILD_DIR]
# The whole program's CPU (its own process and the web view's processes) while it records the
# test microphone and the loopback of "speakers" with the home screen's live spectrum showing,
# then with the window hidden, DURATION seconds each (default 30), split per process.
# Target: under 8 % of one core. Starts the test services itself when none are running.
set -euo pipefail
source "$(dirname "$0")/probe_session.sh" bench/interface_cpu_probe "$@"
program="$build/orvel-recorder"
mkdir -m 700 "$home/runtime"
modules+=("$(pactl load-module module-sine sink=speakers frequency=1000)")

HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  XDG_RUNTIME_DIR="$home/runtime" "$probe" "$program" "${DURATION:-30}"
