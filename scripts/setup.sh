#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, if any is
# missing, after one `apt-get update`.
#
#   scripts/setup.sh                 what the build and the main suite need
#   scripts/setup.sh --stage NAME    that too, and what stage NAME of
#                                    scripts/ci/ needs (browser, windows,
#                                    sanitizers, fuzz); may be repeated
#   scripts/setup.sh --all           every stage's packages at once
#
# Further arguments are package names to install too.
#
# scripts/test-all.sh runs `--all` before its first build, so that every
# stage runs on the packages as they stay for the whole run: installing a
# stage's packages can upgrade packages the others use (Wine's 32-bit part
# brings libc6:i386 and with it a newer libc6). It then sets
# VANTRELL_PACKAGES_READY, under which a stage that finds something missing
# fails instead of installing it.
set -euo pipefail

base=(
  cmake g++ make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libavformat-dev libavcodec-dev libavutil-dev libpng-dev libcairo2-dev fonts-dejavu-core
  libboost-dev libturbojpeg0-dev libzimg-dev nlohmann-json3-dev libxxhash-dev python3
  ffmpeg parallel
  dpkg-dev file groff-base
)
# Each stage's own packages. The sanitizer builds take clang 19 for its
# LeakSanitizer runtime (the README's "Sanitizers and LeakSanitizer").
declare -A stage_packages=(
  [browser]="chromium chromium-driver python3-selenium"
  [windows]="g++-mingw-w64-i686-posix binutils-mingw-w64-i686 googletest wine wine32:i386 zip"
  [sanitizers]="clang-19 libclang-rt-19-dev"
  [fuzz]="clang-19 libclang-rt-19-dev"
)

packages=("${base[@]}")
stages=()
while (($#)); do
  case $1 in
    --all) stages+=(browser windows sanitizers fuzz) ;;
    --stage)
      [ -n "${2:-}" ] && [ -n "${stage_packages[$2]+x}" ] || { echo "setup: no stage '${2:-}'" >&2; exit 2; }
      stages+=("$2")
      shift
      ;;
    *) packages+=("$1") ;;
  esac
  shift
done
for s in "${stages[@]}"; do
  read -ra more <<<"${stage_packages[$s]}"
  packages+=("${more[@]}")
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0

if [ -n "${VANTRELL_PACKAGES_READY:-}" ]; then
  echo "setup: FAILED: ${missing[*]} missing after the up-front setup;" \
    "list them under their stage in scripts/setup.sh" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
# A package of another architecture (wine32:i386) needs that architecture
# known to dpkg before the package lists are read.
for p in "${missing[@]}"; do
  arch=${p##*:}
  [ "$arch" != "$p" ] || continue
  dpkg --print-foreign-architectures | grep -qx "$arch" || "${sudo_cmd[@]}" dpkg --add-architecture "$arch"
done
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
