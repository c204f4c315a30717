#!/usr/bin/env bash
# Stills benchmark. Usage: bench/snapshot/run.sh [BUILD_DIR]   (default build/bench-linux)
# Builds the benchmark targets, makes the inputs once (cached in BUILD_DIR/bench-cache), and
# prints for each input this Snapshot, the Snapshot of REFERENCE (whose stills must be the same
# byte for byte), the ffmpeg CLI both ways and the single-threaded bound side by side, on all
# cores and pinned to two. Environment: RUNS paired rounds on all cores (3), PIN_RUNS pinned
# (1), PIN the two CPUs (0,1), REFERENCE a git revision to compare with (default: the plan
# before stolen groups and the stream's own reference count, which reads today's ring; empty:
# no comparison), ONLY a pattern of the cases.
# Then the Windows column: the same requests under Wine, on both Windows layouts (build/win32).
# Each run has a private /dev/shm and /tmp (as the tests do), so its ring is its own.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/bench-linux}"
runs="${RUNS:-3}"
pin_runs="${PIN_RUNS:-1}"
pin="${PIN:-0,1}"
# shellcheck source=/dev/null
source <(sed -n '/^isolated()/,/^}/p' "$root/scripts/test.sh")
reference="${REFERENCE-63ebb4e}"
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

# The Windows column: the same 32-point request through the whole chain (snaphost, module,
# ring, snapshot process) on Linux and on both Windows layouts under Wine (the 64-bit one in a
# win64 prefix, the 32-bit one in a win32 prefix, as on their Windows), side by side: time from
# the request to the last still (median of five, the three alternating), and whether the stills
# match Linux's (else their PSNR).
win32="$root/build/win32"
[ -f "$win32/build.ninja" ] ||
  cmake -S "$root" -B "$win32" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"
ninja -C "$win32" layout-x64 layout-x86
ninja -C "$build" snaphost Quorvane VNLuaRuntime
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine64_prefix="$root/build/wine-win64" wine32_prefix="$root/build/wine-win32"
sh "$root/cmake/wine-prefix.sh" win64 "$wine64_prefix"
sh "$root/cmake/wine-prefix.sh" win32 "$wine32_prefix"

# The other codecs: 30 s of the same picture at 1080p, a keyframe every 10 s.
make_sample() {  # file codec-arguments...
  local file=$build/bench-cache/$1; shift
  [ -f "$file" ] && return
  ffmpeg -nostdin -loglevel error -y -f lavfi \
    -i "testsrc2=size=1920x1080:rate=25:duration=30,noise=alls=10:allf=t+u" \
    -pix_fmt yuv420p -g 250 "$@" "$file.tmp.${file##*.}" 2>"$file.log" ||
    { cat "$file.log"; exit 1; }
  mv "$file.tmp.${file##*.}" "$file"
}
make_sample hevc.mkv -c:v libx265 -preset ultrafast -x265-params keyint=250:scenecut=0:log-level=error
make_sample vp9.webm -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 8M
make_sample av1.mkv -c:v libsvtav1 -preset 10 -crf 35

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# ms from the request to the last still, as snap.lua prints it.
last_still() { tr -d '\r' <"$1" | awk '$2 == "ms" { t = $1 } END { print t }'; }
median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }
# "32/32" when every still matches Linux's, else the count and the others' PSNR.
same_as_linux() {  # dir name
  local same=0 psnr="" i a b
  for i in $(seq 0 31); do
    a="$work/linux/${2}_$i.jpg" b="$1/${2}_$i.jpg"
    if cmp -s "$a" "$b"; then
      same=$((same + 1))
    else
      psnr+=" $(ffmpeg -nostdin -i "$a" -i "$b" -lavfi psnr -f null - 2>&1 |
        sed -n 's/.*average:\([^ ]*\).*/\1/p')"
    fi
  done
  printf '%d/32%s' "$same" "${psnr:+ (PSNR dB:$psnr)}"
}
printf '\n%-20s %9s  %9s %6s %-7s  %9s %6s %-7s\n' "32 stills of" "Linux" "x64 Wine" "ratio" \
  "same" "x86 Wine" "ratio" "same"
for file in "$cache/h264_1080p_120s.mp4" "$build/bench-cache/hevc.mkv" "$build/bench-cache/vp9.webm" \
            "$build/bench-cache/av1.mkv"; do
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$file")
  points=$(awk -v d="$duration" 'BEGIN { for (i = 0; i < 32; i++) printf "%.3f ", (i + 0.5) * d / 32 }')
  linux=() x64=() x86=()
  for run in 1 2 3 4 5; do
    rm -rf "$work/linux" "$work/x64" "$work/x86"
    # shellcheck disable=SC2086
    "$build/bin/snaphost" "$root/examples/snap.lua" "$file" "$work/linux" $points >"$work/l.log"
    # shellcheck disable=SC2086
    WINEPREFIX="$wine64_prefix" wine "$win32/layout-x64/snaphost.exe" "Z:$root/examples/snap.lua" \
      "Z:$file" "Z:$work/x64" $points >"$work/x64.log" 2>&1
    # shellcheck disable=SC2086
    WINEPREFIX="$wine32_prefix" wine "$win32/layout-x86/snaphost.exe" "Z:$root/examples/snap.lua" \
      "Z:$file" "Z:$work/x86" $points >"$work/x86.log" 2>&1
    linux+=("$(last_still "$work/l.log")") x64+=("$(last_still "$work/x64.log")")
    x86+=("$(last_still "$work/x86.log")")
  done
  name=$(basename "${file%.*}")
  l=$(median "${linux[@]}") a=$(median "${x64[@]}") b=$(median "${x86[@]}")
  printf '%-20s %6.0f ms  %6.0f ms %6.2f %-7s  %6.0f ms %6.2f %s\n' "$(basename "$file")" "$l" \
    "$a" "$(ratio "$a" "$l")" "$(same_as_linux "$work/x64" "$name")" "$b" "$(ratio "$b" "$l")" \
    "$(same_as_linux "$work/x86" "$name")"
done
exit $status
