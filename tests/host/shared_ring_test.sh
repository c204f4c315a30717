#!/usr/bin/env bash
# The session's ring between real hosts, the module and the Snapshot process: other hosts
# starting during a run, the ring removed under a running host, and (run as root) a second
# user with hosts of its own.
# usage: shared_ring_test.sh BIN_DIR
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
ring=SnapShotShareMemC9DD152E37AA4CE3A43113093051C028
event='SnapShotEvent6B2D6221B3DE423E9526AB09632E95B2}'
other_uid=65534

work=$(mktemp -d /tmp/quorvane-shared-ring.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# Everything a second user runs or reads lives here, readable by all.
chmod 755 "$work"
cp "$bin/snaphost" "$bin/Quorvane.so" "$bin/VNLuaRuntime.so" "$bin/Snapshot" \
  "$here/many_requests.lua" "$here/requests.lua" "$here/open_channel.lua" "$work/"
video=$work/video.mp4
ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 \
  -c:v mpeg4 "$video"
chmod 644 "$video"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A private runtime directory for the given user: mode 0700, owned by them.
runtime_dir() {  # name uid
  mkdir -m 700 "$work/$1"
  chown "$2" "$work/$1"
  echo "$work/$1"
}

# Runs many_requests.lua as the current user; the remaining arguments go to it.
requests() {  # outdir count prefix pause-ms
  mkdir -p "$1"
  "$work/snaphost" "$work/many_requests.lua" "$video" "$@"
}

# This user's hosts use runtime directories of this test alone, never the user's own objects.
echo "== 40 host starts during a 200-request run"
export XDG_RUNTIME_DIR
XDG_RUNTIME_DIR=$(runtime_dir run-churn "$(id -u)")
(
  for _ in $(seq 40); do
    "$work/snaphost" "$work/open_channel.lua" || echo "open_channel failed" >&2
    sleep 0.03
  done
) &
churn=$!
pids+=("$churn")
requests "$work/out-churn" 200 churn 10 || fail "requests lost while other hosts started"
wait "$churn"

echo "== the ring and its event removed under a running host (one request in flight), three times"
XDG_RUNTIME_DIR=$(runtime_dir run-removed "$(id -u)")
(
  for _ in 1 2 3; do
    sleep 0.4
    # Where the objects live, and where they lived before they had a place of their own.
    rm -f "$XDG_RUNTIME_DIR/$ring" "$XDG_RUNTIME_DIR/$event" "/dev/shm/$ring" "/dev/shm/$event"
  done
) &
remover=$!
pids+=("$remover")
result=$(requests "$work/out-removed" 30 removed 20 one) || true
wait "$remover"
echo "$result"
lost=$(echo "$result" | sed -n 's/.* lost \([0-9]*\) other \([0-9]*\) busy.*/\1 \2/p')
# At most the request in flight at each removal.
if [ -z "$lost" ] || [ "${lost% *}" -gt 3 ] || [ "${lost#* }" -ne 0 ]; then
  fail "removing the ring lost more than the requests in flight: $result"
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped the second user: needs root to act as one"
  [ $failures -eq 0 ]
  exit
fi

as_other() { setpriv --reuid=$other_uid --regid=$other_uid --clear-groups "$@"; }
other_out() { mkdir -p "$1" && chown $other_uid "$1"; }

echo "== two users, each with a host, at the same time (no runtime directory)"
other_out "$work/out-other"
as_other env -u XDG_RUNTIME_DIR "$work/snaphost" "$work/many_requests.lua" "$video" \
  "$work/out-other" 20 other 20 &
other_host=$!
pids+=("$other_host")
mkdir -p "$work/out-root"
env -u XDG_RUNTIME_DIR "$work/snaphost" "$work/many_requests.lua" "$video" \
  "$work/out-root" 20 root 20 || fail "the first user lost requests beside the second"
wait "$other_host" || fail "the second user lost requests beside the first"

echo "== with runtime directories, whatever the other user makes anywhere locks nobody out"
# The other user squats every name it can reach: the names as they are and with either uid, in
# /dev/shm and /tmp. (Bare names were where objects lived before they had a place per user.)
rm -f "/dev/shm/$ring" "/dev/shm/$event"
names=("$ring" "$event" "$ring-0" "$event-0" "$ring-$other_uid" "$event-$other_uid")
for name in "${names[@]}"; do
  as_other sh -c 'touch "$1" && chmod 644 "$1"' sh "/dev/shm/$name" 2>/dev/null || true
  as_other mkdir "/tmp/$name" 2>/dev/null || true
done
own_xdg=$(runtime_dir run-root 0)
other_xdg=$(runtime_dir run-other $other_uid)
other_out "$work/out-other-xdg"
as_other env XDG_RUNTIME_DIR="$other_xdg" "$work/snaphost" "$work/many_requests.lua" "$video" \
  "$work/out-other-xdg" 20 otherxdg 20 &
other_host=$!
pids+=("$other_host")
XDG_RUNTIME_DIR=$own_xdg requests "$work/out-root-xdg" 20 rootxdg 20 ||
  fail "the first user was locked out by the second one's objects"
wait "$other_host" || fail "the second user was locked out"
for name in "${names[@]}"; do
  [ "$(stat -c %u "/dev/shm/$name" 2>/dev/null)" = $other_uid ] && rm -f "/dev/shm/$name"
  [ "$(stat -c %u "/tmp/$name" 2>/dev/null)" = $other_uid ] && rmdir "/tmp/$name"
done

[ $failures -eq 0 ]
