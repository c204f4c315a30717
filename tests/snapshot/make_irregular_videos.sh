#!/usr/bin/env bash
# Makes clean but irregular videos from a numbered source (each decodes from its start with no
# error): VFR, jitter, frozen screen recordings, pulldown timing, a timestamp hole, open GOPs with
# B-pyramids, intra refresh, PES lengths that disagree, HLS discontinuities. Usage: make_irregular_videos.sh SOURCE DIR
set -euo pipefail
src=$1 dir=$2
mkdir -p "$dir"
x264="-c:v libx264 -preset veryfast -pix_fmt yuv420p"
gop="keyint=50:scenecut=0"
make() {  # file ffmpeg-options...
  local file=$1; shift
  ffmpeg -nostdin -loglevel error -y -i "$src" -an "$@" "$dir/$file"
}
# 2 of every 10 frames dropped, the others keeping their times.
make vfr.ts -vf "select='lt(mod(n\,10)\,8)'" -fps_mode passthrough $x264 -x264-params $gop
# Capture jitter of up to 0.35 frame either way.
make jitter.ts -vf "setpts='(N+0.35*sin(N*1.7))/25/TB'" -fps_mode passthrough $x264 -x264-params $gop
# A screen recording: 2 s frozen, duplicates removed.
make screen.mp4 -vf "split[a][b];[a][b]freezeframes=first=40:last=90:replace=40,mpdecimate" -fps_mode vfr $x264 -x264-params $gop
# 3:2 pulldown timing: frames of 3 and 2 fields at 29.97 (4,505 and 3,003 ticks of 90 kHz),
# by retiming the packets of a constant-rate stream (no B-frames: each packet shows at its dts).
ffmpeg -nostdin -loglevel error -y -i "$src" -an -r 30000/1001 -c:v mpeg2video -q:v 4 -g 15 \
  "$dir/pulldown-cfr.ts"
for kind in ts vob; do
  ffmpeg -nostdin -loglevel error -y -i "$dir/pulldown-cfr.ts" -c copy \
    -bsf:v "setts=ts=STARTPTS+floor(N/2)*7508+mod(N\,2)*4505" -f "${kind/ts/mpegts}" "$dir/pulldown.$kind"
done
rm "$dir/pulldown-cfr.ts"
# A 0.48 s hole in the timestamps from frame 100 on, nothing missing.
make hole.ts -vf "setpts='(N+12*gte(N\,100))/25/TB'" -fps_mode passthrough $x264 -x264-params $gop
# Open GOPs with a B-pyramid.
for kind in ts mp4 mkv; do
  make open-gop.$kind $x264 -x264-params $gop:open-gop=1:bframes=4:b-pyramid=normal
done
# Intra refresh: no keyframe after the first.
for kind in ts mp4; do
  make refresh.$kind $x264 -x264-params $gop:intra-refresh=1
done
# A DVB capture's PES packets: each carries a byte more than its PES_packet_length says (FFmpeg
# logs "PES packet size mismatch" and flags them corrupt; nothing is missing).
make pes-lengths.ts $x264 -x264-params $gop -omit_video_pes_length 0 -f mpegts
python3 - "$dir/pes-lengths.ts" <<'PY'
import sys
ts = bytearray(open(sys.argv[1], "rb").read())
for at in range(0, len(ts), 188):
    if ts[at + 1] & 0x40 == 0:  # no PES starts here
        continue
    pes = at + 4 + (1 + ts[at + 4] if ts[at + 3] & 0x20 else 0)
    length = ts[pes + 4] << 8 | ts[pes + 5]
    if ts[pes:pes + 4] == b"\x00\x00\x01\xe0" and length > 0:
        ts[pes + 4:pes + 6] = (length - 1).to_bytes(2, "big")
open(sys.argv[1], "wb").write(ts)
PY
# HLS whose segments each restart their timestamps, marked #EXT-X-DISCONTINUITY.
{
  printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3\n#EXT-X-MEDIA-SEQUENCE:0\n'
  for i in 0 1 2; do
    ffmpeg -nostdin -loglevel error -y -ss $((i * 8 / 3)) -t 2.64 -i "$src" -an $x264 \
      -x264-params $gop -f mpegts "$dir/segment$i.ts"
    [ "$i" -eq 0 ] || printf '#EXT-X-DISCONTINUITY\n'
    printf '#EXTINF:2.64,\nsegment%d.ts\n' "$i"
  done
  printf '#EXT-X-ENDLIST\n'
} >"$dir/discontinuity.m3u8"
