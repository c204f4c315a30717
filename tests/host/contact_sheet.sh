#!/usr/bin/env bash
# The demo's contact sheet in headless Chromium: the page alone (no script, nothing fetched)
# shows every still at its own size where the page places it, the same pixels as the JPEG.
# Usage: contact_sheet.sh BIN_DIR [wine]   (BIN_DIR holds snaphost, or snaphost.exe for wine)
# Exits 77 (skipped) without chromium or ImageMagick.
set -euo pipefail
bin=$1 platform=${2:-linux}
root="$(cd "$(dirname "$0")/../.." && pwd)"
browser=$(command -v chromium || true)
if [ -z "$browser" ] || ! command -v compare >/dev/null; then
  echo "contact_sheet: chromium and ImageMagick are needed (scripts/setup.sh test installs them)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
video=$work/sheet-sample.mp4
ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=320x240:rate=25:duration=4" \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$video"
out=$work/out
if [ "$platform" = wine ]; then
  wine "$bin/snaphost.exe" "Z:$root/examples/demo.lua" "Z:$video" "Z:$out" 4 5 >"$work/demo.log" 2>&1 ||
    { tr -d '\r' <"$work/demo.log"; exit 1; }
else
  "$bin/snaphost" "$root/examples/demo.lua" "$video" "$out" 4 5 >"$work/demo.log" 2>&1 ||
    { cat "$work/demo.log"; exit 1; }
fi
page=$out/index.html
tr -d '\r' <"$work/demo.log" | grep -q "^Contact sheet: .*index.html$" ||
  { echo "the demo did not print the sheet's path"; cat "$work/demo.log"; exit 1; }

failed=0
if grep -qi '<script\|src="http\|href=' "$page"; then
  echo "the page has a script or fetches something"
  failed=1
fi
# width height name left top, one line per still.
sed -n 's/^<img src="data:image\/jpeg;base64,[^"]*" width="\([0-9]*\)" height="\([0-9]*\)" alt="\([^"]*\)" style="left:\([0-9]*\)px;top:\([0-9]*\)px">$/\1 \2 \3 \4 \5/p' \
  "$page" >"$work/stills"
[ "$(wc -l <"$work/stills")" -eq 5 ] || { echo "5 stills expected in the page:"; cat "$work/stills"; exit 1; }
read -r _ _ _ _ last_top < <(tail -n 1 "$work/stills")
sandbox=()
[ "$(id -u)" -ne 0 ] || sandbox=(--no-sandbox)
HOME=$work XDG_CONFIG_HOME=$work XDG_CACHE_HOME=$work timeout 120 "$browser" --headless \
  --disable-gpu --no-first-run --disable-background-networking --disable-component-update \
  --disable-sync "${sandbox[@]}" --user-data-dir="$work/profile" --force-device-scale-factor=1 \
  --hide-scrollbars --window-size=400,$((last_top + 300)) --screenshot="$work/shot.png" \
  "file://$page" >"$work/browser.log" 2>&1 || { cat "$work/browser.log"; exit 1; }

while read -r w h name left top; do
  # Where the page puts it, at its size: the JPEG's pixels, as ImageMagick decodes them.
  convert "$work/shot.png" -crop "${w}x${h}+${left}+${top}" +repage "$work/crop.png"
  rmse=$(compare -metric RMSE "$work/crop.png" "$out/$name" null: 2>&1 | sed 's/.*(\(.*\)).*/\1/' || true)
  if awk -v e="$rmse" 'BEGIN { exit !(e + 0 < 0.02 && e != "") }'; then
    echo "$name: shown at ${w}x${h}+${left}+${top} (RMSE $rmse)"
  else
    echo "$name: not shown at ${w}x${h}+${left}+${top} (RMSE $rmse)"
    failed=1
  fi
  read -r jw jh < <(identify -format '%w %h\n' "$out/$name")
  [ "$jw $jh" = "$w $h" ] || { echo "$name is ${jw}x$jh, the page says ${w}x$h"; failed=1; }
done <"$work/stills"
exit $failed
