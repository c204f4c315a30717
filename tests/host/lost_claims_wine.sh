#!/usr/bin/env bash
# The first case of lost_claims_test.sh under Wine, on the 64-bit layout: a host killed with
# its process group while its three started requests are unread (its Snapshot.exe never
# reads), then a second host sending 90 requests, six at a time; a third host holds the ring
# throughout and a first run moves its offsets off 12. Every one of the second host's started
# requests gets its still.
# (Wine does not end a killed host's children: the mute processes live on, their blocks named
# for running processes, until the test removes the file they note their ids in. Their blocks
# are wanted, so they hold their slots: once the second host's sends come round to them, each
# fails with 105, which loses nothing.)
# usage: lost_claims_wine.sh LAYOUT MUTE_EXE [ROUNDS]
set -euo pipefail
layout=$1 mute=$2 rounds=${3:-1}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/quorvane-lost-claims-wine.XXXXXX)
cleanup() {
  [ -n "${group:-}" ] && kill -9 -- "-$group" 2>/dev/null || true
  : >"$work/stop-holding"
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/live" "$work/mute"
for l in live mute; do
  cp "$layout/snaphost.exe" "$layout/Quorvane.dll" "$layout/VNLuaRuntime.dll" "$work/$l/"
done
cp "$layout/Snapshot.exe" "$work/live/"
cp "$mute" "$work/mute/Snapshot.exe"
cp "$here/many_requests.lua" "$here/requests.lua" "$here/hold_channel.lua" "$work/"
video=$work/video.mp4
ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 \
  -c:v mpeg4 "$video"
export MUTE_PIDS="Z:$work/mute.pids"
# Wine's own processes, started by whichever wine needs them first, keep that one's standard
# error for their lives: every wine here writes it to a file, so the test's output can end.
run() {  # layout script args...
  local l=$1 s=$2
  shift 2
  wine "$work/$l/snaphost.exe" "Z:$work/$s" "$@" 2>>"$work/wine.log" | tr -d '\r'
}

failures=0
run live hold_channel.lua "Z:$work/stop-holding" >/dev/null &
holder=$!
mkdir "$work/out-first"
run live many_requests.lua "Z:$video" "Z:$work/out-first" 5 first 0 >/dev/null ||
  { echo "FAIL: the first run"; failures=1; }
for round in $(seq "$rounds"); do
  rm -f "$work/mute.pids"  # which ends the last round's mute processes
  mkdir "$work/out-mute-$round" "$work/out-lap-$round"
  setsid wine "$work/mute/snaphost.exe" "Z:$work/many_requests.lua" "Z:$video" \
    "Z:$work/out-mute-$round" 3 mute 0 >/dev/null 2>&1 &
  group=$!
  for _ in $(seq 1500); do
    [ -f "$work/mute.pids" ] && [ "$(wc -l <"$work/mute.pids")" -ge 3 ] && break
    sleep 0.02
  done
  kill -9 -- "-$group" 2>/dev/null || true
  wait "$group" 2>/dev/null || true
  group=
  # Now and then Wine's CreateProcess fails under this load: that request is told 103 and
  # nothing of it is started, so nothing can be lost; nor is one told 105 (a slot the mute
  # processes' live blocks hold). Every other result but 106 fails.
  result=$(run live many_requests.lua "Z:$video" "Z:$work/out-lap-$round" 90 "lap$round-" 0) ||
    true
  echo "round $round: $result"
  if ! grep -q "^sent 90 started [0-9]* lost 0 " <<<"$result" ||
    tr -d '\r' <"$work/wine.log" | grep "^lap$round-[0-9]*: " | grep -qvE ": 10[35]$"; then
    echo "FAIL: round $round"
    failures=1
  fi
done
: >"$work/stop-holding"
wait "$holder" || { echo "FAIL: the holding host"; failures=1; }
[ "$failures" -eq 0 ] && echo "PASS" && exit 0
cat "$work/wine.log"
exit 1
