#!/usr/bin/env bash
# Makes the stills benchmark's inputs once into DIR (kept between runs): testsrc2 with noise, so
# they decode like real video, and a fixed GOP (scene cuts off). Usage: make_inputs.sh DIR
set -euo pipefail
dir="$1"
mkdir -p "$dir"

# input NAME SIZE SECONDS ENCODER_ARGS...: one input, written under a temporary name first.
input() {
  local name="$1" size="$2" seconds="$3"
  shift 3
  [ -f "$dir/$name" ] && return 0
  echo "making $name" >&2
  ffmpeg -nostdin -loglevel error -y -f lavfi \
    -i "testsrc2=size=$size:rate=25:duration=$seconds,noise=alls=10:allf=t+u" \
    -pix_fmt yuv420p "$@" "$dir/tmp.$name"
  mv "$dir/tmp.$name" "$dir/$name"
}

x264() { echo -c:v libx264 -preset "$1" -crf 23 -maxrate 8M -bufsize 16M \
  -x264-params "keyint=$2:scenecut=0"; }

# shellcheck disable=SC2046
input h264_1080p_120s.mp4 1920x1080 120 $(x264 medium 250) -movflags +faststart
# shellcheck disable=SC2046
input h264_1080p_gop600.mp4 1920x1080 120 $(x264 veryfast 600) -movflags +faststart
# shellcheck disable=SC2046
input h264_720p_60s.ts 1280x720 60 $(x264 veryfast 250) -f mpegts
# shellcheck disable=SC2046
input h264_2160p_30s.mp4 3840x2160 30 $(x264 veryfast 250) -movflags +faststart
# shellcheck disable=SC2046
input h264_1080p_10min.mp4 1920x1080 600 $(x264 veryfast 250) -movflags +faststart
input vp9_1080p_60s.webm 1920x1080 60 -c:v libvpx-vp9 -deadline realtime -cpu-used 8 \
  -row-mt 1 -b:v 6M -g 250 -f webm
input hevc_1080p_60s.mp4 1920x1080 60 -c:v libx265 -preset ultrafast \
  -x265-params "keyint=250:min-keyint=250:scenecut=0:log-level=error" -crf 26 -tag:v hvc1 \
  -movflags +faststart
# HEVC 10-bit at 2160p, three GOPs of 10 s: pictures so large that memory, not cores, bounds the
# decoders, and frame threads decide the wall time.
input hevc10_2160p_30s.mkv 3840x2160 30 -c:v libx265 -preset ultrafast -pix_fmt yuv420p10le \
  -x265-params "keyint=250:min-keyint=250:scenecut=0:log-level=error" -crf 26
# Broadcast-like MPEG-2 in MPEG-TS, a 1 s GOP with B-frames: about 138 MB, where a scan of the
# whole file for keyframes costs more than one point needs.
input mpeg2_1080p_60s.ts 1920x1080 60 -c:v mpeg2video -b:v 18M -minrate 18M -maxrate 18M \
  -bufsize 9M -g 25 -bf 2 -f mpegts

# The VP9 packets written through a pipe, as a browser's MediaRecorder writes WebM (the muxer
# cannot seek back: no Cues, no Duration), and the same packets remuxed into a file, which gets
# its Cues. Usage: remux NAME SOURCE pipe|file
remux() {
  local name="$1" source="$2" how="$3"
  [ -f "$dir/$name" ] && return 0
  echo "making $name" >&2
  local copy=(ffmpeg -nostdin -loglevel error -y -i "$dir/$source" -map 0:v -c copy -f webm)
  if [ "$how" = pipe ]; then
    "${copy[@]}" pipe:1 >"$dir/tmp.$name"
  else
    "${copy[@]}" "$dir/tmp.$name"
  fi
  mv "$dir/tmp.$name" "$dir/$name"
}
remux vp9_1080p_60s_nocues.webm vp9_1080p_60s.webm pipe
remux vp9_1080p_60s_cues.webm vp9_1080p_60s_nocues.webm file

# What a recorder writing to a pipe leaves (OBS, a browser's MediaRecorder, `ffmpeg ... -f webm -`):
# no Cues, no Duration, and clusters of unknown size, which FFmpeg's muxer (it buffers each
# cluster) does not write, so their size fields are marked unknown afterwards (mark_unknown.py).
# Beside each, the same packets in a file with Cues. Usage: recorded NAME SOURCE FORMAT
recorded() {
  local name="$1" source="$2" format="$3"
  [ -f "$dir/$name" ] && return 0
  echo "making $name" >&2
  ffmpeg -nostdin -loglevel error -y -i "$dir/$source" -map 0:v -c copy -map_metadata -1 \
    -f "$format" pipe:1 | python3 "$(dirname "$0")/mark_unknown.py" >"$dir/tmp.$name"
  mv "$dir/tmp.$name" "$dir/$name"
}
recorded vp9_1080p_60s_recorded.webm vp9_1080p_60s.webm webm
recorded h264_1080p_120s_recorded.mkv h264_1080p_120s.mp4 matroska
if [ ! -f "$dir/h264_1080p_120s_cues.mkv" ]; then
  ffmpeg -nostdin -loglevel error -y -i "$dir/h264_1080p_120s_recorded.mkv" -c copy \
    "$dir/tmp.h264_1080p_120s_cues.mkv"
  mv "$dir/tmp.h264_1080p_120s_cues.mkv" "$dir/h264_1080p_120s_cues.mkv"
fi

# A long GOP: a keyframe every 48 s, as screen and surveillance recorders write.
# shellcheck disable=SC2046
input h264_1080p_10min_gop1200.mp4 1920x1080 600 $(x264 veryfast 1200) -movflags +faststart
