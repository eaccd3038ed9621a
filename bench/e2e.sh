#!/usr/bin/env bash
# End-to-end figures: `vantrell --threads 1` making a mask of a 1920x1080,
# 100-frame Y4M file (ffmpeg's testsrc2), against ffmpeg's chromakey and its
# plain null pass on the same file in the same run; then vantrell's frames per
# second at 1, 2 and all threads.
#
#   bench/e2e.sh                      builds into build-bench/ and runs
#   VANTRELL_BUILD=DIR bench/e2e.sh   builds into DIR instead
#   VANTRELL_BIN=PATH bench/e2e.sh    uses a built vantrell as it is
#   RUNS=N                            best of N runs per figure (default 3)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VANTRELL_BUILD:-$root/build-bench}
runs=${RUNS:-3}
cores=$(nproc)

fail() { printf 'e2e: %s\n' "$*" >&2; exit 1; }
command -v ffmpeg >/dev/null || fail "ffmpeg is not installed"

if [ -n "${VANTRELL_BIN:-}" ]; then
  vantrell=$VANTRELL_BIN
else
  [ -f "$root/tools/vantrell/CMakeLists.txt" ] || fail "no tools/vantrell in this tree"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVANTRELL_TOOLS=ON >/dev/null
  cmake --build "$build" -j "$cores" --target vantrell Vantrell >/dev/null
  vantrell=$build/bin/vantrell
fi
[ -x "$vantrell" ] || fail "no vantrell program at $vantrell"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clip=$work/testsrc2-1080p-100.y4m
ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 100 -pix_fmt yuv420p \
  -f yuv4mpegpipe "$clip"
cat "$clip" >/dev/null  # in the page cache for every run alike

# Green as BT.601 full-range YUV, with the tolerances of a green screen.
script='Vantrell(145, 54, 34, 24, 12)'
chromakey='chromakey=color=0x00FF00:similarity=0.1:blend=0'

# Best wall time of $runs runs of a command, in seconds.
best() {
  local best_ns=0 start end
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    "$@" >/dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; fail "failed: $*"; }
    end=$(date +%s%N)
    if ((best_ns == 0 || end - start < best_ns)); then best_ns=$((end - start)); fi
  done
  awk -v ns="$best_ns" 'BEGIN { printf "%.3f", ns / 1e9 }'
}

ffmpeg1=(ffmpeg -v error -threads 1 -filter_threads 1 -i "$clip")
null=$(best "${ffmpeg1[@]}" -vf null -f null -)
keyed=$(best "${ffmpeg1[@]}" -vf "$chromakey" -f null -)
mask1=$(best "$vantrell" --threads 1 --no-progress -i "$clip" "$script")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
fps() { awk -v t="$1" 'BEGIN { printf "%.1f", 100 / t }'; }

echo "1920x1080, 100 frames of testsrc2, one thread each, best of $runs:"
printf '  ffmpeg -vf null              %7.3f s\n' "$null"
printf '  ffmpeg -vf chromakey         %7.3f s  %6sx the null pass\n' "$keyed" \
  "$(ratio "$keyed" "$null")"
printf '  vantrell %-20s %7.3f s  %6sx the null pass\n' "'Vantrell(...)'" "$mask1" \
  "$(ratio "$mask1" "$null")"

echo "vantrell '$script', frames per second by threads:"
for threads in $(printf '%s\n' 1 2 "$cores" | sort -nu); do
  if ((threads == 1)); then
    t=$mask1
  else
    t=$(best "$vantrell" --threads "$threads" --no-progress -i "$clip" "$script")
  fi
  printf '  --threads %-3s %8s fps\n' "$threads" "$(fps "$t")"
done
