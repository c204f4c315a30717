#!/usr/bin/env bash
# Each Windows layout holds its four files, of the architecture its Windows runs (PE32 for the
# module, the runtime and the host; PE32+ for the 64-bit layout's Snapshot.exe), each importing
# only DLLs of Windows' own system directory, and the module and the host the layout's runtime.
# Usage: layout_files.sh LAYOUT_X64 LAYOUT_X86
set -euo pipefail
x64=$1 x86=$2
system_dlls=" advapi32.dll bcrypt.dll kernel32.dll msvcrt.dll secur32.dll shell32.dll shlwapi.dll ws2_32.dll "
failed=0
fail() { echo "$*"; failed=1; }

# layout file "file(1) type" [DLLs of the layout it may import]
check() {
  local path=$1/$2 type=$3 own=" ${4:-} " objdump dll
  [ -f "$path" ] || { fail "$path: missing"; return; }
  local said
  said=$(file -b "$path")
  [[ "$said" == "$type "* ]] || fail "$path: $said, not $type"
  case "$type" in
    PE32+) objdump=x86_64-w64-mingw32-objdump ;;
    *) objdump=i686-w64-mingw32-objdump ;;
  esac
  while read -r dll; do
    dll=${dll,,}
    [[ "$system_dlls" == *" $dll "* || "$own" == *" $dll "* ]] ||
      fail "$path imports $dll, which is neither a system DLL nor the layout's own"
  done < <("$objdump" -p "$path" | sed -n 's/^\tDLL Name: //p')
}

for layout in "$x64" "$x86"; do
  extra=$(ls -A "$layout" | grep -vxE 'Quorvane\.dll|VNLuaRuntime\.dll|snaphost\.exe|Snapshot\.exe' || true)
  [ -z "$extra" ] || fail "$layout holds more than its four files: $extra"
  check "$layout" Quorvane.dll PE32 vnluaruntime.dll
  check "$layout" VNLuaRuntime.dll PE32
  check "$layout" snaphost.exe PE32 vnluaruntime.dll
done
check "$x64" Snapshot.exe PE32+
check "$x86" Snapshot.exe PE32
[ "$failed" -eq 0 ] && echo "both layouts: the right architectures, system DLLs only"
exit $failed
