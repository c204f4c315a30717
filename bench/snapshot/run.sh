#!/usr/bin/env bash
# Stills benchmark. Usage: bench/snapshot/run.sh [BUILD_DIR]   (default build/bench-linux)
# Builds the benchmark targets, makes the inputs once (cached in BUILD_DIR/bench-cache), and
# prints for each input this Snapshot and the Snapshot of REFERENCE (whose stills must be the
# same byte for byte) on all cores beside the ffmpeg CLI (32 -ss runs, or one for one point, and
# one select run) and the bound (also as its one core of work spread over the cores), then pinned to two CPUs beside the bound (one
# thread, the frames needed, the JPEGs written as Snapshot writes them; its stills must be the
# same too), and the ratios; bench/snapshot/table.py turns the output into Markdown tables.
# The MP4 over HTTP comes from a server on 127.0.0.1 that answers without byte ranges
# (no_range_server.py), for all the columns alike: an MP4 with its moov first, which a client
# that cannot seek reads from its start. Environment: RUNS paired rounds on all cores
# (3), TOOL_RUNS of them with the ffmpeg CLI and the bound (RUNS), PIN_RUNS pinned (3), PIN the
# two CPUs (0,1), REVISION a git revision to measure instead of this tree (built once into
# BUILD_DIR; the bench is this tree's, and so is the Windows column, left out then),
# REFERENCE a git revision to compare with, built the same way (default 4768232, the snapshot
# process before its one explicit pipeline; empty:
# no comparison), ONLY a pattern of the cases.
# Then the Windows column: the same requests under Wine, on both Windows layouts (build/win32).
# Each run has a private /dev/shm and /tmp (as the tests do), so its ring is its own.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(realpath -m "${1:-$root/build/bench-linux}")"
runs="${RUNS:-3}"
tool_runs="${TOOL_RUNS:-$runs}"
pin_runs="${PIN_RUNS:-3}"
pin="${PIN:-0,1}"
# shellcheck source=/dev/null
source <(sed -n '/^isolated()/,/^}/p' "$root/scripts/test.sh")
reference="${REFERENCE-4768232}"
revision="${REVISION:-}"
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
ninja -C "$build" stills_bench bound_decoder Snapshot
cache="$build/bench-cache"
"$root/bench/snapshot/make_inputs.sh" "$cache"

# The Snapshot of a git revision, built once into the build directory; prints its path.
snapshot_of() {
  local commit dir
  commit=$(git -C "$root" rev-parse --short=12 "$1^{commit}")
  dir="$build/revision-$commit"
  if [ ! -x "$dir/build/bin/Snapshot" ]; then
    rm -rf "$dir"
    mkdir -p "$dir/src"
    git -C "$root" archive "$commit" | tar -x -C "$dir/src"
    cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    ninja -C "$dir/build" Snapshot >/dev/null
  fi
  echo "$dir/build/bin/Snapshot"
}

if [ -n "$revision" ]; then
  snapshots=(--snapshot "Snapshot $revision=$(snapshot_of "$revision")")
else
  snapshots=(--snapshot "Snapshot=$build/bin/Snapshot")
fi
[ -z "$reference" ] || snapshots+=(--snapshot "Snapshot $reference=$(snapshot_of "$reference")")

serving=$(mktemp -d -p "$build")  # in the build tree: the runs have a private /tmp
python3 "$root/bench/snapshot/no_range_server.py" "$cache" >"$serving/port" &
server=$!
trap 'kill "$server"; rm -rf "$serving"' EXIT
until [ -s "$serving/port" ]; do kill -0 "$server"; sleep 0.1; done
http="http://127.0.0.1:$(cat "$serving/port")"

# input (a file of the cache, or http/FILE over the server), seconds, point layout, options
# (on MPEG-TS -ss lands on the next keyframe: the bound is the one to compare with)
cases=(
  "h264_1080p_120s.mp4 120 spread"
  "h264_1080p_120s.mp4 120 one"
  "h264_1080p_120s.mp4 120 clustered"
  "h264_1080p_gop600.mp4 120 spread"
  "h264_1080p_10min.mp4 600 spread"
  "h264_1080p_10min_gop1200.mp4 600 spread"
  "h264_2160p_30s.mp4 30 spread"
  "h264_2160p_30s.mp4 30 one"
  "h264_720p_60s.ts 60 spread --inexact-ss"
  "mpeg2_1080p_60s.ts 60 one --inexact-ss"
  "vp9_1080p_60s.webm 60 spread"
  "vp9_1080p_60s_nocues.webm 60 spread --also-input with-Cues=$cache/vp9_1080p_60s_cues.webm"
  "vp9_1080p_60s_recorded.webm 60 spread --also-input with-Cues=$cache/vp9_1080p_60s_cues.webm"
  "h264_1080p_120s_recorded.mkv 120 spread --also-input with-Cues=$cache/h264_1080p_120s_cues.mkv"
  "hevc_1080p_60s.mp4 60 spread"
  "hevc10_2160p_30s.mkv 30 spread"
  "hevc10_2160p_30s.mkv 30 one"
  "http/h264_1080p_120s.mp4 120 one:60"
  "http/h264_1080p_120s.mp4 120 spread"
)
status=0
for cores in all "$pin"; do
  echo "== on $([ "$cores" = all ] && echo "all $(nproc) cores" || echo "CPUs $cores")"
  for c in "${cases[@]}"; do
    read -r input seconds layout options <<< "$c"
    [[ -z "${ONLY:-}" || "$input $layout" == *${ONLY}* ]] || continue
    if [[ "$input" == http/* ]]; then
      cat "$cache/${input#http/}" >/dev/null  # into the page cache, as the figures assume
      input="$http/${input#http/}"
    else
      cat "$cache/$input" >/dev/null
      input="$cache/$input"
    fi
    # shellcheck disable=SC2086
    if [ "$cores" = all ]; then
      columns=ss,select,bound
      isolated "$build/bin/stills_bench" --runs "$runs" --tool-runs "$tool_runs" \
        --columns "$columns" "${snapshots[@]}" $options "$input" "$seconds" "$layout" || status=1
    else
      isolated taskset -c "$cores" "$build/bin/stills_bench" --runs "$pin_runs" --columns bound \
        "${snapshots[@]}" $options "$input" "$seconds" "$layout" || status=1
    fi
  done
done
kill "$server"
rm -rf "$serving"
trap - EXIT
[ -z "$revision" ] || exit $status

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
