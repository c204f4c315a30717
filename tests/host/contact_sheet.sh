#!/usr/bin/env bash
# The contact sheets the example scripts write, opened in headless Chromium at 390, 1280 and
# 2560 pixels by sheet_check.py: 32 stills of a 1080p video taken with snap.lua into a folder
# whose name needs escaping in a URL; the demo's stills of a video turned a quarter and cut in
# half, whose last points have none; an anamorphic one's, drawn at its display aspect; and
# sheet_cases.lua's sheet of names and reasons that need escaping. Each script must print the
# sheet's file: address.
# Usage: contact_sheet.sh BIN_DIR [linux|wine] [SHOT.png]
#   BIN_DIR holds snaphost (snaphost.exe for wine); SHOT keeps the 1080p sheet's first screen
#   at 1280 pixels (the README's picture).
# Exits 77 (skipped) without chromium, ImageMagick or python3.
set -euo pipefail
bin=$1 platform=${2:-linux} shot=${3:-}
root="$(cd "$(dirname "$0")/../.." && pwd)"
here="$root/tests/host"
browser=$(command -v chromium || true)
if [ -z "$browser" ] || ! command -v compare >/dev/null || ! command -v python3 >/dev/null; then
  echo "contact_sheet: chromium, ImageMagick and python3 are needed (scripts/setup.sh test installs them)"
  exit 77
fi
[ -z "$shot" ] || shot=$(realpath -m "$shot")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The host with a script and its arguments; a path argument is given as path:/abs/path, which
# becomes Z:/abs/path under Wine. Its output, without carriage returns, goes to $work/$log.
run() {  # log script args...
  local log=$1 script=$2; shift 2
  local args=() a prefix=""
  [ "$platform" != wine ] || prefix="Z:"
  for a in "$@"; do
    case "$a" in path:*) args+=("$prefix${a#path:}") ;; *) args+=("$a") ;; esac
  done
  local rc=0
  if [ "$platform" = wine ]; then
    wine "$bin/snaphost.exe" "$prefix$script" "${args[@]}" >"$work/$log.raw" 2>&1 || rc=$?
  else
    "$bin/snaphost" "$script" "${args[@]}" >"$work/$log.raw" 2>&1 || rc=$?
  fi
  tr -d '\r' <"$work/$log.raw" >"$work/$log"
  return $rc
}

# The line "Contact sheet: URL" with the page's file: address, as a terminal opens it.
printed_url() {  # log page
  local expected
  expected=$(python3 -c 'import sys, urllib.parse; print(sys.argv[2] + urllib.parse.quote(sys.argv[1]))' \
    "$2" "$([ "$platform" = wine ] && echo "file:///Z:" || echo "file://")")
  grep -qxF "Contact sheet: $expected" "$work/$1" ||
    { echo "$1: no line \"Contact sheet: $expected\""; cat "$work/$1"; return 1; }
}

failed=0
check() {  # page [sheet_check options...]
  python3 "$here/sheet_check.py" "$browser" "$@" || failed=1
}

# 32 stills of 1080p: the page beside them stays small.
ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=1920x1080:rate=10:duration=8" \
  -c:v libx264 -preset ultrafast -crf 30 -pix_fmt yuv420p "$work/hd.mp4"
hd="$work/sheet #1 & 50% 'x'"
points=$(awk 'BEGIN { for (i = 0; i < 32; i++) printf "%s ", 0.1 + i * 0.25 }')
# shellcheck disable=SC2086
run snap.log "$root/examples/snap.lua" "path:$work/hd.mp4" "path:$hd" $points ||
  { cat "$work/snap.log"; exit 1; }
printed_url snap.log "$hd/hd.html" || failed=1
size=$(stat -c %s "$hd/hd.html")
echo "the 1080p sheet of 32 stills: $size bytes"
[ "$size" -le 262144 ] || { echo "the page is over 256 KB"; failed=1; }
check "$hd/hd.html" ${shot:+--shot "$shot"}

# Turned a quarter (240x320 stills), the data cut at half: the later points have none.
ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=320x240:rate=25:duration=4" \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$work/flat.mp4"
ffmpeg -nostdin -loglevel error -i "$work/flat.mp4" -c copy -metadata:s:v:0 rotate=90 \
  -movflags +faststart "$work/turned.mp4"
truncate -s $(($(stat -c %s "$work/turned.mp4") / 2)) "$work/turned.mp4"
demo_out="$work/demo"
rc=0
run demo.log "$root/examples/demo.lua" "path:$work/turned.mp4" "path:$demo_out" 4 6 || rc=$?
result="$demo_out/turned.result"
if [ $rc -ne 1 ] || ! grep -qx 'width=240' "$result" || ! grep -qx 'height=320' "$result" ||
  ! grep -q '^point\.0\.status=written$' "$result" || ! grep -q '^point\.5\.status=past_data$' "$result"; then
  echo "the demo of the cut, turned video: exit $rc, not 1 with 240x320 stills and a last point past the data"
  cat "$work/demo.log" "$result" 2>/dev/null
  exit 1
fi
printed_url demo.log "$demo_out/turned.html" || failed=1
check "$demo_out/turned.html"

# Anamorphic: a 16:9 picture stored 720x576 with pixels 64:45 wide, as on a DVD, is shown
# 1024x576, not squashed into the 4:3 box of its stored size.
ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=720x576:rate=25:duration=2,setsar=64/45" \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$work/wide.mp4"
wide="$work/wide"
run wide.log "$root/examples/snap.lua" "path:$work/wide.mp4" "path:$wide" 0.5 1.5 ||
  { cat "$work/wide.log"; exit 1; }
grep -qx 'pixel_aspect=64:45' "$wide/wide.result" ||
  { echo "the anamorphic video's result file gives no pixel aspect of 64:45"; cat "$wide/wide.result"; failed=1; }
printed_url wide.log "$wide/wide.html" || failed=1
check "$wide/wide.html"

# Names and reasons that HTML and URLs give meaning to.
cases="$work/cases"
mkdir "$cases"
run cases.log "$here/sheet_cases.lua" "path:$root/examples" "path:$cases" \
  "path:$demo_out/turned_0.jpg" 240 320 || { cat "$work/cases.log"; exit 1; }
page=$(sed -n 's/^sheet //p' "$work/cases.log")
[ "$platform" != wine ] || page=${page#Z:}
check "${page//\\//}"
exit $failed
