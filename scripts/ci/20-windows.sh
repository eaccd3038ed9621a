#!/usr/bin/env bash
# 32-bit Windows: cross-builds Vantrell.dll with MinGW-w64 for i686, checks
# that its export table carries the host's entry-point name, then builds the
# Windows test program from the host and the plug-in tests and runs it under
# Wine against that DLL.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
jobs=${VANTRELL_JOBS:-$(nproc)}
build=$root/build-win
triplet=i686-w64-mingw32

step() { printf '\n== windows: %s\n' "$*"; }
fail() { printf 'windows: FAILED: %s\n' "$*" >&2; exit 1; }

step "toolchain (MinGW-w64 i686, Wine with 32-bit support)"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" dpkg --add-architecture i386
fi
started=$SECONDS
scripts/setup.sh g++-mingw-w64-i686-posix binutils-mingw-w64-i686 googletest wine wine32:i386
echo "toolchain ready in $((SECONDS - started)) s"

step "cross-build Vantrell.dll (preset windows-i686)"
started=$SECONDS
cmake --preset windows-i686 >/dev/null
cmake --build "$build" -j "$jobs" --target Vantrell
dll=$build/bin/Vantrell.dll
[ -f "$dll" ] || fail "no $dll"
echo "built in $((SECONDS - started)) s"

step "export table of Vantrell.dll"
exports=$("$triplet-objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p')
printf '%s\n' "$exports"
grep -q '\] _AvisynthPluginInit2@4$' <<<"$exports" \
  || fail "Vantrell.dll does not export _AvisynthPluginInit2@4"
echo "ok: _AvisynthPluginInit2@4 is exported"
"$triplet-objdump" -p "$dll" | grep 'DLL Name' | sed 's/^[[:space:]]*/imports: /'

step "RGB key conversion is built for the x87 unit"
rgb_obj=$build/filters/CMakeFiles/vantrell_filters.dir/rgb_key.cpp.obj
disasm=$("$triplet-objdump" -d "$rgb_obj")
grep -qE '\bf(mul|add|sub)' <<<"$disasm" || fail "rgb_key.cpp.obj has no x87 arithmetic"
! grep -qE '(mul|add|sub)sd\b' <<<"$disasm" || fail "rgb_key.cpp.obj uses SSE2 arithmetic"
echo "ok: x87 arithmetic, no SSE2 scalar doubles"

programs=(vantrell_windows_tests host_test windows_kernels_test)

step "cross-build the Windows test programs: ${programs[*]}"
started=$SECONDS
cmake --build "$build" -j "$jobs" --target "${programs[@]}"
echo "built in $((SECONDS - started)) s"

step "Wine prefix (32-bit) under build-win"
export WINEPREFIX=$build/wine WINEARCH=win32 WINEDEBUG=-all
started=$SECONDS
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1 || fail "wineboot could not set up $WINEPREFIX"
fi
# One server for all the programs, ended with the stage. Its helper
# processes start here, away from ctest's output, which would otherwise wait
# for them to go.
wineserver -k >/dev/null 2>&1 || true
wineserver -w
wineserver -p
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineboot >/dev/null 2>&1 || fail "wineboot could not start $WINEPREFIX"
echo "Wine prefix ready in $((SECONDS - started)) s ($(wine --version))"

step "run ${programs[*]} under Wine (ctest)"
started=$SECONDS
ctest --test-dir "$build/tests/windows" -V --timeout 300 \
  || fail "a Windows test program failed under Wine"
echo "ran in $((SECONDS - started)) s"

echo
echo "windows: all checks passed"
