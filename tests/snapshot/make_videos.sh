#!/usr/bin/env bash
# Makes the Windows tests' videos with the machine's native ffmpeg, once per build directory
# and version of this script: 6 s of testsrc2 at 320x240, 25 fps, a keyframe every 2 s, in each
# container and codec the snapshot process reads that ffmpeg can write, and single pictures;
# the real sample files of CORPUS (corpus/SOURCES.md; what ffmpeg cannot write), where there,
# are copied beside them.
# Usage: make_videos.sh DIR [CORPUS]
set -euo pipefail
dir=$1
corpus=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
samples() { if [ -n "$corpus" ] && [ -d "$corpus" ]; then find "$corpus" -maxdepth 1 -type f -name '*.*'; fi; }
version=$({ cat "$0"; samples | sort | xargs -r cat; } | sha256sum | cut -c1-16)
[ "$(cat "$dir/complete" 2>/dev/null)" = "$version" ] && exit 0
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
# A desktop's other containers and codecs.
encode wmv2.wmv -c:v wmv2 -q:v 4
encode wmv1.asf -c:v wmv1 -q:v 4
encode msmpeg4v3.avi -c:v msmpeg4 -q:v 4
encode msmpeg4v2.asf -c:v msmpeg4v2 -q:v 4
encode mpeg2.wtv -c:v mpeg2video -q:v 4
encode mpeg2.mxf -c:v mpeg2video -q:v 4
encode h263.nut -c:v h263 -s 352x288 -q:v 4
encode rv20.rm -c:v rv20 -q:v 4
encode theora.ogv -c:v libtheora -q:v 6
encode ffv1.mkv -c:v ffv1
encode y4m.y4m -f yuv4mpegpipe
encode rawvideo.avi -c:v rawvideo
encode prores.mov -c:v prores -profile:v 0 -pix_fmt yuv422p10le
encode dnxhd.mov -c:v dnxhd -profile:v dnxhr_lb -pix_fmt yuv422p
encode qtrle.mov -c:v qtrle -pix_fmt rgb24
encode png.mov -c:v png -pix_fmt rgb24
encode cinepak.avi -c:v cinepak -pix_fmt rgb24
encode msvideo1.avi -c:v msvideo1 -pix_fmt rgb555le
encode bmp.avi -c:v bmp -pix_fmt bgr24
encode gif.gif -c:v gif -pix_fmt rgb8
encode apng.apng -c:v apng -pix_fmt rgb24 -plays 0
encode dvvideo.dv -s 720x576 -c:v dvvideo -pix_fmt yuv420p
encode dvvideo.avi -s 720x576 -c:v dvvideo -pix_fmt yuv420p
# FLC (ffmpeg writes no FLIC): its gray frames, whole, by a script of ours.
encode flic.raw -f rawvideo -pix_fmt gray
python3 "$here/make_flic.py" "$dir.part/flic.raw" 320 240 "$dir.part/flic.flc"
rm "$dir.part/flic.raw"
# Single pictures, each a video of one frame.
picture() {  # file codec-arguments...
  local file=$1; shift
  ffmpeg -nostdin -loglevel error -y -f lavfi -i "$source" -frames:v 1 "$@" "$dir.part/$file"
}
picture photo.jpg -q:v 3 -pix_fmt yuvj420p
picture picture.png
picture picture.bmp
picture picture.webp -c:v libwebp
picture picture.tiff
samples | xargs -r cp -t "$dir.part/"
head -c 4096 /dev/zero | tr '\0' x >"$dir.part/corrupt.mp4"
echo "$version" >"$dir.part/complete"
rm -rf "$dir"
mv "$dir.part" "$dir"
