#!/usr/bin/env bash
# How long snaphost takes from start to exit for scripts that end with the monitor thread running
# (with Stop, without it, with a task still running), side by side with a script that never
# touches the component. Each script sleeps 50 ms at its end so that the monitor thread
# is inside a CPU sample when it ends. Linux, and Windows under Wine when that build is there.
# Times each whole process with farm-bench. Run by hand from the repository, after
# scripts/test.sh:
#   bench/host/exit_time.sh [RUNS]
# It uses the session's ring like any host; beside other hosts, run it in a private namespace
# (the isolated function of scripts/test.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-20}
here=$PWD/bench/host
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/blocked.mp4"  # no writer: the snapshot process waits in its open

command -v farm-bench >/dev/null || { echo "exit_time.sh: needs farm-bench" >&2; exit 2; }

time_it() {  # command...
  farm-bench -n "$runs" -- "$@" 2>&1 | grep -E 'wall|exit'
}

each_script() {  # launcher...
  for script in none stop no_stop; do
    echo "-- exit_$script.lua"
    time_it "$@" "$here/exit_$script.lua"
  done
  echo "-- exit_running.lua"
  time_it "$@" "$here/exit_running.lua" "$work/blocked.mp4" "$work"
}

echo "== Linux"
each_script build/linux/bin/snaphost
if [ -x build/win32/bin/snaphost.exe ] && command -v wine >/dev/null; then
  export WINEPREFIX="$PWD/build/wine-win64" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  sh cmake/wine-prefix.sh win64 "$WINEPREFIX"
  wineserver -p  # one server for every run: its start-up is not what is measured
  echo "== Windows under Wine"
  each_script wine build/win32/bin/snaphost.exe
  wineserver -k
fi
