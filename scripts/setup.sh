#!/usr/bin/env bash
# Installs every Debian package that building and testing need; does nothing when all are there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates dpkg-dev
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix mingw-w64-tools
  liblua5.1-0-dev lua5.1
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev libjpeg-dev ffmpeg
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  wine wine32:i386 binutils-mingw-w64-i686
  nasm meson libz-mingw-w64-dev python3 openssl
)

sudo_() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done

# Lua 5.1 sources for the Windows runtime come from Debian's source package.
lua_src_dir="$(cd "$(dirname "$0")/.." && pwd)/third_party/lua5.1"
need_lua_src=0
[ -f "$lua_src_dir/src/lapi.c" ] || need_lua_src=1

# FFmpeg, dav1d and libjpeg-turbo for the Windows snapshot process, built from source packages.
win32_deps="$(dirname "$0")/win32-deps.sh"
need_win32_deps=0
bash "$win32_deps" --check 2>/dev/null || need_win32_deps=1

if [ ${#missing[@]} -eq 0 ] && [ $need_lua_src -eq 0 ] && [ $need_win32_deps -eq 0 ]; then
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  sudo_ dpkg --add-architecture i386
fi
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sudo_ sed -i 's/^Types: deb$/Types: deb deb-src/' /etc/apt/sources.list.d/debian.sources
  else
    echo 'deb-src http://deb.debian.org/debian bookworm main' | sudo_ tee /etc/apt/sources.list.d/deb-src.list >/dev/null
  fi
fi
sudo_ apt-get update -q
if [ ${#missing[@]} -gt 0 ]; then
  sudo_ apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ $need_lua_src -eq 1 ]; then
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get source -q --download-only lua5.1 >/dev/null && dpkg-source -x --no-check lua5.1_*.dsc lua >/dev/null)
  mkdir -p "$lua_src_dir"
  cp -r "$tmp/lua/src" "$lua_src_dir/"
  cp "$tmp/lua/COPYRIGHT" "$lua_src_dir/" 2>/dev/null || true
  rm -rf "$tmp"
fi

if [ $need_win32_deps -eq 1 ]; then
  bash "$win32_deps"
fi
