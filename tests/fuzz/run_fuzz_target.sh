#!/usr/bin/env bash
# run_fuzz_target.sh TARGET SECONDS SEED_DIR...: runs one fuzz target for SECONDS on a scratch copy
# of its seeds (the seed folders are only read); a finding is kept in $FUZZ_ARTIFACTS (default: the
# current folder) and fails the run.
set -euo pipefail
target=$1 seconds=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=${FUZZ_ARTIFACTS:-$PWD}
mkdir -p "$artifacts"
exec_args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1
           -artifact_prefix="$artifacts/$(basename "$target")-")
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  "$target" "${exec_args[@]}" "$work" "$@"
