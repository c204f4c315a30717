#!/usr/bin/env bash
# The main job: builds the Linux target, makes a sample video, and has a Lua script take
# stills from it through the whole system (script, module, ring, snapshot process).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Configured once; after that ninja reconfigures by itself when a CMakeLists.txt changes. A
# configure on every run would rewrite the build's test lists under a test run beside it.
[ -f build/linux/build.ninja ] || cmake -S . -B build/linux -G Ninja >/dev/null
ninja -C build/linux >/dev/null

out=out/demo
mkdir -p "$out"
sample=out/sample-720p.mp4
if [ ! -s "$sample" ]; then
  echo "Making a 20 s 720p sample video: $sample"
  ffmpeg -loglevel error -y -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=20" \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p "$sample.tmp.mp4"
  mv "$sample.tmp.mp4" "$sample"
fi

echo "Running examples/demo.lua (watch its trace with: build/linux/bin/snaptrace in another terminal)"
build/linux/bin/snaphost examples/demo.lua "$PWD/$sample" "$PWD/$out"
