#!/usr/bin/env bash
# Installs the Debian packages (and sources) that a command needs; does nothing when all are
# there.
#   scripts/setup.sh [linux]  the Linux build and its demo
#   scripts/setup.sh windows  that, and the Windows build: mingw-w64, Wine (with the i386
#                             architecture), the Lua 5.1 sources, the Windows libraries
#   scripts/setup.sh test     both, and what the tests, CI and the benchmarks use
set -euo pipefail

what=${1:-linux}
linux_packages=(
  build-essential cmake ninja-build pkg-config ca-certificates
  liblua5.1-0-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev libjpeg-dev ffmpeg
)
windows_packages=(
  dpkg-dev g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix mingw-w64-tools
  binutils-mingw-w64-i686 wine wine32:i386 nasm meson libz-mingw-w64-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64
)
test_packages=(
  git lua5.1 googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format python3 openssl
  chromium imagemagick  # the contact sheet's test
)
case "$what" in
  linux) windows=0 tests=0 ;;
  windows) windows=1 tests=0 ;;
  test) windows=1 tests=1 ;;
  *) echo "usage: scripts/setup.sh [linux|windows|test]" >&2; exit 2 ;;
esac

sudo_() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
# What the script is about to change on the machine, one line each, before it does.
say() { echo "setup.sh: $*" >&2; }

# Source packages come from the machine's own package sources: every configured `deb` entry
# gets its `deb-src` twin, in a file of ours beside them. Entries that have one are left alone.
# One-line entries (sources.list, *.list): "deb [options] URI suite components".
deb_src_lines() {
  local files=() f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && files+=("$f")
  done
  [ ${#files[@]} -gt 0 ] || return 0  # a machine with deb822 sources only
  awk '{ $1 = $1 } $1 == "deb" || $1 == "deb-src" { print }' "${files[@]}" >"$tmp/entries"
  awk '$1 == "deb-src" { sub(/^deb-src /, ""); have[$0] = 1; next }
       { sub(/^deb /, ""); if (!($0 in have) && !($0 in done)) { done[$0] = 1; want[++n] = $0 } }
       END { for (i = 1; i <= n; i++) if (!(want[i] in have)) print "deb-src " want[i] }' \
    "$tmp/entries"
}
# deb822 entries (*.sources): each stanza whose Types has deb but not deb-src, as deb-src.
deb_src_stanzas() {
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'function flush() { if (want) { for (i = 1; i <= n; i++) print line[i]; print "" }
                            n = 0; want = 0 }
         /^[ \t]*$/ { flush(); next }
         /^#/ { next }
         tolower($1) == "types:" { t = " " substr($0, index($0, ":") + 1) " "
                                   want = t ~ /[ \t]deb[ \t]/ && t !~ /[ \t]deb-src[ \t]/
                                   line[++n] = "Types: deb-src"; next }
         { line[++n] = $0 }
         END { flush() }' "$f"
  done
}
add_deb_src() {
  deb_src_lines >"$tmp/quorvane-deb-src.list"
  deb_src_stanzas >"$tmp/quorvane-deb-src.sources"
  for f in "$tmp"/quorvane-deb-src.list "$tmp"/quorvane-deb-src.sources; do
    [ -s "$f" ] || continue
    say "adding /etc/apt/sources.list.d/${f##*/}: a deb-src twin of each configured source" \
      "without one, for the source packages of Lua 5.1 and the Windows libraries"
    sudo_ install -m 644 "$f" /etc/apt/sources.list.d/
  done
  return 0
}

# The packages not yet installed, and for each group of them what they are for.
missing=() reasons=()
want() {  # what-for package...
  local what_for=$1 p group=()
  shift
  for p; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || group+=("$p")
  done
  [ ${#group[@]} -eq 0 ] || { missing+=("${group[@]}"); reasons+=("for $what_for: ${group[*]}"); }
}
want "the Linux build and its demo" "${linux_packages[@]}"
[ $windows -eq 0 ] || want "the Windows build (mingw-w64, Wine, the build of its libraries)" "${windows_packages[@]}"
[ $tests -eq 0 ] || want "the tests, CI and the benchmarks" "${test_packages[@]}"

# Lua 5.1 sources for the Windows runtime come from Debian's source package.
lua_src_dir="$(cd "$(dirname "$0")/.." && pwd)/third_party/lua5.1"
need_lua_src=0
[ $windows -eq 0 ] || [ -f "$lua_src_dir/src/lapi.c" ] || need_lua_src=1

# FFmpeg, dav1d and libjpeg-turbo for the Windows snapshot processes (x86-64 and i686), built
# from source packages.
windows_deps="$(dirname "$0")/windows-deps.sh"
windows_arches=()
if [ $windows -eq 1 ]; then
  for arch in x86_64 i686; do
    bash "$windows_deps" "$arch" --check 2>/dev/null || windows_arches+=("$arch")
  done
fi

if [ ${#missing[@]} -eq 0 ] && [ $need_lua_src -eq 0 ] && [ ${#windows_arches[@]} -eq 0 ]; then
  exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ]; then
  printf -v why '%s; ' "${reasons[@]}"
  say "installing ${#missing[@]} packages ${why%; }"
fi
if [ $windows -eq 1 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    say "adding the i386 package architecture, for 32-bit Wine (wine32:i386)"
    sudo_ dpkg --add-architecture i386
  fi
  add_deb_src
fi
sudo_ apt-get update -q
if [ ${#missing[@]} -gt 0 ]; then
  sudo_ apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ $need_lua_src -eq 1 ]; then
  say "fetching the lua5.1 source package into third_party/lua5.1, for the Windows runtime DLL"
  mkdir "$tmp/lua-source"
  # As root, apt downloads as its unprivileged _apt user: into a folder that user can write.
  if [ "$(id -u)" -eq 0 ] && id -u _apt >/dev/null 2>&1; then
    chmod 755 "$tmp"
    chown _apt "$tmp/lua-source"
  fi
  (cd "$tmp/lua-source" && apt-get source -q --download-only lua5.1 >/dev/null && dpkg-source -x --no-check lua5.1_*.dsc lua >/dev/null)
  mkdir -p "$lua_src_dir"
  cp -r "$tmp/lua-source/lua/src" "$lua_src_dir/"
  cp "$tmp/lua-source/lua/COPYRIGHT" "$lua_src_dir/" 2>/dev/null || true
fi

for arch in "${windows_arches[@]}"; do
  bash "$windows_deps" "$arch"
done
