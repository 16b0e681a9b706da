# Sourced first by the benchmarks that drive a probe of a build on the test services' PulseAudio:
#   source "$(dirname "$0")/probe_session.sh" PROBE_PATH_IN_BUILD "$@"
# Sets `here`, `build` (the script's first argument, default build/) and `probe`; re-runs the
# calling script inside scripts/with-test-services when no services run; makes a scratch `home`,
# removed on exit together with every module index the script adds to `modules`.
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${2:-$here/../build}")
probe="$build/$1"
[ -x "$probe" ] || { echo "no $probe: build the target $(basename "$probe") first" >&2; exit 1; }

if [ -z "${PULSE_SERVER:-}" ]; then
  exec "$here/../scripts/with-test-services" "$0" "$build"
fi

home=$(mktemp -d "${TMPDIR:-/tmp}/$(basename "$0" .sh)-XXXXXX")
modules=()
cleanup() {
  for m in "${modules[@]}"; do pactl unload-module "$m" >/dev/null 2>&1 || true; done
  rm -rf "$home"
}
trap cleanup EXIT
