#!/usr/bin/env bash
# Started requests that another host's end must not lose, with real hosts, module and
# Snapshot processes:
#  1. a host killed with its process group while its three started requests are unread (its
#     processes never read), then a second host sending 90 requests, six at a time, which laps
#     the ring three times: every one of the second host's started requests gets its still
#     (a third host holds the ring throughout and a first run moves its offsets off 12, as on
#     a machine where hosts come and go);
#  2. (where a pid namespace can be made) a host and its process killed before the process
#     read its block, then another host's process given the very same id: it takes its own
#     host's request, never the dead host's.
# usage: lost_claims_test.sh BIN_DIR [ROUNDS]
set -euo pipefail
bin=$1
rounds=${2:-2}
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d /tmp/quorvane-lost-claims.XXXXXX)
cleanup() {
  [ -n "${group:-}" ] && kill -9 -- "-$group" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# The live layout; one whose Snapshot notes its id, then runs the real one in its place (same id,
# same start); and one whose Snapshot never reads its block (it notes its id and sleeps).
mkdir "$work/live" "$work/noted" "$work/mute"
for layout in live noted mute; do
  cp "$bin/snaphost" "$bin/Quorvane.so" "$bin/VNLuaRuntime.so" "$here/many_requests.lua" \
    "$here/requests.lua" "$here/wait_trigger.lua" "$here/hold_channel.lua" "$work/$layout/"
done
cp "$bin/Snapshot" "$work/live/"
printf '#!/bin/sh\necho $$ >> "%s/noted.pids"\nexec "%s/live/Snapshot"\n' "$work" "$work" \
  >"$work/noted/Snapshot"
chmod +x "$work/noted/Snapshot"
printf '#!/bin/sh\necho $$ >> "%s/mute.pids"\nexec sleep 600\n' "$work" >"$work/mute/Snapshot"
chmod +x "$work/mute/Snapshot"
video=$work/video.mp4
ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 \
  -c:v mpeg4 "$video"
export XDG_RUNTIME_DIR=$work/run
mkdir -m 700 "$XDG_RUNTIME_DIR"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Starts the mute host on its own process group with COUNT requests and kills the group once
# COUNT processes have started, before any could read.
kill_mute_host() {  # count outdir
  rm -f "$work/mute.pids"
  mkdir -p "$2"
  setsid "$work/mute/snaphost" "$work/mute/many_requests.lua" "$video" "$2" "$1" mute 0 \
    >/dev/null 2>&1 &
  group=$!
  for _ in $(seq 500); do
    [ -f "$work/mute.pids" ] && [ "$(wc -l <"$work/mute.pids")" -ge "$1" ] && break
    sleep 0.01
  done
  kill -9 -- "-$group" 2>/dev/null || true
  wait "$group" 2>/dev/null || true
  group=
}

"$work/live/snaphost" "$work/live/hold_channel.lua" "$work/stop-holding" &
holder=$!
mkdir -p "$work/out-first"
"$work/live/snaphost" "$work/live/many_requests.lua" "$video" "$work/out-first" 5 first 0 \
  >/dev/null || fail "the first run"
for round in $(seq "$rounds"); do
  echo "== round $round: a host killed with 3 unread blocks, then 90 requests of another"
  kill_mute_host 3 "$work/out-mute-$round"
  out=$work/out-lap-$round
  mkdir -p "$out"
  result=$("$work/live/snaphost" "$work/live/many_requests.lua" "$video" "$out" 90 "lap$round-" 0) ||
    fail "round $round: $result"
  echo "$result"
done

: >"$work/stop-holding"
wait "$holder" || fail "the holding host"

echo "== a process id handed out again, in a pid namespace of its own"
if ! unshare -pf --mount-proc true 2>/dev/null; then
  echo "SKIP: no pid namespace can be made here (unshare -p refused)"
else
  mkdir -p "$work/out-dead" "$work/out-reuse"
  rm -f "$work/mute.pids" "$work/trigger"
  # Inside: a host holds the ring throughout; the mute host sends one request and its process
  # notes its id; both are killed; the live host takes a warm-up still, then the namespace's
  # next id is set to the dead process's, so the live host's next process gets it.
  rm -f "$work/stop-holding"
  unshare -pf --mount-proc bash -c '
    set -e
    work=$1 video=$2
    "$work/live/snaphost" "$work/live/hold_channel.lua" "$work/stop-holding" &
    holder=$!
    sleep 0.2
    "$work/mute/snaphost" "$work/mute/many_requests.lua" "$video" "$work/out-dead" 1 dead 0 \
      >/dev/null 2>&1 &
    host=$!
    for _ in $(seq 500); do [ -s "$work/mute.pids" ] && break; sleep 0.01; done
    dead=$(cat "$work/mute.pids")
    kill -9 "$dead" "$host"
    wait "$host" 2>/dev/null || true
    "$work/noted/snaphost" "$work/noted/wait_trigger.lua" "$video" "$work/out-reuse" reuse \
      "$work/trigger" >"$work/reuse.out" 2>&1 &
    live=$!
    for _ in $(seq 1000); do [ -f "$work/out-reuse/reuse-warm_0.jpg" ] && break; sleep 0.01; done
    sleep 0.2
    # Builtins only from here, so that no process of ours takes the id first.
    echo $((dead - 1)) >/proc/sys/kernel/ns_last_pid
    : >"$work/trigger"
    wait "$live"
    : >"$work/stop-holding"
    wait "$holder"
    echo "dead process $dead, the live host'"'"'s processes $(echo $(cat "$work/noted.pids"))"
    [ "$(tail -n 1 "$work/noted.pids")" = "$dead" ] || { echo "the id did not come back" >&2; exit 1; }
  ' _ "$work" "$video" || fail "the pid namespace run failed"
  cat "$work/reuse.out"
  grep -q '^result 106$' "$work/reuse.out" || fail "the live host's request did not start"
  grep -q '^still 1$' "$work/reuse.out" || fail "the live host's request was not carried out"
  [ -z "$(ls "$work/out-dead")" ] || fail "the dead host's request was carried out: $(ls "$work/out-dead")"
fi

[ "$failures" -eq 0 ] && echo "PASS" || exit 1
