#!/usr/bin/env bash
# Builds both targets and runs every test: the Linux tests natively, the Windows tests under
# Wine. `scripts/test.sh sanitize` runs the Linux tests again under AddressSanitizer with
# UndefinedBehaviorSanitizer, then under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

linux_tests() {  # build-dir [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  ninja -C "$dir"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

if [ "${1:-}" = sanitize ]; then
  linux_tests build/asan -DQUORVANE_SANITIZE=address,undefined
  # ThreadSanitizer wants the old address-space layout on kernels with many random bits.
  cmake -S . -B build/tsan -G Ninja -DQUORVANE_SANITIZE=thread
  ninja -C build/tsan
  norandom=()
  if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
  "${norandom[@]}" ctest --test-dir build/tsan --output-on-failure -j "$jobs"
  exit 0
fi

linux_tests build/linux

cmake -S . -B build/win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
ninja -C build/win32
export WINEPREFIX="$PWD/build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1 || true
ctest --test-dir build/win32 --output-on-failure
