#!/usr/bin/env bash
# The Windows build's trace records against the Linux build's: the Linux host runs
# six_requests.lua under a real snaptrace that saves every record, then the Windows test
# (etw_records_test, under Wine) runs the same requests with recorders in place of the trace
# calls and compares. Usage: records_match_linux.sh LINUX_BUILD WINDOWS_TEST
# Exits 77 (skipped) when there is no Linux build to compare with.
set -euo pipefail
linux=$1 windows_test=$2
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
if [ ! -x "$linux/bin/snaphost" ] || [ ! -x "$linux/bin/snaptrace" ]; then
  echo "no Linux build in $linux to compare with"
  exit 77
fi
work=$(mktemp -d)
trace=
cleanup() {
  [ -z "$trace" ] || kill "$trace" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$linux/bin/snaptrace" --level 5 --save "$work/linux.qvt" >"$work/trace.out" 2>"$work/trace.err" &
trace=$!
"$linux/bin/snaphost" "$here/six_requests.lua" "$work/go" >"$work/host.out" 2>&1 &
host=$!
# The script waits for the go file until the controller has enabled its provider.
for _ in $(seq 1000); do
  grep -q "Tracing enabled for Level 5" "$work/host.out" && break
  sleep 0.01
done
touch "$work/go"
wait "$host" || { cat "$work/host.out"; exit 1; }
# Every record is in the file once snaptrace has seen the provider's end (its records come
# first on the connection).
for _ in $(seq 1000); do
  grep -q "provider $host ended" "$work/trace.err" && break
  sleep 0.01
done
grep -q "provider $host ended" "$work/trace.err" || { cat "$work/trace.err"; exit 1; }
kill -TERM "$trace"
wait "$trace" || { cat "$work/trace.err"; exit 1; }
trace=
sh "$root/cmake/wine-run.sh" "$windows_test" --linux-records="$work/linux.qvt"
