#!/usr/bin/env bash
# Post-processing against ffmpeg doing the same work, side by side on one core, in one run:
#   - a 10-minute two-channel 48 kHz stem of speech (two espeak-ng voices, one per side);
#   - ours: bench/post_processing_bench (rebalance, mix, normalise, Opus or WAV) on that stem;
#   - ffmpeg: an ebur128=peak=true pass per stem and one for the mix, then the volume change and
#     libopus at 64 kbit/s for voice;
#   - peak memory of ours for a 60-minute stem (the 10-minute one six times).
# Usage: bench/post_processing_bench.sh [build folder]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bench="$build/bench/post_processing_bench"
[ -x "$bench" ] || { echo "build $bench first (cmake --build $build --target post_processing_bench)" >&2; exit 1; }
for tool in espeak-ng sox ffmpeg taskset; do command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps)" >&2; exit 1; }; done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
core=${BENCH_CORE:-$(($(nproc) - 1))}
one_core() { taskset -c "$core" "$@"; }

# Speech-like text, spoken by two voices; each side is 10 minutes at 48 kHz.
python3 - >"$work/text.txt" <<'EOF'
import random
random.seed(7)
words = ("the quick brown fox jumps over the lazy dog while we discuss the quarterly numbers and "
         "plans for next week I think we should schedule another call with the team to review "
         "the budget and the hiring pipeline").split()
for _ in range(400):
    print(" ".join(random.choice(words) for _ in range(random.randint(6, 16))) + ".")
EOF
espeak-ng -v en-us -s 160 -f "$work/text.txt" -w "$work/a.wav"
espeak-ng -v en+f3 -s 175 -f "$work/text.txt" -w "$work/b.wav"
sox -M "|sox $work/a.wav -p rate -v 48000 trim 0 600 vol 0.6" "|sox $work/b.wav -p rate -v 48000 trim 0 600 vol 0.9" \
  -r 48000 -b 16 "$work/stem10.wav" 2>/dev/null
seconds=600

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc -l; }

echo "== ours (one core: $core)"
ORVEL_BENCH_STEM="$work/stem10.wav" one_core "$bench" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E "^BM_.*(mean|median)"

echo "== ffmpeg (one core, -threads 1), same stem"
ff() { one_core ffmpeg -nostdin -hide_banner -loglevel error -threads 1 "$@"; }
ff_run() {
  local t0 t1
  t0=$(now)
  for side in c0 c1; do
    ff -i "$work/stem10.wav" -af "pan=mono|c0=$side,ebur128=peak=true" -f null -
  done
  ff -i "$work/stem10.wav" -af "pan=mono|c0=0.5*c0+0.5*c1,ebur128=peak=true" -f null -
  ff -y -i "$work/stem10.wav" -af "pan=mono|c0=0.5*c0+0.5*c1,volume=4dB" \
    -c:a libopus -b:a 64k -vbr on -application voip "$work/peer.opus"
  t1=$(now)
  elapsed "$t0" "$t1"
}
for run in 1 2 3; do
  t=$(ff_run)
  printf "ffmpeg run %d: %.2f s, %.1f x real time\n" "$run" "$t" "$(echo "$seconds / $t" | bc -l)"
done

echo "== ours, peak memory for a 60-minute stem"
sox "$work/stem10.wav" "$work/stem10.wav" "$work/stem10.wav" "$work/stem10.wav" "$work/stem10.wav" \
  "$work/stem10.wav" "$work/stem60.wav"
rm -f "$work/a.wav" "$work/b.wav"
ORVEL_BENCH_STEM="$work/stem60.wav" one_core "$bench" 2>/dev/null | grep -E "^BM_"
