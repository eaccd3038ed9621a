#!/usr/bin/env bash
# 32-bit Windows: cross-builds Vantrell.dll with MinGW-w64 for i686, checks
# that its export table carries the host's entry-point name, then builds the
# Windows test program from the host and the plug-in tests and runs it under
# Wine against that DLL; then builds the release folder a user receives,
# Vantrell-win32/, and proves that it loads with nothing else.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
jobs=${VANTRELL_JOBS:-$(nproc)}
build=$root/build-win
triplet=i686-w64-mingw32

step() { printf '\n== windows: %s\n' "$*"; }
fail() { printf 'windows: FAILED: %s\n' "$*" >&2; exit 1; }

step "toolchain (MinGW-w64 i686, Wine with 32-bit support)"
started=$SECONDS
scripts/setup.sh --stage windows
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

programs=(vantrell_windows_tests filters_test kernels_test host_test host_load_probe)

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

step "release folder Vantrell-win32/ and its zip"
bash scripts/windows-release.sh "$dll" "$build"
release=$build/Vantrell-win32
[ -f "$build/Vantrell-win32.zip" ] || fail "no Vantrell-win32.zip"
(cd "$build" && unzip -Z1 Vantrell-win32.zip | sort) >"$build/zip-list.txt"
(cd "$build" && find Vantrell-win32 -type f | sort) | diff - <(grep -v '/$' "$build/zip-list.txt") \
  || fail "the zip does not hold exactly the release folder"

# The probe is plain C linked statically: it imports only Windows' own DLLs,
# so every other module in its process came with the plug-in. It runs from
# a folder of its own, with Wine's search paths empty.
step "Vantrell.dll loads from the release folder and from nothing else"
probe_dir=$build/release-probe
rm -rf "$probe_dir" && mkdir -p "$probe_dir"
"$triplet-gcc-posix" -O2 -Wall -Wextra -Werror -static -o "$probe_dir/release_probe.exe" \
  tests/windows/release_probe.c
"$triplet-objdump" -p "$probe_dir/release_probe.exe" | grep 'DLL Name' | grep -viqE 'kernel32|msvcrt' \
  && fail "the probe imports a DLL of its own"
winpath() { printf 'Z:%s' "${1//\//\\}"; }
probe() { (cd "$probe_dir" && WINEPATH= WINEDLLPATH= wine release_probe.exe "$@"); }
probe "$(winpath "$release/Vantrell.dll")" || fail "Vantrell.dll does not load from $release alone"
runtime=$(cd "$release" && ls ./*.dll | sed 's|^\./||' | grep -vx Vantrell.dll)
for dll_name in $runtime; do
  # Without any one of them it must not load: each is needed.
  partial=$probe_dir/without-$dll_name
  mkdir -p "$partial" && cp "$release"/*.dll "$partial/" && rm "$partial/$dll_name"
  status=0
  probe "$(winpath "$partial/Vantrell.dll")" >/dev/null || status=$?
  [ "$status" -eq 2 ] || fail "Vantrell.dll loaded without $dll_name: it is not needed"
  echo "ok: without $dll_name it does not load"
done
echo "ok: the release folder holds exactly what Vantrell.dll needs: $(echo $runtime)"

# The project's own host, linked statically and run from a folder of its
# own, loads the DLL by its full path: the DLLs it imports come from the
# release folder, which plain LoadLibraryA would not search.
step "our host loads Vantrell-win32\\Vantrell.dll by full path from another folder"
host_dir=$build/host-load-probe
rm -rf "$host_dir" && mkdir -p "$host_dir"
cp "$build/windows-tests/host_load_probe.exe" "$host_dir/"
"$triplet-objdump" -p "$host_dir/host_load_probe.exe" | grep 'DLL Name' \
  | grep -viqE 'kernel32|msvcrt|user32|advapi32|shell32|ole32|ws2_32' \
  && fail "host_load_probe imports a DLL of its own"
status=0
probe --plain "$(winpath "$release/Vantrell.dll")" >/dev/null || status=$?
[ "$status" -eq 2 ] || fail "plain LoadLibraryA loaded Vantrell.dll from another folder"
echo "ok: plain LoadLibraryA does not load it from another folder"
(cd "$host_dir" && WINEPATH= WINEDLLPATH= wine host_load_probe.exe "$(winpath "$release/Vantrell.dll")") \
  || fail "our host does not load $release/Vantrell.dll by full path"
echo "ok: our host loads it"

# The plug-in tests as a Windows host meets the DLL, script errors thrown
# across it included, run beside the release folder's DLLs only: the test
# program needs the same runtime DLLs itself, and nothing else is there.
step "vantrell_windows_tests against the release folder"
beside=$build/release-tests
rm -rf "$beside" && cp -r "$release" "$beside"
cp "$build/windows-tests/vantrell_windows_tests.exe" "$beside/"
(cd "$beside" && WINEPATH= WINEDLLPATH= wine vantrell_windows_tests.exe --gtest_brief=1) \
  || fail "vantrell_windows_tests failed against the release folder"

echo
echo "windows: all checks passed"
