#!/usr/bin/env bash
# Cross-builds the libraries the Windows Snapshot.exe decodes with (dav1d, libjpeg-turbo,
# FFmpeg; static, x86 assembly on) for one architecture, i686 or x86_64, from Debian's source
# packages into a per-user cache outside the build tree, so that fresh clones and new build
# directories reuse it. The cache key covers the source versions, this script and the
# components the list of what the snapshot process reads names (tools/snapshot/formats.txt), so
# a Debian update or a change to either builds a new prefix once; each architecture has its own
# prefix.
#
#   windows-deps.sh ARCH           build the prefix unless it is complete already
#   windows-deps.sh ARCH --prefix  print the prefix; fail if it is not complete
#   windows-deps.sh ARCH --check   succeed only if the prefix is complete
set -euo pipefail

usage() { echo "usage: windows-deps.sh i686|x86_64 [--prefix|--check]" >&2; exit 2; }
arch=${1:-}
# The host triple and what each build system calls the processor.
case "$arch" in
  i686) meson_cpu_family=x86 jpeg_processor=x86 ffmpeg_arch=(--arch=x86 --cpu=i686) ;;
  x86_64) meson_cpu_family=x86_64 jpeg_processor=AMD64 ffmpeg_arch=(--arch=x86_64) ;;
  *) usage ;;
esac
host=$arch-w64-mingw32
shift
sources=(dav1d libjpeg-turbo ffmpeg)

# The version `apt-get source` would fetch: the highest one the configured sources offer.
source_version() {
  apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n 1
}

formats_list="$(dirname "${BASH_SOURCE[0]}")/../tools/snapshot/formats.txt"
# The configure names of one kind of component in the list, comma-separated.
listed() {
  awk -v kind="$1" '$1 == kind && $2 != "-" { printf "%s%s", n++ ? "," : "", $2 }' "$formats_list"
}

declare -A version
# The list's components, not its words: a reason reworded builds nothing.
key_text=$({ cat "${BASH_SOURCE[0]}"; listed demuxer; listed refused; listed parser; listed decoder; } |
  sha256sum | cut -d' ' -f1)
for s in "${sources[@]}"; do
  version[$s]=$(source_version "$s")
  if [ -z "${version[$s]}" ]; then
    echo "windows-deps: no source package $s in the configured sources (deb-src entries?)" >&2
    exit 1
  fi
  key_text+=" $s=${version[$s]}"
done
key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)
cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/quorvane"
prefix="$cache_root/windows-$arch-$key"
marker="$prefix/.complete"

case "${1:-}" in
  --prefix)
    if [ -f "$marker" ]; then echo "$prefix"; exit 0; fi
    echo "windows-deps: $prefix is not built; run scripts/setup.sh windows" >&2
    exit 1 ;;
  --check) [ -f "$marker" ]; exit ;;
  '') ;;
  *) usage ;;
esac

mkdir -p "$cache_root"
# One build at a time per prefix: a second setup (another checkout) waits for the first.
exec 9>"$prefix.lock"
if ! flock -n 9; then
  echo "windows-deps: waiting for another build of $prefix"
  flock 9
fi
if [ -f "$marker" ]; then
  echo "windows-deps: up to date in $prefix"
  exit 0
fi

jobs=$(nproc)
started=$SECONDS
work=$(mktemp -d)
# A build that stops half-way leaves neither its sources nor a prefix without a marker.
cleanup() {
  rm -rf "$work"
  [ -f "$marker" ] || rm -rf "$prefix"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf 'windows-deps: [%3ds] %s\n' $((SECONDS - started)) "$*"; }
# A step's own output goes to a log, shown only when the step fails; a line every 8 s (on
# stderr: fetch's output is its result) says it is still going.
quiet() {
  local log=$work/step.log last=$SECONDS
  "$@" >"$log" 2>&1 &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    if [ $((SECONDS - last)) -ge 8 ]; then
      last=$SECONDS
      step "  ... $(basename "$1") still running" >&2
    fi
  done
  if ! wait "$pid"; then
    tail -n 40 "$log" >&2
    echo "windows-deps: failed: $*" >&2
    return 1
  fi
}

fetch() {  # source-package -> prints the unpacked directory
  local dir=$work/src-$1 download=$work/download-$1
  mkdir "$download"
  # As root, apt downloads as its unprivileged _apt user: into a folder that user can write.
  if [ "$(id -u)" -eq 0 ] && id -u _apt >/dev/null 2>&1; then
    chmod 755 "$work"
    chown _apt "$download"
  fi
  (cd "$download" && quiet apt-get source -q --download-only "$1=${version[$1]}" &&
     quiet dpkg-source -x --no-check "$1"_*.dsc "$dir") || return 1
  echo "$dir"
}

rm -rf "$prefix"
mkdir -p "$prefix"
step "building into $prefix with $jobs jobs"

step "dav1d ${version[dav1d]}: fetching"
src=$(fetch dav1d)
cat >"$work/meson-cross.txt" <<EOF
[binaries]
c = '$host-gcc-posix'
cpp = '$host-g++-posix'
ar = '$host-ar'
strip = '$host-strip'
windres = '$host-windres'
nasm = 'nasm'
pkg-config = 'pkg-config'

[host_machine]
system = 'windows'
cpu_family = '$meson_cpu_family'
cpu = '$arch'
endian = 'little'
EOF
step "dav1d: building"
quiet meson setup "$work/build-dav1d" "$src" --cross-file "$work/meson-cross.txt" \
  --prefix "$prefix" --libdir lib --buildtype release --default-library static \
  -Denable_asm=true -Denable_tools=false -Denable_tests=false -Denable_examples=false
quiet ninja -C "$work/build-dav1d" -j "$jobs" install

step "libjpeg-turbo ${version[libjpeg-turbo]}: fetching"
src=$(fetch libjpeg-turbo)
step "libjpeg-turbo: building"
quiet cmake -S "$src" -B "$work/build-jpeg" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=$jpeg_processor \
  -DCMAKE_C_COMPILER=$host-gcc-posix -DCMAKE_RC_COMPILER=$host-windres \
  -DCMAKE_ASM_NASM_COMPILER=nasm -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR="$prefix/lib" \
  -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=ON -DWITH_TURBOJPEG=OFF \
  -DWITH_JPEG8=OFF -DREQUIRE_SIMD=ON
quiet ninja -C "$work/build-jpeg" -j "$jobs" install

step "ffmpeg ${version[ffmpeg]}: fetching"
src=$(fetch ffmpeg)
step "ffmpeg: configuring"
# Only what the snapshot process reads (the list), the file and web protocols. https goes
# through Windows' own SChannel, so no TLS library is needed.
# The refused formats' demuxers only let the probe name them (the list says why).
demuxers=$(listed demuxer),$(listed refused) parsers=$(listed parser) decoders=$(listed decoder)
protocols=file,http,https,tcp,tls,crypto
mkdir -p "$work/build-ffmpeg"
(cd "$work/build-ffmpeg" && PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" quiet "$src/configure" \
  --prefix="$prefix" --enable-cross-compile --target-os=mingw32 "${ffmpeg_arch[@]}" \
  --cross-prefix=$host- --cc=$host-gcc-posix --pkg-config=pkg-config \
  --pkg-config-flags=--static --enable-static --disable-shared --disable-debug \
  --disable-autodetect --enable-w32threads --enable-schannel --enable-zlib --enable-libdav1d \
  --disable-programs --disable-doc --disable-everything --disable-avdevice --disable-avfilter \
  --disable-swresample --disable-postproc --enable-demuxer=$demuxers --enable-parser=$parsers \
  --enable-decoder=$decoders --enable-protocol=$protocols)
# configure keeps quiet about a name that matches nothing: every entry of the list is built in.
missing=$(awk '$1 ~ /^(demuxer|parser|decoder)$/ { print "CONFIG_" toupper($2 "_" $1) " 1" }
  $1 == "refused" && $2 != "-" { print "CONFIG_" toupper($2) "_DEMUXER 1" }' \
  "$formats_list" | grep -vxFf <(sed -n 's/^#define //p' "$work/build-ffmpeg/config_components.h") || true)
if [ -n "$missing" ]; then
  echo "windows-deps: FFmpeg ${version[ffmpeg]} does not build what the list names: $missing" >&2
  exit 1
fi
step "ffmpeg: building"
PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" quiet make -C "$work/build-ffmpeg" -j "$jobs" install

# Libraries and headers are all the build needs.
rm -rf "$prefix/bin" "$prefix/share"
touch "$marker"
step "done: $(du -sh "$prefix" | cut -f1) in $prefix"
