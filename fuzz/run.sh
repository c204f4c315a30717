#!/usr/bin/env bash
# Builds and runs the ring fuzz target with clang's libFuzzer. Usage: fuzz/run.sh [SECONDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${FUZZ_BUILD_DIR:-$root/build/fuzz}"
mkdir -p "$out/corpus"
clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined \
  -I"$root/src" -I"$root/tools/snapshot" \
  "$root/fuzz/ring_fuzz.cc" "$root/src/ipc/IPCParamWrite.cc" "$root/src/trace/EtwLogger.cc" \
  "$root/src/trace/trace_record.cc" "$root/src/trace/utf16_format.cc" \
  "$root/src/os/posix/lock.cc" "$root/tools/snapshot/ring_client.cc" \
  -lpthread -o "$out/ring_fuzz"
"$out/ring_fuzz" -max_total_time="${1:-60}" -max_len=64 "$out/corpus"
