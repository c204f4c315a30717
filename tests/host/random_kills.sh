#!/usr/bin/env bash
# Requests with random kills, on Linux (a measurement, run by hand): four hosts send requests
# without pause (a new host takes the place of each one that ends), while every quarter second
# a random host is killed (its processes live on), or a random snapshot process is killed, or
# neither, until TOTAL requests were answered
# 106. Then every started request must have its still, but for at most as many as processes
# were killed. Prints the figures; exits 1 otherwise.
# usage: random_kills.sh BIN_DIR [TOTAL]
set -euo pipefail
bin=$1 total=${2:-1000}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/quorvane-random-kills.XXXXXX)
declare -A hosts=()
cleanup() {
  for p in "${hosts[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/live" "$work/noted" "$work/out"
cp "$here/burst.lua" "$here/requests.lua" "$work/"
cp "$bin/snaphost" "$bin/Quorvane.so" "$bin/VNLuaRuntime.so" "$work/noted/"
cp "$bin/Snapshot" "$work/live/"
printf '#!/bin/sh\necho $$ >> "%s/pids"\nexec "%s/live/Snapshot"\n' "$work" "$work" \
  >"$work/noted/Snapshot"
chmod +x "$work/noted/Snapshot"
export XDG_RUNTIME_DIR=$work/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
video=$work/video.mp4
ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 \
  -c:v mpeg4 "$video"
: >"$work/pids"
round=0 host_kills=0 process_kills=0
start() {  # slot
  round=$((round + 1))
  "$work/noted/snaphost" "$work/burst.lua" "$video" "$work/out" 40 "h$1r$round-" 100 \
    >"$work/h$1r$round.out" 2>>"$work/errors.log" &
  hosts[$1]=$!
}
started() { cat "$work"/h*.out 2>/dev/null | grep -c '^started ' || true; }
for slot in 1 2 3 4; do start "$slot"; done
while [ "$(started)" -lt "$total" ]; do
  sleep 0.25
  for slot in 1 2 3 4; do kill -0 "${hosts[$slot]}" 2>/dev/null || start "$slot"; done
  case $((RANDOM % 3)) in
    0)
      slot=$((RANDOM % 4 + 1))
      kill -9 "${hosts[$slot]}" 2>/dev/null && host_kills=$((host_kills + 1))
      wait "${hosts[$slot]}" 2>/dev/null || true
      start "$slot"
      ;;
    1)
      mapfile -t live < <(while read -r p; do kill -0 "$p" 2>/dev/null && echo "$p"; done <"$work/pids")
      if [ "${#live[@]}" -gt 0 ]; then
        kill -9 "${live[$((RANDOM % ${#live[@]}))]}" 2>/dev/null && process_kills=$((process_kills + 1))
      fi
      ;;
  esac
done
for p in "${hosts[@]}"; do kill -9 "$p" 2>/dev/null || true; done
hosts=()
# The processes of killed hosts finish alone: wait until no still has come for 10 s.
gcids=$(cat "$work"/h*.out | sed -n 's/^started //p')
missing() { local n=0; for g in $gcids; do [ -f "$work/out/${g}_0.jpg" ] || n=$((n + 1)); done; echo "$n"; }
last=$(missing) quiet=0
while [ "$quiet" -lt 10 ] && [ "$last" -gt 0 ]; do
  sleep 1
  now=$(missing)
  if [ "$now" -lt "$last" ]; then quiet=0; else quiet=$((quiet + 1)); fi
  last=$now
done
n=$(wc -w <<<"$gcids")
echo "started $n, hosts killed $host_kills, processes killed $process_kills, without a still $last"
[ "$last" -le "$process_kills" ] && echo PASS && exit 0
echo "FAIL: more requests without a still than processes killed"
exit 1
