#!/usr/bin/env bash
# In a win32 prefix (32-bit Windows) the 64-bit layout's Snapshot.exe cannot be started: a
# request answers 103 and the host ends, it does not hang. Usage: layout_mismatch.sh LAYOUT VIDEO
set -euo pipefail
layout=$1 video=$2
root="$(cd "$(dirname "$0")/../.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rc=0
timeout 90 wine "$layout/snaphost.exe" "Z:$root/examples/snap.lua" "Z:$video" "Z:$work/out" 1 \
  >"$work/log" 2>&1 || rc=$?
tr -d '\r' <"$work/log"
if ! grep -q '^result 103 ' "$work/log" || [ "$rc" -ne 1 ]; then
  echo "expected result 103 and exit 1, got exit $rc"
  exit 1
fi
