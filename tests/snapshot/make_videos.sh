#!/usr/bin/env bash
# Makes the Windows tests' videos with the machine's native ffmpeg, once per build directory:
# 6 s of testsrc2 at 320x240, 25 fps, a keyframe every 2 s, in each container and codec the
# Windows snapshot process reads. Usage: make_videos.sh DIR
set -euo pipefail
dir=$1
[ -f "$dir/complete" ] && exit 0
rm -rf "$dir.part"
mkdir -p "$dir.part"
trap 'rm -rf "$dir.part"' EXIT

source="testsrc2=size=320x240:rate=25:duration=6"
encode() {  # file codec-arguments...
  local file=$1; shift
  ffmpeg -nostdin -loglevel error -y -f lavfi -i "$source" -pix_fmt yuv420p -g 50 "$@" \
    "$dir.part/$file"
}
encode h264.mp4 -c:v libx264 -preset veryfast -x264-params keyint=50:scenecut=0
encode h264.ts -c:v libx264 -preset veryfast -x264-params keyint=50:scenecut=0
encode hevc.mkv -c:v libx265 -preset ultrafast -x265-params keyint=50:scenecut=0:log-level=error
encode vp9.webm -c:v libvpx-vp9 -deadline realtime -cpu-used 8
encode vp8.webm -c:v libvpx -deadline realtime -cpu-used 8
encode av1.ivf -c:v libaom-av1 -cpu-used 8 -row-mt 1
encode mpeg4.avi -c:v mpeg4 -q:v 4
encode mpeg2.mpg -c:v mpeg2video -q:v 4 -f mpeg
encode flv1.flv -c:v flv -q:v 4
encode mjpeg.avi -c:v mjpeg -q:v 4 -pix_fmt yuvj420p
head -c 4096 /dev/zero | tr '\0' x >"$dir.part/corrupt.mp4"
touch "$dir.part/complete"
rm -rf "$dir"
mv "$dir.part" "$dir"
