#!/usr/bin/env bash
# Peak memory of the snapshot process on hostile inputs, measured with /usr/bin/time: a 790 KB
# 16000x16000 PNG, 8K H.264, 4K HEVC and a 7.6 KB MP4 of 8 tracks claiming 20 million samples
# each (made once, cached in the build directory), 32 points spread over 2 s each, and the
# wall time. Usage: bench/snapshot/adversarial.sh [BUILD_DIR]   (default build/bench-linux)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/bench-linux}"
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
ninja -C "$build" stills_bench Snapshot
# shellcheck source=/dev/null
source <(sed -n '/^isolated()/,/^}/p' "$root/scripts/test.sh")
cache="$build/bench-cache"
mkdir -p "$cache"
make() {  # file, ffmpeg arguments...
  local file="$cache/$1"; shift
  [ -f "$file" ] || ffmpeg -nostdin -loglevel error -y "$@" "$file.tmp.${file##*.}"
  [ -f "$file" ] || mv "$file.tmp.${file##*.}" "$file"
}
make huge.png -f lavfi -i color=c=gray:s=16000x16000 -frames:v 1
make 8k.mp4 -f lavfi -i testsrc2=size=7680x4320:rate=25:duration=2 -c:v libx264 -preset ultrafast
make 4k-hevc.mp4 -f lavfi -i testsrc2=size=3840x2160:rate=25:duration=2 -c:v libx265 \
  -preset ultrafast -x265-params log-level=error
[ -f "$cache/many-samples.mp4" ] ||
  python3 "$root/tests/snapshot/many_samples_mp4.py" "$cache/many-samples.mp4"
measured=$(mktemp -p "$cache")  # in the build tree: the runs have a private /tmp
for input in huge.png 8k.mp4 4k-hevc.mp4 many-samples.mp4; do
  # The picture past the ceiling and the samples past the memory limit are refused.
  isolated /usr/bin/time -f "%M %e" -o "$measured" "$build/bin/stills_bench" --runs 1 \
    --snapshot-only "$cache/$input" 2 spread || true
  read -r kib seconds < <(tail -n 1 "$measured")
  echo "$input: peak $(( kib / 1024 )) MiB, $seconds s (/usr/bin/time, largest of the bench and the process)"
done
rm -f "$measured"
