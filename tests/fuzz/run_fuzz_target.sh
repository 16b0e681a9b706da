#!/usr/bin/env bash
# run_fuzz_target.sh TARGET RUNS SECONDS SEED_DIR...: runs one fuzz target for RUNS inputs from a
# fixed random seed, so every machine tries the same inputs (a slow one stops after SECONDS, having
# tried a prefix of them), on a scratch copy of its seeds (the seed folders are only read); a finding
# is kept in $FUZZ_ARTIFACTS (default: the current folder) and fails the run.
set -euo pipefail
target=$1 runs=$2 seconds=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=${FUZZ_ARTIFACTS:-$PWD}
mkdir -p "$artifacts"
exec_args=(-seed=1 -runs="$runs" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1
           -artifact_prefix="$artifacts/$(basename "$target")-")
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  "$target" "${exec_args[@]}" "$work" "$@"
