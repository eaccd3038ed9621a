#!/usr/bin/env bash
# Late frames of files whose timestamps cannot tell their frames apart as a
# whole, against their floors, measured side by side: every command runs once
# per round, in turn, for RUNS rounds, and each figure is the median of its
# rounds. The clips are 1080p H.264 of ffmpeg's testsrc2 with GOP 250, kept
# in /dev/shm when it is there, each indexed once before:
#   RAW   a raw .h264 stream of 3000 frames (no timestamps); its floor is the
#         program's own decode of the same frames from the IDR picture before
#         them, in a file that starts there
#   CAT   two TS files of 1500 frames joined by cat (the second's timestamps
#         start again); its floor is the program's seek to the same frames in
#         the second file alone, whose timestamps it trusts (ffmpeg's -ss
#         lands after that file's last IDR picture and gives no frame)
#   REP   an MKV file of 1500 frames, every 150th given the timestamp of the
#         packet before it; its floor is ffmpeg's accurate seek in it
#
#   bench/seek_segments.sh                      builds into build-bench/ and runs
#   VANTRELL_BIN=PATH bench/seek_segments.sh    uses a built vantrell as it is
#   RUNS=N                                      rounds (default 7)
#   E2E_DIR=DIR                                 keeps the clips in DIR between runs
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VANTRELL_BUILD:-$root/build-bench}
runs=${RUNS:-7}

fail() { printf 'seek_segments: %s\n' "$*" >&2; exit 1; }
command -v ffmpeg >/dev/null || fail "ffmpeg is not installed"

. "$root/bench/bench_common.sh"
bench_program "$build"
bench_clips segments
times=$(mktemp -d)
trap 'rm -rf "$times"; [ -n "${E2E_DIR:-}" ] || rm -rf "$clips"' EXIT

make_clip() {  # NAME FRAMES [ffmpeg output options]
  local out=$clips/$1
  [ -s "$out" ] && return
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25" -frames:v "$2" \
    -pix_fmt yuv420p -c:v libx264 -preset veryfast -g 250 "${@:3}" "$out.part"
  mv "$out.part" "$out"
}
make_clip raw-3000.h264 3000 -f h264
make_clip first-1500.ts 1500 -f mpegts
make_clip second-1500.ts 1500 -f mpegts
make_clip plain-1500.mkv 1500 -f matroska
[ -s "$clips/cat-3000.ts" ] || cat "$clips/first-1500.ts" "$clips/second-1500.ts" >"$clips/cat-3000.ts"
if [ ! -s "$clips/repeated-1500.mkv" ]; then
  ffmpeg -v error -y -i "$clips/plain-1500.mkv" -c copy \
    -bsf:v 'setts=pts=if(eq(mod(N\,150)\,77)\,PREV_INPTS\,PTS)' -f matroska \
    "$clips/repeated-1500.mkv.part"
  mv "$clips/repeated-1500.mkv.part" "$clips/repeated-1500.mkv"
fi

# The raw stream from the last IDR picture before frame 2990 on: its packets
# in decoding order are its frames' places there.
read -r idr_pos idr_frame < <(ffprobe -v error -show_entries packet=pos,flags -of csv=p=0 \
  "$clips/raw-3000.h264" | awk -F, 'NR - 1 <= 2990 && $2 ~ /K/ { p = $1; k = NR - 1 }
    END { print p, k }')
[ -s "$clips/raw-from-idr.h264" ] ||
  tail -c +$((idr_pos + 1)) "$clips/raw-3000.h264" >"$clips/raw-from-idr.h264"

printf -v raw %q "$clips/raw-3000.h264"
printf -v rawidr %q "$clips/raw-from-idr.h264"
printf -v catts %q "$clips/cat-3000.ts"
printf -v second %q "$clips/second-1500.ts"
printf -v rep %q "$clips/repeated-1500.mkv"
mask='Vantrell(145, 54, 34, 24, 12)'
v() { "$vantrell" --no-progress "$@"; }
for f in "$clips/raw-3000.h264" "$clips/raw-from-idr.h264" "$clips/cat-3000.ts" \
  "$clips/second-1500.ts" "$clips/repeated-1500.mkv"; do
  v -i "$f" --info "$mask" >/dev/null 2>&1
done
from=$((2990 - idr_frame))

# key ^ what it is ^ floor key ^ command
rows=(
  "rawidr^RAW from its IDR picture, frames $from to $((from + 9)) (floor)^^v -i $rawidr --start $from --end $((from + 9)) -o /dev/null '$mask'"
  "raw^  vantrell mask, RAW frames 2990 to 2999^rawidr^v -i $raw --start 2990 --end 2999 -o /dev/null '$mask'"
  "second^SECOND alone, frames 1490 to 1499 (floor)^^v -i $second --start 1490 --end 1499 -o /dev/null '$mask'"
  "cat^  vantrell mask, CAT frames 2990 to 2999^second^v -i $catts --start 2990 --end 2999 -o /dev/null '$mask'"
  "repss^ffmpeg -ss 59.6 -i REP -frames:v 10 -f null - (floor)^^ffmpeg -v error -ss 59.6 -i $rep -frames:v 10 -f null -"
  "rep^  vantrell mask, REP frames 1490 to 1499^repss^v -i $rep --start 1490 --end 1499 -o /dev/null '$mask'"
)

bench_rounds 3

printf 'vantrell late frames where timestamps fail: median of %s rounds\n' "$runs"
printf '%-55s %8s %8s\n' "" "seconds" "/floor"
for row in "${rows[@]}"; do
  key=$(field "$row" 0)
  printf '%-55s %8s %8s\n' "$(field "$row" 1)" "$(median "$key")" "$(ratio "$key" "$(field "$row" 2)")"
done
