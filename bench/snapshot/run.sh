#!/usr/bin/env bash
# Stills benchmark. Usage: bench/snapshot/run.sh [BUILD_DIR]   (default build/bench-linux)
# Builds the benchmark targets, makes the 1080p 25 fps 120 s H.264 sample once (cached in the
# build directory), and prints wall, CPU and peak memory side by side.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/bench-linux}"
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
ninja -C "$build" stills_bench bound_decoder Snapshot
sample="$build/bench-cache/sample.mp4"
if [ ! -f "$sample" ]; then
  mkdir -p "$build/bench-cache"
  ffmpeg -nostdin -loglevel error -y -f lavfi \
    -i "testsrc2=size=1920x1080:rate=25:duration=120,noise=alls=10:allf=t+u" \
    -c:v libx264 -preset medium -crf 23 -maxrate 8M -bufsize 16M \
    -x264-params keyint=250:scenecut=0 -pix_fmt yuv420p -movflags +faststart "$sample.tmp.mp4"
  mv "$sample.tmp.mp4" "$sample"
fi
cat "$sample" > /dev/null  # into the page cache, as the measured figures assume
"$build/bin/stills_bench" "$sample" 32
