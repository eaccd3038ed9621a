#!/usr/bin/env bash
# End-to-end figures of the vantrell program against its floors, measured side
# by side: every command runs once per round, in turn, for RUNS rounds, and
# each figure is the median of its rounds, so a machine that slows down for a
# while slows every command alike. Clips are ffmpeg's testsrc2, kept in
# /dev/shm when it is there (in memory, as a cached file would be).
#
# Each row prints its median wall time, its ratio to its floor (reading the
# file once with cat; the cat | cat | cat pipe; the decode alone), its ratio to
# ffmpeg's null pass over the same input, and for the default thread count its
# ratio to --threads 1. The rows under taskset run on two of the machine's CPUs
# (4 and 5), as a container given two would.
#
#   bench/e2e.sh                      builds into build-bench/ and runs
#   VANTRELL_BUILD=DIR bench/e2e.sh   builds into DIR instead
#   VANTRELL_BIN=PATH bench/e2e.sh    uses a built vantrell as it is
#   RUNS=N                            rounds (default 7)
#   E2E_DIR=DIR                       keeps the clips in DIR between runs
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VANTRELL_BUILD:-$root/build-bench}
runs=${RUNS:-7}
cores=$(nproc)

fail() { printf 'e2e: %s\n' "$*" >&2; exit 1; }
command -v ffmpeg >/dev/null || fail "ffmpeg is not installed"

. "$root/bench/bench_common.sh"
bench_program "$build"
bench_clips e2e
times=$(mktemp -d)
trap 'rm -rf "$times" "${outdir:-}"; [ -n "${E2E_DIR:-}" ] || rm -rf "$clips"' EXIT

make_clip() {  # NAME SIZE FRAMES [ffmpeg output options]
  local out=$clips/$1
  [ -s "$out" ] && return
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=$2:rate=25" -frames:v "$3" -pix_fmt yuv420p \
    "${@:4}" "$out.part"
  mv "$out.part" "$out"
}
make_clip 1080p-100.y4m 1920x1080 100 -f yuv4mpegpipe
make_clip 1080p-400.y4m 1920x1080 400 -f yuv4mpegpipe
make_clip 4k-100.y4m 3840x2160 100 -f yuv4mpegpipe
make_clip 1080p-400.mp4 1920x1080 400 -c:v libx264 -preset fast -crf 20 -f mp4
# Two minutes of long-GOP H.264, for reaching frames far from the start.
make_clip 1080p-3000.mp4 1920x1080 3000 -c:v libx264 -preset veryfast -g 250 -f mp4
# The same length and GOP on a green screen (a vignette, noise, a figure
# crossing it), for the key found across the whole clip.
if [ ! -s "$clips/green-3000.mp4" ]; then
  ffmpeg -v error -y -filter_complex "color=c=0x00B140:s=1920x1080:r=25,vignette=angle=PI/8[bg];
    color=c=0x2040C0:s=400x600:r=25[s];[bg][s]overlay=x='mod(t*100,1400)':y=300,
    noise=alls=4:allf=t,format=yuv420p" -frames:v 3000 -c:v libx264 -preset veryfast -g 250 \
    -f mp4 "$clips/green-3000.mp4.part"
  mv "$clips/green-3000.mp4.part" "$clips/green-3000.mp4"
fi
# The clips' paths quoted as the shell reads them: the commands below run
# through eval.
printf -v f100 %q "$clips/1080p-100.y4m"
printf -v f400 %q "$clips/1080p-400.y4m"
printf -v f4k %q "$clips/4k-100.y4m"
printf -v h264 %q "$clips/1080p-400.mp4"
printf -v long %q "$clips/1080p-3000.mp4"
printf -v green %q "$clips/green-3000.mp4"
# Its 9.3 GB of output go to a folder on disk (through the page cache), not
# to /dev/shm beside the clips, whose memory they would crowd; how fast the
# kernel takes them varies from run to run with its writeback.
outdir=$(mktemp -d "${TMPDIR:-/tmp}/vantrell-e2e-out.XXXXXX")
printf -v longout %q "$outdir/1080p-3000-out.y4m"
eval "cat $f100 $f400 $f4k $h264 $long $green" >/dev/null

# Green as BT.601 full-range YUV, with the tolerances of a green screen; the
# chain is ten snaps and a mask.
mask='Vantrell(145, 54, 34, 24, 12)'
chain=$(printf 'Osmerin(145, 54, 34, 24, 12).%.0s' 1 2 3 4 5 6 7 8 9 10)$mask

# The file read once by as many readers as there are cores, each its own piece.
pieces() {
  local size chunk i
  size=$(stat -c %s "$1")
  chunk=$(((size + cores - 1) / cores))
  for ((i = 0; i < cores; i++)); do
    dd if="$1" of=/dev/null bs=4M iflag=skip_bytes,count_bytes skip=$((i * chunk)) \
      count="$chunk" status=none &
  done
  wait
}
v() { "$vantrell" --no-progress "$@"; }
# Two of the machine's CPUs, as a container or a CI runner is given them: the
# default must count those two, not the machine's cores.
pair=4,5
((cores >= 6)) || pair=0,1
two() { taskset -c "$pair" "$vantrell" --no-progress "$@"; }
# The README's parallel recipe, as its test runs it, with 4 jobs.
awk '/^<!-- parallel recipe/ { m = 1; next } m && /^```sh/ { i = 1; next } i && /^```/ { exit }
     i { print }' "$root/README.md" >"$times/recipe.sh"
recipe() {  # IN OUT SCRIPT STEP
  PATH=$(dirname "$vantrell"):$PATH PARALLEL='-j 4' IN=$1 OUT=$2 SCRIPT=$3 STEP=$4 \
    sh "$times/recipe.sh"
}
# The index of the long clip is built once, as a user's first run builds it.
v -i "$clips/1080p-3000.mp4" --info "$mask" >/dev/null
v -i "$clips/green-3000.mp4" --info "$mask" >/dev/null

# key ^ what it is ^ floor key ^ ffmpeg null pass key ^ --threads 1 key ^ command
rows=(
  "cat100^cat FILE (1080p, 100 frames)^^^^cat $f100 >/dev/null"
  "pieces100^  the file in $cores pieces by $cores readers^cat100^^^pieces $f100"
  "null100^  ffmpeg -i FILE -f null -^cat100^^^ffmpeg -v error -i $f100 -f null -"
  "one100^  vantrell --threads 1 mask^cat100^null100^^v --threads 1 -i $f100 -o /dev/null '$mask'"
  "def100^  vantrell mask^cat100^null100^one100^v -i $f100 -o /dev/null '$mask'"
  "cat400^cat FILE (1080p, 400 frames)^^^^cat $f400 >/dev/null"
  "pieces400^  the file in $cores pieces by $cores readers^cat400^^^pieces $f400"
  "null400^  ffmpeg -i FILE -f null -^cat400^^^ffmpeg -v error -i $f400 -f null -"
  "one400^  vantrell --threads 1 mask^cat400^null400^^v --threads 1 -i $f400 -o /dev/null '$mask'"
  "def400^  vantrell mask^cat400^null400^one400^v -i $f400 -o /dev/null '$mask'"
  "chone400^  vantrell --threads 1 chain of 11^cat400^null400^^v --threads 1 -i $f400 -o /dev/null '$chain'"
  "chdef400^  vantrell chain of 11^cat400^null400^chone400^v -i $f400 -o /dev/null '$chain'"
  "tscat400^taskset -c $pair cat FILE (1080p, 400 frames)^^^^taskset -c $pair cat $f400 >/dev/null"
  "tsone400^  vantrell --threads 1 mask^tscat400^^^two --threads 1 -i $f400 -o /dev/null '$mask'"
  "tsdef400^  vantrell mask^tscat400^^tsone400^two -i $f400 -o /dev/null '$mask'"
  "tschone400^  vantrell --threads 1 chain of 11^tscat400^^^two --threads 1 -i $f400 -o /dev/null '$chain'"
  "tschtwo400^  vantrell --threads 2 chain of 11^tscat400^^tschone400^two --threads 2 -i $f400 -o /dev/null '$chain'"
  "tschdef400^  vantrell chain of 11^tscat400^^tschone400^two -i $f400 -o /dev/null '$chain'"
  "pipe^cat FILE | cat | cat (1080p, 100 frames)^^^^cat $f100 | cat | cat >/dev/null"
  "nullpipe^  cat FILE | ffmpeg -i - -f null -^pipe^^^cat $f100 | ffmpeg -v error -i - -f null -"
  "pone^  cat FILE | vantrell --threads 1 mask | cat^pipe^nullpipe^^cat $f100 | v --threads 1 -i - -o - '$mask' | cat >/dev/null"
  "pdef^  cat FILE | vantrell mask | cat^pipe^nullpipe^pone^cat $f100 | v -i - -o - '$mask' | cat >/dev/null"
  "pchone^  the same, --threads 1 chain of 11^pipe^nullpipe^^cat $f100 | v --threads 1 -i - -o - '$chain' | cat >/dev/null"
  "pchdef^  the same, chain of 11^pipe^nullpipe^pchone^cat $f100 | v -i - -o - '$chain' | cat >/dev/null"
  "dec^ffmpeg -i H264 -f null - (1080p, 400 frames)^^^^ffmpeg -v error -i $h264 -f null -"
  "hone^  vantrell --threads 1 mask^dec^dec^^v --threads 1 -i $h264 -o /dev/null '$mask'"
  "hdef^  vantrell mask^dec^dec^hone^v -i $h264 -o /dev/null '$mask'"
  "cat4k^cat FILE (3840x2160, 100 frames)^^^^cat $f4k >/dev/null"
  "null4k^  ffmpeg -i FILE -f null -^cat4k^^^ffmpeg -v error -i $f4k -f null -"
  "one4k^  vantrell --threads 1 mask^cat4k^null4k^^v --threads 1 -i $f4k -o /dev/null '$mask'"
  "def4k^  vantrell mask^cat4k^null4k^one4k^v -i $f4k -o /dev/null '$mask'"
  "chone4k^  vantrell --threads 1 chain of 11^cat4k^null4k^^v --threads 1 -i $f4k -o /dev/null '$chain'"
  "chdef4k^  vantrell chain of 11^cat4k^null4k^chone4k^v -i $f4k -o /dev/null '$chain'"
  "list^vantrell --list (start-up alone)^^^^v --list >/dev/null"
  "ldec^ffmpeg -i LONG -f null - (1080p H.264, 3000 frames, GOP 250)^^^^ffmpeg -v error -i $long -f null -"
  "lwhole^  vantrell mask, every frame^ldec^ldec^^v -i $long -o /dev/null '$mask'"
  "lstart^  vantrell mask, frames 0 to 9^^^^v -i $long --start 0 --end 9 -o /dev/null '$mask'"
  "lss^  ffmpeg -ss 119.6 -i LONG -frames:v 10 -f null -^^^^ffmpeg -v error -ss 119.6 -i $long -frames:v 10 -f null -"
  "lend^  vantrell mask, frames 2990 to 2999^lss^^^v -i $long --start 2990 --end 2999 -o /dev/null '$mask'"
  "lfile^  vantrell mask, every frame to a Y4M file^^^^v -i $long -o $longout '$mask'; rm -f $longout"
  "lrecipe^  the README's parallel recipe, 4 jobs, to a file^lfile^^^recipe $long $longout '$mask' 750; rm -f $longout"
  "gone^vantrell --suggest-key --frame 1500 (GREEN: LONG on a green screen)^^^^v -i $green --suggest-key --frame 1500"
  "gsug^  vantrell --suggest-key, the whole clip (34 frames sampled)^gone^^^v -i $green --suggest-key"
)

bench_rounds 5

printf 'vantrell end to end: %s cores, %s; median of %s rounds\n' "$cores" \
  "$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)" "$runs"
printf '%-50s %8s %8s %8s %9s\n' "" "seconds" "/floor" "/ffmpeg" "/1 thread"
for row in "${rows[@]}"; do
  key=$(field "$row" 0)
  printf '%-50s %8s %8s %8s %9s\n' "$(field "$row" 1)" "$(median "$key")" \
    "$(ratio "$key" "$(field "$row" 2)")" "$(ratio "$key" "$(field "$row" 3)")" \
    "$(ratio "$key" "$(field "$row" 4)")"
done

# The whole clip's key against 34 runs of the one frame's (a start, a seek
# and a suggestion each).
printf '%-50s %8s\n' "  the whole clip / (34 x one frame)" \
  "$(awk -v a="$(median gsug)" -v b="$(median gone)" 'BEGIN { printf "%.2f", a / (34 * b) }')"

# The preview's frame slider on the long clip, in one preview process: a jump
# to the end, back to the middle, on near the end, back to the start.
jumps=(2990 1500 2995 10)
for ((round = 0; round < runs; round++)); do
  python3 "$root/bench/preview_jumps.py" "$vantrell" "$clips/1080p-3000.mp4" "$mask" "${jumps[@]}" |
    while read -r frame seconds; do
      awk -v s="$seconds" 'BEGIN { printf "%d\n", s * 1e9 }' >>"$times/jump$frame"
    done
done
printf '%-50s %8s %8s\n' "preview jump (LONG), after the one before" "seconds" "/ffmpeg -ss"
for frame in "${jumps[@]}"; do
  printf '%-50s %8s %8s\n' "  to frame $frame" "$(median "jump$frame")" "$(ratio "jump$frame" lss)"
done
