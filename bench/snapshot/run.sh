#!/usr/bin/env bash
# Stills benchmark. Usage: bench/snapshot/run.sh [BUILD_DIR]   (default build/bench-linux)
# Builds the benchmark targets, makes the inputs once (cached in BUILD_DIR/bench-cache), and
# prints for each input this Snapshot, the Snapshot of REFERENCE (whose stills must be the same
# byte for byte), the ffmpeg CLI both ways and the single-threaded bound side by side, on all
# cores and pinned to two. Environment: RUNS paired rounds on all cores (3), PIN_RUNS pinned
# (1), PIN the two CPUs (0,1), REFERENCE a git revision to compare with (default: before
# keyframe scans and thread planning; empty: no comparison), ONLY a pattern of the cases.
# Each run has a private /dev/shm and /tmp (as the tests do), so its ring is its own.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/bench-linux}"
runs="${RUNS:-3}"
pin_runs="${PIN_RUNS:-1}"
pin="${PIN:-0,1}"
# shellcheck source=/dev/null
source <(sed -n '/^isolated()/,/^}/p' "$root/scripts/test.sh")
reference="${REFERENCE-14f2451}"
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
ninja -C "$build" stills_bench bound_decoder Snapshot
cache="$build/bench-cache"
"$root/bench/snapshot/make_inputs.sh" "$cache"

snapshots=(--snapshot "Snapshot=$build/bin/Snapshot")
if [ -n "$reference" ]; then
  ref="$build/reference-$reference"
  if [ ! -x "$ref/build/bin/Snapshot" ]; then
    mkdir -p "$ref/src"
    git -C "$root" archive "$reference" | tar -x -C "$ref/src"
    cmake -S "$ref/src" -B "$ref/build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
    ninja -C "$ref/build" Snapshot > /dev/null
  fi
  snapshots+=(--snapshot "Snapshot $reference=$ref/build/bin/Snapshot")
fi

# input, seconds, point layout
cases=(
  "h264_1080p_120s.mp4 120 spread"
  "h264_1080p_120s.mp4 120 one"
  "h264_1080p_120s.mp4 120 clustered"
  "h264_1080p_gop600.mp4 120 spread"
  "h264_1080p_10min.mp4 600 spread"
  "h264_2160p_30s.mp4 30 spread"
  "h264_720p_60s.ts 60 spread"
  "vp9_1080p_60s.webm 60 spread"
  "hevc_1080p_60s.mp4 60 spread"
)
status=0
for cores in all "$pin"; do
  echo "== on $([ "$cores" = all ] && echo "all $(nproc) cores" || echo "CPUs $cores")"
  for c in "${cases[@]}"; do
    read -r input seconds layout <<< "$c"
    [[ -z "${ONLY:-}" || "$input $layout" == *${ONLY}* ]] || continue
    cat "$cache/$input" > /dev/null  # into the page cache, as the figures assume
    if [ "$cores" = all ]; then
      isolated "$build/bin/stills_bench" --runs "$runs" "${snapshots[@]}" \
        "$cache/$input" "$seconds" "$layout" || status=1
    else
      isolated taskset -c "$cores" "$build/bin/stills_bench" --runs "$pin_runs" \
        "${snapshots[@]}" "$cache/$input" "$seconds" "$layout" || status=1
    fi
  done
done
exit $status
