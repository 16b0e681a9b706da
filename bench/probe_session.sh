# Sourced first by the benchmarks that drive a probe of a build on the test services' PulseAudio:
#   source "$(dirname "$0")/probe_session.sh" PROBE_PATH_IN_BUILD "$@"
# Sets `here`, `build` (the script's first argument, default build/) and `probe`; re-runs the
# calling script inside scripts/with-test-services when no services run; makes a scratch `home`,
# removed on exit together with every module index the script adds to `modules`.

# install_missing COMMAND PACKAGE: a benchmark's own peer or load, from Debian, when COMMAND is
# missing; nothing else needs them, so scripts/deps does not hold them. Another apt on the machine
# is waited for.
install_missing() {
  command -v "$1" >/dev/null && return 0
  echo "installing $2 ..." >&2
  local as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    -o DPkg::Lock::Timeout=600 --no-install-recommends "$2" >/dev/null
}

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
