#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/CMakeLists.txt) with clang's libFuzzer and ASan/UBSan and runs
# each for SECONDS (default 60), then prints executions and edges reached per target.
# Usage: fuzz/run.sh [SECONDS]
#   ring         the ring's offset rules: writer and reader stay inside the slots
#   block        the snapshot process's block check and its UTF-16 validation
#   utf8         the UTF-8 to UTF-16 decoder and its size invariant
#   trace_record one received trace record, decoded and shown
#   trace_file   a saved trace file, read record by record
#   stills       the snapshot process's whole input path on small video files (real FFmpeg),
#                from a corpus of tiny files made here with the ffmpeg tool
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${FUZZ_BUILD_DIR:-$root/build/fuzz}"
seconds="${1:-60}"
bash "$root/scripts/setup.sh" test
mkdir -p "$out"

targets=(ring block parameter_sets utf8 trace_record trace_file stills)
# The targets are CMake targets of their own build tree, linking the product's libraries.
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUORVANE_FUZZ=ON >"$out/configure.log" 2>&1 || { cat "$out/configure.log"; exit 1; }
ninja -C "$out" "${targets[@]/%/_fuzz}"

# The stills corpus: tiny files of the kinds the process meets, made once.
seeds="$out/seeds/stills"
if [ ! -f "$seeds/.made" ]; then
  mkdir -p "$seeds"
  src="testsrc2=size=48x32:rate=25:duration=0.6"
  ff() { ffmpeg -nostdin -loglevel error -y -f lavfi -i "$src" "$@"; }
  ff -c:v libx264 -preset ultrafast -g 5 "$seeds/h264.mp4"
  ff -c:v libx264 -preset ultrafast -g 5 -movflags +faststart "$seeds/front.mp4"
  ff -c:v libx264 -preset ultrafast -g 5 "$seeds/h264.ts"
  ff -c:v libvpx -b:v 50k "$seeds/vp8.webm"
  ff -c:v mjpeg "$seeds/mjpeg.avi"
  ff -c:v mpeg4 "$seeds/mpeg4.mkv"
  ff -frames:v 1 "$seeds/still.png"
  ff -vf "transpose=1" -c:v libx264 -preset ultrafast -pix_fmt yuv422p "$seeds/tall.mkv"
  touch "$seeds/.made"
fi
# A few KB that ask the demuxer for 3.6 GiB while the input opens: the memory limit's case.
[ -f "$seeds/many-samples.mp4" ] ||
  python3 "$root/tests/snapshot/many_samples_mp4.py" "$seeds/many-samples.mp4"

# Trace seeds: a short (type 20) and a long (type 21) record, and a file of both.
if [ ! -f "$out/seeds/trace_record/long" ]; then
  mkdir -p "$out/seeds/trace_record" "$out/seeds/trace_file"
  { printf '\124\000\000\000\024\004'; head -c 74 /dev/zero; printf 'A\000\000\000'; } \
    >"$out/seeds/trace_record/short"
  { printf '\126\000\000\000\025\002'; head -c 74 /dev/zero; printf '\004\000B\000\000\000'; } \
    >"$out/seeds/trace_record/long"
  cat "$out/seeds/trace_record/short" "$out/seeds/trace_record/long" >"$out/seeds/trace_file/both"
fi

# Parameter-set seeds: x264's and x265's records as MP4 carries them.
if [ ! -f "$out/seeds/parameter_sets/hvcc" ]; then
  mkdir -p "$out/seeds/parameter_sets"
  seed() { printf '%b' "$(sed 's/../\\x&/g' <<<"$2")" >"$out/seeds/parameter_sets/$1"; }
  seed avcc 01640033ffe1001a67640033acd9403c0043ec0440000003004000000c83c60c658001000468ef8fcbfdf8f800
  seed hvcc 0101600000009000000000001ef000fcfdf8f800000f03a00001001840010c01ffff01600000030090000003000003001eba0240a10001002842010101600000030090000003000003001ea020810596ea4932bc05a02000000300200000030321a2000100074401c172b42240
fi

# The snapshot process's 1 GiB memory ceiling (which stills_fuzz sets as the process does) and
# 256 MiB for libFuzzer and ASan's own.
rss_limit_mb=1280
declare -A max_len=([ring]=64 [block]=1024 [parameter_sets]=512 [utf8]=256 [trace_record]=4096
                    [trace_file]=8192 [stills]=65536)
summary=()
for target in "${targets[@]}"; do
  corpus="$out/corpus/$target"
  mkdir -p "$corpus"
  dirs=("$corpus")
  [ -d "$out/seeds/$target" ] && dirs+=("$out/seeds/$target")
  log="$out/$target.log"
  echo "== $target: ${seconds}s"
  if ! "$out/bin/${target}_fuzz" -max_total_time="$seconds" -max_len="${max_len[$target]}" \
      -rss_limit_mb="$rss_limit_mb" -timeout=30 -print_final_stats=1 -artifact_prefix="$out/$target-" \
      "${dirs[@]}" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzz/run.sh: $target failed; the input is in $out/$target-*" >&2
    exit 1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo ?)
  edges=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*' || echo ?)
  summary+=("$(printf '%-13s %10s executions %6s edges' "$target" "$runs" "$edges")")
done
printf '%s\n' "${summary[@]}"
