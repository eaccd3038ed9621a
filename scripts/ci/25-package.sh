#!/usr/bin/env bash
# The program as a user installs it: `cmake --install` into a temporary
# prefix, the installed program run from another folder on the built-in
# sample, a Y4M and an MP4; then the Debian package, its files and its
# dependencies read back with dpkg-deb, and the program run from the
# package's own tree.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
jobs=${VANTRELL_JOBS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

step() { printf '\n== package: %s\n' "$*"; }
fail() { printf 'package: FAILED: %s\n' "$*" >&2; exit 1; }

scripts/setup.sh

step "build (build)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVANTRELL_WERROR=ON >/dev/null
cmake --build build -j "$jobs" --target vantrell Vantrell vantrell_ffmpeg vantrell_manual >/dev/null

mask='Vantrell(145, 54, 34, 24, 12)'
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 10 -pix_fmt yuv420p \
  "$work/clip.y4m"
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 10 -pix_fmt yuv420p \
  -c:v libx264 "$work/clip.mp4"
mkdir "$work/elsewhere"

# The program under PREFIX, run from a folder of its own: its libraries come
# from PREFIX, never from the build tree; each run matches the build's own.
check_prefix() {  # PREFIX
  local program=$1/bin/vantrell input out
  [ -x "$program" ] || fail "no program at $program"
  (cd "$work/elsewhere" && "$program" --list) >"$work/list.txt" ||
    fail "$program --list failed"
  grep -q "^$1/lib/vantrell/Vantrell.so: " "$work/list.txt" ||
    fail "the plug-in was not found in $1/lib/vantrell: $(head -n 1 "$work/list.txt")"
  [ "$(cd "$work/elsewhere" && "$program" --version)" = "$(build/bin/vantrell --version)" ] ||
    fail "$program --version differs from the build's"
  for input in "" "$work/clip.y4m" "$work/clip.mp4"; do
    out=$work/elsewhere/out.y4m
    (cd "$work/elsewhere" && "$program" --no-progress ${input:+-i "$input"} -o "$out" "$mask") ||
      fail "$program on ${input:-the sample} failed"
    build/bin/vantrell --no-progress ${input:+-i "$input"} -o "$work/expected.y4m" "$mask"
    cmp -s "$out" "$work/expected.y4m" ||
      fail "$program on ${input:-the sample} differs from the build's program"
    rm -f "$out" "$work/expected.y4m"
  done
}

step "cmake --install into a temporary prefix, run from another folder"
prefix="$work/a prefix"
cmake --install build --prefix "$prefix" >/dev/null
check_prefix "$prefix"
expected_files="bin/vantrell
lib/vantrell/Vantrell.so
lib/vantrell/vantrell_ffmpeg.so
share/man/man1/vantrell.1.gz"
[ "$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)" = "$expected_files" ] ||
  fail "the install holds other files: $(cd "$prefix" && find . -type f)"
zcat "$prefix/share/man/man1/vantrell.1.gz" | groff -man -Tascii -P-cbou | grep -q -- "--threads N" ||
  fail "the installed manual page does not show --threads"

step "cpack -G DEB"
(cd "$work" && cpack --config "$root/build/CPackConfig.cmake" -G DEB >/dev/null)
deb=$(ls "$work"/vantrell_*.deb)
dpkg-deb -I "$deb"
contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)
[ "$contents" = "$(sed 's|^|./usr/|' <<<"$expected_files")" ] ||
  fail "the package holds other files: $contents"
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }')
# What the program, the plug-in and the module link, as dpkg-shlibdeps
# finds it, and the font the contact sheet names.
for package in libc6 'libstdc\+\+6' libavformat libavcodec libavutil libpng16-16 libcairo2 \
  libturbojpeg0 fonts-dejavu-core; do
  grep -Eqx "$package[0-9.]*" <<<"$names" ||
    fail "the package does not depend on $package: $depends"
done
# Every library the installed files link (their NEEDED entries) is of a
# package the package depends on.
owner() {  # LIBRARY: its Debian package, by its path with or without /usr first
  local path
  for path in "$1" "/usr$1" "$(realpath "$1")"; do
    dpkg -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1 | grep . && return
  done
  fail "no package holds $1"
}
for file in "$prefix/bin/vantrell" "$prefix"/lib/vantrell/*.so; do
  for soname in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    library=$(ldd "$file" | awk -v name="$soname" '$1 == name { print $3 }
      substr($1, length($1) - length(name)) == "/" name { print $1 }')
    [ -n "$library" ] || fail "$file needs $soname, which is not found"
    package=$(owner "$library")
    grep -Fqx "$package" <<<"$names" ||
      fail "$file loads $library of $package, which the package does not depend on"
  done
done

step "the package's tree, unpacked anywhere, run from another folder"
dpkg-deb -x "$deb" "$work/unpacked"
check_prefix "$work/unpacked/usr"

echo
echo "package: all checks passed"
