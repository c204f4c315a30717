#!/usr/bin/env bash
# Builds both targets and runs every test: the Linux tests natively, the Windows tests under
# Wine. `scripts/test.sh sanitize` runs the Linux tests again under AddressSanitizer with
# UndefinedBehaviorSanitizer, then under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
jobs=$(nproc)

# The tests use the session's fixed object names (ring, event, trace session). Each run gets
# its own: a private mount namespace with fresh /dev/shm and /tmp, and no XDG_RUNTIME_DIR, so a
# host, a demo or a second checkout running beside it is never seen. A checkout under /tmp (and
# its build trees) is bound into the fresh /tmp at its own path, held meanwhile in the fresh
# /dev/shm. A user other than root gets the namespace through a user namespace in which it is
# root just long enough to mount, then runs the tests as itself again, without capabilities (a
# nested namespace that maps its root back to the user). Where namespaces are not to be had,
# the run is as before (ctest's resource locks still serialise it internally).
isolated() {
  local mounts='mount -t tmpfs -o mode=1777 tmpfs /dev/shm &&
    case "$0/" in
      /tmp/?*) mkdir /dev/shm/checkout && mount --bind "$0" /dev/shm/checkout &&
               mount -t tmpfs -o mode=1777 tmpfs /tmp && mkdir -p "$0" &&
               mount --bind /dev/shm/checkout "$0" && umount /dev/shm/checkout &&
               rmdir /dev/shm/checkout ;;
      *) mount -t tmpfs -o mode=1777 tmpfs /tmp ;;
    esac'
  local root
  root=$(pwd -P)
  if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
    env -u XDG_RUNTIME_DIR unshare --mount --propagation private \
      sh -c "$mounts && exec \"\$@\"" "$root" "$@"
  elif unshare --map-root-user --mount true 2>/dev/null &&
    unshare --map-root-user unshare --map-user="$(id -u)" --map-group="$(id -g)" true 2>/dev/null; then
    env -u XDG_RUNTIME_DIR unshare --map-root-user --mount --propagation private \
      sh -c "$mounts && exec unshare --map-user=$(id -u) --map-group=$(id -g) \"\$@\"" "$root" "$@"
  else
    echo "test.sh: no private namespace here; the tests share this machine's objects" >&2
    "$@"
  fi
}

linux_tests() {  # build-dir [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DQUORVANE_TESTS=ON "$@"
  ninja -C "$dir"
  isolated ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

if [ "${1:-}" = sanitize ]; then
  linux_tests build/asan -DQUORVANE_SANITIZE=address,undefined
  # ThreadSanitizer wants the old address-space layout on kernels with many random bits.
  cmake -S . -B build/tsan -G Ninja -DQUORVANE_TESTS=ON -DQUORVANE_SANITIZE=thread
  ninja -C build/tsan
  norandom=()
  if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
  TSAN_OPTIONS="suppressions=$PWD/tests/tsan_ffmpeg.supp ${TSAN_OPTIONS:-}" \
    isolated "${norandom[@]}" ctest --test-dir build/tsan --output-on-failure -j "$jobs"
  exit 0
fi

# The demo may have configured build/linux without the tests and benchmarks.
linux_tests build/linux -DQUORVANE_BENCH=ON

# The 32-bit tree builds the x86-64 Snapshot.exe too, and both Windows layouts.
cmake -S . -B build/win32 -G Ninja -DQUORVANE_TESTS=ON -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
ninja -C build/win32
# The tests run in a win64 prefix, as on 64-bit Windows; the 32-bit layout's in a win32 one.
export WINEPREFIX="$PWD/build/wine-win64" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Made inside a namespace as well, so its wine server is gone before the tests start theirs.
isolated sh cmake/wine-prefix.sh win64 "$WINEPREFIX"
isolated ctest --test-dir build/win32 --output-on-failure
