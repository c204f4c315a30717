#!/usr/bin/env bash
# The ring's bars with real hosts, module and Snapshot processes, on Linux or under Wine (the
# 64-bit layout): no request answered 106 is lost (one answered 105 or 103 is refused, not lost)
#  1. 8 hosts sending 6 requests each at once, 48 for a ring of 30 slots;
#  2. 6 hosts x 6 whose processes each start 2 s late (on Linux; Wine's starts are slow anyway);
#  3. a host killed right after its sixth request was answered (its processes started, not yet
#     at the ring), then at once a new host sending one.
# Prints each case's figures; exits 1 if any request answered 106 was lost.
# usage: ring_bars.sh linux BIN_DIR | ring_bars.sh wine LAYOUT
set -euo pipefail
mode=$1 from=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/quorvane-ring-bars.XXXXXX)
killed=
cleanup() {
  [ -n "$killed" ] && kill -9 "$killed" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cp "$here/burst.lua" "$here/requests.lua" "$work/"
mkdir "$work/live" "$work/late"
if [ "$mode" = linux ]; then
  for l in live late; do cp "$from/snaphost" "$from/Quorvane.so" "$from/VNLuaRuntime.so" "$work/$l/"; done
  cp "$from/Snapshot" "$work/live/"
  printf '#!/bin/sh\nsleep 2\nexec "%s/live/Snapshot"\n' "$work" >"$work/late/Snapshot"
  chmod +x "$work/late/Snapshot"
  export XDG_RUNTIME_DIR=$work/run
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  late=late
  at() { echo "$1"; }
  snaphost() { echo "$work/$1/snaphost"; }
  host() {  # layout args...
    local l=$1
    shift
    "$work/$l/snaphost" "$work/burst.lua" "$@" 2>>"$work/errors.log"
  }
else
  cp "$from/snaphost.exe" "$from/Quorvane.dll" "$from/VNLuaRuntime.dll" "$from/Snapshot.exe" \
    "$work/live/"
  late=live
  at() { echo "Z:$1"; }
  snaphost() { echo "wine $work/$1/snaphost.exe"; }
  host() {
    local l=$1
    shift
    wine "$work/$l/snaphost.exe" "Z:$work/burst.lua" "$@" 2>>"$work/errors.log" | tr -d '\r'
  }
fi
video=$work/video.mp4
ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 \
  -c:v mpeg4 "$video"
lost_total=0

# hosts count layout quiet_ms name: that many hosts at once; sums their figures.
hosts() {
  local n=$1 count=$2 layout=$3 quiet=$4 name=$5 pids=()
  for h in $(seq "$n"); do
    mkdir -p "$work/out-$name-$h"
    host "$layout" "$(at "$video")" "$(at "$work/out-$name-$h")" "$count" "$name$h-" "$quiet" \
      >"$work/$name-$h.out" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || true; done
  local started=0 lost=0 refused=0 other=0
  for h in $(seq "$n"); do
    read -r _ _ _ s _ l _ r _ o _ _ < <(grep '^sent ' "$work/$name-$h.out" || echo "sent 0 started 0 lost 0 refused 0 other 0 busy 0")
    started=$((started + s)) lost=$((lost + l)) refused=$((refused + r)) other=$((other + o))
  done
  echo "$name: $n hosts x $count: sent $((n * count)) started $started lost $lost refused $refused other $other"
  lost_total=$((lost_total + lost))
}

hosts 8 6 live 5000 burst
hosts 6 6 "$late" 8000 late

# A host killed right after its sixth request was answered, then at once a new host.
mkdir -p "$work/out-killed" "$work/out-next"
# Started directly, not through a pipe, so that $! is the host itself.
$(snaphost "$late") "$(at "$work/burst.lua")" "$(at "$video")" "$(at "$work/out-killed")" 6 \
  killed- 0 "$(at "$work/mark")" >"$work/killed.out" 2>>"$work/errors.log" &
killed=$!
for _ in $(seq 3000); do [ -f "$work/mark" ] && break; sleep 0.01; done
kill -9 "$killed" 2>/dev/null || true
wait "$killed" 2>/dev/null || true
killed=
host live "$(at "$video")" "$(at "$work/out-next")" 1 next- 8000 >"$work/next.out"
started=$(tr -d '\r' <"$work/killed.out" | grep -c '^started ' || true)
lost=0
for gcid in $(tr -d '\r' <"$work/killed.out" | sed -n 's/^started //p'); do
  for _ in $(seq 1500); do [ -f "$work/out-killed/${gcid}_0.jpg" ] && break; sleep 0.02; done
  [ -f "$work/out-killed/${gcid}_0.jpg" ] || lost=$((lost + 1))
done
echo "killed host: started $started lost $lost; then $(grep '^sent ' "$work/next.out" || echo 'the new host printed nothing')"
read -r _ _ _ _ _ l _ < <(grep '^sent ' "$work/next.out" || echo "sent 0 started 0 lost 1")
lost_total=$((lost_total + lost + l))

if [ "$lost_total" -ne 0 ]; then
  echo "FAIL: $lost_total started requests lost"
  cat "$work/errors.log"
  exit 1
fi
echo PASS
