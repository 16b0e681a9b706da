#!/usr/bin/env bash
# Runs every fuzz target for a given time and prints, per target, executions, executions per
# second and coverage (edges and features) at the start and at the end of the run.
#
#   bench/fuzz.sh [SECONDS=600] [PARALLEL=2] [TARGET...]
#
# Builds the targets first (clang-19 with libFuzzer, ASan and UBSan in build-fuzz/). The corpus of
# each target grows in build-fuzz/fuzz-corpus/<target> from one run to the next; a finding is
# written to build-fuzz/fuzz-findings/ and shown in the table. Runs under nice -n 19.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
parallel=${2:-2}
shift $(( $# > 2 ? 2 : $# ))
build=build-fuzz

CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -G Ninja -DORVEL_WERROR=OFF -DORVEL_FUZZ=ON -DORVEL_BUILD_TESTS=OFF \
  -DORVEL_BUILD_BENCH=OFF >/dev/null
nice cmake --build "$build" --target fuzz_targets -j "$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for seeds in "$build"/tests/fuzz/*.seeds; do targets+=("$(basename "$seeds" .seeds)"); done
fi
mkdir -p "$build/fuzz-logs" "$build/fuzz-findings"

run_one() {
  local build=$1 seconds=$2 name=$3
  local corpus="$build/fuzz-corpus/$name"
  mkdir -p "$corpus"
  # shellcheck disable=SC2046
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    nice -n 19 "$build/tests/fuzz/$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$build/fuzz-findings/$name-" \
    "$corpus" $(cat "$build/tests/fuzz/$name.seeds" | tr ';' ' ') >"$build/fuzz-logs/$name.log" 2>&1 || true
}
export -f run_one
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c "run_one $build $seconds {}"

printf '%-20s %8s %12s %9s %15s %17s %6s  %s\n' target seconds executions exec/s "cov start→end" "ft start→end" corpus result
for name in "${targets[@]}"; do
  log="$build/fuzz-logs/$name.log"
  inited=$(grep -m1 -E 'INITED' "$log" || true)
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n1 || true)
  field() { sed -nE "s/.*$1: ([0-9]+).*/\\1/p" <<<"$2"; }
  stat() { sed -nE "s/^stat::$1: *([0-9]+).*/\\1/p" "$log"; }
  result=ok
  if grep -qE '^==[0-9]+==ERROR|runtime error:|deadly signal|ERROR: libFuzzer' "$log"; then
    result="FINDING: $(grep -oE "Test unit written to [^ ]+" "$log" | tail -n1) (log: $log)"
  fi
  printf '%-20s %8s %12s %9s %15s %17s %6s  %s\n' "$name" "$seconds" "$(stat number_of_executed_units)" \
    "$(stat average_exec_per_sec)" "$(field cov "$inited")→$(field cov "$last")" \
    "$(field ft "$inited")→$(field ft "$last")" "$(find "$build/fuzz-corpus/$name" -type f | wc -l)" "$result"
done
