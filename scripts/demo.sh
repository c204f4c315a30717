#!/usr/bin/env bash
# The main job: builds what the demo needs, makes a sample video, and has a Lua script take
# stills from it through the whole system (script, module, ring, snapshot process).
#   scripts/demo.sh           Linux: stills and their contact sheet in out/demo/
#   scripts/demo.sh windows   the Windows build's 64-bit layout under Wine, the same lines, in
#                             out/demo-windows/
# Run it from anywhere; it works in the repository's root. A re-run replaces the stills.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-linux}
case "$target" in
  linux) out=out/demo ;;
  windows) out=out/demo-windows ;;
  *) echo "usage: scripts/demo.sh [windows]" >&2; exit 2 ;;
esac
bash scripts/setup.sh "$target"

sample=out/sample-720p.mp4
mkdir -p "$out"
if [ ! -s "$sample" ]; then
  echo "Making a 20 s 720p sample video: $sample"
  ffmpeg -loglevel error -y -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=20" \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p "$sample.tmp.mp4"
  mv "$sample.tmp.mp4" "$sample"
fi

if [ "$target" = linux ]; then
  # Configured once, without the tests and benchmarks the demo does not run (scripts/test.sh
  # turns them on); after that ninja reconfigures by itself when a CMakeLists.txt changes. A
  # configure on every run would rewrite the build's test lists under a test run beside it.
  if [ ! -f build/linux/build.ninja ]; then
    echo "Configuring build/linux"
    cmake -S . -B build/linux -G Ninja -DQUORVANE_TESTS=OFF -DQUORVANE_BENCH=OFF >/dev/null
  fi
  echo "Building the Linux host, module, runtime and snapshot process in build/linux"
  ninja -C build/linux snaphost Quorvane VNLuaRuntime Snapshot snaptrace
  echo "Running examples/demo.lua (watch its trace with: build/linux/bin/snaptrace in another terminal)"
  build/linux/bin/snaphost examples/demo.lua "$PWD/$sample" "$PWD/$out"
else
  [ -f build/win32/build.ninja ] ||
    cmake -S . -B build/win32 -G Ninja -DQUORVANE_TESTS=OFF \
      -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake >/dev/null
  ninja -C build/win32
  # The layout for 64-bit Windows (the 32-bit module and host, the x86-64 Snapshot.exe) in a
  # win64 prefix.
  export WINEPREFIX="$PWD/build/wine-win64" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  [ -f "$WINEPREFIX/.made" ] || echo "Making the Wine prefix build/wine-win64"
  sh cmake/wine-prefix.sh win64 "$WINEPREFIX"
  echo "Running examples/demo.lua under Wine (Windows paths: the build machine's / is Z:)"
  # Through a file: Wine's console host can hold a pipe open after the host has ended.
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  rc=0
  wine build/win32/layout-x64/snaphost.exe examples/demo.lua "Z:$PWD/$sample" "Z:$PWD/$out" \
    >"$log" 2>&1 || rc=$?
  tr -d '\r' <"$log"
  exit $rc
fi
