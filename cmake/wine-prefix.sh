#!/bin/sh
# Makes the Wine prefix DIR for ARCH (win64 or win32) unless it is there already. A fresh
# prefix follows what is installed (win64 with wine64), so the architecture is always given;
# one of the other architecture is refused rather than used. Usage: wine-prefix.sh ARCH DIR
set -eu
arch=$1 dir=$2
have() { [ -f "$dir/system.reg" ] && [ -f "$dir/.made" ]; }
check() {
  grep -q "^#arch=$arch\$" "$dir/system.reg" && return 0
  echo "wine-prefix: $dir is not a $arch prefix; remove it to have it made again" >&2
  return 1
}
if have; then check; exit; fi
mkdir -p "$(dirname "$dir")"
# One maker at a time; a second waits and then finds it made.
exec 9>"$dir.lock"
flock 9
if have; then check; exit; fi
rm -rf "$dir"
WINEARCH=$arch WINEPREFIX=$dir wineboot -i >/dev/null 2>&1 || true
WINEPREFIX=$dir wineserver -w
[ -f "$dir/system.reg" ] || { echo "wine-prefix: wineboot made no $arch prefix in $dir" >&2; exit 1; }
check
touch "$dir/.made"
