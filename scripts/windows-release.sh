#!/usr/bin/env bash
# Builds the folder a Windows user receives, Vantrell-win32/, and its zip:
# Vantrell.dll, the runtime DLLs it imports, directly or through another of
# them, taken from the MinGW-w64 toolchain that built it, and INSTALL.txt.
#
#   scripts/windows-release.sh [DLL [OUTPUT_DIR]]
#
# Default DLL: build-win/bin/Vantrell.dll; default OUTPUT_DIR: the DLL's
# build folder (build-win/). A DLL that is neither Windows' own nor in the
# toolchain stops the script.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dll=$(realpath "${1:-$root/build-win/bin/Vantrell.dll}")
out=$(realpath "${2:-$(dirname "$(dirname "$dll")")}")
triplet=i686-w64-mingw32
cxx=$triplet-g++-posix
objdump=$triplet-objdump
folder=$out/Vantrell-win32

fail() { printf 'windows-release: %s\n' "$*" >&2; exit 1; }
[ -f "$dll" ] || fail "no $dll (build it with: cmake --preset windows-i686 && cmake --build build-win --target Vantrell)"

# Windows' own DLLs: every Windows has them, and a release must not carry them.
windows_own=" kernel32.dll msvcrt.dll user32.dll advapi32.dll ntdll.dll ws2_32.dll "

imports() { "$objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p'; }

# The toolchain's copy of a DLL by name, or nothing.
in_toolchain() {
  local path
  path=$("$cxx" -print-file-name="$1")
  [ -f "$path" ] && realpath "$path"
}

declare -A taken=()
queue=("$dll")
while ((${#queue[@]})); do
  file=${queue[0]}
  queue=("${queue[@]:1}")
  while read -r name; do
    lower=${name,,}
    [[ $windows_own == *" $lower "* ]] && continue
    [ -n "${taken[$lower]:-}" ] && continue
    path=$(in_toolchain "$name") || fail "$(basename "$file") imports $name, found neither in Windows nor in the toolchain"
    taken[$lower]=$path
    queue+=("$path")
  done < <(imports "$file")
done

rm -rf "$folder" "$out/Vantrell-win32.zip"
mkdir -p "$folder"
cp "$dll" "$folder/Vantrell.dll"
# Without their debugging sections the runtime DLLs are a tenth the size.
for lower in "${!taken[@]}"; do
  cp "${taken[$lower]}" "$folder/"
  "$triplet-strip" --strip-debug "$folder/$(basename "${taken[$lower]}")"
done

runtime=$(cd "$folder" && ls | grep -vx Vantrell.dll | sort)
gcc_version=$("$cxx" -dumpversion)
{
  cat <<TEXT
Vantrell: key-colour mask and snap for planar YUV 4:2:0 clips (YV12, I420),
a plug-in for 32-bit Windows frame servers (C++ plug-in interface, version 2).

Files
TEXT
  printf '  %-22s %s\n' Vantrell.dll "the plug-in; it registers Vantrell, Osmerin and RGBOsmerin"
  for f in $runtime; do printf '  %-22s the GCC %s runtime (MinGW-w64) it needs\n' "$f" "$gcc_version"; done
  cat <<'TEXT'

Installing
  Keep all these DLLs together. Copy the folder's DLLs into the host's
  plug-in folder to have the plug-in loaded on start, or load it from a
  script with LoadPlugin("C:\path\to\Vantrell.dll").
  Windows looks for the runtime DLLs beside Vantrell.dll only when the
  host loads plug-ins with that folder on the search path
  (LOAD_WITH_ALTERED_SEARCH_PATH). A host that loads them by plain
  LoadLibrary searches its own program's folder and PATH instead, and
  reports that the module could not be found (error 126); then copy the
  runtime DLLs beside the host's program, or into a folder on PATH.

Which hosts
  The plug-in speaks the host's C++ interface as GCC lays it out. It works
  with a host built by GCC (MinGW-w64). A host built by another compiler
  (Microsoft Visual C++) lays out the virtual tables differently (a virtual
  destructor takes one slot there and two here, which moves every entry
  after it) and throws its script errors with another exception model;
  there the plug-in does not work, and may crash the host.
TEXT
} | sed 's/$/\r/' >"$folder/INSTALL.txt"

(cd "$out" && zip -q -r -X Vantrell-win32.zip Vantrell-win32)
echo "windows-release: $folder"
(cd "$folder" && ls -l | sed 1d | awk '{printf "  %-22s %9d bytes\n", $NF, $5}')
echo "windows-release: $out/Vantrell-win32.zip ($(stat -c %s "$out/Vantrell-win32.zip") bytes)"
