#!/usr/bin/env bash
# The same request through the whole chain (snaphost, module, ring, snapshot process) on the
# Linux build and in a Windows layout under Wine gives byte-identical stills, for every test
# video and picture (make_videos.sh: each container and codec the process reads), with the
# same result line for each point. Usage: compare_platforms.sh LINUX_BUILD WINDOWS_LAYOUT VIDEOS
# Exits 77 (skipped) when there is no Linux build to compare with.
set -euo pipefail
linux=$1 layout=$2 videos=$3
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [ ! -x "$linux/bin/snaphost" ] || [ ! -x "$linux/bin/Snapshot" ]; then
  echo "no Linux build in $linux to compare with"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
points=(-1 0 0.5 1.3 1.96 2.0 2.04 3.3 4.44 5.9 5.96 100)
failed=0
for path in "$videos"/*.*; do
  file=${path##*/} name=${file%.*}
  [ "$file" != corrupt.mp4 ] || continue
  # A request whose stills are not all written (a cut file) still has its result file.
  "$linux/bin/snaphost" "$root/examples/snap.lua" "$videos/$file" "$work/linux-$file" \
    "${points[@]}" >"$work/linux.log" 2>&1 || true
  [ -f "$work/linux-$file/$name.result" ] || { cat "$work/linux.log"; failed=1; continue; }
  wine "$layout/snaphost.exe" "Z:$root/examples/snap.lua" "Z:$videos/$file" \
    "Z:$work/win32-$file" "${points[@]}" >"$work/win32.log" 2>&1 || true
  [ -f "$work/win32-$file/$name.result" ] || { cat "$work/win32.log"; failed=1; continue; }
  same=0
  for i in "${!points[@]}"; do
    linux_still=$work/linux-$file/${name}_$i.jpg win32_still=$work/win32-$file/${name}_$i.jpg
    # No still on either side (a point past a cut file's data) is the same, where the result
    # lines below agree on why.
    if cmp -s "$linux_still" "$win32_still" || { [ ! -e "$linux_still" ] && [ ! -e "$win32_still" ]; }; then
      same=$((same + 1))
    else
      echo "$file at ${points[$i]} s: the Windows still differs from the Linux one"
    fi
  done
  # Which frame each point got, or why none (a still missing on both sides is no match).
  if ! diff <(grep '^point\.' "$work/linux-$file/$name.result") \
            <(grep '^point\.' "$work/win32-$file/$name.result") >"$work/points.diff"; then
    echo "$file: the result files differ:"; cat "$work/points.diff"; failed=1
  fi
  echo "$file: $same of ${#points[@]} stills byte for byte the same on Windows and Linux"
  [ "$same" -eq "${#points[@]}" ] || failed=1
done
exit $failed
