#!/bin/sh
# Runs a Windows test binary under Wine with its output going through a file: Wine can leave a
# headless console host behind that holds the output of the processes it served, and with
# ctest's pipe as that output ctest would wait for it until the time-out.
log=$(mktemp)
wine "$@" >"$log" 2>&1
rc=$?
cat "$log"
rm -f "$log"
exit $rc
