#!/usr/bin/env bash
# The library listing against a short Python script doing the same work, in one run: a
# Recordings folder of 5,000 Opus recordings, each with its side file; the script scans the
# folder, queries each audio file, reads and parses each side file and sorts newest first. Both
# run on one core.
# Usage: bench/library_listing_bench.sh [build folder]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bench="$build/bench/library_listing_bench"
[ -x "$bench" ] || { echo "build $bench first (cmake --build $build --target library_listing_bench)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
core=${BENCH_CORE:-$(($(nproc) - 1))}
one_core() { taskset -c "$core" "$@"; }

python3 - "$work" <<'PY'
import json, os, sys
folder = sys.argv[1]
for i in range(5000):
    stem = f"user-2026-December-{i % 28 + 1}th-{i:05d}"
    with open(os.path.join(folder, stem + ".opus"), "wb") as f:
        f.write(b"OggS" + bytes(2000))
    with open(os.path.join(folder, stem + ".orvel-recording.json"), "w") as f:
        json.dump({"schemaVersion": 1, "recordedBy": "ann", "callStartedAt": 1765000000000 + i * 1000,
                   "temporary": False}, f, indent=2)
PY

echo "== ours (one core: $core)"
ORVEL_BENCH_LIBRARY="$work" one_core "$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  2>/dev/null | grep -E "^BM_.*(mean|median)"

echo "== python3 (one core), same folder"
one_core python3 - "$work" <<'PY'
import json, os, sys, time
folder = sys.argv[1]
LISTED = {"opus", "mp3", "wav", "m4a", "ogg"}

def listing():
    entries = []
    with os.scandir(folder) as it:
        for entry in it:
            if entry.is_dir(follow_symlinks=False) or entry.is_symlink():
                continue
            name = entry.name
            base, dot, ext = name.rpartition(".")
            if not base or ext.lower() not in LISTED:
                continue
            if name.endswith(".processing.tmp.opus") or name.endswith(".processing.tmp.wav"):
                continue
            st = entry.stat(follow_symlinks=False)
            item = {"filename": name, "timestamp": st.st_mtime_ns // 1_000_000, "size": st.st_size,
                    "processing": False, "recordedBy": None, "callStartedAt": None}
            for suffix in (".opus", ".wav"):
                if name.endswith(suffix):
                    try:
                        with open(os.path.join(folder, name[: -len(suffix)] + ".orvel-recording.json"), "rb") as f:
                            meta = json.loads(f.read())
                        item.update(recordedBy=meta["recordedBy"], callStartedAt=meta["callStartedAt"],
                                    timestamp=meta["callStartedAt"])
                    except FileNotFoundError:
                        pass
                    break
            entries.append(item)
    entries.sort(key=lambda e: e["timestamp"], reverse=True)
    return entries

times, cpu = [], []
for _ in range(5):
    t0, c0 = time.perf_counter(), time.process_time()
    n = len(listing())
    times.append(time.perf_counter() - t0)
    cpu.append(time.process_time() - c0)
times.sort()
cpu.sort()
print(f"python listing of {n} entries: median {times[2] * 1000:.1f} ms (cpu {cpu[2] * 1000:.1f} ms), "
      f"best {times[0] * 1000:.1f} ms")
PY
